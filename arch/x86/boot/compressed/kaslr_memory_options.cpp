// The command-line options that shape the physical choice: "memmap" ranges
// to avoid and size limits, "mem" limits, and 1 GiB huge pages that must
// stay out of the slot areas.
#include "cmdline_tokens.h"
#include "early_console.h"
#include "hw/phys.h"
#include "kaslr_internal.h"
#include "number_parse.h"
#include "stub_heap.h"

u32 memmap_avoid_count;
bool memmap_overflow;
u64 memory_ceiling;
bool gb_pagesize_seen;
u64 gb_pages_wanted;

namespace {

// A size alone limits the memory the kernel core may use.
void lower_ceiling(u64 size) {
  if (size && size < memory_ceiling) memory_ceiling = size;
}

char* cut_at_comma(char* entry) {
  for (char* p = entry; *p; ++p) {
    if (*p == ',') {
      *p = '\0';
      return p + 1;
    }
  }
  return nullptr;
}

}  // namespace

void decode_memmap_entries(char* value) {
  char* entry = value;
  while (entry && *entry && memmap_avoid_count < MEMMAP_AVOID_LIMIT) {
    char* rest = cut_at_comma(entry);

    // "exactmap" and an entry without a size end the whole value.
    if (text_starts_with(entry, "exactmap")) return;
    char* p;
    const u64 size = memparse(entry, &p);
    if (p == entry) return;

    switch (*p) {
      case '#':
      case '$':
      case '!': {
        const u64 start = memparse(p + 1, &p);
        if (start) {
          avoid_regions[AVOID_MEMMAP_FIRST + memmap_avoid_count++] = {start,
                                                                      size};
        } else {
          lower_ceiling(size);
        }
        break;
      }
      case '@':
        break;  // names usable memory
      default:
        lower_ceiling(size);
        break;
    }
    entry = rest;
  }
  if (memmap_avoid_count == MEMMAP_AVOID_LIMIT && entry && *entry)
    memmap_overflow = true;
}

void track_gb_hugepage_request(const char* value) {
  if (memparse(value, nullptr) == GB_PAGE_SIZE) {
    if (gb_pagesize_seen)
      econ_warn("Repeatedly set hugeTLB page size of 1G!\n");
    gb_pagesize_seen = true;
  } else {
    gb_pagesize_seen = false;
  }
}

void scan_memory_options(u64 cmdline_address) {
  const char* line = hw::phys<const char>(cmdline_address);
  const u64 n = text_length(line, PLACEMENT_CMDLINE_SCAN);
  char* tmp_cmdline = static_cast<char*>(stub_heap_alloc(int(n + 1)));
  if (!tmp_cmdline) econ_fatal("Failed to allocate space for tmp_cmdline");
  for (u64 i = 0; i < n; ++i) tmp_cmdline[i] = line[i];
  tmp_cmdline[n] = '\0';

  char* args = skip_spaces(tmp_cmdline);
  while (*args) {
    char* param;
    char* val;
    args = next_arg(args, &param, &val);

    if (!val && text_equal(param, "--")) break;

    if (text_equal(param, "memmap")) {
      // With the list full, a further option's entries cannot be recorded:
      // decoding it sets memmap_overflow, so the choice is refused rather
      // than made over memory the user reserved.
      if (val) decode_memmap_entries(val);
    } else if (!val) {
      continue;  // the size options need a value
    } else if (text_equal(param, "hugepagesz")) {
      track_gb_hugepage_request(val);
    } else if (text_equal(param, "hugepages")) {
      if (gb_pagesize_seen) gb_pages_wanted = simple_strtoull(val, nullptr, 0);
    } else if (text_equal(param, "mem")) {
      if (text_equal(val, "nopentium")) continue;
      const u64 size = memparse(val, nullptr);
      if (size == 0) break;
      lower_ceiling(size);
    }
  }

  stub_heap_free(tmp_cmdline);
}
