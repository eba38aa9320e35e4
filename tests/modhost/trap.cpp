// Port I/O and cli/sti executed by module code fault in this process
// (no I/O privilege); the handler decodes the instruction at the faulting
// address, performs it through the platform simulation's port dispatch
// (device models bound with hw::sim::bind_ports) or on the thread's local
// interrupt state, and resumes after it. Every other fault, in a module's
// code or elsewhere, and every other fatal signal of a fault (SIGBUS,
// SIGILL, SIGFPE, SIGTRAP) ends the process: the handler names the signal
// and where it struck on stderr and exits with kFatalSignalStatus, that of
// a module that failed, running nothing more. On the thread that installed
// it the handler has a stack of its own, so that a module that overflows
// its stack ends the same way.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hw/io.h"
#include "kcore/module.h"
#include "model.h"

// The sanitizers leave these signals, and the threads' signal stacks, to
// the handler.
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:"
         "handle_sigill=0:handle_sigfpe=0:use_sigaltstack=0";
}
extern "C" const char* __ubsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "use_sigaltstack=0";
}

// Where the signals arrive: the faulting code's alignment check (EFLAGS.AC)
// and direction flag are still set then, and with AC on, every unaligned
// access of the handler's own (in the C library's formatting, say) would
// raise SIGBUS again, over and over until its stack ran out. So the entry
// clears both before any C++ runs, then goes on to on_fault; sigreturn
// gives the interrupted code its own flags back from the saved context.
extern "C" void modhost_trap_entry(int sig, siginfo_t* info, void* uctx);
asm(R"(
  .text
  .p2align 4
  .globl modhost_trap_entry
  .type modhost_trap_entry, @function
modhost_trap_entry:
  endbr64
  pushfq
  andq $~0x40400, (%rsp)
  popfq
  jmp modhost_on_fault
  .size modhost_trap_entry, . - modhost_trap_entry
)");

namespace modhost {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "SIGTRAP";
  }
}

// The handler's own stack, as large as a thread's usual one (reserved, not
// committed), above a page without access that ends an overflow of it.
constexpr size_t kSignalStackSize = size_t{8} << 20, kGuard = 4096;

u32 port_in(u16 port, int size) {
  switch (size) {
    case 1:
      return hw::inb(port);
    case 2:
      return hw::inw(port);
    default:
      return hw::inl(port);
  }
}

void port_out(u16 port, int size, u32 v) {
  switch (size) {
    case 1:
      hw::outb(port, static_cast<u8>(v));
      break;
    case 2:
      hw::outw(port, static_cast<u16>(v));
      break;
    default:
      hw::outl(port, v);
      break;
  }
}

void set_acc(greg_t* rax, int size, u32 v) {
  u64 r = static_cast<u64>(*rax);
  if (size == 1)
    r = (r & ~u64{0xff}) | (v & 0xff);
  else if (size == 2)
    r = (r & ~u64{0xffff}) | (v & 0xffff);
  else
    r = v;  // a 32-bit write clears the upper half
  *rax = static_cast<greg_t>(r);
}

// Emulates the instruction at rip; returns its length, 0 when it is not
// one this handler knows.
int emulate(mcontext_t* mc, const u8* rip) {
  greg_t* g = mc->gregs;
  int i = 0;
  bool opsize = false, rep = false;
  for (;; ++i) {
    if (i > 4) return 0;
    u8 b = rip[i];
    if (b == 0x66)
      opsize = true;
    else if (b == 0xf3 || b == 0xf2)
      rep = true;
    else if (b == 0x2e || b == 0x3e || b == 0x26 || b == 0x36)
      continue;  // segment overrides: flat segments
    else if (b >= 0x40 && b <= 0x4f)
      continue;  // REX: no effect on these forms
    else
      break;
  }
  const u8 op = rip[i];
  const int wide = opsize ? 2 : 4;
  const u16 dx = static_cast<u16>(g[REG_RDX]);
  switch (op) {
    case 0xe4:  // in al, imm8
    case 0xe5:  // in eax, imm8
      set_acc(&g[REG_RAX], op == 0xe4 ? 1 : wide,
              port_in(rip[i + 1], op == 0xe4 ? 1 : wide));
      return i + 2;
    case 0xe6:  // out imm8, al
    case 0xe7:
      port_out(rip[i + 1], op == 0xe6 ? 1 : wide, static_cast<u32>(g[REG_RAX]));
      return i + 2;
    case 0xec:  // in al, dx
    case 0xed:
      set_acc(&g[REG_RAX], op == 0xec ? 1 : wide,
              port_in(dx, op == 0xec ? 1 : wide));
      return i + 1;
    case 0xee:  // out dx, al
    case 0xef:
      port_out(dx, op == 0xee ? 1 : wide, static_cast<u32>(g[REG_RAX]));
      return i + 1;
    case 0x6c:  // ins
    case 0x6d:
    case 0x6e:  // outs
    case 0x6f: {
      const int size = (op & 1) ? wide : 1;
      const bool in = op < 0x6e;
      const long step = (g[REG_EFL] & 0x400) ? -size : size;  // DF
      u64 count = rep ? static_cast<u64>(g[REG_RCX]) : 1;
      while (count--) {
        if (in) {
          u32 v = port_in(dx, size);
          std::memcpy(reinterpret_cast<void*>(g[REG_RDI]), &v, size);
          g[REG_RDI] += step;
        } else {
          u32 v = 0;
          std::memcpy(&v, reinterpret_cast<const void*>(g[REG_RSI]), size);
          port_out(dx, size, v);
          g[REG_RSI] += step;
        }
        if (rep) g[REG_RCX] = static_cast<greg_t>(count);
      }
      return i + 1;
    }
    case 0xfa:  // cli
      set_local_irqs(false);
      return i + 1;
    case 0xfb:  // sti
      set_local_irqs(true);
      return i + 1;
  }
  return 0;
}

// Reached from modhost_trap_entry only.
[[gnu::used]] void on_fault(int sig, siginfo_t* info,
                            void* uctx) asm("modhost_on_fault");
void on_fault(int sig, siginfo_t* info, void* uctx) {
  auto* uc = static_cast<ucontext_t*>(uctx);
  mcontext_t* mc = &uc->uc_mcontext;
  const uintptr_t rip = static_cast<uintptr_t>(mc->gregs[REG_RIP]);
  const Module* m = module_at(rip);
  if (sig == SIGSEGV && m) {
    if (int len = emulate(mc, reinterpret_cast<const u8*>(rip))) {
      mc->gregs[REG_RIP] += len;
      return;
    }
  }
  // What the program printed goes out before the report, as before every
  // message on stderr: when the fault is a module's, which this thread's
  // stdio never calls, and no other thread is writing. Nothing here
  // allocates: the fault may have struck inside the allocator.
  if (m && ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  // A module's name equals its record's, shorter than MODULE_NAME_LEN, and
  // each of its bytes is shown in at most 4.
  char place[4 * MODULE_NAME_LEN + 32];
  if (m)
    std::snprintf(place, sizeof place, "%s+0x%lx", m->shown_name().c_str(),
                  static_cast<unsigned long>(rip - m->base()));
  else
    std::snprintf(place, sizeof place, "0x%lx, outside the modules",
                  static_cast<unsigned long>(rip));
  char buf[sizeof place + 96];
  int n = std::snprintf(buf, sizeof buf,
                        "modhost: fatal signal %d (%s) at %s, address 0x%lx\n",
                        sig, signal_name(sig), place,
                        reinterpret_cast<unsigned long>(info->si_addr));
  if (n > 0)
    (void)!write(2, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  _exit(kFatalSignalStatus);
}

}  // namespace

void install_trap_handler() {
  static bool done = false;
  if (done) return;
  done = true;
  void* stack =
      mmap(nullptr, kSignalStackSize + kGuard, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED && mprotect(stack, kGuard, PROT_NONE) == 0) {
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(stack) + kGuard;
    ss.ss_size = kSignalStackSize;
    sigaltstack(&ss, nullptr);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = modhost_trap_entry;
  // Nested faults (a device model that raises an interrupt whose handler
  // does port I/O) must reach the handler again. Threads without a stack
  // of their own for it run it on theirs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace modhost
