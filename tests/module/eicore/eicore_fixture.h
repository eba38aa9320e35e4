// The fixture of the 8390 core's module tests: the real signed eicore.ko
// and the test board module eiboard.ko loaded into the module host, the
// chip model bound at the board's base with its packet memory shared with
// the board, and supervision wired: every register access with page_lock
// held, page 0 selected whenever page_lock is released.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kcore/8390/ei_device.h"
#include "kcore/net_model.h"
#include "modhost.h"
#include "ns8390.h"

namespace eitest {

constexpr u16 kIoBase = 0x300;
constexpr unsigned kIrq = 9;
constexpr u8 kTxStart = 0x40;
constexpr u8 kRxStart = 0x4c;
constexpr u8 kStop = 0x80;
extern const u8 kStation[6];

// eicore's exports as the board and the network stack call them.
struct Exports {
  void (*NS8390_init)(net_device*, int);
  net_device* (*alloc_ei_netdev)(int);
  int (*ei_open)(net_device*);
  int (*ei_close)(net_device*);
  net_device_stats* (*ei_get_stats)(net_device*);
  irqreturn_t (*ei_interrupt)(int, void*);
  void (*ei_poll)(net_device*);
  void (*ei_set_multicast_list)(net_device*);
  netdev_tx_t (*ei_start_xmit)(sk_buff*, net_device*);
  void (*ei_tx_timeout)(net_device*, unsigned int);
  const net_device_ops* ei_netdev_ops;
};

// A frame addressed to the board's station address (or to dest), with a
// recognisable payload.
std::vector<u8> make_frame(size_t len, u8 seed, const u8* dest = nullptr);

class EicoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the modules; params go to eicore.
  void load(const std::vector<std::string>& eicore_params = {});
  // Reports the faults so far, then starts again from a fresh host, chip
  // and modules (for tables of cases).
  void reload(const std::vector<std::string>& eicore_params = {});

  ei_device* ei() const { return ei_priv(dev_); }
  net_device_stats& stats() const { return dev_->stats; }

  // The network stack's side.
  int open();  // marks the device running, then ndo_open
  int close();
  sk_buff* make_skb(const std::vector<u8>& bytes);
  netdev_tx_t xmit(const std::vector<u8>& bytes);
  bool queue_stopped() const;

  // The chip raises its line: the handler runs if the chip asserts it
  // (or always, with force).
  modhost::IrqResult interrupt();

  // Takes and releases page_lock from the host side.
  void lock();
  void unlock();

  // Every fault the model and the module host saw (empty when clean).
  std::vector<std::string> faults() const;

  modhost::Module* eicore_ = nullptr;
  modhost::Module* board_ = nullptr;
  net_device* dev_ = nullptr;
  Exports x_{};
  std::unique_ptr<ns8390::Chip> chip_;
  unsigned long lock_flags_ = 0;
};

// A loaded, opened device; whatever it received is freed afterwards.
class OpenEicoreTest : public EicoreTest {
 protected:
  void SetUp() override {
    EicoreTest::SetUp();
    load();
    ASSERT_EQ(open(), 0);
    chip_->clear_log();
  }
  void TearDown() override {
    for (sk_buff* skb : modhost::net::take_received())
      modhost::net::free_skb(skb);
    EicoreTest::TearDown();
  }
};

}  // namespace eitest
