// The module file, device set-up, chip initialisation, open and close, the
// statistics read-out, and the supervision the chip model applies.
#include <algorithm>
#include <set>

#include "eicore_fixture.h"
#include "kcore/io.h"
#include "kcore/module.h"
#include "kcore/net_model.h"
#include "kcore/printk.h"

namespace eitest {
namespace {

using Access = ns8390::Chip::Access;

// Reads are dropped, and so is the page, which leaves register and value in the order of writing.
// A pair such as {0x07, x} can thus mean a page-0 or a page-1 register; the last command write to
// register 0x00 before it tells which.
std::vector<std::pair<u8, u8>> writes(const ns8390::Chip& chip) {
  std::vector<std::pair<u8, u8>> out;
  for (const Access& a : chip.log())
    if (a.write) out.push_back({a.reg, a.value});
  return out;
}

// The writes of __NS8390_init up to the stopped, masked chip.
std::vector<std::pair<u8, u8>> stopped_init(u8 data_config) {
  // The order counts, since the tests compare whole sequences. The boundary register 0x03 gets
  // kStop - 1, the page just behind kRxStart in the ring, which is how an empty ring looks. The
  // last command, 0x61, is 0x21 with the page-1 bit set.
  std::vector<std::pair<u8, u8>> w = {
      {0x00, 0x21},     {0x0e, data_config}, {0x0a, 0x00},
      {0x0b, 0x00},     {0x0c, 0x20},        {0x0d, 0x02},
      {0x04, kTxStart}, {0x01, kRxStart},    {0x03, kStop - 1},
      {0x02, kStop},    {0x07, 0xff},        {0x0f, 0x00},
      {0x00, 0x61}};
  // With page 1 selected, registers 1 to 6 hold the station address, no longer the ring and
  // transmit set-up written above.
  for (int i = 0; i < 6; i++)
    w.push_back({static_cast<u8>(0x01 + i), kStation[i]});
  // On page 1 register 0x07 is the current receive page; the 0xff written to 0x07 earlier went to
  // the interrupt status on page 0.
  w.push_back({0x07, kRxStart});
  // Page 0 has to be selected again before the lock is released, or the chip model records a
  // violation.
  w.push_back({0x00, 0x21});
  return w;
}

using EicoreSetup = EicoreTest;

TEST_F(EicoreSetup, ModuleFileCarriesItsMetadataExportsAndDebugRecords) {
  load();
  const std::vector<std::pair<std::string, std::string>> info = {
      {"license", "GPL"},
      {"description", "National Semiconductor 8390 core driver"},
      {"parm",
       "msg_enable:Debug message level (see korvo/netdevice.h for bitmap)"},
      {"parmtype", "msg_enable:int"},
      {"depends", ""},
      {"intree", "Y"},
      {"name", "eicore"},
      {"retpoline", "Y"},
      {"vermagic", "7.0.14-44-morlane SMP preempt mod_unload "}};
  EXPECT_EQ(eicore_->modinfo(), info);

  // The vector comparison also fixes the order, so an added, missing or moved export fails here.
  std::vector<std::string> names;
  for (const auto& e : eicore_->exports()) names.push_back(e.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "NS8390_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats",
                "ei_interrupt", "ei_netdev_ops", "ei_open", "ei_poll",
                "ei_set_multicast_list", "ei_start_xmit", "ei_tx_timeout"}));

  ASSERT_NE(eicore_->record(), nullptr);
  EXPECT_STREQ(eicore_->record()->name, "eicore");
  // The module has no code of its own to run on load or unload.
  EXPECT_EQ(eicore_->record()->init, nullptr);
  EXPECT_EQ(eicore_->record()->exit, nullptr);

  ASSERT_EQ(eicore_->params().size(), 1u);
  EXPECT_STREQ(eicore_->params()[0]->name, "msg_enable");
  EXPECT_EQ(eicore_->params()[0]->perm, 0444);
  EXPECT_EQ(modhost::sysfs_mode("module/eicore/parameters/msg_enable"), 0444);
  std::string value;
  EXPECT_GT(modhost::sysfs_read("module/eicore/parameters/msg_enable", &value),
            0);
  // The default level is 0, and the text read through sysfs ends in a newline.
  EXPECT_EQ(value, "0\n");

  // A set, because a function may hold several debug records; what counts is which functions have
  // some and that none prints until switched on.
  std::set<std::string> functions;
  for (_ddebug* d : eicore_->debug_records()) {
    EXPECT_STREQ(d->modname, "eicore");
    EXPECT_EQ(d->flags & _DPRINTK_FLAGS_PRINT, 0u) << d->format;
    functions.insert(d->function);
  }
  EXPECT_EQ(functions, (std::set<std::string>{
                           "ei_receive", "__ei_interrupt", "ei_rx_overrun",
                           "__ei_start_xmit", "__ei_tx_timeout"}));
}

TEST_F(EicoreSetup, DeviceOperationsAreTheExportedOnes) {
  load();
  const net_device_ops* ops = x_.ei_netdev_ops;
  EXPECT_EQ(dev_->netdev_ops, ops);
  EXPECT_EQ(ops->ndo_open, x_.ei_open);
  EXPECT_EQ(ops->ndo_stop, x_.ei_close);
  EXPECT_EQ(ops->ndo_start_xmit, x_.ei_start_xmit);
  EXPECT_EQ(ops->ndo_set_rx_mode, x_.ei_set_multicast_list);
  EXPECT_EQ(ops->ndo_tx_timeout, x_.ei_tx_timeout);
  EXPECT_EQ(ops->ndo_get_stats, x_.ei_get_stats);
  EXPECT_EQ(ops->ndo_poll_controller, x_.ei_poll);
  // These two are not among the module's exports, so there is no exported address to compare with
  // and their presence is all that is checked.
  EXPECT_NE(ops->ndo_set_mac_address, nullptr);
  EXPECT_NE(ops->ndo_validate_addr, nullptr);
  EXPECT_EQ(ops->ndo_init, nullptr);
  EXPECT_EQ(ops->ndo_get_stats64, nullptr);
  EXPECT_EQ(ops->ndo_change_mtu, nullptr);
  // The Ethernet defaults came from ether_setup, the name from "eth%d".
  EXPECT_EQ(dev_->type, ARPHRD_ETHER);
  EXPECT_EQ(dev_->addr_len, 6);
  EXPECT_EQ(std::string(dev_->name), "eth0");
  EXPECT_EQ(dev_->num_tx_queues, 1u);
}

TEST_F(EicoreSetup, MessageLevelFromTheParameterAndTheBannerOnce) {
  struct Case {
    int param;
    u32 level;
    bool banner;
  };
  // A parameter n from 1 to 31 sets the n lowest bits, so 6 gives 0x3f and 31 gives 0x7fffffff.
  // Zero gives no bits, and values outside the range, here -1 and 32, give the default 0xc3. The
  // banner is expected wherever the level is not 0.
  const Case cases[] = {{0, 0x0, false},  {1, 0x1, true},
                        {2, 0x3, true},   {31, 0x7fffffff, true},
                        {32, 0xc3, true}, {-1, 0xc3, true},
                        {6, 0x3f, true}};
  // Counts over the whole current log, so the expected count of 1 holds in later cases just
  // because reload() starts without the earlier banners.
  auto banners = [] {
    int n = 0;
    for (const auto& e : modhost::log())
      if (e.level == 6 && e.text.rfind("eicore", 0) == 0) n++;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    // The parameter is read-only in sysfs (0444), so each value needs a fresh load of the module.
    reload({"msg_enable=" + std::to_string(c.param)});
    EXPECT_EQ(ei()->msg_enable, c.level);
    EXPECT_EQ(banners(), c.banner ? 1 : 0);
    // A second device of the same module's life prints no banner.
    net_device* second = x_.alloc_ei_netdev(16);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ei_priv(second)->msg_enable, c.level);
    EXPECT_EQ(second->netdev_ops, x_.ei_netdev_ops);
    EXPECT_EQ(banners(), c.banner ? 1 : 0);
    // The second device belongs to the test, not to the fixture, and goes before the next pass
    // reloads the module.
    kcore_free_netdev(second);
  }
}

TEST_F(EicoreSetup, AllocationFailureGivesNull) {
  load();
  // The failure has to come back to the caller as null, before any private data of the device is
  // touched.
  modhost::inject_error("alloc_netdev_mqs", -ENOMEM);
  EXPECT_EQ(x_.alloc_ei_netdev(0), nullptr);
}

TEST_F(EicoreSetup, InitWritesTheChipInExactOrder) {
  struct Case {
    bool word16, bigendian;
    u8 dcr;
  };
  // The data configuration starts from 0x48; word16 adds bit 0 and bigendian adds bit 1, which
  // gives 0x49 and 0x4b.
  for (const Case c : {Case{false, false, 0x48}, Case{true, false, 0x49},
                       Case{true, true, 0x4b}}) {
    SCOPED_TRACE(c.dcr);
    reload();
    ei()->word16 = c.word16;
    ei()->bigendian = c.bigendian;
    // Stale transmit state is planted so that the zero checks below prove that initialisation
    // clears it.
    ei()->tx1 = 5;
    ei()->txing = 1;
    lock();
    x_.NS8390_init(dev_, 0);
    unlock();
    EXPECT_EQ(writes(*chip_), stopped_init(c.dcr));
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->txing, 0u);
    EXPECT_EQ(ei()->current_page, kRxStart);
    EXPECT_FALSE(chip_->started());
    EXPECT_EQ(chip_->imr(), 0);

    // Started: interrupts on, normal transmission, broadcast reception,
    // then the filter (empty list, device running: mode written first).
    chip_->clear_log();
    ASSERT_EQ(open(), 0);
    // Opening runs the whole stopped sequence again before it starts the chip, so the expected
    // list begins with the same writes.
    std::vector<std::pair<u8, u8>> want = stopped_init(c.dcr);
    // The command 0x60 selects page 1, where 0x08 to 0x0f are the eight multicast filter bytes.
    // After 0x20 has gone back to page 0, register 0x0c is the receive configuration again and
    // gets 0x04 once more.
    const std::vector<std::pair<u8, u8>> started = {
        {0x07, 0xff}, {0x0f, 0x3f}, {0x00, 0x22}, {0x0d, 0x00}, {0x0c, 0x04},
        {0x0c, 0x04}, {0x00, 0x60}, {0x08, 0},    {0x09, 0},    {0x0a, 0},
        {0x0b, 0},    {0x0c, 0},    {0x0d, 0},    {0x0e, 0},    {0x0f, 0},
        {0x00, 0x20}, {0x0c, 0x04}};
    want.insert(want.end(), started.begin(), started.end());
    EXPECT_EQ(writes(*chip_), want);
  }
}

TEST_F(EicoreSetup, StationAddressReadBackWithTheProbeBit) {
  load();
  ei()->msg_enable = 1u << NETIF_MSG_PROBE_BIT;
  lock();
  x_.NS8390_init(dev_, 0);
  unlock();
  // Each station byte is read back right after it is written (page 1).
  int readbacks = 0;
  for (const Access& a : chip_->log())
    if (!a.write && a.page == 1 && a.reg >= 1 && a.reg <= 6) readbacks++;
  EXPECT_EQ(readbacks, 6);
  EXPECT_TRUE(std::equal(kStation, kStation + 6, chip_->par()));
  EXPECT_FALSE(modhost::log_contains("mismap"));

  // A byte that does not read back is reported, and set-up goes on.
  chip_->break_station_byte(4);
  lock();
  x_.NS8390_init(dev_, 0);
  unlock();
  EXPECT_TRUE(modhost::log_contains("eth0: Hw. address read/write mismap 4"));
  // Just the byte that failed is reported, not its neighbours.
  EXPECT_FALSE(modhost::log_contains("mismap 3"));
  EXPECT_EQ(chip_->curr(), kRxStart);  // the current page came after it
  // Without the probe bit nothing is read back.
  modhost::clear_log();
  ei()->msg_enable = 0;
  lock();
  x_.NS8390_init(dev_, 0);
  unlock();
  EXPECT_FALSE(modhost::log_contains("mismap"));
}

TEST_F(EicoreSetup, OpenStartsTheChipAndCloseStopsIt) {
  struct Case {
    int watchdog, expect;
  };
  // A watchdog time of zero or less is replaced by 200 on open; a positive one set beforehand is
  // kept.
  for (const Case c : {Case{0, 200}, Case{-5, 200}, Case{7, 7}}) {
    SCOPED_TRACE(c.watchdog);
    reload();
    dev_->watchdog_timeo = c.watchdog;
    // Set by hand so that the check after open() shows it being cleared.
    ei()->irqlock = 1;
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(dev_->watchdog_timeo, c.expect);
    EXPECT_EQ(ei()->irqlock, 0u);
    EXPECT_FALSE(queue_stopped());
    EXPECT_TRUE(chip_->started());
    EXPECT_EQ(chip_->imr(), 0x3f);
    EXPECT_EQ(chip_->tcr(), 0x00);
    EXPECT_EQ(chip_->rcr(), 0x04);
    EXPECT_EQ(chip_->bnry(), kStop - 1);
    EXPECT_EQ(chip_->curr(), kRxStart);
    EXPECT_EQ(chip_->pstart(), kRxStart);
    EXPECT_EQ(chip_->pstop(), kStop);
    EXPECT_EQ(chip_->tpsr(), kTxStart);

    // Moves the clock on by three jiffies, so a trans_start left over from opening could not equal
    // the current time after close().
    modhost::advance_ns(3'000'000);
    ASSERT_EQ(close(), 0);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(netdev_get_tx_queue(dev_, 0)->trans_start, modhost::jiffies());
    EXPECT_FALSE(chip_->started());
    EXPECT_EQ(chip_->imr(), 0);
    // The same transmit and receive settings that stopped_init() lists for a stopped chip.
    EXPECT_EQ(chip_->tcr(), 0x02);
    EXPECT_EQ(chip_->rcr(), 0x20);
    // A stopped chip stores nothing.
    EXPECT_EQ(chip_->receive(make_frame(60, 1)), ns8390::Chip::Rx::kStopped);
  }
}

TEST_F(EicoreSetup, StatisticsFoldInTheTalliesWhileRunning) {
  load();
  chip_->set_tallies(1, 2, 3);
  chip_->clear_log();
  // The caller gets the device's own statistics structure, also while the device is closed.
  EXPECT_EQ(x_.ei_get_stats(dev_), &dev_->stats);
  EXPECT_TRUE(chip_->log().empty());  // not running: the chip is left alone
  EXPECT_EQ(stats().rx_frame_errors, 0u);

  ASSERT_EQ(open(), 0);
  chip_->set_tallies(1, 2, 3);
  chip_->clear_log();
  // Two rounds show that the tallies are added to the totals, not copied over them. Each round
  // reads 1, 2 and 3, so the totals are 2, 4 and 6; the values set at the end of the second round
  // are never read.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(x_.ei_get_stats(dev_), &dev_->stats);
    chip_->set_tallies(1, 2, 3);
  }
  EXPECT_EQ(stats().rx_frame_errors, 2u);
  EXPECT_EQ(stats().rx_crc_errors, 4u);
  EXPECT_EQ(stats().rx_missed_errors, 6u);
  // Only page-0 reads: no page is selected.
  for (const Access& a : chip_->log()) {
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.page, 0);
  }
}

TEST_F(EicoreSetup, SupervisionCatchesUnlockedAccessAndPageOneRelease) {
  load();
  x_.NS8390_init(dev_, 0);  // without page_lock
  EXPECT_FALSE(chip_->violations().empty());
  chip_->clear_violations();

  lock();
  outb(0x60, kIoBase);  // page 1 ...
  unlock();             // ... left selected
  // The write itself was made under the lock, so the release on page 1 is the one violation
  // recorded.
  ASSERT_EQ(chip_->violations().size(), 1u);
  EXPECT_NE(chip_->violations()[0].find("page 1"), std::string::npos);
  chip_->clear_violations();
  // Selects page 0 under the lock so that the chip is not left on page 1 when the test ends.
  lock();
  outb(0x20, kIoBase);
  unlock();
}

}  // namespace
}  // namespace eitest
