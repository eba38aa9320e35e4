// The receive-ring walk: frames the chip stores arrive byte-exact, the
// boundary follows, at most nine frames per call, bad headers are dropped
// and counted, and a missing packet buffer keeps the frame in the ring.
#include <cstring>

#include "eicore_fixture.h"
#include "kcore/io.h"
#include "kcore/net_model.h"

namespace eitest {
namespace {

using Rx = ns8390::Chip::Rx;

// The whole frame a received buffer carries (the Ethernet header was
// pulled by eth_type_trans).
std::vector<u8> frame_of(const sk_buff* skb) {
  const u8* mac = skb->head + skb->mac_header;
  return std::vector<u8>(mac, static_cast<const u8*>(skb->data + skb->len));
}

class EicoreReceive : public OpenEicoreTest {
 protected:
  void store(const std::vector<u8>& f) {
    ASSERT_EQ(chip_->receive(f), Rx::kStored);
  }
  std::vector<std::vector<u8>> received() {
    std::vector<std::vector<u8>> out;
    for (sk_buff* skb : modhost::net::take_received()) {
      out.push_back(frame_of(skb));
      modhost::net::free_skb(skb);
    }
    return out;
  }
  // Header bytes of the frame at a ring page.
  u8* header(u8 page) { return chip_->memory() + page * ns8390::kPageSize; }
  // Boundary writes the core made since the log was cleared.
  std::vector<u8> boundary_writes() const {
    std::vector<u8> out;
    for (const auto& a : chip_->log())
      if (a.write && a.page == 0 && a.reg == 0x03) out.push_back(a.value);
    return out;
  }
  bool acked_rx() const {
    for (const auto& a : chip_->log())
      if (a.write && a.page == 0 && a.reg == 0x07 && a.value == 0x05)
        return true;
    return false;
  }
};

TEST_F(EicoreReceive, FramesArriveByteExactWithBoundaryAndCounters) {
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::vector<std::vector<u8>> frames = {
      make_frame(60, 1),   make_frame(252, 2),  make_frame(253, 3),
      make_frame(1000, 4), make_frame(1518, 5), make_frame(64, 6, bcast)};
  unsigned long bytes = 0;
  for (const auto& f : frames) {
    store(f);
    bytes += f.size();
  }
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_EQ(received(), frames);
  EXPECT_EQ(stats().rx_packets, frames.size());
  EXPECT_EQ(stats().rx_bytes, bytes);
  EXPECT_EQ(stats().multicast, 1u);
  EXPECT_EQ(stats().rx_errors, 0u);
  // One boundary write per frame, each the page before the next frame.
  const std::vector<u8> b = boundary_writes();
  ASSERT_EQ(b.size(), frames.size());
  EXPECT_EQ(b.back(), static_cast<u8>(chip_->curr() - 1));
  EXPECT_EQ(ei()->current_page, chip_->curr());
  EXPECT_TRUE(acked_rx());
  EXPECT_EQ(chip_->isr(), 0);
}

TEST_F(EicoreReceive, TwelveFramesAcrossTheWrapAreTakenNinePerCall) {
  // Move the ring pointers towards the end of the ring first.
  for (int i = 0; i < 8; i++) store(make_frame(1000, u8(i)));  // 4 pages each
  interrupt();
  ASSERT_EQ(received().size(), 8u);
  ASSERT_EQ(chip_->curr(), kRxStart + 32);

  std::vector<std::vector<u8>> frames;
  for (int i = 0; i < 12; i++) {
    frames.push_back(make_frame(600, u8(0x40 + i)));  // 3 pages each
    store(frames.back());
  }
  // The seventh frame runs past the ring's last page.
  ASSERT_LT(chip_->curr(), kRxStart + 32);
  chip_->clear_log();
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  std::vector<std::vector<u8>> got = received();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_TRUE(acked_rx());
  EXPECT_EQ(boundary_writes().size(), 9u);

  // The rest comes with the next reception.
  frames.push_back(make_frame(60, 0x77));
  store(frames.back());
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  for (auto& f : received()) got.push_back(f);
  EXPECT_EQ(got, frames);
  EXPECT_EQ(stats().rx_packets, 8u + 13u);
  EXPECT_EQ(ei()->current_page, chip_->curr());
}

TEST_F(EicoreReceive, BoundaryBelowTheRingStartMeansTheLastPage) {
  ei()->msg_enable = 1u << NETIF_MSG_RX_STATUS_BIT;
  // 13 frames of 4 pages end exactly at the ring's end.
  std::vector<std::vector<u8>> frames;
  for (int i = 0; i < 13; i++) {
    frames.push_back(make_frame(1000, u8(i)));
    store(frames.back());
    if (i == 7 || i == 12) interrupt();
  }
  ASSERT_EQ(chip_->curr(), kRxStart);
  EXPECT_EQ(chip_->bnry(), kRxStart - 1);  // written as next - 1
  EXPECT_EQ(ei()->current_page, kRxStart);
  frames.push_back(make_frame(300, 0x55));
  store(frames.back());
  interrupt();
  EXPECT_EQ(received(), frames);
  EXPECT_FALSE(modhost::log_contains("mismatched read page pointers"));
}

// A header case: the chip stores frame A, then frame B; A's header is then
// rewritten.
struct BadHeader {
  const char* name;
  bool at_last_page;  // A at the ring's last page (else at its first)
  int a_len;          // bytes of A as stored
  int count;          // A's count field (-1: as the chip wrote it)
  int next_delta;     // added to the next page the chip wrote
  int next_abs;       // A's next field (-1: chip's next + next_delta)
  u8 status;          // A's status field (0: as the chip wrote it)
  bool a_arrives, b_arrives;
  unsigned long rx_errors, rx_length_errors, rx_fifo_errors;
  const char* message;  // a message the core prints, or null
};

// Shown as its name in test listings.
void PrintTo(const BadHeader& c, std::ostream* os) { *os << c.name; }

class EicoreBadHeader : public EicoreReceive,
                        public ::testing::WithParamInterface<BadHeader> {};

TEST_P(EicoreBadHeader, IsDroppedAndCountedAndReceptionGoesOn) {
  const BadHeader& c = GetParam();
  if (c.at_last_page) {
    // Put the ring pointers at the ring's last page.
    lock();
    outb(kStop - 2, kIoBase + 0x03);
    ei()->current_page = kStop - 1;
    unlock();
    chip_->set_curr(kStop - 1);
  }
  const u8 a_page = chip_->curr();
  const std::vector<u8> a = make_frame(size_t(c.a_len), 0xa0);
  store(a);
  const u8 chip_next = header(a_page)[1];
  if (c.next_delta)
    chip_->set_curr(static_cast<u8>(chip_->curr() + c.next_delta));
  const std::vector<u8> b = make_frame(100, 0xb0);
  store(b);

  u8* h = header(a_page);
  if (c.count >= 0) {
    h[2] = static_cast<u8>(c.count);
    h[3] = static_cast<u8>(c.count >> 8);
  }
  if (c.status) h[0] = c.status;
  h[1] = c.next_abs >= 0 ? static_cast<u8>(c.next_abs)
                         : static_cast<u8>(chip_next + c.next_delta);
  ei()->msg_enable = 0xffff;
  modhost::dyndbg_set("eicore", "", true);

  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  std::vector<std::vector<u8>> want;
  if (c.a_arrives) want.push_back(a);
  if (c.b_arrives) want.push_back(b);
  EXPECT_EQ(received(), want);
  EXPECT_EQ(stats().rx_errors, c.rx_errors);
  EXPECT_EQ(stats().rx_length_errors, c.rx_length_errors);
  EXPECT_EQ(stats().rx_fifo_errors, c.rx_fifo_errors);
  if (c.message) {
    EXPECT_TRUE(modhost::log_contains(c.message)) << modhost::log_text();
  }
  EXPECT_GE(ei()->current_page, kRxStart);
  EXPECT_LT(ei()->current_page, kStop);

  // Reception goes on.
  const std::vector<u8> later = make_frame(70, 0xc0);
  store(later);
  interrupt();
  EXPECT_EQ(received(), std::vector<std::vector<u8>>{later});
  EXPECT_EQ(ei()->current_page, chip_->curr());
}

constexpr int kRingPages = kStop - kRxStart;

INSTANTIATE_TEST_SUITE_P(
    Headers, EicoreBadHeader,
    ::testing::Values(BadHeader{"count64", false, 60, 64, 0, -1, 0, true, true,
                                0, 0, 0, nullptr},
                      BadHeader{"count63", false, 60, 63, 0, -1, 0, false, true,
                                1, 1, 0, "bogus packet size: 63"},
                      BadHeader{"count1522", false, 1518, 1522, 0, -1, 0, true,
                                true, 0, 0, 0, nullptr},
                      BadHeader{"count1523", false, 1519, 1523, 0, -1, 0, false,
                                true, 1, 1, 0, "bogus packet size: 1523"},
                      BadHeader{"nextPlusOne", false, 60, -1, 1, -1, 0, true,
                                true, 0, 0, 0, nullptr},
                      BadHeader{"nextOutOfRing", false, 60, -1, 0, 0x20, 0,
                                false, false, 1, 0, 0, nullptr},
                      // Consistent only as "wrapped once", yet below the ring.
                      BadHeader{"nextWrappedBelowRing", false, 60, -1, 0,
                                kRxStart + 1 - kRingPages, 0, false, false, 1,
                                0, 0, nullptr},
                      BadHeader{"nextPastRingEnd", true, 60, -1, 0, kStop, 0,
                                true, true, 0, 0, 0,
                                "next frame inconsistency, 0x80"},
                      BadHeader{"badStatus", false, 60, -1, 0, -1, 0x02, false,
                                true, 1, 0, 0, "bogus packet: status=0x2"},
                      BadHeader{"fifoOverrun", false, 60, -1, 0, -1, 0x08,
                                false, true, 1, 0, 1, nullptr}),
    [](const ::testing::TestParamInfo<BadHeader>& i) {
      return std::string(i.param.name);
    });

TEST_F(EicoreReceive, NoPacketBufferKeepsTheFrame) {
  const std::vector<u8> f = make_frame(200, 9);
  store(f);
  ei()->msg_enable = 1u << NETIF_MSG_RX_ERR_BIT;
  modhost::inject_error("__netdev_alloc_skb", -ENOMEM);
  EXPECT_EQ(interrupt(), modhost::IrqResult::kHandled);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(stats().rx_dropped, 1u);
  EXPECT_TRUE(boundary_writes().empty());
  EXPECT_TRUE(acked_rx());
  EXPECT_TRUE(modhost::log_contains("Couldn't allocate a sk_buff of size 200"));

  const std::vector<u8> g = make_frame(80, 10);
  store(g);
  interrupt();
  EXPECT_EQ(received(), (std::vector<std::vector<u8>>{f, g}));
}

}  // namespace
}  // namespace eitest
