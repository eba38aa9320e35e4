// Logging: the plain printer with its level prefix, stack dumps, and the
// switchable debug records of the debug-message facility.
#pragma once

#include "kcore/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

extern "C" {
int KCORE_FN(_printk)(const char* fmt, ...) KCORE_PRINTF(1, 2);
void KCORE_FN(dump_stack)(void);
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_err(fmt, ...) KCORE_FN(_printk)(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) \
  KCORE_FN(_printk)(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) \
  KCORE_FN(_printk)(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) \
  KCORE_FN(_printk)(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// A debug record. Each call site owns one, placed in the section __dyndbg
// that the loader hands to the debug-message facility; it prints only when
// the facility has set _DPRINTK_FLAGS_PRINT in flags (off at load).
struct _ddebug {
  const char* modname;
  const char* function;
  const char* filename;
  const char* format;
  u32 lineno;
  u32 flags;
};
static_assert(sizeof(_ddebug) == 40);
static_assert(offsetof(_ddebug, format) == 24);
static_assert(offsetof(_ddebug, flags) == 36);

#define _DPRINTK_FLAGS_PRINT (1u << 0)
#define _DPRINTK_FLAGS_STACK (1u << 5)  // dump the stack after the message

#define DYNAMIC_DEBUG_SECTION "__dyndbg"

// Declares the call site's record `var` (inside a function body).
#define DEFINE_DYNAMIC_DEBUG_RECORD(var, fmt)          \
  __attribute__((section(DYNAMIC_DEBUG_SECTION), used, \
                 aligned(8))) static _ddebug var = {   \
      MODULE_BUILD_NAME, __func__, __FILE__, fmt, __LINE__, 0}
#define DYNAMIC_DEBUG_ENABLED(var) \
  (__atomic_load_n(&(var).flags, __ATOMIC_RELAXED) & _DPRINTK_FLAGS_PRINT)

extern "C" void KCORE_FN(__dynamic_pr_debug)(_ddebug* descriptor,
                                             const char* fmt, ...)
    KCORE_PRINTF(2, 3);

#define pr_debug(fmt, ...)                                                   \
  do {                                                                       \
    DEFINE_DYNAMIC_DEBUG_RECORD(__kcore_dd, pr_fmt(fmt));                    \
    if (unlikely(DYNAMIC_DEBUG_ENABLED(__kcore_dd)))                         \
      KCORE_FN(__dynamic_pr_debug)(&__kcore_dd, pr_fmt(fmt), ##__VA_ARGS__); \
  } while (0)
