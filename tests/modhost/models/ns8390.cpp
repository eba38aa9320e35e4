/*
 * Port accesses and wire events drive one simulated network chip, serialized by a recursive mutex
 * so that an entry point can call another. Writes to registers set up the ring and the filters,
 * and a command write starts, stops or transmits. A transmission copies its bytes out of packet
 * memory and stays pending until complete_tx, a stop or a reset ends it. Reception runs the other
 * way: filter, ring space check, then header and data into memory. Misuse is recorded as a
 * violation rather than thrown, and the access usually still takes effect.
 */
#include "ns8390.h"

#include <cstdio>

namespace ns8390 {

// The register shifts left while each byte is fed from bit 0 up, so the result's top six bits can
// serve directly as a filter index from 0 to 63.
u32 ether_crc_msb(const u8* addr, int len) {
  u32 crc = 0xffffffffu;
  for (int i = 0; i < len; i++) {
    // Bits leave the wire least significant first.
    for (int bit = 0; bit < 8; bit++) {
      const u32 in = (addr[i] >> bit) & 1u;
      const u32 top = crc >> 31;
      crc <<= 1;
      if (top ^ in) crc ^= 0x04c11db7u;
    }
  }
  return crc;
}

// This is the reflected form: the register shifts right, and the inverted result goes out low byte
// first, as receive() stores it.
u32 ether_fcs(const u8* data, size_t len) {
  u32 crc = 0xffffffffu;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
  }
  return ~crc;
}

namespace {

// Command register fields.
constexpr u8 CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04;
// Interrupt status bits.
constexpr u8 ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_TXE = 0x08, ISR_OVW = 0x10,
             ISR_RST = 0x80;
// Receive configuration bits.
constexpr u8 RCR_AR = 0x02, RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10,
             RCR_MON = 0x20;
// Receive status bits.
constexpr u8 RSR_PRX = 0x01, RSR_PHY = 0x20;
// Transmit status bits.
constexpr u8 TSR_PTX = 0x01, TSR_ABT = 0x08;
// Remote DMA field value "abort/complete": no remote DMA.
constexpr u8 RD_NONE = 4;
// Compared with the frame before its four check bytes are appended, so 60 here is 64 on the wire.
constexpr int kMinFrame = 60;

}  // namespace

// Binding comes last, when every field is initialized, so an access that arrives at once finds a
// complete chip.
Chip::Chip(u16 base) : base_(base), mem_(kMemSize, 0) {
  hw::sim::bind_ports(base, kPortCount, this);
}

Chip::~Chip() { hw::sim::unbind_ports(this); }

void Chip::violation(std::string what) {
  violations_.push_back(std::move(what));
}

// With no lock_held hook set, nothing is checked. A failed check only records; the caller goes on
// with the access.
void Chip::check_lock(const char* what) {
  if (lock_held && !lock_held()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s without the lock", what);
    violation(buf);
  }
}

void Chip::lock_released() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (ps_ != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "lock released with page %d selected", ps_);
    violation(buf);
  }
}

std::vector<u8> Chip::commands() const {
  std::vector<u8> out;
  // Register 0 is the command register on every page, so the page needs no test.
  for (const Access& a : log_)
    if (a.write && a.reg == 0) out.push_back(a.value);
  return out;
}

void Chip::set_tallies(u8 frame, u8 crc, u8 missed) {
  cntr_[0] = frame;
  cntr_[1] = crc;
  cntr_[2] = missed;
}

u32 Chip::read(u16 port, int size) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const u16 off = static_cast<u16>(port - base_);
  if (size != 1) violation("wide access to an 8-bit port");
  if (off < 0x10) {
    check_lock("register read");
    const u8 page = ps_;
    const u8 v = reg_read(static_cast<u8>(off));
    log_.push_back({false, static_cast<u8>(off), page, v});
    return v;
  }
  check_lock("board port read");
  if (off == kWindowPort) return window_ ? 1 : 0;
  // Reading the reset port resets the chip just as writing it does.
  if (off == kResetPort) {
    chip_reset();
    return 0;
  }
  return 0xff;
}

void Chip::write(u16 port, int size, u32 value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const u16 off = static_cast<u16>(port - base_);
  const u8 v = static_cast<u8>(value);
  if (size != 1) violation("wide access to an 8-bit port");
  if (off < 0x10) {
    check_lock("register write");
    // Logged before the write is carried out, because a command can change ps_ and the entry must
    // show the page that was selected when the access came in.
    log_.push_back({true, static_cast<u8>(off), ps_, v});
    reg_write(static_cast<u8>(off), v);
    return;
  }
  check_lock("board port write");
  if (off == kWindowPort) {
    window_ = v & 1;
    // Every write with bit 0 set is recorded, even if the window was already open. Without its
    // hook the lock counts as held, and the line as not disabled.
    if (window_)
      windows_.push_back(
          {!lock_held || lock_held(), imr_, line_disabled && line_disabled()});
    return;
  }
  if (off == kResetPort) chip_reset();
}

// Only the command state, ISR, mask and TCR change; ring pointers, RCR, addresses and packet
// memory survive. A running transmission is dropped without status, and TCR is left in a loopback
// mode.
void Chip::chip_reset() {
  resets_.push_back(
      {!lock_held || lock_held(), line_disabled && line_disabled()});
  ps_ = 0;
  rd_ = RD_NONE;
  started_ = false;
  stopped_ = true;
  txp_ = false;
  isr_ = ISR_RST;
  imr_ = 0;
  tcr_ = 0x02;
}

u8 Chip::reg_read(u8 reg) {
  // Rebuilt from the separate fields: page 1, remote DMA field 4 and started give 0x40 | 0x20 |
  // 0x02 = 0x62.
  if (reg == 0)
    return static_cast<u8>((ps_ << 6) | (rd_ << 3) | (txp_ ? CR_TXP : 0) |
                           (started_ ? CR_STA : 0) | (stopped_ ? CR_STP : 0));
  switch (ps_) {
    case 0:
      switch (reg) {
        case 0x03:
          return bnry_;
        case 0x04:
          return tsr_;
        case 0x07:
          return isr();
        case 0x08:
          return static_cast<u8>(rsar_);
        case 0x09:
          return static_cast<u8>(rsar_ >> 8);
        case 0x0c:
          return rsr_;
        case 0x0d:
        case 0x0e:
        case 0x0f: {
          // Tally counters clear when read.
          const u8 v = cntr_[reg - 0x0d];
          cntr_[reg - 0x0d] = 0;
          return v;
        }
        default:
          return 0;
      }
    case 1:
      // Register 0 was handled above, so the index runs from 0 to 5 and the default broken_par_ of
      // -1 matches none of them.
      if (reg <= 0x06)
        return reg - 1 == broken_par_ ? static_cast<u8>(~par_[reg - 1])
                                      : par_[reg - 1];
      if (reg == 0x07) return curr_;
      return mar_[reg - 0x08];
    // Page 2 reads back configuration that is written through page 0; unimplemented high bits read
    // as ones.
    case 2:
      switch (reg) {
        case 0x01:
          return pstart_;
        case 0x02:
          return pstop_;
        case 0x04:
          return tpsr_;
        case 0x0c:
          return static_cast<u8>(rcr_ | 0xc0);
        case 0x0d:
          return static_cast<u8>(tcr_ | 0xe0);
        case 0x0e:
          return static_cast<u8>(dcr_ | 0x80);
        case 0x0f:
          return static_cast<u8>(imr_ | 0x80);
        default:
          return 0;
      }
    default:
      return 0;
  }
}

void Chip::reg_write(u8 reg, u8 v) {
  if (reg == 0) return write_command(v);
  switch (ps_) {
    case 0:
      switch (reg) {
        case 0x01:
          pstart_ = v;
          break;
        case 0x02:
          pstop_ = v;
          break;
        case 0x03:
          bnry_ = v;
          // Checked only while running, so a stopped chip can have its ring registers set in any
          // order.
          if (started_ && !boundary_valid()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "boundary %#x outside the ring", v);
            violation(buf);
          }
          break;
        case 0x04:
          tpsr_ = v;
          break;
        case 0x05:
          // Each half replaces its own byte and keeps the other: 0x3c here and 0x00 in the next
          // register make a count of 60.
          tbcr_ = static_cast<u16>((tbcr_ & 0xff00) | v);
          break;
        case 0x06:
          tbcr_ = static_cast<u16>((tbcr_ & 0x00ff) | (v << 8));
          break;
        case 0x07:
          // Bit 7 is masked out, so writing 0xff to an ISR of 0x83 leaves 0x80; only a start
          // command clears the reset bit.
          isr_ &= static_cast<u8>(~(v & 0x7f));
          break;
        case 0x08:
          rsar_ = static_cast<u16>((rsar_ & 0xff00) | v);
          break;
        case 0x09:
          rsar_ = static_cast<u16>((rsar_ & 0x00ff) | (v << 8));
          break;
        case 0x0a:
          rbcr_ = static_cast<u16>((rbcr_ & 0xff00) | v);
          break;
        case 0x0b:
          rbcr_ = static_cast<u16>((rbcr_ & 0x00ff) | (v << 8));
          break;
        case 0x0c:
          rcr_ = v & 0x3f;
          break;
        case 0x0d:
          tcr_ = v & 0x1f;
          break;
        case 0x0e:
          dcr_ = v & 0x7f;
          break;
        case 0x0f:
          imr_ = v & 0x7f;
          break;
      }
      break;
    case 1:
      if (reg <= 0x06)
        par_[reg - 1] = v;
      else if (reg == 0x07)
        curr_ = v;
      else
        mar_[reg - 0x08] = v;
      break;
    default:
      break;  // pages 2 and 3 are read-only here
  }
}

void Chip::write_command(u8 v) {
  ps_ = static_cast<u8>(v >> 6);
  rd_ = static_cast<u8>((v >> 3) & 7);
  if (rd_ != RD_NONE && rd_ != 0)
    violation("remote DMA command on a shared-memory board");
  if (v & CR_STP) {
    // A repeated stop keeps the time of the first one, since only leaving the running state is
    // stamped.
    if (!stopped_ && clock) stop_time_ = clock();
    stopped_ = true;
    started_ = false;
    // Must precede the clearing of txp_, or complete_tx would report a transmission that is not
    // running.
    if (txp_ && complete_on_stop_ >= 0)
      complete_tx(static_cast<u8>(complete_on_stop_));
    txp_ = false;  // a frame on the wire is cut off without status
    isr_ |= ISR_RST;
    // Stop wins: start and transmit bits in the same command are ignored.
    return;
  }
  if (v & CR_STA) {
    started_ = true;
    stopped_ = false;
    isr_ &= static_cast<u8>(~ISR_RST);
  }
  // started_ may have been set just above, so 0x26 starts and transmits in one command.
  if ((v & CR_TXP) && started_) {
    if (txp_) {
      violation("transmit command while transmitting");
      return;
    }
    Frame f;
    f.start_page = tpsr_;
    f.loopback = (tcr_ & 0x06) != 0;
    f.when = clock ? clock() : 0;
    // Copied at the command, so later changes to packet memory don't alter the recorded frame.
    // Addresses wrap at the end of memory.
    const u32 from = static_cast<u32>(tpsr_) * kPageSize;
    for (u32 i = 0; i < tbcr_; i++)
      f.bytes.push_back(mem_[(from + i) % kMemSize]);
    sent_.push_back(std::move(f));
    txp_ = true;
  }
}

void Chip::complete_tx(u8 tsr) {
  // A status of 0x01 raises ISR_PTX, while 0x09 has the abort bit too and raises ISR_TXE.
  complete_tx(tsr, (tsr & TSR_PTX) && !(tsr & TSR_ABT) ? ISR_PTX : ISR_TXE);
}

void Chip::complete_tx(u8 tsr, u8 isr_bits) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!txp_) violation("test completed a transmission that is not running");
  txp_ = false;
  tsr_ = tsr;
  isr_ |= isr_bits;
}

bool Chip::boundary_valid() const {
  if (bnry_ >= pstart_ && bnry_ < pstop_) return true;
  // The page before the ring's first page stands for its last page.
  return pstart_ > 0 && bnry_ == pstart_ - 1;
}

// With a ring from 0x46 up to 0x80, a boundary of 0x45 becomes 0x7f, a page that the walk in
// receive() can actually meet.
u8 Chip::effective_boundary() const {
  return bnry_ == static_cast<u8>(pstart_ - 1) ? static_cast<u8>(pstop_ - 1)
                                               : bnry_;
}

// pstop_ is exclusive, so the page before it is followed by pstart_.
u8 Chip::ring_next(u8 page) const {
  const u8 n = static_cast<u8>(page + 1);
  return n >= pstop_ ? pstart_ : n;
}

bool Chip::accepts(const std::vector<u8>& frame) const {
  if (frame.size() < 6) return false;
  // Short frames are refused even in promiscuous mode unless RCR_AR is set.
  if (frame.size() < kMinFrame && !(rcr_ & RCR_AR)) return false;
  if (rcr_ & RCR_PRO) return true;
  const u8* dest = frame.data();
  bool broadcast = true;
  for (int i = 0; i < 6; i++) broadcast = broadcast && dest[i] == 0xff;
  // Must come before the group-bit test, which a broadcast address also passes; the multicast
  // filter has no say here.
  if (broadcast) return rcr_ & RCR_AB;
  if (dest[0] & 1) {
    if (!(rcr_ & RCR_AM)) return false;
    const int h = filter_bit(dest);
    // Filter bit 37 is bit 5 of mar_[4].
    return (mar_[h >> 3] >> (h & 7)) & 1;
  }
  for (int i = 0; i < 6; i++)
    if (dest[i] != par_[i]) return false;
  return true;
}

Chip::Rx Chip::receive(const std::vector<u8>& frame) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!started_) return Rx::kStopped;
  if (rcr_ & RCR_MON) return Rx::kFiltered;
  if (!accepts(frame)) return Rx::kFiltered;
  // Overflow is sticky: until the driver clears ISR_OVW, each accepted frame is dropped and
  // counted as missed, even if the ring has space again.
  if (isr_ & ISR_OVW) {
    cntr_[2]++;
    return Rx::kOverflow;
  }
  // Keeps the page walk and the memory writes below inside the ring.
  if (!boundary_valid() || curr_ < pstart_ || curr_ >= pstop_) {
    violation("receive with ring pointers outside the ring");
    return Rx::kOverflow;
  }
  // The chip stores the header, the frame and its frame check sequence;
  // the count covers the frame and the check sequence.
  std::vector<u8> stored = frame;
  const u32 fcs = ether_fcs(frame.data(), frame.size());
  for (int i = 0; i < 4; i++) stored.push_back(static_cast<u8>(fcs >> (8 * i)));
  const int count = static_cast<int>(stored.size());
  // Rounds up, including the 4-byte header: a 60-byte frame needs 68 bytes, one page; a 249-byte
  // frame needs 257, two pages.
  const int pages = (count + 4 + kPageSize - 1) / kPageSize;
  const u8 bnry = effective_boundary();
  u8 page = curr_;
  // Space is checked before anything is stored, so an overflow leaves ring and curr_ untouched.
  // The boundary page is never written: in a ring from 0x46 up to 0x4c with curr_ 0x4b and
  // boundary 0x46, a two-page frame overflows at its second page.
  for (int i = 0; i < pages; i++) {
    if (page == bnry) {
      isr_ |= ISR_OVW;
      cntr_[2]++;
      return Rx::kOverflow;
    }
    page = ring_next(page);
  }
  const u8 next = page;
  const u8 status = static_cast<u8>(RSR_PRX | ((frame[0] & 1) ? RSR_PHY : 0));
  u32 pos = static_cast<u32>(curr_) * kPageSize;
  mem_[pos] = status;
  mem_[pos + 1] = next;
  mem_[pos + 2] = static_cast<u8>(count);
  mem_[pos + 3] = static_cast<u8>(count >> 8);
  pos += 4;
  for (u8 b : stored) {
    // The data can wrap in mid-frame; the header can't, as it sits at the start of a page.
    if (pos >= static_cast<u32>(pstop_) * kPageSize)
      pos = static_cast<u32>(pstart_) * kPageSize;
    mem_[pos++] = b;
  }
  curr_ = next;
  rsr_ = status;
  isr_ |= ISR_PRX;
  return Rx::kStored;
}

}  // namespace ns8390
