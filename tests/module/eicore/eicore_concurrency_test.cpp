// Sending on one thread while the chip's side completes transmissions,
// receives frames and raises the line on another: the transmit path and
// the handler never meet with the chip masked, every frame goes out once
// and in order, and every frame received arrives.
#include <atomic>
#include <chrono>
#include <thread>

#include "eicore_fixture.h"
#include "kcore/net_model.h"

namespace eitest {
namespace {

using Rx = ns8390::Chip::Rx;

using EicoreConcurrency = EicoreTest;

TEST_F(EicoreConcurrency, SenderAndInterruptsOnTwoThreads) {
  load();
  ASSERT_EQ(open(), 0);
  constexpr int kFrames = 400;
  std::vector<std::vector<u8>> frames;
  for (int i = 0; i < kFrames; i++)
    frames.push_back(make_frame(60 + size_t(i * 37) % 1400, u8(i)));

  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::atomic<size_t> received{0};
  std::thread chip_side([&] {
    int n = 0;
    while (!done.load()) {
      if (chip_->transmitting()) chip_->complete_tx(0x01);
      // At most 20 frames wait in the ring, so that it never overflows
      // (an overflow would send the frame on the wire again).
      if (++n % 5 == 0 && stored - int(received) < 20 &&
          chip_->receive(make_frame(64, u8(n))) == Rx::kStored)
        stored++;
      modhost::raise_irq(kIrq);
      for (sk_buff* skb : modhost::net::take_received()) {
        received++;
        modhost::net::free_skb(skb);
      }
      std::this_thread::yield();
    }
  });

  // A safety net against a hang, not a measure of speed.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto stuck = [&] { return std::chrono::steady_clock::now() > give_up; };
  int busy = 0;
  for (const auto& f : frames)
    while (!stuck() && xmit(f) == NETDEV_TX_BUSY) {
      busy++;
      std::this_thread::yield();
    }
  while (!stuck() && chip_->sent_count() < size_t(kFrames))
    std::this_thread::yield();
  done = true;
  chip_side.join();
  ASSERT_FALSE(stuck()) << "the transmit path stalled";

  // Finish what is still on the wire or in the ring.
  for (int i = 0; i < 4; i++) {
    if (chip_->transmitting()) chip_->complete_tx(0x01);
    chip_->raise(0x01);
    interrupt();
  }
  for (sk_buff* skb : modhost::net::take_received()) {
    received++;
    modhost::net::free_skb(skb);
  }

  ASSERT_EQ(chip_->sent().size(), size_t(kFrames));
  for (int i = 0; i < kFrames; i++)
    ASSERT_EQ(chip_->sent()[size_t(i)].bytes, frames[size_t(i)]) << i;
  EXPECT_EQ(stats().rx_over_errors, 0u);
  EXPECT_EQ(stats().tx_packets, unsigned(kFrames));
  EXPECT_EQ(stats().tx_errors, unsigned(busy));
  EXPECT_EQ(received.load(), size_t(stored.load()));
  EXPECT_EQ(stats().rx_packets, size_t(stored.load()));
  EXPECT_FALSE(
      modhost::log_contains("Interrupted while interrupts are masked"));
  EXPECT_EQ(ei()->tx1, 0);
  EXPECT_EQ(ei()->tx2, 0);
  EXPECT_EQ(modhost::net::skb_ledger().live(), 0u);
}

}  // namespace
}  // namespace eitest
