// The extraction driver's fixture: a payload built by the test as the
// image's payload, a console, a command line and a clean boot_params record.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "boot_pgtable.h"
#include "confidential_guest.h"
#include "console_models.h"
#include "core_fixture.h"
#include "extract_kernel.h"
#include "paging_depth.h"
#include "payload_fixture.h"
#include "stub_heap.h"
#include "stub_idt.h"

namespace extract_test {

// Sets up the global state that the extraction driver works on, so that a test only changes what
// it is about and calls run(). SetUp builds a small kernel, compresses it, registers it as the
// payload and prepares page tables in a pool below the output. TearDown clears the payload, the
// tables and the status values again, because these are globals that outlive a test.
constexpr u64 kOutput = 0x200000;  // physical, inside the arena
// The stub's identity tables: their pool, below the output.
constexpr u64 kTablePool = 0x100000;
// 64 KiB, so the pool ends at 0x110000, well below the output.
constexpr u64 kTablePoolSize = 16 * 4096;

class Extract : public console_test::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    core_ = core_fixture::make_core({{0x10, 0x2008}, {0x20, 0x3000}, {}, {}});
    payload_ = core_fixture::gzip(core_.inflated);
    core_fixture::use_payload(core_, payload_);
    kernel_total_size = 0x5000;
    trampoline_32bit = 0;
    early_nmi_count = 0;
    sev_status_value = 0;
    extract_host_image_address = KERNEL_LOAD_BASE;
    stub_heap_start = stub_heap_end = stub_heap_cursor = 0;
    stub_heap_live = 0;
    bp()->screen_info.orig_video_mode = 3;
    bp()->screen_info.orig_video_lines = 25;
    bp()->screen_info.orig_video_cols = 80;
    set_cmdline("nokaslr earlyprintk=serial");
    boot_map_info = x86_mapping_info{};
    boot_map_info.alloc_pgt_page = alloc_pgt_page;
    boot_map_info.context = &boot_pgt_pool;
    boot_map_info.page_flag = BOOT_LEAF_FLAGS;
    boot_map_info.kernpg_flag = BOOT_TABLE_FLAGS;
    boot_pgt_pool = {kTablePool, kTablePoolSize, 0};
    // The root comes out of the pool itself, so the pool has to be assigned first.
    ident_root_table = alloc_pgt_page(&boot_pgt_pool);
  }
  void TearDown() override {
    boot_pgt_pool = {};
    boot_map_info = {};
    ident_root_table = 0;
    core_fixture::clear_payload();
    early_nmi_count = 0;
    sev_status_value = 0;
    ConsoleFixture::TearDown();
  }
  u64 run() { return extract_kernel(bp(), kOutput); }
  static std::string hex_line(const char* label, u64 v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%016" PRIx64 "\r\n", label, v);
    return buf;
  }

  core_fixture::Core core_;
  // The driver reads these bytes in place. A test may change them after SetUp, but resizing the
  // vector could leave the registered payload pointing at freed memory.
  std::vector<u8> payload_;
};

}  // namespace extract_test
