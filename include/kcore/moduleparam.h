// Module parameters. The texts `parm` and `parmtype` belong in the module's
// single .modinfo block; MODULE_PARAM_INT only creates the record the loader
// uses to set the value.
#pragma once

#include "kcore/types.h"

// Lays out the records that let the loader set a module's integer variables: each MODULE_PARAM_INT
// places one kernel_param in the __param section, tying a name to the variable's address and to
// param_ops_int, and it points at __this_module, so the module must define that record too.
struct kernel_param;
struct module;

struct kernel_param_ops {
  u32 flags;
  u32 pad;
  int (*set)(const char* val, const kernel_param* kp);
  int (*get)(char* buffer, const kernel_param* kp);
  void (*free)(void* arg);
};
static_assert(sizeof(kernel_param_ops) == 32);

struct kernel_param {
  const char* name;
  module* mod;
  const kernel_param_ops* ops;
  u16 perm;
  s8 level;
  u8 flags;
  // Fills bytes 28 to 31, so that arg starts at offset 32, aligned for a pointer.
  u32 pad;
  void* arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(offsetof(kernel_param, ops) == 16);
static_assert(offsetof(kernel_param, perm) == 24);
static_assert(offsetof(kernel_param, arg) == 32);

#define MODULE_PARAM_SECTION "__param"

extern "C" {
extern const kernel_param_ops KCORE_FN(param_ops_int);
extern module __this_module;
}

// var must be a plain identifier, because it is pasted into the names of both statics and becomes
// the parameter's name. The assertion compares sizes only, so an unsigned int also passes.
#define MODULE_PARAM_INT(var, perm)                                  \
  static_assert(sizeof(var) == sizeof(int));                         \
  static const char __kcore_param_name_##var[] = #var;               \
  __attribute__((                                                    \
      section(MODULE_PARAM_SECTION), used,                           \
      aligned(8))) static const kernel_param __kcore_param_##var = { \
      __kcore_param_name_##var,                                      \
      &__this_module,                                                \
      &KCORE_FN(param_ops_int),                                      \
      (perm),                                                        \
      -1,                                                            \
      0,                                                             \
      0,                                                             \
      &(var)}
