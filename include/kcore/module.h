// What makes an object a module file: the one ordered .modinfo block, the
// module record __this_module with the loader entries init_module and
// cleanup_module, and the export table.
//
//   MODULE_INFO_BLOCK(MODINFO("license", "GPL")
//                     MODINFO("description", "...")
//                     ...
//                     MODINFO("vermagic", KCORE_VERMAGIC));
//   MODULE_RECORD(name, init_fn, exit_fn);   // or MODULE_RECORD_LIBRARY(name)
//   EXPORT_TABLE(EXPORT_ENTRY(sym1), EXPORT_ENTRY(sym2));
//
// init_fn and exit_fn are extern "C" functions of the same source file.
#pragma once

#include "kcore/moduleparam.h"
#include "kcore/types.h"

#define KCORE_RELEASE "7.0.14-44-morlane"
#define KCORE_VERMAGIC KCORE_RELEASE " SMP preempt mod_unload "

#define MODULE_NAME_LEN 56
#define MODULE_RECORD_MAGIC 0x31444f4du  // "MOD1"
#define MODULE_RECORD_SECTION ".gnu.linkonce.this_module"
#define MODULE_EXPORT_SECTION "__ksymtab"

struct module {
  u32 magic;  // MODULE_RECORD_MAGIC
  u32 size;   // sizeof(module)
  char name[MODULE_NAME_LEN];
  int (*init)(void);
  void (*exit)(void);
  u64 reserved[6];
};
static_assert(sizeof(module) == 128);
static_assert(offsetof(module, name) == 8);
static_assert(offsetof(module, init) == 64);
static_assert(offsetof(module, exit) == 72);

// One exported symbol: its address and its name.
struct kernel_symbol {
  const void* value;
  const char* name;
};
static_assert(sizeof(kernel_symbol) == 16);

// One "key=value" text of .modinfo, NUL-terminated.
#define MODINFO(key, value) key "=" value "\0"

namespace kcore_detail {
template <size_t N>
struct __attribute__((aligned(1))) ModinfoText {
  char text[N - 1];  // without the literal's own final NUL
};
template <size_t N>
constexpr ModinfoText<N> modinfo_text(const char (&s)[N]) {
  ModinfoText<N> t{};
  for (size_t i = 0; i + 1 < N; ++i) t.text[i] = s[i];
  return t;
}
}  // namespace kcore_detail

#define MODULE_INFO_BLOCK(texts)                                      \
  __attribute__((section(".modinfo"), used,                           \
                 aligned(1))) static constexpr auto __kcore_modinfo = \
      ::kcore_detail::modinfo_text(texts)

#define MODULE_RECORD(modname, init_fn, exit_fn)                            \
  extern "C" {                                                              \
  __attribute__((section(MODULE_RECORD_SECTION), used, aligned(64)))        \
  module __this_module = {                                                  \
      MODULE_RECORD_MAGIC, sizeof(module), #modname, init_fn, exit_fn, {}}; \
  int init_module(void) __attribute__((alias(#init_fn)));                   \
  void cleanup_module(void) __attribute__((alias(#exit_fn)));               \
  }

// A module without init and exit functions (a library).
#define MODULE_RECORD_LIBRARY(modname)                                      \
  extern "C" {                                                              \
  __attribute__((section(MODULE_RECORD_SECTION), used, aligned(64)))        \
  module __this_module = {                                                  \
      MODULE_RECORD_MAGIC, sizeof(module), #modname, nullptr, nullptr, {}}; \
  }

#define EXPORT_ENTRY(sym) \
  { (const void*)&(sym), #sym }
#define EXPORT_TABLE(...)                                                \
  __attribute__((                                                        \
      section(MODULE_EXPORT_SECTION), used,                              \
      aligned(8))) static const kernel_symbol __kcore_export_table[] = { \
      __VA_ARGS__}
