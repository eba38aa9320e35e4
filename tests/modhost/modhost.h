// The module host: loads a built, signed module file the way the kernel
// core would (signature, version magic, imports, relocations, parameters,
// init and exit) into this process, below 2 GiB, and runs it against the
// model of the kernel core's interface in tests/modhost/kcore/ and the
// device models in tests/modhost/models/.
//
// The model of an import `foo` is the host symbol `kcore_foo`. The model
// keeps what a test needs to observe: the log, allocations (with failure
// injection), lock use, interrupt lines, virtual time, the sysfs tree, the
// I/O region ledger. Misuse of the interface (double lock, sleeping in
// atomic context, unbalanced calls, ...) is recorded as a violation.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kcore/types.h"

struct _ddebug;
struct kernel_param;
struct module;

namespace modhost {

// ---------------------------------------------------------------- loading

class Module {
 public:
  const std::string& name() const { return name_; }
  // The name as messages print it: unprintable bytes escaped.
  const std::string& shown_name() const { return shown_name_; }
  const std::string& path() const { return path_; }
  uintptr_t base() const { return base_; }
  size_t size() const { return size_; }
  bool contains(uintptr_t a) const { return a >= base_ && a - base_ < size_; }
  // A symbol defined by the module (global first, then local); null when
  // absent.
  void* symbol(const std::string& name) const;
  template <typename T>
  T* sym(const std::string& name) const {
    return reinterpret_cast<T*>(symbol(name));
  }
  // The export table in its order: name and address.
  const std::vector<std::pair<std::string, uintptr_t>>& exports() const {
    return exports_;
  }
  const std::vector<std::pair<std::string, std::string>>& modinfo() const {
    return modinfo_;
  }
  ::module* record() const { return record_; }
  const std::vector<_ddebug*>& debug_records() const { return dyndbg_; }
  const std::vector<kernel_param*>& params() const { return params_; }
  // Names of the modules whose exports this one imports.
  const std::vector<std::string>& uses() const { return uses_; }

 private:
  friend struct Loader;
  std::string name_, shown_name_, path_;
  uintptr_t base_ = 0;
  size_t size_ = 0;
  std::map<std::string, uintptr_t> globals_, locals_;
  std::vector<std::pair<std::string, uintptr_t>> exports_;
  std::vector<std::pair<std::string, std::string>> modinfo_;
  ::module* record_ = nullptr;
  std::vector<_ddebug*> dyndbg_;
  std::vector<kernel_param*> params_;
  std::vector<std::string> uses_;
};

struct LoadResult {
  Module* module = nullptr;  // null when refused or when init failed
  int error = 0;             // negative errno (init's result when it failed)
  std::string message;       // why it was refused
};

// The certificate module signatures are checked against (PEM). Defaults to
// the build's certificate.
void set_certificate(const std::string& pem_path);
const std::string& certificate();

// Loads a module file; params are "name=value" texts. From the first init
// on, a fault that is not a module's port I/O or cli/sti, and every other
// fatal signal of a fault (SIGBUS, SIGILL, SIGFPE, SIGTRAP), ends the
// process with kFatalSignalStatus after a line on stderr that names the
// signal and where it struck: "modhost: fatal signal 11 (SIGSEGV) at
// dummy+0x194, address 0x0". Nothing more runs: no exit, no unload.
inline constexpr int kFatalSignalStatus = 1;
LoadResult load(const std::string& path,
                const std::vector<std::string>& params = {});
// Runs the module's exit and removes it. -EBUSY while another module uses
// it or when it has an init but no exit function.
int unload(Module* m);
void unload_all();
// Gives back everything the host holds for the loaded modules without
// running any of their code (no exit, no unload checks): what the models
// keep (as reset() frees it) and the modules' memory. For a program that
// ends with its modules still loaded; nothing of theirs may run after.
void release_all();
Module* find_module(const std::string& name);
const std::vector<Module*>& modules();
// "name+0xoff" for an address inside a module, else hex.
std::string where(uintptr_t address);

// Everything back to the start (unloads all modules first): log,
// violations, allocation counters and injections, time, sysfs, ledgers.
void reset();
// Called by reset(), for models that keep their own state.
void on_reset(std::function<void()> fn);
// Called before a module's memory is retired, for models that must check
// that nothing of theirs still points into it.
void on_unload(std::function<void(const Module&)> fn);

// ---------------------------------------------------------------- log

struct LogEntry {
  int level;  // 0..7; 4 when the text had no level prefix
  std::string text;
};
std::vector<LogEntry> log();
std::string log_text();  // every entry, one per line as printed
bool log_contains(const std::string& needle);
void clear_log();
// Also print each entry on stderr as it is logged.
void set_log_echo(bool on);
void log_line(int level, const std::string& text);

// ---------------------------------------------------------------- misuse

std::vector<std::string> violations();
void clear_violations();
void violation(const char* fmt, ...) KCORE_PRINTF(1, 2);

// ---------------------------------------------------------------- memory

// Makes the n-th allocation from now fail (1 = the next one); 0 cancels.
// Every allocation of the interface counts (kmalloc and the model's own
// allocations of classes, devices, ...).
void fail_allocation(unsigned n);
unsigned allocation_count();  // allocations attempted since reset
size_t live_allocations();    // kmalloc blocks not yet freed

// Named one-shot errors: the n-th call (from now) of the model operation
// `op` fails with `error`. Models ask through injected_error(op).
void inject_error(const std::string& op, int error, unsigned nth = 1);
int injected_error(const std::string& op);

// ---------------------------------------------------------------- locks

// The lock (spinlock, mutex) at this address is held (by anyone).
bool lock_held(const void* lock);
bool lock_held_by_me(const void* lock);
bool local_irqs_enabled();
int preempt_count();
// True when the current thread may not sleep: a spinlock held, local
// interrupts off, preemption off or in an interrupt handler.
bool in_atomic();
// Records a violation when the current thread may not sleep.
void might_sleep(const char* what);
// Observers of spinlock releases, for device models that check what holds
// whenever a driver's lock is free: called just before the release, with
// the lock still held. reset() removes them.
void on_spin_release(std::function<void(const void* lock)> fn);

// ---------------------------------------------------------------- irq

enum class IrqResult { kHandled, kNone, kLineDisabled, kNoHandler };
// Raises an interrupt on the line: calls its handlers (in interrupt
// context, local interrupts off) unless the line is disabled.
IrqResult raise_irq(unsigned irq);
bool irq_requested(unsigned irq);
int irq_disable_depth(unsigned irq);

// ---------------------------------------------------------------- time

uint64_t now_ns();
void advance_ns(uint64_t ns);
unsigned long jiffies();
uint64_t udelay_total_ns();  // virtual time spent in busy waits

// ---------------------------------------------------------------- per-CPU

void set_current_cpu(int cpu);
int current_cpu();
inline constexpr int kCpus = 8;  // enough for one sender per CPU in benchmarks
// A per-CPU area of kCpus instances of size bytes each (zeroed); the
// returned pointer names the family (it is CPU 0's instance).
void* percpu_alloc(size_t size);
void percpu_free(void* p);

// ---------------------------------------------------------------- sysfs

// Paths are relative to the sysfs root: "class/c2port/c2port0/name",
// "module/eicore/parameters/msg_enable".
bool sysfs_exists(const std::string& path);
std::vector<std::string> sysfs_list(const std::string& dir);  // in order
int sysfs_mode(const std::string& path);                      // -1 when absent
long sysfs_size(const std::string& path);  // raw-data attributes
// Text attributes: the show result (length or negative errno).
long sysfs_read(const std::string& path, std::string* out);
long sysfs_write(const std::string& path, const std::string& text);
// Raw-data attributes (reads clipped to the size like the kernel does;
// writes at or past the end reach the handler).
long sysfs_read_bin(const std::string& path, long long off, size_t count,
                    std::vector<uint8_t>* out);
long sysfs_write_bin(const std::string& path, long long off,
                     const std::vector<uint8_t>& data);

// ---------------------------------------------------------------- ports

struct IoRegion {
  uint64_t start;
  uint64_t n;
  std::string name;
};
std::vector<IoRegion> io_regions();

// ---------------------------------------------------------------- random

void set_random_seed(uint64_t seed);
void queue_random_bytes(const std::vector<uint8_t>& bytes);

// ---------------------------------------------------------------- debug

// Switches the debug records of a module on or off; function empty: all.
// Returns how many records matched.
int dyndbg_set(const std::string& module, const std::string& function, bool on);

}  // namespace modhost
