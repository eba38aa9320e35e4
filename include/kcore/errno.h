// Error numbers that cross the kernel-core interface (returned negated).
#pragma once

// Plain positive macros numbered as on Linux x86, so a full id range reported by idr_alloc as
// -ENOSPC reaches the caller as -28.
#define EPERM 1
#define ENOENT 2
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EISDIR 21
#define EINVAL 22
#define ENOSPC 28
#define ERANGE 34
#define ENOSYS 38
#define EOPNOTSUPP 95
#define EADDRNOTAVAIL 99
#define ETIMEDOUT 110
#define ENOKEY 126
#define EKEYREJECTED 129
