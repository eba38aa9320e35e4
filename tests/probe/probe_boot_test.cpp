// The probe kernel core under QEMU, started by the Multiboot shim, which
// places and relocates it like the unpacker: the probe must report where it
// was loaded and mapped, find its relocated pointers right, and report the
// boot_params it was handed.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& cmd, int* status) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::map<std::string, std::string> probe_lines(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("probe: ", 0) != 0) continue;
    line = line.substr(7);
    auto eq = line.find('=');
    kv[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return kv;
}

std::string hex(unsigned long long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", v);
  return b;
}

struct Boot {
  const char* name;
  unsigned long long load, virt;
  bool la57;
};

TEST(ProbeBoot, ReportsPlacementRelocationAndBootParams) {
  const std::string dir =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
      "/probe_boot_" + std::to_string(getpid());
  int st;
  run("mkdir -p " + dir, &st);
  // An initrd of pseudo-random bytes, and its SHA-256.
  std::string initrd(300001, '\0');
  for (size_t i = 0; i < initrd.size(); ++i)
    initrd[i] = char(i * 2654435761u >> 13);
  std::ofstream(dir + "/initrd.bin", std::ios::binary) << initrd;
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(initrd.data()), initrd.size(),
         digest);
  std::string sha;
  for (unsigned char b : digest) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    sha += h;
  }

  const Boot boots[] = {
      {"link_place", 0x1000000, 0x1000000, false},
      {"moved_and_relocated", 0x3200000, 0x1e600000, false},
      {"five_level", 0x2000000, 0x3bc00000, true},
  };
  for (const Boot& b : boots) {
    SCOPED_TRACE(b.name);
    const std::string serial = dir + "/" + b.name + ".serial";
    std::string append = "load=" + hex(b.load) + " virt=" + hex(b.virt) +
                         (b.la57 ? " la57" : "");
    std::string cmd =
        "timeout 120 qemu-system-x86_64 -machine pc -cpu max -m 512 "
        "-nodefaults -display none -no-reboot -serial file:" +
        serial +
        " -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel " PROBE_SHIM
        " -append '" +
        append + "' -initrd '" PROBE_INFLATED "," + dir + "/initrd.bin'";
    std::string qemu_out = run(cmd, &st);
    std::ifstream f(serial);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(st, 33) << qemu_out << text.str();
    auto kv = probe_lines(text.str());
    ASSERT_TRUE(kv.count("done")) << text.str();
    EXPECT_EQ(kv["errors"], "0") << text.str();
    EXPECT_EQ(kv["phys_load"], hex(b.load));
    EXPECT_EQ(kv["virt_base"], hex(0xffffffff81000000ull + b.virt - 0x1000000));
    EXPECT_EQ(kv["reloc"], "ok");
    EXPECT_EQ(kv["blob"], "ok");
    EXPECT_EQ(kv["cmdline"], append);
    EXPECT_EQ(kv["initrd_size"], hex(initrd.size()));
    EXPECT_EQ(kv["initrd_sha256"], sha);
    EXPECT_EQ(kv["hdr.header"], "0x53726448");
    EXPECT_EQ(kv["hdr.type_of_loader"], "0xff");
    EXPECT_EQ(kv["setup_data_count"], "0x2");
    EXPECT_NE(kv["setup_data.1"].find("type=0xa len=0x4"), std::string::npos);
    EXPECT_TRUE(kv.count("e820.0"));
    EXPECT_NE(kv["rsi"], "0x0");
    const unsigned long long cr4 = std::stoull(kv["cr4"], nullptr, 16);
    EXPECT_EQ((cr4 >> 12) & 1, b.la57 ? 1u : 0u) << "CR4.LA57";
    EXPECT_EQ(kv["rflags_if"], "0x0");
  }
  run("rm -rf " + dir, &st);
}

}  // namespace
