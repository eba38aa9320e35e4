// The probe kernel core's report: its "probe: key=value" serial lines.
#pragma once

#include <map>
#include <string>

namespace qemu_harness {

// Key -> value of every "probe: " line ("probe: done" gives "done" -> "");
// the first value of a key that repeats.
std::map<std::string, std::string> probe_lines(const std::string& serial);

// SHA-256 of data in lower-case hexadecimal, as the probe reports a block.
std::string sha256_hex(const std::string& data);

}  // namespace qemu_harness
