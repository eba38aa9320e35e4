// The interrupt service loop and recovery: the pass limit, a card that
// answers 0xff, a stopped card, the masked-interrupt inconsistency, ring
// overflow during a transmission, the tallies, polling and the transmit
// watchdog.
#include <algorithm>

#include "eicore_fixture.h"
#include "kcore/net_model.h"

namespace eitest {
namespace {

using Access = ns8390::Chip::Access;
using Rx = ns8390::Chip::Rx;

class EicoreInterrupt : public OpenEicoreTest {
 protected:
  int count_writes(u8 reg, u8 value) const {
    int n = 0;
    for (const Access& a : chip_->log())
      if (a.write && a.page == 0 && a.reg == reg && a.value == value) n++;
    return n;
  }
  // Searches backwards and ignores the register page. The result points into the chip's log, so
  // use it before the log changes.
  const Access* last_write(u8 reg) const {
    const auto& log = chip_->log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->write && it->reg == reg) return &*it;
    return nullptr;
  }
  size_t drain() {
    size_t n = 0;
    for (sk_buff* skb : modhost::net::take_received()) {
      n++;
      modhost::net::free_skb(skb);
    }
    return n;
  }
  // Levels are the kernel's: 3 is an error and 4 a warning.
  bool net_message(int level, const std::string& needle) const {
    for (const auto& m : modhost::log())
      if (m.level == level && m.text.find(needle) != std::string::npos)
        return true;
    return false;
  }
};

// The stuck bit survives its acknowledgement, so only the pass limit ends the loop. With the
// message bit set, the handler also warns, writes the 0x22 command a twelfth time and acknowledges
// 0x3f.
TEST_F(EicoreInterrupt, AStuckStatusGetsElevenPasses) {
  for (bool intr_bit : {false, true}) {
    SCOPED_TRACE(intr_bit);
    chip_->clear_log();
    ei()->msg_enable = intr_bit ? 1u << NETIF_MSG_INTR_BIT : 0;
    chip_->set_stuck(0x40);
    EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
    EXPECT_EQ(count_writes(0x07, 0x40), 11);  // one acknowledgement a pass
    EXPECT_EQ(count_writes(0x00, 0x22), intr_bit ? 12 : 11);
    EXPECT_EQ(count_writes(0x07, 0x3f), intr_bit ? 1 : 0);
    EXPECT_EQ(net_message(4, "Too much work at interrupt, status 0x40"),
              intr_bit);
    chip_->set_stuck(0);
  }
}

TEST_F(EicoreInterrupt, AllOnesFromTheCardIsAcknowledgedWithoutAWarning) {
  ei()->msg_enable = 1u << NETIF_MSG_INTR_BIT;
  chip_->set_stuck(0xff);
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_EQ(count_writes(0x07, 0x3f), 1);
  ASSERT_NE(last_write(0x07), nullptr);
  EXPECT_EQ(last_write(0x07)->value, 0x3f);
  EXPECT_FALSE(net_message(4, "Too much work"));
  // A status of 0xff includes the overrun bit, so all eleven passes count one overrun.
  EXPECT_EQ(stats().rx_over_errors, 11u);
  chip_->set_stuck(0);
}

TEST_F(EicoreInterrupt, AStoppedCardHasExactlyItsBitsAcknowledged) {
  ASSERT_EQ(close(), 0);
  chip_->raise(0x05);
  chip_->clear_log();
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_TRUE(net_message(4, "interrupt from stopped card"));
  // The status read last is what is written back.
  u8 read_status = 0;
  // The loop runs to the end of the log so that read_status keeps the last status read, which is
  // then compared with the last one written.
  for (const Access& a : chip_->log())
    if (!a.write && a.reg == 0x07) read_status = a.value;
  ASSERT_NE(last_write(0x07), nullptr);
  EXPECT_EQ(last_write(0x07)->value, read_status);
  EXPECT_EQ(read_status & 0x05, 0x05);
  EXPECT_EQ(chip_->isr() & 0x05, 0);
}

TEST_F(EicoreInterrupt, NothingPendingIsNotOurs) {
  EXPECT_EQ(interrupt(), modhost::IrqResult::kNone);
  for (const Access& a : chip_->log())
    if (a.write) {
      EXPECT_EQ(a.reg, 0);  // only the page-0 command
    }
}

TEST_F(EicoreInterrupt, MaskedInterruptsAreAnsweredWithNoneAndNoWrite) {
  ei()->irqlock = 1;
  chip_->raise(0x01);
  ASSERT_EQ(chip_->receive(make_frame(60, 1)), Rx::kStored);
  // The handler is called directly so that its own return value can be checked.
  EXPECT_EQ(x_.ei_interrupt(int(kIrq), dev_), IRQ_NONE);
  for (const Access& a : chip_->log()) EXPECT_FALSE(a.write) << int(a.reg);
  EXPECT_EQ(chip_->isr(), 0x01);
  EXPECT_EQ(drain(), 0u);
  EXPECT_TRUE(net_message(
      3, "Interrupted while interrupts are masked! isr=0x1 imr= 0"));

  // The refused call acknowledged nothing, so the pending status and the stored frame are still
  // there for this interrupt to service.
  ei()->irqlock = 0;
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_EQ(drain(), 1u);
}

// Two outcomes of stopping the chip during a transmission: a frame that was cut off must be sent
// again, while one that completed at the stop must be counted and not repeated.
TEST_F(EicoreInterrupt, OverrunDuringATransmissionResendsAfterTheWait) {
  struct Case {
    const char* name;
    int completes_with;  // the frame on the wire completes at the stop
    bool resent;
  };
  for (const Case c :
       {Case{"cut off", -1, true}, Case{"completed", 0x01, false}}) {
    SCOPED_TRACE(c.name);
    reload();
    ASSERT_EQ(open(), 0);
    ei()->msg_enable = 1u << NETIF_MSG_RX_ERR_BIT;
    modhost::dyndbg_set("eicore", "ei_rx_overrun", true);
    if (c.completes_with >= 0) chip_->complete_on_stop(u8(c.completes_with));

    const std::vector<u8> frame = make_frame(300, 7);
    ASSERT_EQ(xmit(frame), NETDEV_TX_OK);
    ASSERT_TRUE(chip_->transmitting());
    int stored = 0;
    // A 1000-byte frame with its 4-byte header takes 4 pages of 256 bytes. The ring has 52 pages,
    // so twelve frames take 48, and the thirteenth would bring the write position round to the
    // boundary and overflows instead.
    while (chip_->receive(make_frame(1000, u8(stored))) == Rx::kStored)
      stored++;
    ASSERT_EQ(stored, 12);
    ASSERT_TRUE(chip_->isr() & 0x10);
    chip_->clear_log();
    const uint64_t waited = modhost::udelay_total_ns();

    EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
    EXPECT_EQ(stats().rx_over_errors, 1u);
    EXPECT_GE(modhost::udelay_total_ns() - waited, 10'000'000u);
    EXPECT_TRUE(modhost::log_contains("Receiver overrun"));
    // One call takes at most nine frames, so three of the twelve stay in the ring.
    EXPECT_EQ(drain(), 9u);  // the ring was drained while in loopback
    EXPECT_EQ(chip_->isr() & 0x10, 0);
    EXPECT_EQ(chip_->tcr(), 0x00);
    EXPECT_TRUE(chip_->started());

    ASSERT_EQ(chip_->sent().size(), c.resent ? 2u : 1u);
    if (c.resent) {
      const auto& again = chip_->sent()[1];
      EXPECT_EQ(again.bytes, frame);
      EXPECT_FALSE(again.loopback);
      // The second transmission must start at least 10 ms after the chip was stopped.
      EXPECT_GE(again.when - chip_->last_stop_time(), 10'000u);
      EXPECT_TRUE(chip_->transmitting());
    } else {
      EXPECT_EQ(stats().tx_packets, 1u);
      EXPECT_EQ(ei()->txing, 0u);
    }
    // The receiver works again.
    ASSERT_EQ(chip_->receive(make_frame(60, 0x99)), Rx::kStored);
    interrupt();
    // The three frames left over from the overrun plus the new one.
    EXPECT_EQ(drain(), 4u);
  }
}

TEST_F(EicoreInterrupt, TalliesAndRemoteDmaDoneAreAcknowledged) {
  chip_->set_tallies(3, 4, 5);
  chip_->raise(0x20 | 0x40);
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_EQ(stats().rx_frame_errors, 3u);
  EXPECT_EQ(stats().rx_crc_errors, 4u);
  EXPECT_EQ(stats().rx_missed_errors, 5u);
  EXPECT_EQ(count_writes(0x07, 0x20), 1);
  EXPECT_EQ(count_writes(0x07, 0x40), 1);
  EXPECT_EQ(chip_->isr(), 0);
}

TEST_F(EicoreInterrupt, PollingServicesTheChipWithTheLineDisabled) {
  ASSERT_EQ(chip_->receive(make_frame(60, 1)), Rx::kStored);
  // Openings of the memory window before the poll are skipped by index, so only those made by
  // ei_poll are checked for a disabled line.
  const size_t opens = chip_->window_opens().size();
  x_.ei_poll(dev_);
  EXPECT_EQ(drain(), 1u);
  ASSERT_GT(chip_->window_opens().size(), opens);
  for (size_t i = opens; i < chip_->window_opens().size(); i++)
    EXPECT_TRUE(chip_->window_opens()[i].line_disabled);
  EXPECT_EQ(modhost::irq_disable_depth(kIrq), 0);
}

TEST_F(EicoreInterrupt, TheWatchdogResetsTheBoardUnderTheLockWithTheLineOff) {
  struct Case {
    const char* name;
    u8 tsr;
    u8 isr;
    unsigned long tx_packets;
    const char* reason;
    bool flips;
  };
  // The transceiver flips only in the rows where no interrupt is pending and no packet has been
  // sent. A pending status gives "lost interrupt?", and tsr 0x08 gives "excess collisions.".
  const Case cases[] = {
      {"cable", 0x00, 0x00, 0, "cable problem?", true},
      {"lost interrupt", 0x00, 0x02, 0, "lost interrupt?", false},
      {"collisions", 0x08, 0x00, 0, "excess collisions.", true},
      {"sent before", 0x00, 0x00, 3, "cable problem?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reload();
    ASSERT_EQ(open(), 0);
    modhost::dyndbg_set("eicore", "__ei_tx_timeout", true);
    ASSERT_EQ(xmit(make_frame(100, 1)), NETDEV_TX_OK);
    // The second frame fills the other transmit buffer, which stops the queue.
    ASSERT_EQ(xmit(make_frame(100, 2)), NETDEV_TX_OK);
    ASSERT_TRUE(queue_stopped());
    // Starts the queue's timer now, so advancing 250 ms must show up as t=250, one jiffy per
    // millisecond.
    netdev_get_tx_queue(dev_, 0)->trans_start = modhost::jiffies();
    modhost::advance_ns(250'000'000);
    // Set after both sends, so the handler sees exactly the count the case asks for.
    stats().tx_packets = c.tx_packets;
    // A zero tsr leaves the first frame on the wire, and raise then adds the case's pending
    // status.
    if (c.tsr) chip_->complete_tx(c.tsr, 0);
    chip_->raise(c.isr);
    const u8 iface = ei()->interface_num;
    chip_->clear_log();

    dev_->netdev_ops->ndo_tx_timeout(dev_, 0);

    ASSERT_EQ(chip_->resets().size(), 2u);  // the board's probe, then this
    EXPECT_TRUE(chip_->resets()[1].lock_held);
    EXPECT_TRUE(chip_->resets()[1].line_disabled);
    EXPECT_EQ(modhost::irq_disable_depth(kIrq), 0);
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_EQ(ei()->interface_num, c.flips ? (iface ^ 1) : iface);
    EXPECT_TRUE(modhost::log_contains(std::string("Tx timed out, ") + c.reason))
        << modhost::log_text();
    EXPECT_TRUE(modhost::log_contains("t=250")) << modhost::log_text();
    // Re-initialised and running, both buffers free, queue woken.
    EXPECT_TRUE(chip_->started());
    EXPECT_EQ(chip_->imr(), 0x3f);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, 0);
    EXPECT_EQ(ei()->txing, 0u);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(xmit(make_frame(100, 3)), NETDEV_TX_OK);
    // Zero marks a free buffer, so -1 shows that the new frame occupies the first one again.
    EXPECT_EQ(ei()->tx1, -1);
  }
}

// No packet has been sent and nothing is pending, so both timeouts flip the interface, and two
// flips restore it.
TEST_F(EicoreInterrupt, ASecondTimeoutFlipsTheTransceiverBack) {
  const u8 iface = ei()->interface_num;
  dev_->netdev_ops->ndo_tx_timeout(dev_, 0);
  EXPECT_EQ(ei()->interface_num, iface ^ 1);
  dev_->netdev_ops->ndo_tx_timeout(dev_, 0);
  EXPECT_EQ(ei()->interface_num, iface);
}

}  // namespace
}  // namespace eitest
