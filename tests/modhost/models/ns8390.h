// A model of an 8390-family network interface controller on a test board,
// reached through port I/O at the board's base:
//   base + 0x00..0x0f  the chip's registers (command register, pages 0-2)
//   base + 0x10        the board's packet-memory window latch (1 open, 0 shut)
//   base + 0x1f        the board's reset port (any write resets the chip)
// The board's 64 KiB packet memory is 256 pages of 256 bytes.
//
// The model follows the chip's published register behaviour: the receive
// ring between PSTART and PSTOP with CURR (where the chip writes) and BNRY
// (the page before the host's next frame), transmission of TBCR bytes from
// TPSR with a status the test scripts, the interrupt status with
// write-one-to-clear, the mask, the tally counters and the ring overflow.
//
// It also supervises the driver: every access must happen with the
// supervised lock held, page 0 must be selected whenever the lock is
// released, and the board's packet memory must be opened only with the lock
// held. Faults are collected in violations(). The register and wire
// entry points may be called from several threads; the accessors are for a
// quiet chip.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hwsim.h"

namespace ns8390 {

constexpr int kPageSize = 256;
constexpr int kMemSize = 256 * kPageSize;
constexpr u16 kPortCount = 0x20;
constexpr u16 kWindowPort = 0x10;
constexpr u16 kResetPort = 0x1f;

// The MSB-first Ethernet CRC (polynomial 0x04C11DB7, initial all ones, no
// final inversion) of an address; its top six bits pick the filter bit.
u32 ether_crc_msb(const u8* addr, int len);
// The frame check sequence the chip appends to a stored frame.
u32 ether_fcs(const u8* data, size_t len);
inline int filter_bit(const u8* addr) {
  return static_cast<int>(ether_crc_msb(addr, 6) >> 26);
}

class Chip : public hw::sim::PortDevice {
 public:
  struct Access {
    bool write;
    u8 reg;   // offset from base
    u8 page;  // register page selected at the time (0-3)
    u8 value;
  };
  struct Frame {
    std::vector<u8> bytes;
    u8 start_page;
    bool loopback;  // sent with TCR in a loopback mode
    u64 when;       // clock() at the transmit command
  };
  struct WindowOpen {
    bool lock_held;
    u8 imr;
    bool line_disabled;
  };
  struct Reset {
    bool lock_held;
    bool line_disabled;
  };
  enum class Rx { kStored, kFiltered, kStopped, kOverflow };

  explicit Chip(u16 base);
  ~Chip() override;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Supervision hooks, wired by the test to the kernel-core model.
  std::function<bool()> lock_held;      // is the driver's lock held now?
  std::function<bool()> line_disabled;  // is the board's line disabled?
  std::function<u64()> clock;           // virtual time in microseconds
  // To be called whenever the supervised lock is released.
  void lock_released();

  u32 read(u16 port, int size) override;
  void write(u16 port, int size, u32 value) override;

  // The wire side.
  Rx receive(const std::vector<u8>& frame);
  // Completes the running transmission with this status; ISR gets PTX when
  // the status has PTX and no ABT, else TXE.
  void complete_tx(u8 tsr);
  void complete_tx(u8 tsr, u8 isr_bits);
  bool transmitting() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return txp_;
  }
  size_t sent_count() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return sent_.size();
  }
  // A stop command while a frame is on the wire cuts it off without any
  // status, unless this is set: the frame then completes with this status.
  void complete_on_stop(u8 tsr) { complete_on_stop_ = tsr; }
  const std::vector<Frame>& sent() const { return sent_; }

  // Interrupt state.
  void raise(u8 isr_bits) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    isr_ |= isr_bits;
  }
  void set_stuck(u8 bits) { stuck_ = bits; }  // bits that never clear
  u8 isr() const { return static_cast<u8>(isr_ | stuck_); }
  u8 imr() const { return imr_; }
  bool irq_asserted() const { return (isr() & imr_ & 0x7f) != 0; }
  void set_tallies(u8 frame, u8 crc, u8 missed);

  // Register state as the chip holds it.
  bool started() const { return started_; }
  u8 page() const { return ps_; }
  u8 pstart() const { return pstart_; }
  u8 pstop() const { return pstop_; }
  u8 bnry() const { return bnry_; }
  u8 curr() const { return curr_; }
  u8 rcr() const { return rcr_; }
  u8 tcr() const { return tcr_; }
  u8 dcr() const { return dcr_; }
  u8 tpsr() const { return tpsr_; }
  const u8* par() const { return par_; }
  const u8* mar() const { return mar_; }
  u8* memory() { return mem_.data(); }
  // A faulty station-address byte: reads back inverted.
  void break_station_byte(int i) { broken_par_ = i; }
  // Where the chip writes its next frame (tests may move it).
  void set_curr(u8 page) { curr_ = page; }

  const std::vector<Access>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  const std::vector<WindowOpen>& window_opens() const { return windows_; }
  const std::vector<Reset>& resets() const { return resets_; }
  const std::vector<std::string>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  // Commands written, in order (a shortcut over log()).
  std::vector<u8> commands() const;
  u64 last_stop_time() const { return stop_time_; }

 private:
  void violation(std::string what);
  void check_lock(const char* what);
  void write_command(u8 v);
  void chip_reset();
  bool boundary_valid() const;
  u8 effective_boundary() const;
  u8 ring_next(u8 page) const;
  bool accepts(const std::vector<u8>& frame) const;
  u8 reg_read(u8 reg);
  void reg_write(u8 reg, u8 v);

  // The chip changes state on its own (the wire side runs on the test's
  // threads): every entry point holds this.
  std::recursive_mutex mu_;
  u16 base_;
  std::vector<u8> mem_;
  // Command register.
  u8 ps_ = 0;
  u8 rd_ = 4;
  bool started_ = false;
  bool stopped_ = true;
  bool txp_ = false;
  // Page 0.
  u8 pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0;
  u16 tbcr_ = 0, rbcr_ = 0, rsar_ = 0;
  u8 isr_ = 0x80, imr_ = 0, rcr_ = 0, tcr_ = 0, dcr_ = 0, tsr_ = 0, rsr_ = 0;
  u8 cntr_[3] = {};
  u8 stuck_ = 0;
  // Page 1.
  u8 par_[6] = {};
  u8 curr_ = 0;
  u8 mar_[8] = {};

  int complete_on_stop_ = -1;
  int broken_par_ = -1;
  bool window_ = false;
  u64 stop_time_ = 0;
  std::vector<Frame> sent_;
  std::vector<Access> log_;
  std::vector<WindowOpen> windows_;
  std::vector<Reset> resets_;
  std::vector<std::string> violations_;
};

}  // namespace ns8390
