// A Silicon Labs microcontroller's C2 interface as seen on its two pins.
// The model decodes frames from the clock and data lines: every rising
// clock edge ends one strobe, and how long the clock was low tells a strobe
// (about 1 us) from a reset (20 us or more). Behind the interface sit the
// id registers and a flash with the erase, block read and block write
// commands of the flash programming interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class C2Target {
 public:
  using Clock = std::function<uint64_t()>;  // nanoseconds

  C2Target(Clock now, size_t flash_size);

  // Pin side, driven by the bus driver.
  void set_clock(int level);
  void set_data(int level);
  void set_direction(int dir);  // 0: host drives, 1: host reads
  int get_data() const;
  void set_access(bool on) { access_ = on; }

  // Knobs.
  uint8_t device_id = 0x16;
  uint8_t revision_id = 0x02;
  bool mute = false;              // never ends a data frame's wait
  int busy_reads = 0;             // status reads showing input busy per write
  bool withhold_replies = false;  // status never shows a reply ready
  int wait_strobes = 0;           // low wait samples before a data frame ends
  int force_reply = -1;           // >= 0: the next command reply byte
  uint64_t enable_delay_ns = 25'000'000;

  std::vector<uint8_t>& flash() { return flash_; }

  // What the wire carried.
  struct Frame {
    int instruction = -1;    // 0..3
    std::vector<int> bits;   // host-sent bits after the instruction
    uint8_t value = 0;       // address, status or data byte
    int wait_strobes = 0;    // wait strobes a data frame took
    bool completed = false;  // a stop strobe ended it
  };
  const std::vector<Frame>& frames() const { return frames_; }
  // The frame in progress (one left without its stop strobe stays here).
  const Frame& pending() const { return current_; }
  std::vector<uint8_t> data_bytes_written() const;
  int resets() const { return resets_; }
  int strobes() const { return strobes_; }
  bool access() const { return access_; }
  void clear_log() { frames_.clear(); }

 private:
  enum class State {
    kIdle,
    kInstruction,
    kAddressOut,
    kStatusIn,
    kLength,
    kDataOut,
    kWait,
    kDataIn,
    kStop,
  };

  void strobe(uint64_t low_ns);
  void end_frame();
  void on_address_write(uint8_t addr);
  uint8_t status();
  void enter_wait();
  void on_data_write(uint8_t value);
  uint8_t on_data_read();
  void queue_reply(uint8_t v);
  bool flash_ready() const;

  Clock now_;
  std::vector<uint8_t> flash_;
  bool access_ = false;
  int clock_ = 1;
  uint64_t clock_fell_ns_ = 0;
  int host_data_ = 0;
  int dir_ = 1;
  int drive_ = 1;  // what the target puts on the line when the host reads

  State state_ = State::kIdle;
  int bit_index_ = 0;
  int instruction_ = 0;
  uint8_t shift_ = 0;
  int waits_left_ = 0;
  Frame current_{};

  uint8_t address_ = 0;
  int busy_left_ = 0;
  std::vector<uint8_t> replies_;

  // Flash programming interface.
  int enable_step_ = 0;
  bool flash_enabled_ = false;
  uint64_t enabled_at_ns_ = 0;
  enum class Cmd { kNone, kErase, kRead, kWrite } cmd_ = Cmd::kNone;
  std::vector<uint8_t> params_;
  size_t xfer_addr_ = 0;
  size_t xfer_left_ = 0;

  std::vector<Frame> frames_;
  int resets_ = 0;
  int strobes_ = 0;
};
