/*
 * Answers guest exits from the request left in the GHCB MSR. vmgexit() splits the value by its low
 * 12 bits: a page address goes to the page handler, and a protocol request goes to the handler
 * registered under its code. That handler's reply passes through the injected faults before it is
 * written back to the MSR and attached to the trace event opened for the request. Per-code request
 * counts tie the two halves together, because inject() turns a relative position into an absolute
 * count that apply_faults() later compares.
 */
#include "sev_hypervisor.h"

#include "hwsim.h"
#include "sev_machine.h"

namespace hw::sim::sev {

namespace {

constexpr u64 kCodeMask = 0xFFF;
// Bits 12-51, the page address; it leaves out the page-state operation in bits 52-55.
constexpr u64 kGpaMask = 0x000FFFFFFFFFF000ull;
constexpr const char* kRegNames[4] = {"eax", "ebx", "ecx", "edx"};

}  // namespace

Fault Fault::wrong_code(u16 request, u16 code, unsigned nth) {
  return {request, nth, kCodeMask, code};
}
Fault Fault::junk(u16 request, u64 bits, unsigned nth) {
  return {request, nth, 0, bits};
}
// Clears the upper half and puts the error there, keeping code and low bits: error 5 turns a
// page-state reply of 0x15 into 0x500000015.
Fault Fault::error(u16 request, u32 error, unsigned nth) {
  return {request, nth, 0xFFFFFFFF00000000ull, u64(error) << 32};
}
Fault Fault::replace(u16 request, u64 reply, unsigned nth) {
  return {request, nth, ~u64(0), reply};
}

std::string describe_request(u64 request) {
  const u64 code = request & kCodeMask;
  switch (code) {
    case kSevInfoRequest:
      return "sev-info";
    // Bits 32-63 hold the leaf and bits 30-31 the register, so 0x8000001F40000004 reads as leaf
    // 0x8000001F, ebx.
    case kCpuidRequest:
      return "cpuid " + hex(request >> 32) + " " +
             kRegNames[(request >> 30) & 3];
    case kRegisterRequest:
      return "register " + hex(request & ~kCodeMask);
    case kPageStateRequest: {
      const u64 op = (request >> 52) & 0xF;
      return "psc " + hex(request & kGpaMask) +
             (op == 1   ? " private"
              : op == 2 ? " shared"
                        : " op" + std::to_string(op));
    }
    case kRunVmplRequest:
      return "run-vmpl " + std::to_string(request >> 32);
    case kFeaturesRequest:
      return "hv-features";
    case kTerminateRequest:
      return "terminate " + std::to_string((request >> 12) & 0xF) + " " +
             std::to_string((request >> 16) & 0xFF);
    case 0:
      return "ghcb " + hex(request);
    default:
      return "request " + hex(request);
  }
}

Hypervisor::Hypervisor(SevMachine& machine) : machine_(machine) {
  // The wrappers capture this, so a copied Hypervisor would still run its handlers on the original
  // object.
  auto bind = [this](u16 code, u64 (Hypervisor::*fn)(u64)) {
    handlers_[code] = [this, fn](u64 request) { return (this->*fn)(request); };
  };
  bind(kSevInfoRequest, &Hypervisor::sev_info);
  bind(kCpuidRequest, &Hypervisor::cpuid);
  bind(kRegisterRequest, &Hypervisor::register_ghcb);
  bind(kPageStateRequest, &Hypervisor::page_state);
  bind(kRunVmplRequest, &Hypervisor::run_vmpl);
  bind(kTerminateRequest, &Hypervisor::terminate);
  // Reads features_ when the request arrives, so set_features() also works after construction. The
  // default bitmap gives the reply 0x1081.
  handlers_[kFeaturesRequest] = [this](u64) {
    return features_ << 12 | kFeaturesReply;
  };
}

void Hypervisor::on_request(u16 code, Handler handler) {
  handlers_[code] = std::move(handler);
}
void Hypervisor::on_ghcb_page(PageHandler handler) {
  page_handler_ = std::move(handler);
}
void Hypervisor::set_versions(u16 lowest, u16 highest) {
  lowest_ = lowest;
  highest_ = highest;
}

void Hypervisor::inject(Fault fault) {
  // Turns the relative position into an absolute count: with three requests already seen, nth 2
  // fires at the fifth. The count only grows, so a numbered fault fires once although it stays in
  // the list.
  const unsigned at = fault.nth ? counts_[fault.request] + fault.nth : 0;
  faults_.push_back({fault, at});
}

unsigned Hypervisor::requests(u16 code) const {
  auto it = counts_.find(code);
  return it == counts_.end() ? 0 : it->second;
}

void Hypervisor::vmgexit() {
  if (machine_.mode() != Mode::kSevEs && machine_.mode() != Mode::kSnp)
    machine_.fault("VMGEXIT outside an SEV-ES or SEV-SNP guest");
  const u64 request = hw::sim::msr(kGhcbMsrIndex);
  const u16 code = request & kCodeMask;
  // Recorded before the handler runs, so that events the handler adds come after it and a request
  // that ends in an exception is still in the trace.
  const size_t event = machine_.trace().add(EventKind::kExchange, request,
                                            request, describe_request(request));

  // A page-aligned address has code 0. A zero MSR is not taken as an address and falls through to
  // the handler lookup, where it faults unless a handler for code 0 was added.
  if (code == 0 && request != 0) {
    if (!page_handler_)
      machine_.fault("GHCB page call at " + hex(request) +
                     ": the page protocol is not modelled");
    page_handler_(request);
    return;
  }
  auto it = handlers_.find(code);
  if (it == handlers_.end())
    machine_.fault("GHCB MSR request " + hex(request) + " not understood");
  // Counted before the faults are applied, since apply_faults() takes the count as the number of
  // the present request, starting at 1.
  ++counts_[code];
  const u64 reply = apply_faults(code, it->second(request));
  hw::sim::set_msr(kGhcbMsrIndex, reply);
  machine_.trace().set_reply(event, reply);
}

u64 Hypervisor::apply_faults(u16 code, u64 reply) {
  const unsigned n = counts_[code];
  // Matching faults apply in the order of injection, so a later one wins where two change the same
  // bits.
  for (const ArmedFault& f : faults_)
    if (f.fault.request == code && (f.at == 0 || f.at == n))
      reply = (reply & ~f.fault.clear) | f.fault.set;
  return reply;
}

u64 Hypervisor::sev_info(u64) {
  // Versions 1 to 2 with C-bit 51 (0x33) give 0x0002000133000001.
  return u64(highest_) << 48 | u64(lowest_) << 32 | u64(machine_.cbit()) << 24 |
         kSevInfoReply;
}

u64 Hypervisor::cpuid(u64 request) {
  if (request & 0x3FFFF000)
    machine_.flag("CPUID request " + hex(request) + " with reserved bits set");
  // Reads the table directly, with subleaf 0, because the request has no room for a subleaf. Going
  // through the simulated CPUID instruction would raise another #VC in these modes.
  const CpuidRegs r = hw::sim::cpuid_table(u32(request >> 32), 0);
  const u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
  return u64(values[(request >> 30) & 3]) << 32 | kCpuidReply;
}

u64 Hypervisor::register_ghcb(u64 request) {
  registered_ = request & ~kCodeMask;
  return registered_ | kRegisterReply;
}

u64 Hypervisor::page_state(u64 request) {
  // A non-zero upper half of the reply tells the guest that the change was refused; the RMP is
  // then untouched.
  if (machine_.mode() != Mode::kSnp) return u64(1) << 32 | kPageStateReply;
  if (request >> 56)
    machine_.flag("page-state request " + hex(request) +
                  " with reserved bits set");
  const u64 op = (request >> 52) & 0xF;
  if (op != 1 && op != 2) return u64(1) << 32 | kPageStateReply;
  // Request 0x0010000000123014 has operation 1 and makes page 0x123000 private. Reserved bits are
  // flagged above but do not stop the change.
  machine_.rmp().assign(request & kGpaMask, op == 1);
  return kPageStateReply;
}

u64 Hypervisor::run_vmpl(u64 request) {
  SvsmRegs* regs = hw::sim::vmgexit_registers();
  // Refused unless VMPL 0 is requested, the guest itself runs above VMPL 0, and its registers are
  // available to pass on.
  if ((request >> 32) != 0 || machine_.vmpl() == 0 || regs == nullptr)
    return u64(1) << 32 | kRunVmplReply;
  // The SVSM runs to completion here and changes the guest's registers in place. The success reply
  // covers the switch alone; a call the SVSM did not take shows in its pending byte.
  machine_.svsm().serve(*regs);
  return kRunVmplReply;
}

u64 Hypervisor::terminate(u64 request) {
  // Throws, so vmgexit() writes no reply to the MSR. The set comes from bits 12-15 and the reason
  // from bits 16-23.
  machine_.terminated(unsigned((request >> 12) & 0xF),
                      unsigned((request >> 16) & 0xFF));
  return request;  // not reached
}

}  // namespace hw::sim::sev
