/*
 * Parses serial text into a key-value map and hashes byte strings into hexadecimal text.
 */
#include "probe_report.h"

#include <openssl/sha.h>

#include <cstdio>
#include <sstream>

namespace qemu_harness {

std::map<std::string, std::string> probe_lines(const std::string& serial) {
  std::map<std::string, std::string> kv;
  std::istringstream in(serial);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("probe: ", 0) != 0) continue;
    line = line.substr(7);
    const auto eq = line.find('=');
    // Only the first '=' splits, so "a=b=c" gives "a" -> "b=c"; without one, eq is npos and substr
    // keeps the whole line as the key. emplace leaves an existing key untouched.
    kv.emplace(line.substr(0, eq),
               eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return kv;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest);
  std::string hex;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

}  // namespace qemu_harness
