// Helpers of the module tests: files, commands, and signing copies of
// module files with a throwaway key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kmodtest {

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);

struct CommandResult {
  int status;       // exit status, -1 when it did not exit normally
  std::string out;  // stdout and stderr
};
// Runs a shell command, its stderr with its stdout. One that has not ended
// within the limit is killed with everything it started (its process
// group) and fails: status -1, and a line that says so ends the output.
inline constexpr int kRunLimitSeconds = 60;
CommandResult run(const std::string& command,
                  int limit_seconds = kRunLimitSeconds);

// The first of the texts that the output does not hold after the one
// before it, or "" when it holds each of them in that order.
std::string first_missing_in_order(const std::string& out,
                                   const std::vector<std::string>& texts);

// A fresh directory under the test temp dir, removed at exit.
std::string temp_dir();

// The module object of a signed module file (without the appended block).
std::vector<uint8_t> module_body(const std::vector<uint8_t>& file);

// A module object with a name changed in place, the new one as long as the
// old: the module's own, in its .modinfo and in its module record; or a
// symbol's, in the symbol table's strings. Throws when there is no such
// name or the lengths differ.
void rename_module(std::vector<uint8_t>& obj, const std::string& to);
void rename_symbol(std::vector<uint8_t>& obj, const std::string& from,
                   const std::string& to);

// A throwaway signing key and certificate, made once per process.
struct TestKey {
  std::string key, cert;
};
const TestKey& test_key();
// Signs a module object with the test key: object, PKCS#7, descriptor,
// magic.
std::vector<uint8_t> sign_with_test_key(const std::vector<uint8_t>& body);

}  // namespace kmodtest
