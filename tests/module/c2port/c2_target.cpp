/*
 * Models the chip end of a two-wire link: clock edges become strobes, strobes become frames, and
 * frames drive a small register and flash command interpreter. set_clock measures the low time and
 * hands it to strobe, which either resets the link or moves the state machine one step with the
 * current data level. Finished bytes go to on_address_write and on_data_write; what these leave in
 * address_, replies_ and busy_left_ decides what later status and data reads return. A host
 * therefore selects a register first, and flash commands work only after the enable sequence and
 * its delay.
 */
#include "c2_target.h"

namespace {
constexpr uint64_t kResetLowNs = 20'000;
constexpr uint8_t kReplyOk = 0x0d;
constexpr uint8_t kReplyRefused = 0x00;
}  // namespace

C2Target::C2Target(Clock now, size_t flash_size)
    : now_(std::move(now)), flash_(flash_size, 0xff) {}

void C2Target::set_clock(int level) {
  level = level ? 1 : 0;
  if (level == clock_) return;
  clock_ = level;
  if (!access_) return;
  if (level == 0) {
    clock_fell_ns_ = now_();
  } else {
    strobe(now_() - clock_fell_ns_);
  }
}

void C2Target::set_data(int level) { host_data_ = level ? 1 : 0; }

void C2Target::set_direction(int dir) {
  // The host taking the line back while the target holds a wait means it
  // gave up on that frame: the strobe it just made started the next one.
  if (dir == 0 && dir_ == 1 && state_ == State::kWait) {
    // The new frame's start strobe was counted as a wait when it rose, so it is taken back: a host
    // that gave up after 20 waits leaves 20 here, not 21.
    --current_.wait_strobes;
    frames_.push_back(current_);
    current_ = Frame{};
    // The start strobe is already spent, so decoding resumes at the instruction bits rather than
    // at idle.
    state_ = State::kInstruction;
    bit_index_ = 0;
    instruction_ = 0;
  }
  dir_ = dir;
}

int C2Target::get_data() const { return dir_ == 1 ? drive_ : host_data_; }

std::vector<uint8_t> C2Target::data_bytes_written() const {
  std::vector<uint8_t> out;
  for (const Frame& f : frames_)
    if (f.instruction == 1) out.push_back(f.value);
  return out;
}

// A count of -1 never reaches zero, so the line stays low until the host gives up or resets the
// link. With wait_strobes at 2, two strobes sample low and the third releases the line.
void C2Target::enter_wait() {
  state_ = State::kWait;
  waits_left_ = mute ? -1 : wait_strobes;
  drive_ = 0;
}

void C2Target::strobe(uint64_t low_ns) {
  // Flash contents and the selected address survive a reset, but programming must be enabled
  // again.
  if (low_ns >= kResetLowNs) {
    ++resets_;
    state_ = State::kIdle;
    replies_.clear();
    flash_enabled_ = false;
    enable_step_ = 0;
    cmd_ = Cmd::kNone;
    drive_ = 1;
    return;
  }
  ++strobes_;
  const int bit = host_data_;
  switch (state_) {
    case State::kIdle:  // start strobe
      current_ = Frame{};
      state_ = State::kInstruction;
      bit_index_ = 0;
      instruction_ = 0;
      break;
    case State::kInstruction:
      // Bits arrive least significant first: 0 then 1 makes instruction 2.
      instruction_ |= bit << bit_index_;
      if (++bit_index_ < 2) break;
      current_.instruction = instruction_;
      bit_index_ = 0;
      shift_ = 0;
      if (instruction_ == 3) {
        state_ = State::kAddressOut;
      } else if (instruction_ == 2) {
        state_ = State::kStatusIn;
        // Latched once, so a status frame shows one consistent byte and uses up one busy count.
        shift_ = status();
        current_.value = shift_;
      } else {
        state_ = State::kLength;
      }
      break;
    case State::kAddressOut:
      current_.bits.push_back(bit);
      shift_ |= uint8_t(bit << bit_index_);
      if (++bit_index_ == 8) {
        current_.value = shift_;
        on_address_write(shift_);
        state_ = State::kStop;
      }
      break;
    case State::kStatusIn:
      // The host samples after this strobe.
      drive_ = (shift_ >> bit_index_) & 1;
      if (++bit_index_ == 8) state_ = State::kStop;
      break;
    case State::kLength:
      current_.bits.push_back(bit);
      if (++bit_index_ < 2) break;
      bit_index_ = 0;
      shift_ = 0;
      // A write carries its byte before the wait, a read after it.
      if (instruction_ == 1)
        state_ = State::kDataOut;
      else
        enter_wait();
      break;
    case State::kDataOut:
      current_.bits.push_back(bit);
      shift_ |= uint8_t(bit << bit_index_);
      if (++bit_index_ == 8) {
        current_.value = shift_;
        on_data_write(shift_);
        enter_wait();
      }
      break;
    case State::kWait:
      ++current_.wait_strobes;
      if (waits_left_ != 0) {
        drive_ = 0;
        if (waits_left_ > 0) --waits_left_;
        break;
      }
      drive_ = 1;
      if (instruction_ == 0) {
        state_ = State::kDataIn;
        bit_index_ = 0;
        // Fetched once as the wait ends, because reading may take a byte off the reply queue.
        shift_ = on_data_read();
        current_.value = shift_;
      } else {
        state_ = State::kStop;
      }
      break;
    case State::kDataIn:
      drive_ = (shift_ >> bit_index_) & 1;
      if (++bit_index_ == 8) state_ = State::kStop;
      break;
    case State::kStop:
      current_.completed = true;
      frames_.push_back(current_);
      current_ = Frame{};
      state_ = State::kIdle;
      drive_ = 1;
      break;
  }
}

void C2Target::on_address_write(uint8_t addr) {
  address_ = addr;
  if (addr == 0x02) enable_step_ = 1;
}

uint8_t C2Target::status() {
  uint8_t s = 0;
  if (!replies_.empty() && !withhold_replies) s |= 0x01;
  if (busy_left_ > 0) {
    s |= 0x02;
    --busy_left_;  // reading the status counts down the busy time
  }
  return s;
}

void C2Target::queue_reply(uint8_t v) { replies_.push_back(v); }

bool C2Target::flash_ready() const {
  return flash_enabled_ && now_() - enabled_at_ns_ >= enable_delay_ns;
}

void C2Target::on_data_write(uint8_t value) {
  busy_left_ = busy_reads;
  if (address_ == 0x02) {
    // The values 0x02 and 0x01 must follow the address write in this order; another value drops
    // back to step 0, and the address must be written again to retry.
    if (enable_step_ == 1 && value == 0x02) {
      enable_step_ = 2;
    } else if (enable_step_ == 2 && value == 0x01) {
      enable_step_ = 0;
      flash_enabled_ = true;
      enabled_at_ns_ = now_();
    } else {
      enable_step_ = 0;
    }
    return;
  }
  if (address_ != 0xb4) return;

  // A forced byte is used once and keeps the command from starting, so the interpreter stays ready
  // for the next command byte.
  auto reply = [&](uint8_t ok) {
    if (force_reply >= 0) {
      queue_reply(uint8_t(force_reply));
      force_reply = -1;
      return false;
    }
    queue_reply(ok);
    return ok == kReplyOk;
  };

  switch (cmd_) {
    case Cmd::kNone:
      // A new command: replies the host left unread are gone.
      params_.clear();
      replies_.clear();
      if (!flash_ready()) {
        queue_reply(kReplyRefused);
        return;
      }
      if (value == 0x03) {
        if (reply(kReplyOk)) cmd_ = Cmd::kErase;
      } else if (value == 0x06) {
        if (reply(kReplyOk)) cmd_ = Cmd::kRead;
      } else if (value == 0x07) {
        if (reply(kReplyOk)) cmd_ = Cmd::kWrite;
      } else {
        queue_reply(kReplyRefused);
      }
      return;
    case Cmd::kErase:
      params_.push_back(value);
      if (params_.size() == 3) {
        if (params_[0] == 0xde && params_[1] == 0xad && params_[2] == 0xa5)
          std::fill(flash_.begin(), flash_.end(), 0xff);
        queue_reply(kReplyOk);
        cmd_ = Cmd::kNone;
      }
      return;
    case Cmd::kRead:
    case Cmd::kWrite:
      if (params_.size() < 3) {
        params_.push_back(value);
        if (params_.size() == 3) {
          xfer_addr_ = size_t(params_[0]) << 8 | params_[1];
          xfer_left_ = params_[2];
          // With 8192 bytes of flash, address 8190 takes a length of 2 but not 3. This check is
          // what keeps the later indexing inside flash_.
          bool ok = xfer_addr_ + xfer_left_ <= flash_.size();
          queue_reply(ok ? kReplyOk : kReplyRefused);
          if (!ok) {
            cmd_ = Cmd::kNone;
          } else if (cmd_ == Cmd::kRead) {
            // The whole block is queued behind the status reply, so the command is over before the
            // host reads any of it.
            for (size_t i = 0; i < xfer_left_; ++i)
              queue_reply(flash_[xfer_addr_ + i]);
            cmd_ = Cmd::kNone;
          } else if (xfer_left_ == 0) {
            queue_reply(kReplyOk);
            cmd_ = Cmd::kNone;
          }
        }
        return;
      }
      // Block write data.
      flash_[xfer_addr_++] = value;
      if (--xfer_left_ == 0) {
        queue_reply(kReplyOk);
        cmd_ = Cmd::kNone;
      }
      return;
  }
}

uint8_t C2Target::on_data_read() {
  if (address_ == 0x00) return device_id;
  if (address_ == 0x01) return revision_id;
  if (address_ == 0xb4 && !replies_.empty()) {
    uint8_t v = replies_.front();
    replies_.erase(replies_.begin());
    return v;
  }
  return 0;
}
