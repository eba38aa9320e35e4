/*
 * Builds the simulated machine the tests run on and drives it from the network stack's side.
 * Loading starts the core and then the board, takes the device from the board's exported pointer,
 * shares the chip's memory with it and installs the hooks that supervise register access. Tests
 * then open the device, send frames through its operations table and raise the interrupt line by
 * hand. Faults seen by the chip model and by the module host are gathered together and turned into
 * test failures at teardown or before a reload.
 */
#include "eicore_fixture.h"

#include <cstring>

#include "hwsim.h"
#include "kcore/net_model.h"
#include "kcore/spinlock.h"

namespace eitest {

const u8 kStation[6] = {0x02, 0x00, 0x86, 0x39, 0x0e, 0x01};

// The length must be at least 12, because both addresses are written whatever it is. Payload byte
// i is seed + 7 * i modulo 256, so with seed 1 byte 14 is 99.
std::vector<u8> make_frame(size_t len, u8 seed, const u8* dest) {
  std::vector<u8> f(len);
  for (size_t i = 0; i < len; i++) f[i] = static_cast<u8>(seed + i * 7);
  const u8* to = dest ? dest : kStation;
  for (int i = 0; i < 6; i++) f[i] = to[i];
  for (int i = 0; i < 6; i++) f[6 + i] = static_cast<u8>(0x10 + i);
  if (len >= 14) {
    f[12] = 0x08;  // IPv4
    f[13] = 0x00;
  }
  return f;
}

void EicoreTest::SetUp() {
  modhost::reset();
  chip_ = std::make_unique<ns8390::Chip>(kIoBase);
}

// Faults are read first, while the chip and the host's records still exist.
void EicoreTest::TearDown() {
  for (const std::string& f : faults()) ADD_FAILURE() << f;
  modhost::reset();
  chip_.reset();
}

// The board's init calls the core's exports, so the core has to be loaded first. A failed ASSERT
// returns from this function but does not stop the caller.
void EicoreTest::load(const std::vector<std::string>& eicore_params) {
  modhost::LoadResult core = modhost::load(EICORE_KO, eicore_params);
  ASSERT_NE(core.module, nullptr) << core.message;
  eicore_ = core.module;
  modhost::LoadResult board = modhost::load(
      EIBOARD_KO,
      {"io=" + std::to_string(kIoBase), "irq=" + std::to_string(kIrq)});
  ASSERT_NE(board.module, nullptr) << board.message;
  board_ = board.module;
  auto** devp = board_->sym<net_device*>("eiboard_dev");
  ASSERT_NE(devp, nullptr);
  dev_ = *devp;
  ASSERT_NE(dev_, nullptr);
  ei()->mem = chip_->memory();

  // From here on every access is supervised.
  chip_->lock_held = [this] { return modhost::lock_held(&ei()->page_lock); };
  chip_->line_disabled = [] { return modhost::irq_disable_depth(kIrq) > 0; };
  // Converts nanoseconds to microseconds, so a difference of 10'000 in chip times is 10 ms.
  chip_->clock = [] { return modhost::now_ns() / 1000; };
  modhost::on_spin_release([this](const void* lock) {
    if (chip_ && dev_ && lock == &ei()->page_lock) chip_->lock_released();
  });

  x_.NS8390_init = eicore_->sym<void(net_device*, int)>("NS8390_init");
  x_.alloc_ei_netdev = eicore_->sym<net_device*(int)>("__alloc_ei_netdev");
  x_.ei_open = eicore_->sym<int(net_device*)>("ei_open");
  x_.ei_close = eicore_->sym<int(net_device*)>("ei_close");
  x_.ei_get_stats =
      eicore_->sym<net_device_stats*(net_device*)>("ei_get_stats");
  x_.ei_interrupt = eicore_->sym<irqreturn_t(int, void*)>("ei_interrupt");
  x_.ei_poll = eicore_->sym<void(net_device*)>("ei_poll");
  x_.ei_set_multicast_list =
      eicore_->sym<void(net_device*)>("ei_set_multicast_list");
  x_.ei_start_xmit =
      eicore_->sym<netdev_tx_t(sk_buff*, net_device*)>("ei_start_xmit");
  x_.ei_tx_timeout =
      eicore_->sym<void(net_device*, unsigned int)>("ei_tx_timeout");
  x_.ei_netdev_ops = eicore_->sym<const net_device_ops>("ei_netdev_ops");
  chip_->clear_log();
}

void EicoreTest::reload(const std::vector<std::string>& eicore_params) {
  for (const std::string& f : faults()) ADD_FAILURE() << f;
  modhost::reset();
  chip_ = std::make_unique<ns8390::Chip>(kIoBase);
  load(eicore_params);
}

// The running state is set before ndo_open and cleared after ndo_stop, so the driver sees a
// running device during both calls.
int EicoreTest::open() {
  set_bit(__LINK_STATE_START, &dev_->state);
  dev_->flags |= IFF_UP | IFF_RUNNING;
  return dev_->netdev_ops->ndo_open(dev_);
}

int EicoreTest::close() {
  const int r = dev_->netdev_ops->ndo_stop(dev_);
  clear_bit(__LINK_STATE_START, &dev_->state);
  dev_->flags &= ~(IFF_UP | IFF_RUNNING);
  return r;
}

sk_buff* EicoreTest::make_skb(const std::vector<u8>& bytes) {
  sk_buff* skb = modhost::net::alloc_skb(dev_, bytes.size());
  std::memcpy(skb->data, bytes.data(), bytes.size());
  return skb;
}

netdev_tx_t EicoreTest::xmit(const std::vector<u8>& bytes) {
  sk_buff* skb = make_skb(bytes);
  const netdev_tx_t r = dev_->netdev_ops->ndo_start_xmit(skb, dev_);
  // A busy return leaves the buffer with the caller; after NETDEV_TX_OK it belongs to the driver
  // and must not be touched here.
  if (r == NETDEV_TX_BUSY) modhost::net::free_skb(skb);  // still ours
  return r;
}

bool EicoreTest::queue_stopped() const { return netif_queue_stopped(dev_); }

modhost::IrqResult EicoreTest::interrupt() { return modhost::raise_irq(kIrq); }

// The saved flags live in one member, so calls must pair up and not nest. Tests that touch
// registers directly need this, since such accesses are supervised too.
void EicoreTest::lock() {
  lock_flags_ = kcore__raw_spin_lock_irqsave(&ei()->page_lock.rlock);
}
void EicoreTest::unlock() {
  kcore__raw_spin_unlock_irqrestore(&ei()->page_lock.rlock, lock_flags_);
}

std::vector<std::string> EicoreTest::faults() const {
  std::vector<std::string> out;
  if (chip_)
    for (const std::string& v : chip_->violations())
      out.push_back("chip: " + v);
  for (const std::string& v : modhost::violations())
    out.push_back("host: " + v);
  return out;
}

}  // namespace eitest
