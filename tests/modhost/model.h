// Helpers for writers of models (tests/modhost/kcore/*.cpp and
// tests/modhost/models/*.cpp), on top of the test interface in modhost.h.
#pragma once

#include <cstdarg>
#include <string>

#include "kcore/types.h"
#include "modhost.h"

struct _ddebug;
struct device;
struct attribute_group;
struct kobject;
struct kernel_param;

namespace modhost {

// The kernel core's formatter (printf with the kernel's %p extensions
// %pM, %pm, %ph, %pK, %px).
std::string format(const char* fmt, va_list ap);
std::string formatf(const char* fmt, ...) KCORE_PRINTF(1, 2);

// Logs a printk-style text: a leading KERN_SOH level is taken off.
void log_printk(const std::string& text);
// Logs a debug record's message when the record is switched on (and dumps
// the stack when it asks for it). prefix goes in front of the text.
void log_debug_record(_ddebug* d, const std::string& prefix, const char* fmt,
                      va_list ap);

// Counts an allocation of the interface and tells whether it must fail
// (failure injection); checks that a blocking allocation may sleep.
bool allocation_fails(gfp_t flags, const char* what);

// sysfs nodes for model-made objects: a directory, and a device's
// attribute groups inside it.
void sysfs_add_dir(const std::string& path);
void sysfs_add_groups(const std::string& dir, device* dev,
                      const attribute_group* const* groups);
void sysfs_remove(const std::string& path);  // with everything below
// A module parameter file backed by its record's get and set operations.
void sysfs_add_param(const std::string& path, const kernel_param* kp);

// Local interrupt state of the current thread (cli/sti emulation) and the
// interrupt-context depth kept by the interrupt-line model.
void set_local_irqs(bool on);
extern thread_local int irq_depth;

// The module whose memory holds this address, if any.
Module* module_at(uintptr_t address);

}  // namespace modhost
