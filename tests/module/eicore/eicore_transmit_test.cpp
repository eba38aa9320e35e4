// Transmission through the two buffers: chaining, the busy answer, queue
// stop and wake, padding, byte counts, the packet freed once, and the
// counting of each transmit status.
#include "eicore_fixture.h"
#include "kcore/io.h"
#include "kcore/net_model.h"

namespace eitest {
namespace {

class EicoreTransmit : public EicoreTest {
 protected:
  void SetUp() override {
    EicoreTest::SetUp();
    load();
    ASSERT_EQ(open(), 0);
  }
  // Completes the running transmission and lets the handler see it.
  void complete(u8 tsr) {
    ASSERT_TRUE(chip_->transmitting());
    chip_->complete_tx(tsr);
    EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  }
};

TEST_F(EicoreTransmit, TwoBuffersChainAndAThirdSendIsRefused) {
  const std::vector<u8> a = make_frame(100, 1), b = make_frame(1514, 2),
                        c = make_frame(70, 3);
  const auto before = modhost::net::skb_ledger();

  EXPECT_EQ(xmit(a), NETDEV_TX_OK);
  ASSERT_EQ(chip_->sent().size(), 1u);
  EXPECT_EQ(chip_->sent()[0].bytes, a);
  EXPECT_EQ(chip_->sent()[0].start_page, kTxStart);
  EXPECT_EQ(ei()->tx1, -1);
  EXPECT_EQ(ei()->lasttx, -1);
  EXPECT_FALSE(queue_stopped());

  EXPECT_EQ(xmit(b), NETDEV_TX_OK);  // waits in buffer 2
  EXPECT_EQ(chip_->sent().size(), 1u);
  EXPECT_EQ(ei()->tx2, 1514);
  EXPECT_TRUE(queue_stopped());

  const u64 wire_before = chip_->sent().size();
  ei()->msg_enable = 1u << NETIF_MSG_TX_ERR_BIT;
  modhost::dyndbg_set("eicore", "__ei_start_xmit", true);
  EXPECT_EQ(xmit(c), NETDEV_TX_BUSY);
  EXPECT_TRUE(
      modhost::log_contains("No Tx buffers free! tx1=-1 tx2=1514 last=-1"));
  EXPECT_EQ(stats().tx_errors, 1u);
  EXPECT_TRUE(queue_stopped());
  EXPECT_EQ(chip_->sent().size(), wire_before);
  EXPECT_EQ(chip_->imr(), 0x3f);  // restored
  EXPECT_EQ(modhost::irq_disable_depth(kIrq), 0);

  complete(0x01);  // buffer 1 done: buffer 2 starts at once
  ASSERT_EQ(chip_->sent().size(), 2u);
  EXPECT_EQ(chip_->sent()[1].bytes, b);
  EXPECT_EQ(chip_->sent()[1].start_page, kTxStart + 6);
  EXPECT_EQ(ei()->lasttx, 2);
  EXPECT_EQ(ei()->tx1, 0);
  EXPECT_FALSE(queue_stopped());

  complete(0x01);
  EXPECT_EQ(ei()->tx1, 0);
  EXPECT_EQ(ei()->tx2, 0);
  EXPECT_EQ(ei()->lasttx, 10);
  EXPECT_EQ(ei()->txing, 0u);
  EXPECT_EQ(stats().tx_packets, 2u);
  EXPECT_EQ(stats().tx_bytes, a.size() + b.size());

  // Each accepted packet was freed once, as consumed; the refused one was
  // left to the caller (the fixture freed it).
  const auto after = modhost::net::skb_ledger();
  EXPECT_EQ(after.consumed - before.consumed, 3u);
  EXPECT_EQ(after.dropped, before.dropped);
  EXPECT_EQ(after.live(), 0u);

  // Every copy into the board ran with the chip masked, the line disabled
  // and page_lock held.
  ASSERT_FALSE(chip_->window_opens().empty());
  for (const auto& w : chip_->window_opens()) {
    EXPECT_TRUE(w.lock_held);
    EXPECT_EQ(w.imr, 0);
    EXPECT_TRUE(w.line_disabled);
  }
}

TEST_F(EicoreTransmit, AnInconsistentLastBufferIsReportedAndHandled) {
  ASSERT_EQ(xmit(make_frame(100, 1)), NETDEV_TX_OK);
  ei()->lasttx = 7;
  complete(0x01);
  EXPECT_TRUE(modhost::log_contains("eiboard: bogus last_tx_buffer 7, tx1=-1"));
  EXPECT_EQ(ei()->tx1, 0);
  EXPECT_EQ(ei()->lasttx, 20);
  EXPECT_EQ(stats().tx_packets, 1u);
}

TEST_F(EicoreTransmit, ShortFramesArePaddedWithZeros) {
  unsigned long bytes = 0;
  for (size_t len : {size_t(14), size_t(59), size_t(60), size_t(61)}) {
    SCOPED_TRACE(len);
    const std::vector<u8> f = make_frame(len, u8(len));
    // Leave stale bytes in the buffer: padding must not reveal them.
    std::fill(chip_->memory() + kTxStart * 256,
              chip_->memory() + kTxStart * 256 + 256, 0xee);
    ASSERT_EQ(xmit(f), NETDEV_TX_OK);
    std::vector<u8> want = f;
    if (want.size() < 60) want.resize(60, 0);
    EXPECT_EQ(chip_->sent().back().bytes, want);
    bytes += want.size();
    EXPECT_EQ(stats().tx_bytes, bytes);
    complete(0x01);
  }
}

TEST_F(EicoreTransmit, SoftwareTimestampIsTakenWhenAsked) {
  sk_buff* skb = make_skb(make_frame(100, 1));
  skb_shinfo(skb)->tx_flags = SKBTX_SW_TSTAMP;
  EXPECT_EQ(dev_->netdev_ops->ndo_start_xmit(skb, dev_), NETDEV_TX_OK);
  EXPECT_EQ(modhost::net::skb_ledger().timestamped, 1u);
  EXPECT_EQ(xmit(make_frame(100, 2)), NETDEV_TX_OK);
  EXPECT_EQ(modhost::net::skb_ledger().timestamped, 1u);
}

TEST_F(EicoreTransmit, EachStatusIsCounted) {
  struct Case {
    u8 tsr;
    bool frees;  // the buffer is finished
    unsigned long packets, errors, collisions, aborted, carrier, fifo,
        heartbeat, window;
  };
  const Case cases[] = {
      {0x01, true, 1, 0, 0, 0, 0, 0, 0, 0},
      {0x05, true, 1, 0, 1, 0, 0, 0, 0, 0},
      {0x09, true, 0, 1, 16, 1, 0, 0, 0, 0},  // aborted: excess collisions
      {0x08, true, 0, 1, 16, 1, 0, 0, 0, 0},
      {0x20, true, 0, 1, 0, 0, 0, 1, 0, 0},   // underrun
      {0x10, false, 0, 1, 0, 0, 1, 0, 0, 0},  // no carrier: only counted
      {0xd0, false, 0, 1, 0, 0, 1, 0, 1, 1},
      {0x45, true, 1, 0, 1, 0, 0, 0, 0, 0},  // sent; heartbeat not an error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tsr " << std::hex << int(c.tsr));
    reload();
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(xmit(make_frame(100, 1)), NETDEV_TX_OK);
    complete(c.tsr);
    const net_device_stats& s = stats();
    EXPECT_EQ(s.tx_packets, c.packets);
    EXPECT_EQ(s.tx_errors, c.errors);
    EXPECT_EQ(s.collisions, c.collisions);
    EXPECT_EQ(s.tx_aborted_errors, c.aborted);
    EXPECT_EQ(s.tx_carrier_errors, c.carrier);
    EXPECT_EQ(s.tx_fifo_errors, c.fifo);
    EXPECT_EQ(s.tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(s.tx_window_errors, c.window);
    EXPECT_EQ(ei()->tx1, c.frees ? 0 : -1);
    EXPECT_EQ(ei()->txing, c.frees ? 0u : 1u);
    EXPECT_EQ(chip_->isr(), 0);  // acknowledged
  }
}

TEST_F(EicoreTransmit, BusyTransmitterIsReportedAndTheBufferStillHandedOver) {
  // The chip still sends when the core starts a transmission: the core
  // warns, writes nothing more, and treats the buffer as started.
  ASSERT_EQ(xmit(make_frame(100, 1)), NETDEV_TX_OK);
  ASSERT_EQ(xmit(make_frame(100, 2)), NETDEV_TX_OK);
  chip_->complete_tx(0x01, 0x02);
  // A new frame is on the wire again before the handler runs (a chip that
  // was told to send twice); the handler's start finds it busy.
  lock();
  outb(0x26, kIoBase);
  unlock();
  ASSERT_TRUE(chip_->transmitting());
  const size_t on_wire = chip_->sent().size();
  interrupt();
  EXPECT_EQ(chip_->sent().size(), on_wire);
  EXPECT_TRUE(
      modhost::log_contains("trigger_send() called with the transmitter busy"));
  EXPECT_EQ(ei()->tx2, -1);
  EXPECT_EQ(ei()->lasttx, 2);
}

}  // namespace
}  // namespace eitest
