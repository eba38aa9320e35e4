// Logging: the plain printer, device printers, stack dumps, debug records,
// the kernel core's formatter and the record of interface misuse.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kcore/device.h"
#include "kcore/printk.h"
#include "model.h"

namespace modhost {
namespace {

// Formats kernel-style messages and stores them as entries with a level, and keeps interface
// misuse in a list of its own. The printers build their text first and pass it to log_line, which
// appends it under the mutex; log_printk first splits off a level prefix, and the device printers
// put the device's names in front. Readers get copies, so they can go through them while other
// threads log. A reset empties both lists but leaves echo as it was set.
struct LogState {
  std::mutex mu;
  std::vector<LogEntry> entries;
  std::vector<std::string> violations;
  bool echo = false;
};

LogState& state() {
  static LogState s;
  return s;
}

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::mutex> g(state().mu);
      state().entries.clear();
      state().violations.clear();
    });
  }
} registration;

// One %p extension of the kernel formatter appended to out; false when the
// extension is not one it knows.
bool format_pointer(char ext, int width, const void* p, std::string* out) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  // The longest piece is a separator and two hex digits, four bytes with the terminator.
  char tmp[8];
  switch (ext) {
    case 'M':
    case 'm':
      if (!p) {
        *out += "(null)";
        return true;
      }
      // Six bytes of a hardware address: M puts colons between them, as in 00:1b:21, and m runs
      // them together, as in 001b21.
      for (int i = 0; i < 6; ++i) {
        std::snprintf(tmp, sizeof tmp, i && ext == 'M' ? ":%02x" : "%02x",
                      b[i]);
        *out += tmp;
      }
      return true;
    case 'h': {
      // For h the field width is the number of bytes to dump: %4ph prints four, no width prints
      // one, and 64 is the limit.
      int n = width > 0 ? width : 1;
      if (n > 64) n = 64;
      for (int i = 0; i < n; ++i) {
        std::snprintf(tmp, sizeof tmp, i ? " %02x" : "%02x", b[i]);
        *out += tmp;
      }
      return true;
    }
    case 'K':
    case 'x': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%016lx",
                    reinterpret_cast<unsigned long>(p));
      *out += buf;
      return true;
    }
  }
  return false;
}

}  // namespace

// Copies plain text and handles one conversion at a time, handing most of them to the host's
// snprintf with the original spec. Pointers are done here, because the kernel's %p extensions mean
// nothing to the host. The call uses up ap, so the caller may only va_end it afterwards.
std::string format(const char* fmt, va_list ap) {
  std::string out;
  const char* s = fmt;
  while (*s) {
    if (*s != '%') {
      out += *s++;
      continue;
    }
    // Remembered so that the whole spec, with its flags, width and precision, can be cut out once
    // its end is known.
    const char* start = s++;
    if (*s == '%') {
      out += '%';
      ++s;
      continue;
    }
    while (*s && std::strchr("-+ #0", *s)) ++s;
    int width = -1;
    bool star_w = false, star_p = false;
    if (*s == '*') {
      star_w = true;
      ++s;
    } else if (*s >= '0' && *s <= '9') {
      width = 0;
      while (*s >= '0' && *s <= '9') width = width * 10 + (*s++ - '0');
    }
    if (*s == '.') {
      ++s;
      if (*s == '*') {
        star_p = true;
        ++s;
      } else {
        while (*s >= '0' && *s <= '9') ++s;
      }
    }
    int lcount = 0;
    char len = 0;
    while (*s && std::strchr("hlLqjzt", *s)) {
      len = *s;
      if (*s == 'l') ++lcount;
      ++s;
    }
    char conv = *s;
    // The string ended inside a conversion, which is dropped from the output.
    if (!conv) break;
    ++s;
    std::string spec(start, s);
    int wv = 0, pv = 0;
    // Star arguments come before the value, width first, so for "%*.*s" the list must be read in
    // exactly this order.
    if (star_w) wv = va_arg(ap, int);
    if (star_p) pv = va_arg(ap, int);
    if (star_w) width = wv;
    char buf[512];
    // Generic because the value must reach snprintf with the type that the spec names; an int, a
    // long and a string each get their own instance. One conversion yields at most 511 characters,
    // the rest being cut off.
    auto emit = [&](auto value) {
      if (star_w && star_p)
        std::snprintf(buf, sizeof buf, spec.c_str(), wv, pv, value);
      else if (star_w)
        std::snprintf(buf, sizeof buf, spec.c_str(), wv, value);
      else if (star_p)
        std::snprintf(buf, sizeof buf, spec.c_str(), pv, value);
      else
        std::snprintf(buf, sizeof buf, spec.c_str(), value);
      out += buf;
    };
    switch (conv) {
      case 'd':
      case 'i':
        // On 64-bit Linux long and long long have the same size, so one fetch serves both. The h
        // and hh forms take the int branch, as smaller integers are promoted when passed.
        if (lcount >= 1 || len == 'z' || len == 'j' || len == 't' ||
            len == 'q' || len == 'L')
          emit(va_arg(ap, long));
        else
          emit(va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (lcount >= 1 || len == 'z' || len == 'j' || len == 't' ||
            len == 'q' || len == 'L')
          emit(va_arg(ap, unsigned long));
        else
          emit(va_arg(ap, unsigned int));
        break;
      case 'c':
        emit(va_arg(ap, int));
        break;
      case 's': {
        const char* str = va_arg(ap, const char*);
        emit(str ? str : "(null)");
        break;
      }
      case 'p': {
        const void* p = va_arg(ap, const void*);
        // The extension letter follows the p, so s already points at it. In "%6ph" the width 6 and
        // the letter h go to format_pointer, and the letter is skipped once handled.
        if (*s && format_pointer(*s, width, p, &out)) {
          ++s;
          break;
        }
        if (*s && ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z'))) {
          // Skipped so that the letter does not appear as text after the address.
          ++s;  // unknown extension: plain pointer
        }
        // The address itself is printed as 16 hex digits; flags and width are not applied.
        std::snprintf(buf, sizeof buf, "%016lx",
                      reinterpret_cast<unsigned long>(p));
        out += buf;
        break;
      }
      default:
        // The spec is copied as it stands and no argument is read for it.
        out += spec;  // not a conversion the kernel core knows
        break;
    }
  }
  return out;
}

std::string formatf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = format(fmt, ap);
  va_end(ap);
  return s;
}

void log_line(int level, const std::string& text) {
  auto& st = state();
  std::lock_guard<std::mutex> g(st.mu);
  st.entries.push_back({level, text});
  if (st.echo)
    std::fprintf(stderr, "<%d>%s%s", level, text.c_str(),
                 !text.empty() && text.back() == '\n' ? "" : "\n");
}

void log_printk(const std::string& text) {
  // Used when the text carries no level prefix.
  int level = 4;
  size_t skip = 0;
  // A prefix is the byte 1 and a digit: "\0016ready" is logged as "ready" at level 6.
  if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' &&
      text[1] <= '7') {
    level = text[1] - '0';
    skip = 2;
  }
  log_line(level, text.substr(skip));
}

std::vector<LogEntry> log() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().entries;
}

std::string log_text() {
  std::string s;
  for (const auto& e : log()) {
    s += e.text;
    // Ends each entry with a newline, so that two messages cannot run together on one line.
    if (e.text.empty() || e.text.back() != '\n') s += '\n';
  }
  return s;
}

bool log_contains(const std::string& needle) {
  return log_text().find(needle) != std::string::npos;
}

void clear_log() {
  std::lock_guard<std::mutex> g(state().mu);
  state().entries.clear();
}

void set_log_echo(bool on) { state().echo = on; }

std::vector<std::string> violations() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().violations;
}

void clear_violations() {
  std::lock_guard<std::mutex> g(state().mu);
  state().violations.clear();
}

void violation(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  // This is the host's formatter, so the kernel's %p extensions are not available in these
  // messages, and text beyond 1023 characters is cut.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Printed at once, whatever echo says, so the report is visible even if the test never reads the
  // list.
  std::fprintf(stderr, "modhost: interface misuse: %s\n", buf);
  std::lock_guard<std::mutex> g(state().mu);
  state().violations.push_back(buf);
}

void log_debug_record(_ddebug* d, const std::string& prefix, const char* fmt,
                      va_list ap) {
  if (!d) {
    violation("debug message without its record");
    return;
  }
  // With the print flag off nothing is formatted, and the stack flag alone has no effect.
  if (!(__atomic_load_n(&d->flags, __ATOMIC_RELAXED) & _DPRINTK_FLAGS_PRINT))
    return;
  log_line(7, prefix + format(fmt, ap));
  if (d->flags & _DPRINTK_FLAGS_STACK) kcore_dump_stack();
}

}  // namespace modhost

namespace {

std::string dev_prefix(const device* dev) {
  if (!dev) return "(NULL device *): ";
  std::string s;
  // A device eth0 of class net gives "net eth0: "; without a class it is "eth0: ".
  if (dev->cls && dev->cls->name) s = std::string(dev->cls->name) + " ";
  return s + (dev->kobj.name ? dev->kobj.name : "(null)") + ": ";
}

void dev_print(int level, const device* dev, const char* fmt, va_list ap) {
  modhost::log_line(level, dev_prefix(dev) + modhost::format(fmt, ap));
}

}  // namespace

extern "C" {

int kcore__printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = modhost::format(fmt, ap);
  va_end(ap);
  modhost::log_printk(s);
  // The length of the formatted text, level prefix included: "\0016hi" returns 4 although two
  // characters are logged.
  return static_cast<int>(s.size());
}

void kcore_dump_stack(void) {
  modhost::log_line(4, "Call Trace: (stack dump)");
}

void kcore___dynamic_pr_debug(_ddebug* d, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  modhost::log_debug_record(d, "", fmt, ap);
  va_end(ap);
}

// This and the next three printers differ only in the level they pass, 3 for errors to 6 for
// information.
void kcore__dev_err(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(3, dev, fmt, ap);
  va_end(ap);
}
void kcore__dev_warn(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(4, dev, fmt, ap);
  va_end(ap);
}
void kcore__dev_notice(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(5, dev, fmt, ap);
  va_end(ap);
}
void kcore__dev_info(const device* dev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  dev_print(6, dev, fmt, ap);
  va_end(ap);
}

}  // extern "C"
