#include "sev_ghcb_protocol.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "hwsim.h"
#include "sev_machine.h"

namespace hw::sim::sev {

namespace o = ghcb_offset;

namespace {

constexpr u64 kResultError = 2;
constexpr u64 kResultEvent = 1;
constexpr u64 kPageMask = 0xFFF;

u64 read64(const u8* page, unsigned offset) {
  u64 v;
  std::memcpy(&v, page + offset, 8);
  return v;
}
void write64(u8* page, unsigned offset, u64 v) {
  std::memcpy(page + offset, &v, 8);
}

bool bit_set(const std::array<u64, 2>& bitmap, unsigned bit) {
  return (bitmap[bit / 64] >> (bit % 64)) & 1;
}
void set_bit(std::array<u64, 2>& bitmap, unsigned bit) {
  bitmap[bit / 64] |= u64(1) << (bit % 64);
}

std::string exit_name(u64 exit_code) {
  switch (exit_code) {
    case kExitRdtsc:
      return "rdtsc";
    case kExitCpuid:
      return "cpuid";
    case kExitIoio:
      return "ioio";
    case kExitRdtscp:
      return "rdtscp";
    case kExitTerminate:
      return "terminate";
    default:
      return hex(exit_code);
  }
}

// Exactly one bit of a field of three.
int one_of_three(u64 bits) {
  switch (bits & 7) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

// What the hypervisor writes back: the fields it returns, or a refusal.
struct GhcbProtocol::Answer {
  std::vector<std::pair<unsigned, u64>> fields;
  Refusal refusal = Refusal::kNone;

  void refuse(Refusal why) { refusal = why; }
  void set(std::initializer_list<std::pair<unsigned, u64>> f) {
    fields.assign(f.begin(), f.end());
  }
};

GhcbFault GhcbFault::drop_valid(unsigned offset, u64 exit_code, unsigned nth) {
  return {Kind::kDropValid, exit_code, nth, offset / 8, 0, 0};
}
GhcbFault GhcbFault::keep_guest_bits(u64 exit_code, unsigned nth) {
  return {Kind::kKeepGuestBits, exit_code, nth, 0, 0, 0};
}
GhcbFault GhcbFault::event(u64 event, u64 exit_code, unsigned nth) {
  return {Kind::kEvent, exit_code, nth, 0, event, 0};
}
GhcbFault GhcbFault::error(u64 result, u64 reason, u64 exit_code,
                           unsigned nth) {
  return {Kind::kError, exit_code, nth, 0, result, reason};
}
GhcbFault GhcbFault::field(unsigned offset, u64 value, u64 exit_code,
                           unsigned nth) {
  return {Kind::kField, exit_code, nth, offset, value, 0};
}

bool GhcbCall::sent(unsigned offset) const {
  return bit_set(valid, offset / 8);
}

u64 GhcbProtocol::page() const {
  if (const u64 registered = machine_.hypervisor().registered_ghcb())
    return registered;
  return last_gpa_;
}

bool GhcbProtocol::request_in_flight() const {
  const u64 gpa = page();
  if (gpa == 0) return false;
  const u8* p = hw::phys<const u8>(gpa);
  return read64(p, o::kValidBitmap) != left_[0] ||
         read64(p, o::kValidBitmap + 8) != left_[1];
}

void GhcbProtocol::inject(GhcbFault fault) {
  const unsigned at = fault.nth ? count(fault.exit_code) + fault.nth : 0;
  faults_.push_back({fault, at});
}

std::vector<GhcbCall> GhcbProtocol::calls(u64 exit_code) const {
  std::vector<GhcbCall> out;
  for (const GhcbCall& c : calls_)
    if (c.exit_code == exit_code) out.push_back(c);
  return out;
}

void GhcbProtocol::serve(u64 gpa) {
  if (expected_ && gpa != expected_)
    machine_.fault("GHCB page call through " + hex(gpa) +
                   ", not the guest's GHCB page " + hex(expected_));
  if (machine_.mode() == Mode::kSnp && machine_.rmp().page(gpa).private_page)
    machine_.fault("GHCB page call through " + hex(gpa) +
                   ", a private page the hypervisor cannot read");

  const u8* p = hw::phys<const u8>(gpa);
  GhcbCall call;
  call.gpa = gpa;
  call.valid = {read64(p, o::kValidBitmap), read64(p, o::kValidBitmap + 8)};
  call.exit_code = read64(p, o::kExitCode);
  call.exit_info_1 = read64(p, o::kExitInfo1);
  call.exit_info_2 = read64(p, o::kExitInfo2);
  call.rax = read64(p, o::kRax);
  call.rcx = read64(p, o::kRcx);
  call.xcr0 = read64(p, o::kXcr0);
  call.xss = read64(p, o::kXss);
  call.scratch = read64(p, o::kScratch);
  std::memcpy(&call.protocol_version, p + o::kProtocolVersion, 2);
  std::memcpy(&call.usage, p + o::kUsage, 4);

  Answer answer;
  const Hypervisor& hv = machine_.hypervisor();
  if (machine_.mode() == Mode::kSnp && gpa != hv.registered_ghcb())
    answer.refuse(Refusal::kNotRegistered);
  else if (call.usage != 0)
    answer.refuse(Refusal::kInvalidUsage);
  else if (call.protocol_version < hv.lowest_version() ||
           call.protocol_version > hv.highest_version())
    answer.refuse(Refusal::kInvalidInput);
  else if (!call.sent(o::kExitCode) || !call.sent(o::kExitInfo1) ||
           !call.sent(o::kExitInfo2))
    answer.refuse(Refusal::kMissingInput);

  if (answer.refusal == Refusal::kNone) {
    check_stale_bits(call);
    switch (call.exit_code) {
      case kExitIoio:
        serve_ioio(call, answer);
        break;
      case kExitCpuid:
        serve_cpuid(call, answer);
        break;
      case kExitRdtsc:
      case kExitRdtscp:
        serve_rdtsc(call, answer);
        break;
      case kExitTerminate:
        calls_.push_back(call);
        machine_.terminated(unsigned(call.exit_info_1 & 0xF),
                            unsigned((call.exit_info_1 >> 4) & 0xFF));
      default:
        answer.refuse(Refusal::kInvalidInput);
    }
  }
  finish(gpa, call, answer);
}

void GhcbProtocol::check_stale_bits(const GhcbCall& call) {
  std::vector<unsigned> inputs = {o::kExitCode, o::kExitInfo1, o::kExitInfo2};
  switch (call.exit_code) {
    case kExitIoio:
      inputs.push_back((call.exit_info_1 & 4) ? o::kScratch : o::kRax);
      break;
    case kExitCpuid:
      inputs.insert(inputs.end(), {o::kRax, o::kRcx, o::kXcr0, o::kXss});
      break;
    default:
      break;
  }
  std::array<u64, 2> expected{};
  for (unsigned off : inputs) set_bit(expected, off / 8);
  for (unsigned bit = 0; bit < 128; ++bit)
    if (bit_set(call.valid, bit) && !bit_set(expected, bit))
      machine_.flag("valid bit " + std::to_string(bit) + " set in a " +
                    exit_name(call.exit_code) + " request");
}

void GhcbProtocol::serve_ioio(GhcbCall& call, Answer& answer) {
  const u64 info = call.exit_info_1;
  if (info & 0xFFFFFFFF0000E002ull)
    machine_.flag("IOIO exit information " + hex(info) +
                  " with reserved bits set");
  const int size_index = one_of_three(info >> 4);
  if (size_index < 0 || one_of_three(info >> 7) < 0)
    return answer.refuse(Refusal::kInvalidInput);
  const int size = 1 << size_index;
  const u64 mask = size == 4 ? 0xFFFFFFFFull : (u64(1) << (8 * size)) - 1;
  const u16 port = u16(info >> 16);
  const bool in = info & 1;

  if (!(info & 4)) {
    if (!call.sent(o::kRax)) return answer.refuse(Refusal::kMissingInput);
    if (in)
      return answer.set({{o::kRax, hw::sim::port_device_read(port, size)}});
    hw::sim::port_device_write(port, size, u32(call.rax & mask));
    return answer.set({});
  }

  // String forms: exit_info_2 elements in the buffer sw_scratch points at,
  // which must lie in the page's shared buffer.
  if (!call.sent(o::kScratch)) return answer.refuse(Refusal::kMissingInput);
  const u64 count = call.exit_info_2;
  const u64 buffer = call.gpa + o::kSharedBuffer;
  const u64 buffer_end = buffer + o::kSharedBufferSize;
  if (call.scratch < buffer || call.scratch >= buffer_end ||
      count > (buffer_end - call.scratch) / u64(size))
    return answer.refuse(Refusal::kInvalidScratch);
  u8* data = hw::phys<u8>(call.scratch);
  for (u64 i = 0; i < count; ++i) {
    u32 v = 0;
    if (in) {
      v = hw::sim::port_device_read(port, size);
      std::memcpy(data + i * size, &v, size_t(size));
    } else {
      std::memcpy(&v, data + i * size, size_t(size));
      call.data.insert(call.data.end(), data + i * size, data + (i + 1) * size);
      hw::sim::port_device_write(port, size, v);
    }
  }
  answer.set({});
}

void GhcbProtocol::serve_cpuid(GhcbCall& call, Answer& answer) {
  if (!call.sent(o::kRax) || !call.sent(o::kRcx))
    return answer.refuse(Refusal::kMissingInput);
  const CpuidRegs r = hw::sim::cpuid_table(u32(call.rax), u32(call.rcx));
  answer.set(
      {{o::kRax, r.eax}, {o::kRbx, r.ebx}, {o::kRcx, r.ecx}, {o::kRdx, r.edx}});
}

void GhcbProtocol::serve_rdtsc(GhcbCall& call, Answer& answer) {
  const u64 t = tsc_;
  tsc_ += tsc_step_;
  if (call.exit_code == kExitRdtscp)
    answer.set({{o::kRax, u32(t)}, {o::kRdx, t >> 32}, {o::kRcx, tsc_aux_}});
  else
    answer.set({{o::kRax, u32(t)}, {o::kRdx, t >> 32}});
}

void GhcbProtocol::finish(u64 gpa, GhcbCall& call, Answer& answer) {
  ++count(call.exit_code);
  ++count(0);
  const unsigned n = count(call.exit_code), all = count(0);
  auto fires = [&](const Armed& a) {
    if (a.fault.exit_code != 0 && a.fault.exit_code != call.exit_code)
      return false;
    const unsigned seen = a.fault.exit_code ? n : all;
    return a.at == 0 || a.at == seen;
  };

  u8* p = hw::phys<u8>(gpa);
  std::array<u64, 2> bitmap{};
  for (const Armed& a : faults_)
    if (fires(a) && a.fault.kind == GhcbFault::Kind::kKeepGuestBits)
      bitmap = call.valid;

  if (answer.refusal != Refusal::kNone) {
    write64(p, o::kExitInfo1, kResultError);
    write64(p, o::kExitInfo2, u64(answer.refusal));
  } else {
    write64(p, o::kExitInfo1, 0);
    write64(p, o::kExitInfo2, 0);
    for (const auto& [offset, value] : answer.fields) {
      write64(p, offset, value);
      set_bit(bitmap, offset / 8);
    }
  }
  set_bit(bitmap, o::kExitInfo1 / 8);
  set_bit(bitmap, o::kExitInfo2 / 8);

  for (const Armed& a : faults_) {
    if (!fires(a)) continue;
    switch (a.fault.kind) {
      case GhcbFault::Kind::kDropValid:
        bitmap[a.fault.bit / 64] &= ~(u64(1) << (a.fault.bit % 64));
        break;
      case GhcbFault::Kind::kEvent:
        write64(p, o::kExitInfo1, kResultEvent);
        write64(p, o::kExitInfo2, a.fault.value);
        break;
      case GhcbFault::Kind::kError:
        write64(p, o::kExitInfo1, a.fault.value);
        write64(p, o::kExitInfo2, a.fault.value2);
        break;
      case GhcbFault::Kind::kField:
        write64(p, a.fault.bit, a.fault.value);
        break;
      case GhcbFault::Kind::kKeepGuestBits:
        break;
    }
  }
  write64(p, o::kValidBitmap, bitmap[0]);
  write64(p, o::kValidBitmap + 8, bitmap[1]);
  left_ = bitmap;
  last_gpa_ = gpa & ~kPageMask;
  call.refusal = answer.refusal;
  calls_.push_back(std::move(call));
}

}  // namespace hw::sim::sev
