// I/O port regions.
#pragma once

#include "kcore/types.h"

struct resource {
  resource_size_t start;
  resource_size_t end;  // inclusive
  const char* name;
  unsigned long flags;
  unsigned long desc;
  resource* parent;
  resource* sibling;
  resource* child;
};
static_assert(sizeof(resource) == 64);

#define IORESOURCE_IO 0x100ul
#define IORESOURCE_BUSY 0x80000000ul

extern "C" {
extern resource KCORE_FN(ioport_resource);
// Reserves [start, start + n); returns the new region or null when any
// port of it is taken.
resource* KCORE_FN(__request_region)(resource* parent, resource_size_t start,
                                     resource_size_t n, const char* name,
                                     int flags);
void KCORE_FN(__release_region)(resource* parent, resource_size_t start,
                                resource_size_t n);
}

#define request_region(start, n, name) \
  KCORE_FN(__request_region)           \
  (&KCORE_FN(ioport_resource), (start), (n), (name), 0)
#define release_region(start, n) \
  KCORE_FN(__release_region)(&KCORE_FN(ioport_resource), (start), (n))
