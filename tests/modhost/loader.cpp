// Loading a module file as the kernel core does: signature and version
// magic first, then the sections mapped below 2 GiB, imports resolved
// against the kernel-core model (host symbols kcore_<name>) and the export
// tables of loaded modules, relocations applied with range checks,
// parameters set, init run. Unloading runs exit and retires the memory
// (kept mapped without access, so a stale pointer into it faults).
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>

#include "field_fit.h"
#include "file_io.h"
#include "kcore/module.h"
#include "kcore/moduleparam.h"
#include "kcore/printk.h"
#include "model.h"
#include "modelf.h"
#include "shown_name.h"

#ifndef MODHOST_DEFAULT_CERT
#define MODHOST_DEFAULT_CERT ""
#endif

namespace modhost {

void install_trap_handler();  // trap.cpp

namespace {

// The environment is read once, on the first call, and an unset or empty variable falls back to
// the built-in path. set_certificate assigns through the returned reference, so it wins over both
// from then on.
std::string& cert_path() {
  static std::string p = [] {
    const char* e = std::getenv("MODHOST_CERT");
    return std::string(e && *e ? e : MODHOST_DEFAULT_CERT);
  }();
  return p;
}

std::vector<Module*>& loaded() {
  static std::vector<Module*> m;
  return m;
}
// Function-local statics are built on first use, so a registration object in another source file
// can add its hook during static initialisation, whatever order the files are initialised in.
std::vector<std::function<void()>>& reset_hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}
std::vector<std::function<void(const Module&)>>& unload_hooks() {
  static std::vector<std::function<void(const Module&)>> h;
  return h;
}

// Retired module memory, kept reserved so addresses are never reused.
struct Retired {
  uintptr_t base;
  size_t size;
};
std::vector<Retired>& retired() {
  static std::vector<Retired> r;
  return r;
}

std::string hex(uintptr_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%#lx", static_cast<unsigned long>(v));
  return b;
}

// Takes the errors off this thread's OpenSSL queue, oldest first, so a second call returns an
// empty string unless new errors have arrived.
std::string openssl_errors() {
  std::string s;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error())) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}

// Checks the detached PKCS#7 signature over the module object against the
// certificate.
bool verify_signature(std::span<const uint8_t> file,
                      const modelf::SignedLayout& lay,
                      const std::string& cert_file, std::string* err) {
  // Drops errors left by earlier calls, so that openssl_errors() below reports just this
  // verification.
  ERR_clear_error();
  std::vector<uint8_t> pem;
  std::string why;
  if (!imagetool::read_file(cert_file, &pem, &why)) {
    *err = "cannot read the signing certificate " + why;
    return false;
  }
  // BIO_new_mem_buf takes an int length, so a larger file gets no BIO and ends in the "not a PEM
  // certificate" message.
  BIO* cb = pem.size() <= INT32_MAX
                ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))
                : nullptr;
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  if (!cert) {
    *err = "the signing certificate " + cert_file + " is not a PEM certificate";
    return false;
  }
  // d2i_CMS_ContentInfo moves p past the bytes it parsed. The comparison with the end of the
  // signature below therefore also refuses a valid block followed by extra bytes.
  const unsigned char* p = file.data() + lay.sig_off;
  CMS_ContentInfo* cms =
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(lay.sig_len));
  bool ok = false;
  if (!cms || p != file.data() + lay.sig_off + lay.sig_len) {
    *err = "module signature is not a PKCS#7 block";
  } else {
    // sk_X509_push takes no reference of its own and sk_X509_free frees just the stack, so cert
    // stays owned here and is freed once, at the end.
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, cert);
    BIO* content = BIO_new_mem_buf(file.data(), static_cast<int>(lay.body_len));
    // CMS_BINARY hashes the body without line-end translation. CMS_NOINTERN ignores certificates
    // carried inside the signature, so the signer must be the configured one.
    // CMS_NO_SIGNER_CERT_VERIFY skips the chain check, so that certificate needs no issuer.
    ok = CMS_verify(cms, certs, nullptr, content, nullptr,
                    CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    if (!ok) *err = "module signature does not verify: " + openssl_errors();
    BIO_free(content);
    sk_X509_free(certs);
  }
  CMS_ContentInfo_free(cms);
  X509_free(cert);
  return ok;
}

using imagetool::called;
using imagetool::printable;

// A signed value in hex: "-0x8000000000000000".
std::string signed_hex(int64_t v) {
  // The sign is dropped in unsigned arithmetic because the magnitude of the lowest int64_t does
  // not fit in an int64_t. For -4, 0 - u is 4 and the result is "-0x4".
  const uint64_t u = static_cast<uint64_t>(v);
  return v < 0 ? "-" + hex(0 - u) : hex(u);
}

// A section as the messages name it: its name, or "section 4 (no name)".
std::string section_called(const std::vector<modelf::Section>& secs, size_t i) {
  return imagetool::name_or_index("section", i, secs[i].name);
}

// What a relocation is against: the section a section symbol stands for
// ("section .rodata"), else the symbol ("symbol 5 (no name)").
std::string target_called(const modelf::Object& obj, uint32_t sym) {
  const modelf::Symbol& s = obj.symbols()[sym];
  if (s.type == 3 /*SECTION*/ && s.name.empty() &&
      s.shndx < obj.sections().size())
    return called("section", s.shndx, obj.sections()[s.shndx].name);
  return called("symbol", sym, s.name);
}

}  // namespace

// Holds the two operations that work on Module's own fields directly; the free functions load and
// unload forward to it.
struct Loader {
  static LoadResult load(const std::string& path,
                         const std::vector<std::string>& params);
  static int unload(Module* m);
};

// Globals are searched before locals, so a global hides a local of the same name. Returns null
// when neither table has it.
void* Module::symbol(const std::string& n) const {
  auto it = globals_.find(n);
  if (it != globals_.end()) return reinterpret_cast<void*>(it->second);
  auto jt = locals_.find(n);
  return jt == locals_.end() ? nullptr : reinterpret_cast<void*>(jt->second);
}

void set_certificate(const std::string& pem) { cert_path() = pem; }
const std::string& certificate() { return cert_path(); }
const std::vector<Module*>& modules() { return loaded(); }

Module* find_module(const std::string& name) {
  for (Module* m : loaded())
    if (m->name() == name) return m;
  return nullptr;
}

Module* module_at(uintptr_t a) {
  for (Module* m : loaded())
    if (m->contains(a)) return m;
  return nullptr;
}

// With a module based at 0x40000000, address 0x4000001a becomes its shown name followed by
// "+0x1a". An address in no loaded module is given as plain hex.
std::string where(uintptr_t a) {
  if (Module* m = module_at(a))
    return m->shown_name() + "+" + hex(a - m->base());
  return hex(a);
}

void on_reset(std::function<void()> fn) {
  reset_hooks().push_back(std::move(fn));
}
void on_unload(std::function<void(const Module&)> fn) {
  unload_hooks().push_back(std::move(fn));
}

// Modules go first, so their exit functions and the unload hooks still run against the models'
// state before the reset hooks clear it.
void reset() {
  unload_all();
  for (auto& h : reset_hooks()) h();
}

LoadResult load(const std::string& path,
                const std::vector<std::string>& params) {
  return Loader::load(path, params);
}
int unload(Module* m) { return Loader::unload(m); }

void unload_all() {
  // Users first: unload in reverse order of loading.
  while (!loaded().empty()) {
    Module* m = loaded().back();
    // Imports resolve just against modules loaded earlier, so the last one has no users here and a
    // refusal means a missing exit. The branch below still removes the module, so each pass
    // shortens the list and the loop ends.
    if (Loader::unload(m) != 0) {
      // A module that cannot be unloaded (init but no exit) is retired
      // without running anything.
      for (auto& h : unload_hooks()) h(*m);
      mprotect(reinterpret_cast<void*>(m->base()), m->size(), PROT_NONE);
      retired().push_back({m->base(), m->size()});
      loaded().pop_back();
      delete m;
    }
  }
}

// Gives everything back without running an exit function or an unload hook. The memory is unmapped
// rather than retired, so its addresses can be reused and stale pointers into it are no longer
// sure to fault.
void release_all() {
  // The models first, while the module memory they may point into is
  // still mapped.
  for (auto& h : reset_hooks()) h();
  for (Module* m : loaded()) {
    munmap(reinterpret_cast<void*>(m->base()), m->size());
    delete m;
  }
  loaded().clear();
}

// An empty function name selects all records of the module. The result counts the records matched,
// including those already in the wanted state; 0 means no such module or no matching record.
int dyndbg_set(const std::string& module, const std::string& function,
               bool on) {
  int n = 0;
  for (Module* m : loaded()) {
    if (m->name() != module) continue;
    for (_ddebug* d : m->debug_records()) {
      if (!function.empty() && (!d->function || function != d->function))
        continue;
      // The atomic OR and AND touch just the print bit, so the record's other flags keep their
      // values.
      if (on)
        __atomic_fetch_or(&d->flags, _DPRINTK_FLAGS_PRINT, __ATOMIC_RELAXED);
      else
        __atomic_fetch_and(&d->flags, ~_DPRINTK_FLAGS_PRINT, __ATOMIC_RELAXED);
      ++n;
    }
  }
  return n;
}

LoadResult Loader::load(const std::string& path,
                        const std::vector<std::string>& params) {
  LoadResult res;
  // Fills in the result, logs the message at level 3 and returns a copy, so callers write "return
  // refuse(...)". It releases no mapping, which makes it right just for failures before the mmap;
  // later ones go through discard.
  auto refuse = [&](int e, const std::string& msg) {
    res.module = nullptr;
    res.error = e;
    res.message = msg;
    log_line(3, msg + "\n");
    return res;
  };
  std::vector<uint8_t> file;
  std::string why;
  if (!imagetool::read_file(path, &file, &why)) return refuse(-ENOENT, why);

  // Signature first: nothing of an unsigned file is looked at.
  modelf::SignedLayout lay;
  std::string err;
  if (!modelf::split_signature(file, &lay, &err))
    return refuse(-ENOKEY, path + ": " + err);
  if (!verify_signature(file, lay, cert_path(), &err))
    return refuse(-EKEYREJECTED, path + ": " + err);

  // The parser is given the signed body alone, so the signature data after it can never be taken
  // for part of the object.
  auto obj = modelf::Object::parse(
      std::span<const uint8_t>(file.data(), lay.body_len), &err);
  if (!obj) return refuse(-ENOEXEC, path + ": " + err);

  std::vector<std::pair<std::string, std::string>> info;
  if (!modelf::read_modinfo(*obj, &info, &err))
    return refuse(-ENOEXEC, path + ": " + err);
  std::string vermagic, name;
  // Tells a missing version magic from one that is present but empty, which gets the mismatch
  // message instead. When a key is repeated, the last entry counts.
  bool have_vermagic = false;
  for (const auto& [k, v] : info) {
    if (k == "vermagic") {
      vermagic = v;
      have_vermagic = true;
    }
    if (k == "name") name = v;
  }
  if (!have_vermagic) return refuse(-ENOEXEC, path + ": no version magic");
  if (vermagic != modelf::kVermagic)
    return refuse(-ENOEXEC, path + ": version magic '" + printable(vermagic) +
                                "' should be '" + modelf::kVermagic + "'");
  if (name.empty()) return refuse(-ENOEXEC, path + ": no module name");
  // Names must be unique because find_module, the uses_ lists and the sysfs paths all identify a
  // module by name.
  if (find_module(name))
    return refuse(-EEXIST, printable(name) + ": already loaded");

  // Layout of the allocated sections, in file order, each at the next
  // offset its alignment allows. An empty one has its place too, as the
  // kernel core gives it: a symbol in it (a zero-length array, a marker)
  // gets an address in the module, where the next section may start.
  const auto& secs = obj->sections();
  // Holds offsets from the start of the mapping until the base is known; the copy loop then turns
  // them into addresses. Sections that are not allocated stay 0.
  std::vector<uint64_t> addr(secs.size(), 0);
  uint64_t total = 0;
  // What the mapping must cover: every byte, and the address of an empty
  // section placed after the last one, so that it is the module's too.
  uint64_t reach = 0;
  for (size_t i = 0; i < secs.size(); ++i) {
    const auto& s = secs[i];
    if (!(s.flags & modelf::SHF_ALLOC)) continue;
    if (s.size > (256u << 20))
      return refuse(-ENOEXEC,
                    path + ": " + called("section", i, s.name) + " too large");
    // ELF uses 0 for "no constraint". The test below refuses values that are not a power of two,
    // and those above 4096, because mmap aligns the base to a page and no further.
    uint64_t al = s.align ? s.align : 1;
    if (al & (al - 1) || al > 4096)
      return refuse(-ENOEXEC, path + ": " + called("section", i, s.name) +
                                  " has a bad alignment");
    // Rounds up to the next multiple of al: offset 0x15 with alignment 16 gives (0x15 + 0xf) &
    // ~0xf = 0x20.
    total = (total + al - 1) & ~(al - 1);
    addr[i] = total;
    total += s.size;
    // If the bytes end at 0x1000 and an empty section follows, reach becomes 0x1001 and the
    // mapping 0x2000. With total alone the mapping would stop at 0x1000, and a symbol in that
    // section would lie outside the module.
    reach = std::max(reach, s.size ? total : total + 1);
  }
  if (total == 0) return refuse(-ENOEXEC, path + ": nothing to load");
  const size_t map_size = (reach + 4095) & ~uint64_t{4095};
  // MAP_32BIT asks for the low 2 GiB, where absolute addresses fit signed 32-bit relocation
  // fields. The pages are writable and executable together because the loader patches them in
  // place and the module then runs and writes its data there.
  void* mem = mmap(nullptr, map_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (mem == MAP_FAILED)
    return refuse(-ENOMEM, path + ": cannot map the module below 2 GiB");
  const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
  // From the mmap until the module joins the loaded list, a failure must also give the mapping
  // back; the Module object itself is freed by its unique_ptr.
  auto discard = [&](int e, const std::string& msg) {
    munmap(mem, map_size);
    return refuse(e, msg);
  };
  if (base + map_size > 0x80000000ull)
    return discard(-ENOMEM, path + ": module mapped above 2 GiB");
  for (size_t i = 0; i < secs.size(); ++i) {
    if (!(secs[i].flags & modelf::SHF_ALLOC)) continue;
    addr[i] += base;
    // SHT_NOBITS sections have no bytes in the file. They need no clearing either, since a fresh
    // anonymous mapping reads as zero.
    if (secs[i].type != modelf::SHT_NOBITS && secs[i].size) {
      auto d = obj->data(i);
      std::memcpy(reinterpret_cast<void*>(addr[i]), d.data(), d.size());
    }
  }

  auto m = std::make_unique<Module>();
  m->name_ = name;
  m->shown_name_ = printable(name);
  m->path_ = path;
  m->base_ = base;
  m->size_ = map_size;
  m->modinfo_ = info;

  // Symbols.
  const auto& syms = obj->symbols();
  // Run-time symbol values, indexed like the symbol table so that relocations can look them up by
  // r.sym. Entry 0 is ELF's null symbol and keeps the value 0.
  std::vector<uint64_t> sval(syms.size(), 0);
  std::vector<bool> placed(syms.size(), true);  // false: not in memory
  std::vector<std::string> unresolved;
  for (size_t i = 1; i < syms.size(); ++i) {
    const auto& s = syms[i];
    if (s.shndx == modelf::SHN_UNDEF) {
      if (s.name.empty()) continue;
      uint64_t v = 0;
      // Exports of loaded modules are searched before the kernel core. The providing module is
      // recorded once in uses_, which is what later keeps it from being unloaded while this one is
      // loaded.
      for (Module* other : loaded()) {
        for (const auto& [en, ea] : other->exports_)
          if (en == s.name) v = ea;
        if (v) {
          if (std::find(m->uses_.begin(), m->uses_.end(), other->name()) ==
              m->uses_.end())
            m->uses_.push_back(other->name());
          break;
        }
      }
      // An import of memcpy is looked up as kcore_memcpy. dlsym sees just dynamic symbols, so the
      // host program must export its kcore_ functions for this to find them.
      if (!v)
        v = reinterpret_cast<uint64_t>(
            dlsym(RTLD_DEFAULT, ("kcore_" + s.name).c_str()));
      // An unresolved weak symbol is allowed and keeps the value 0, which module code can test
      // for. Strong ones are collected, each name once, so that a single refusal lists them all.
      if (!v && s.bind != modelf::STB_WEAK) {
        if (std::find(unresolved.begin(), unresolved.end(), s.name) ==
            unresolved.end())
          unresolved.push_back(s.name);
      }
      sval[i] = v;
    } else if (s.shndx == modelf::SHN_ABS) {
      // An absolute value is no address in the module, so the base is not added.
      sval[i] = s.value;
    } else if (s.shndx == modelf::SHN_COMMON || s.shndx >= secs.size()) {
      return discard(-ENOEXEC, path + ": " + called("symbol", i, s.name) +
                                   " in an unsupported section");
    } else {
      const auto& sec = secs[s.shndx];
      if (!(sec.flags & modelf::SHF_ALLOC)) {  // not loaded
        // Not an error by itself: debug symbols land here. The load is refused just when a
        // relocation in an allocated section needs such a symbol.
        placed[i] = false;
        continue;
      }
      // The symbol and the bytes it claims (st_size) lie inside its
      // section; the module record is read whole at __this_module, so its
      // section must hold all of it from there.
      const uint64_t room = s.value <= sec.size ? sec.size - s.value : 0;
      if (s.value > sec.size || s.size > room)
        return discard(-ENOEXEC, path + ": " + called("symbol", i, s.name) +
                                     " outside its section");
      if (s.name == "__this_module" && room < sizeof(::module))
        return discard(-ENOEXEC, path + ": module record at " +
                                     section_called(secs, s.shndx) + "+" +
                                     hex(s.value) +
                                     " does not fit in its section");
      sval[i] = addr[s.shndx] + s.value;
      if (!s.name.empty() && s.type != 3 /*SECTION*/ && s.type != 4 /*FILE*/)
        (s.bind == modelf::STB_LOCAL ? m->locals_ : m->globals_)[s.name] =
            sval[i];
    }
  }
  if (!unresolved.empty()) {
    std::string list;
    for (const auto& u : unresolved) {
      log_line(4, m->shown_name_ + ": Unknown symbol " + printable(u) +
                      " (err -2)\n");
      list += (list.empty() ? "" : ", ") + printable(u);
    }
    munmap(mem, map_size);
    res.error = -ENOENT;
    res.message = m->shown_name_ + ": unresolved symbols: " + list;
    log_line(3, res.message + "\n");
    return res;
  }

  // Relocations.
  for (size_t i = 0; i < secs.size(); ++i) {
    const auto& relas = obj->relocations(i);
    if (relas.empty()) continue;
    if (!(secs[i].flags & modelf::SHF_ALLOC)) continue;  // debug info etc.
    for (const auto& r : relas) {
      // The run-time address of the field to patch, used both as the place to write and as the P
      // of PC-relative kinds.
      const uint64_t P = addr[i] + r.offset;
      // S + A, less P for the PC-relative kinds, modulo 2^64 as the kernel
      // core's loader computes it; the result must fit its field.
      const uint64_t value = sval[r.sym] + static_cast<uint64_t>(r.addend);
      const char* rname = modelf::reloc_name(r.type);
      if (!rname)
        return discard(-ENOEXEC, path + ": unsupported relocation type " +
                                     std::to_string(r.type) + " in " +
                                     section_called(secs, i));
      const std::string target = target_called(*obj, r.sym);
      if (!placed[r.sym])
        return discard(-ENOEXEC, path + ": relocation in " +
                                     section_called(secs, i) + " against " +
                                     target + ", which is not loaded");
      auto overflow = [&](uint64_t result, const char* field) {
        return discard(-ENOEXEC, path + ": " + rname + " relocation at " +
                                     section_called(secs, i) + "+" +
                                     hex(r.offset) + " against " + target +
                                     " with addend " + signed_hex(r.addend) +
                                     " overflows: " + hex(result) +
                                     " does not fit in " + field);
      };
      if (r.type == modelf::R_X86_64_64) {
        // This kind writes eight bytes, so eight must remain: offset 0x1c in a section of 0x20
        // bytes leaves four and is refused.
        if (secs[i].size - r.offset < 8)
          return discard(-ENOEXEC, path + ": relocation outside " +
                                       section_called(secs, i));
        std::memcpy(reinterpret_cast<void*>(P), &value, 8);
        continue;
      }
      uint64_t field = value;
      if (r.type == modelf::R_X86_64_PC32 || r.type == modelf::R_X86_64_PLT32) {
        // With S = 0x40001000, A = -4 and P = 0x40000010 the field is 0xfec. The processor adds it
        // to the address after the field, 0x40000014, and reaches 0x40001000. PLT32 is handled
        // alike because the target is reached directly, with no PLT.
        field = value - P;
        if (!fits_s32(field)) return overflow(field, "a signed 32-bit field");
      } else if (r.type == modelf::R_X86_64_32) {
        // The processor zero-extends an R_X86_64_32 field and sign-extends a 32S one, so the same
        // value may fit one and not the other: 0x80000000 passes here but would be refused as 32S.
        if (!fits_u32(field)) return overflow(field, "a 32-bit field");
      } else if (!fits_s32(field)) {  // R_X86_64_32S
        return overflow(field, "a signed 32-bit field");
      }
      const uint32_t x = static_cast<uint32_t>(field);
      std::memcpy(reinterpret_cast<void*>(P), &x, 4);
    }
  }

  // The module record.
  m->record_ = m->sym<::module>("__this_module");
  if (!m->record_ || m->record_->magic != MODULE_RECORD_MAGIC ||
      m->record_->size != sizeof(::module))
    return discard(-ENOEXEC, path + ": no valid module record");
  // strnlen keeps the read inside the array when the name fills it without a terminator.
  if (std::string(m->record_->name,
                  strnlen(m->record_->name, MODULE_NAME_LEN)) != name)
    return discard(-ENOEXEC, path + ": module record names another module");

  // Export table, parameters, debug records.
  auto section_span = [&](const char* sname, size_t entsize) {
    int si = obj->find_section(sname);
    std::pair<uintptr_t, size_t> out{0, 0};
    if (si >= 0 && (secs[si].flags & modelf::SHF_ALLOC))
      out = {addr[si], secs[si].size / entsize};
    return out;
  };
  {
    auto [p, n] = section_span(MODULE_EXPORT_SECTION, sizeof(kernel_symbol));
    auto* ks = reinterpret_cast<kernel_symbol*>(p);
    for (size_t k = 0; k < n; ++k) {
      std::string en = ks[k].name;
      for (Module* other : loaded())
        for (const auto& e : other->exports_)
          if (e.first == en)
            return discard(-EEXIST, m->shown_name_ +
                                        ": exports duplicate symbol " +
                                        printable(en) + " (owned by " +
                                        other->shown_name() + ")");
      // Names of the kernel core are taken too. As module exports are searched first, a duplicate
      // would otherwise replace the core's function for modules loaded later.
      if (dlsym(RTLD_DEFAULT, ("kcore_" + en).c_str()))
        return discard(-EEXIST, m->shown_name_ + ": exports duplicate symbol " +
                                    printable(en) +
                                    " (owned by the kernel core)");
      m->exports_.push_back({en, reinterpret_cast<uintptr_t>(ks[k].value)});
    }
  }
  {
    auto [p, n] = section_span(MODULE_PARAM_SECTION, sizeof(kernel_param));
    // These point into the module's own memory rather than to copies, so they must not be followed
    // once that memory is retired or unmapped.
    for (size_t k = 0; k < n; ++k)
      m->params_.push_back(reinterpret_cast<kernel_param*>(p) + k);
  }
  {
    auto [p, n] = section_span(DYNAMIC_DEBUG_SECTION, sizeof(_ddebug));
    for (size_t k = 0; k < n; ++k)
      m->dyndbg_.push_back(reinterpret_cast<_ddebug*>(p) + k);
  }

  // Parameters from the command line: name=value; unknown names are
  // ignored with a warning, bad values refuse the load.
  for (const auto& text : params) {
    // Splits at the first '=', so "a=b=c" sets a to "b=c". Without one, the whole text is the
    // name, and a known parameter is then refused for lacking a value.
    auto eq = text.find('=');
    std::string pn = text.substr(0, eq);
    std::string pv = eq == std::string::npos ? "" : text.substr(eq + 1);
    kernel_param* kp = nullptr;
    for (kernel_param* c : m->params_)
      if (c->name && pn == c->name) kp = c;
    if (!kp) {
      log_line(4,
               m->shown_name_ + ": unknown parameter '" + pn + "' ignored\n");
      continue;
    }
    if (eq == std::string::npos)
      return discard(-EINVAL,
                     m->shown_name_ + ": parameter '" + pn + "' needs a value");
    // The setter runs before init, so init already sees the values. A negative result refuses the
    // load with that same code.
    int r = kp->ops->set(pv.c_str(), kp);
    if (r < 0)
      return discard(r, m->shown_name_ + ": '" + pv +
                            "' invalid for parameter '" + pn + "'");
  }

  install_trap_handler();
  Module* mod = m.release();
  // The module is listed before its init runs, so module_at and where can already place addresses
  // in it. From here on a failure has to undo the listing as well, and discard no longer applies.
  loaded().push_back(mod);
  // A parameter with perm 0 gets no sysfs entry.
  for (kernel_param* kp : mod->params_)
    if (kp->perm)
      sysfs_add_param("module/" + name + "/parameters/" + kp->name, kp);

  if (mod->record_->init) {
    // A positive result counts as failure too and is negated for the caller, so 5 is reported as
    // error -5; the message keeps the original number.
    int r = mod->record_->init();
    if (r != 0) {
      // The module is freed at once; its exit is not run.
      res.message =
          mod->shown_name() + ": init failed with " + std::to_string(r);
      log_line(4, res.message + "\n");
      sysfs_remove("module/" + name);
      // The hooks run while the memory is still accessible, so they can follow pointers into the
      // module; after the mprotect below that would fault.
      for (auto& h : unload_hooks()) h(*mod);
      loaded().pop_back();
      mprotect(mem, map_size, PROT_NONE);
      retired().push_back({base, map_size});
      delete mod;
      res.error = r > 0 ? -r : r;
      return res;
    }
  }
  res.module = mod;
  return res;
}

// Returns -ENOENT for a pointer not in the list, which is compared but not followed, and -EBUSY
// while another module uses this one or when it has an init but no exit. A refusal changes
// nothing; a module with neither function can be unloaded.
int Loader::unload(Module* m) {
  auto it = std::find(loaded().begin(), loaded().end(), m);
  if (it == loaded().end()) return -ENOENT;
  for (Module* other : loaded())
    for (const auto& u : other->uses_)
      if (u == m->name()) {
        log_line(3,
                 m->shown_name() + ": in use by " + other->shown_name() + "\n");
        return -EBUSY;
      }
  if (m->record_->init && !m->record_->exit) {
    log_line(3, m->shown_name() + ": has an init but no exit; cannot unload\n");
    return -EBUSY;
  }
  // Exit runs first, while the module is still listed, mapped and present in sysfs, so its code
  // can still use all of these.
  if (m->record_->exit) m->record_->exit();
  sysfs_remove("module/" + m->name());
  for (auto& h : unload_hooks()) h(*m);
  mprotect(reinterpret_cast<void*>(m->base()), m->size(), PROT_NONE);
  retired().push_back({m->base(), m->size()});
  // Searched again instead of reusing it, because the exit function and the hooks ran in between
  // and a change to the list would have made that iterator invalid.
  loaded().erase(std::find(loaded().begin(), loaded().end(), m));
  delete m;
  return 0;
}

}  // namespace modhost
