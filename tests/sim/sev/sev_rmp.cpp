/*
 * Keeps the ownership and validation state of guest pages in a map by page frame number, with a
 * default for pages not in it. PVALIDATE changes the validated half of that state and the
 * hypervisor's assign() the ownership half, while RMPADJUST only checks it. A running count of
 * PVALIDATEs, shared by the guest and the SVSM, decides when an injected failure fires. Illegal
 * execution throws through the machine; ordinary failures come back as result codes and are
 * traced.
 */
#include "sev_rmp.h"

#include "sev_machine.h"

namespace hw::sim::sev {

namespace {
constexpr u64 kPage = 4096;
constexpr u64 kLargePages = 512;
}  // namespace

void Rmp::set(u64 start, u64 end, Page page) {
  // Start rounds down and end rounds up: [0x1800, 0x2001) covers page frames 1 and 2.
  for (u64 pfn = start / kPage; pfn < (end + kPage - 1) / kPage; ++pfn)
    pages_[pfn] = page;
}

Rmp::Page Rmp::page(u64 address) const {
  auto it = pages_.find(address / kPage);
  return it == pages_.end() ? default_ : it->second;
}

int Rmp::pvalidate(u64 vaddr, bool large, bool validate, bool* no_change,
                   unsigned vmpl, const char* who) {
  const std::string prefix = *who ? std::string(who) + " " : "";
  const std::string text = prefix + "pvalidate " + hex(vaddr) +
                           (validate ? " validate" : " rescind") +
                           (large ? " 2m" : "");
  *no_change = false;
  if (machine_.mode() != Mode::kSnp)
    machine_.fault("PVALIDATE outside an SEV-SNP guest raises #UD");
  if (vmpl != 0)
    machine_.fault("PVALIDATE at VMPL " + std::to_string(vmpl) +
                   " raises #GP: only VMPL 0 may validate");

  int rc = kRmpSuccess;
  const u64 pages = large ? kLargePages : 1;
  const u64 first = vaddr / kPage;  // the guest runs identity-mapped
  // The count is at least 1 here, so a fail_at_ of 0 means that nothing is armed. An injected
  // result skips the alignment and ownership checks and leaves the pages alone.
  if (++pvalidates_ == fail_at_) {
    fail_at_ = 0;
    rc = fail_rc_;
    *no_change = rc == 0;
  } else if ((vaddr & (kPage * pages - 1)) != 0) {
    rc = kRmpFailInput;
  } else {
    bool all_unchanged = true;
    // All pages are examined before one is changed, so a fault on a shared page in the middle of a
    // 2 MiB range leaves the map as it was. No change is reported only if every page already had
    // the wanted state.
    for (u64 i = 0; i < pages; ++i) {
      const Page p = page((first + i) * kPage);
      if (!p.private_page)
        machine_.fault("PVALIDATE of " + hex((first + i) * kPage) +
                       ", a page the guest does not own (nested page fault)");
      all_unchanged = all_unchanged && p.validated == validate;
    }
    if (all_unchanged)
      *no_change = true;
    else
      for (u64 i = 0; i < pages; ++i) pages_[first + i] = {true, validate};
  }
  // The result sits in the low 32 bits and the no-change flag in bit 32, so an unchanged success
  // is traced as 0x100000000.
  machine_.trace().add(EventKind::kPvalidate, vaddr,
                       u64(u32(rc)) | u64(*no_change) << 32, text);
  return rc;
}

int Rmp::rmpadjust(u64 vaddr, bool large, u64 attrs, unsigned vmpl) {
  if (machine_.mode() != Mode::kSnp)
    machine_.fault("RMPADJUST outside an SEV-SNP guest raises #UD");
  // Bits 0-7 name the VMPL whose rights are adjusted; the rest of attrs is not interpreted or
  // stored.
  const unsigned target = attrs & 0xFF;
  int rc = kRmpSuccess;
  if (target > 3 || (vaddr & ((large ? kLargePages : 1) * kPage - 1)))
    rc = kRmpFailInput;
  else if (target <= vmpl)
    rc = kRmpFailPermission;  // only a more privileged VMPL may adjust
  else if (page(vaddr) != Page{true, true})
    rc = kRmpFailInput;
  machine_.trace().add(
      EventKind::kRmpadjust, vaddr, u64(u32(rc)),
      "rmpadjust " + hex(vaddr) + " vmpl" + std::to_string(target));
  return rc;
}

void Rmp::assign(u64 gpa, bool to_guest) {
  const Page p = page(gpa);
  if (to_guest) {
    // A page already private keeps its validated state, so a repeated assignment does not force
    // the guest to validate again.
    if (!p.private_page) pages_[gpa / kPage] = {true, false};
    return;
  }
  // Flagged without being refused: the page still becomes shared and loses its validation below.
  if (p.private_page && p.validated)
    machine_.flag("page " + hex(gpa & ~(kPage - 1)) +
                  " made shared while still validated");
  pages_[gpa / kPage] = {false, false};
}

void Rmp::fail_pvalidate(unsigned nth, int rc) {
  // One failure can be armed at a time; a second call replaces the first.
  fail_at_ = pvalidates_ + nth;
  fail_rc_ = rc;
}

}  // namespace hw::sim::sev
