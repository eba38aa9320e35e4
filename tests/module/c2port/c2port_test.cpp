// The C2 port class module, loaded from its signed file into the module
// host, driven through sysfs as a user would, with a C2 target model
// behind a bus driver's pin operations.
#include "c2port.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "c2_target.h"
#include "modhost.h"

namespace {

using RegisterFn = c2port_device* (*)(char*, c2port_ops*, void*);
using UnregisterFn = void (*)(c2port_device*);

constexpr int kBlocks = 16;
constexpr int kBlockSize = 512;
// 8192 bytes; the literal offsets 8100, 8190 and 0x1234 in the tests below rely on this size.
constexpr int kFlash = kBlocks * kBlockSize;

// A bus driver: its pin operations reach the target model and check that
// the port's mutex is held whenever the class drives the wire.
struct Bus {
  explicit Bus(size_t flash = kFlash)
      : target([] { return modhost::now_ns(); }, flash) {}
  C2Target target;
  c2port_ops ops{};
  // Non-null while the port is registered, which is how TearDown knows what is left to unregister.
  c2port_device* port = nullptr;
  // Pin operations made from inside the register call are exempt from the mutex check.
  bool registering = false;
  int unlocked_pin_ops = 0;
  int pin_ops = 0;
  std::vector<int> access_calls;
};

// The callbacks receive just the device, so the address of its operation table leads back to the
// Bus. An entry must exist before registration, since that already calls op_access.
std::map<const c2port_ops*, Bus*>& buses() {
  static std::map<const c2port_ops*, Bus*> m;
  return m;
}

Bus* bus_of(c2port_device* dev) { return buses().at(dev->ops); }

// Counts violations instead of failing on the spot; TearDown checks the total, so pin operations
// during unregistration are covered too.
void check_locked(c2port_device* dev) {
  Bus* b = bus_of(dev);
  ++b->pin_ops;
  if (!b->registering && !modhost::lock_held(&dev->mutex))
    ++b->unlocked_pin_ops;
}

void op_access(c2port_device* dev, int status) {
  check_locked(dev);
  bus_of(dev)->access_calls.push_back(status);
  bus_of(dev)->target.set_access(status != 0);
}
void op_c2d_dir(c2port_device* dev, int dir) {
  check_locked(dev);
  bus_of(dev)->target.set_direction(dir);
}
int op_c2d_get(c2port_device* dev) {
  check_locked(dev);
  return bus_of(dev)->target.get_data();
}
void op_c2d_set(c2port_device* dev, int level) {
  check_locked(dev);
  bus_of(dev)->target.set_data(level);
}
// The rising edge makes the model decode a strobe within this call, so the data level and access
// must already be in place.
void op_c2ck_set(c2port_device* dev, int level) {
  check_locked(dev);
  bus_of(dev)->target.set_clock(level);
}

// Loads the module for one test and unloads it afterwards. The buses belong to buses_, and test
// bodies work with raw pointers that stay valid until TearDown.
class C2PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modhost::reset();
    modhost::LoadResult r = modhost::load(CORE_KO);
    ASSERT_NE(r.module, nullptr) << r.message;
    core_ = r.module;
    register_ =
        core_->sym<std::remove_pointer_t<RegisterFn>>("c2port_device_register");
    unregister_ = core_->sym<std::remove_pointer_t<UnregisterFn>>(
        "c2port_device_unregister");
    ASSERT_NE(register_, nullptr);
    ASSERT_NE(unregister_, nullptr);
  }

  void TearDown() override {
    for (auto& b : buses_) {
      // Ports go before the module is unloaded, as unregister_ is code inside it, and the Bus
      // stays in the table until then because unregistering may still call its pin operations.
      if (b->port) unregister_(b->port);
      EXPECT_EQ(b->unlocked_pin_ops, 0) << "pin operation without the mutex";
      buses().erase(&b->ops);
    }
    buses_.clear();
    EXPECT_EQ(modhost::unload(core_), 0);
    EXPECT_TRUE(modhost::violations().empty())
        << ::testing::PrintToString(modhost::violations());
    EXPECT_EQ(modhost::live_allocations(), 0u);
  }

  Bus* make_bus(size_t flash = kFlash) {
    buses_.push_back(std::make_unique<Bus>(flash));
    Bus* b = buses_.back().get();
    // Filled by position, so this list must follow the field order of c2port_ops. A flash of
    // 0x10000 bytes gives 128 blocks of 512.
    b->ops = {u16(kBlockSize), u16(flash / kBlockSize),
              op_access,       op_c2d_dir,
              op_c2d_get,      op_c2d_set,
              op_c2ck_set};
    buses()[&b->ops] = b;
    return b;
  }

  c2port_device* add_port(Bus* b, const char* name = "port") {
    // The register call takes a writable char pointer, so the name goes into a local string that
    // is gone on return; the module has to keep its own copy.
    std::string n = name;
    b->registering = true;
    c2port_device* p = register_(n.data(), &b->ops, nullptr);
    b->registering = false;
    // An error pointer is not stored, or TearDown would try to unregister it.
    if (!IS_ERR(p)) b->port = p;
    return p;
  }

  void remove_port(Bus* b) {
    unregister_(b->port);
    // Prevents a second unregistration in TearDown. The Bus remains and may be added again.
    b->port = nullptr;
  }

  static std::string attr(int id, const std::string& name) {
    return "class/c2port/c2port" + std::to_string(id) + "/" + name;
  }
  static std::string read(int id, const std::string& name, long* rc = nullptr) {
    std::string out;
    long r = modhost::sysfs_read(attr(id, name), &out);
    if (rc) *rc = r;
    // Errors are folded into the text, for example "<-16>", so one string comparison covers both
    // the value and the failure.
    return r < 0 ? '<' + std::to_string(r) + '>' : out;
  }
  static long write(int id, const std::string& name, const std::string& t) {
    return modhost::sysfs_write(attr(id, name), t);
  }
  static long read_flash(int id, long long off, size_t n,
                         std::vector<uint8_t>* out) {
    return modhost::sysfs_read_bin(attr(id, "flash_data"), off, n, out);
  }
  static long write_flash(int id, long long off,
                          const std::vector<uint8_t>& d) {
    return modhost::sysfs_write_bin(attr(id, "flash_data"), off, d);
  }

  // A port with access and flash programming on.
  Bus* programming_port() {
    // Works on id 0 throughout, so it has to create the test's first port.
    Bus* b = make_bus();
    EXPECT_FALSE(IS_ERR(add_port(b)));
    EXPECT_EQ(write(0, "access", "1"), 1);
    EXPECT_EQ(write(0, "flash_access", "1"), 1);
    // Drops the frames of the enable sequence, so frames()[0] is the first frame the test itself
    // causes.
    b->target.clear_log();
    return b;
  }

  modhost::Module* core_ = nullptr;
  RegisterFn register_ = nullptr;
  UnregisterFn unregister_ = nullptr;
  // Held by pointer so that growth of the vector does not move a Bus, whose ops address is both a
  // table key and known to the module.
  std::vector<std::unique_ptr<Bus>> buses_;
};

TEST_F(C2PortTest, LoadPrintsBannerAndCreatesClass) {
  EXPECT_TRUE(modhost::log_contains("Silicon Labs C2 port support v. 0.51.0"));
  EXPECT_TRUE(modhost::sysfs_exists("class/c2port"));
  EXPECT_TRUE(modhost::sysfs_list("class/c2port").empty());
}

TEST_F(C2PortTest, RegistrationRefusesIncompleteOperationTables) {
  using Ops = c2port_ops;
  struct Case {
    const char* what;
    void (*spoil)(Ops*);
  };
  const Case cases[] = {
      {"access", [](Ops* o) { o->access = nullptr; }},
      {"c2d_dir", [](Ops* o) { o->c2d_dir = nullptr; }},
      {"c2d_get", [](Ops* o) { o->c2d_get = nullptr; }},
      {"c2d_set", [](Ops* o) { o->c2d_set = nullptr; }},
      {"c2ck_set", [](Ops* o) { o->c2ck_set = nullptr; }},
      // More flash than 16-bit C2 addresses reach.
      {"flash size", [](Ops* o) { o->blocks_num = 129; }},
  };
  // 129 blocks of 512 bytes are 66048, just past the 65536 that 16 bits can address. The refusal
  // must also come before a pin is touched.
  for (const Case& c : cases) {
    Bus* b = make_bus();
    c.spoil(&b->ops);
    c2port_device* p = add_port(b);
    EXPECT_EQ(PTR_ERR(p), -EINVAL) << c.what;
    EXPECT_EQ(b->pin_ops, 0) << c.what;
  }
  char name[] = "none";
  EXPECT_EQ(PTR_ERR(register_(name, nullptr, nullptr)), -EINVAL);
  EXPECT_TRUE(modhost::sysfs_list("class/c2port").empty());
  EXPECT_EQ(modhost::live_allocations(), 0u);
  // A flash of exactly 64 KiB is still addressable.
  Bus* b = make_bus(0x10000);
  EXPECT_FALSE(IS_ERR(add_port(b)));
}

TEST_F(C2PortTest, RegistrationNamesIdsAndMessages) {
  Bus* a = make_bus();
  // Longer than the stored name, which keeps the first 31 characters; the messages use the cut
  // form too.
  std::string forty(40, 'n');
  ASSERT_FALSE(IS_ERR(add_port(a, forty.c_str())));
  EXPECT_EQ(a->port->id, 0);
  EXPECT_EQ(read(0, "name"), std::string(31, 'n') + "\n");
  EXPECT_EQ(a->access_calls, std::vector<int>{0});  // starts disconnected
  EXPECT_TRUE(
      modhost::log_contains("C2 port " + std::string(31, 'n') + " added"));
  EXPECT_TRUE(
      modhost::log_contains(std::string(31, 'n') +
                            " flash has 16 blocks x 512 bytes (8192 bytes "
                            "total)"));

  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(b, "second")));
  EXPECT_EQ(b->port->id, 1);
  // Frees number 0 while 1 is still in use, so the next registration shows whether numbers are
  // reused or just counted up to 2.
  remove_port(a);
  EXPECT_TRUE(
      modhost::log_contains("C2 port " + std::string(31, 'n') + " removed"));
  Bus* c = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(c, "third")));
  EXPECT_EQ(c->port->id, 0);  // the lowest free number again
}

// A registration that fails on its allocation, its number or its class
// device leaves nothing behind and gives its number back.
TEST_F(C2PortTest, RegistrationFailuresGiveTheirNumberBack) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    long error;
  };
  const Case cases[] = {
      {"allocation", [] { modhost::fail_allocation(1); }, -ENOMEM},
      {"number", [] { modhost::inject_error("idr_alloc", -ENOSPC); }, -ENOSPC},
      {"class device", [] { modhost::inject_error("device_create", -ENOMEM); },
       -ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bus* b = make_bus();
    c.inject();
    EXPECT_EQ(PTR_ERR(add_port(b)), c.error);
    EXPECT_TRUE(modhost::sysfs_list("class/c2port").empty());
    EXPECT_EQ(modhost::live_allocations(), 0u);
    // The same Bus registers cleanly the second time and gets number 0, which shows that the
    // failed attempt did not hold on to it.
    ASSERT_FALSE(IS_ERR(add_port(b)));
    EXPECT_EQ(b->port->id, 0);
    remove_port(b);
  }
}

TEST_F(C2PortTest, AttributesInOrderWithModes) {
  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(b)));
  const std::vector<std::pair<std::string, int>> expected = {
      {"name", 0444},
      {"flash_blocks_num", 0444},
      {"flash_block_size", 0444},
      {"flash_size", 0444},
      {"access", 0644},
      {"reset", 0200},
      {"dev_id", 0444},
      {"rev_id", 0444},
      {"flash_access", 0644},
      {"flash_erase", 0200},
      {"flash_data", 0644},
  };
  std::vector<std::string> names;
  for (auto& e : expected) {
    names.push_back(e.first);
    EXPECT_EQ(modhost::sysfs_mode(attr(0, e.first)), e.second) << e.first;
  }
  EXPECT_EQ(modhost::sysfs_list("class/c2port/c2port0"), names);
  EXPECT_EQ(modhost::sysfs_size(attr(0, "flash_data")), kFlash);
  EXPECT_EQ(read(0, "flash_blocks_num"), "16\n");
  EXPECT_EQ(read(0, "flash_block_size"), "512\n");
  EXPECT_EQ(read(0, "flash_size"), "8192\n");
}

// Every attribute in every state of the two flags.
TEST_F(C2PortTest, AttributesAgainstAccessStates) {
  // setup brings the port into the state through sysfs; access and flash are the flag values
  // expected afterwards.
  struct State {
    const char* name;
    std::vector<std::pair<const char*, const char*>> setup;  // attr, text
    int access, flash;
  };
  const State states[] = {
      {"off", {}, 0, 0},
      {"access", {{"access", "1"}}, 1, 0},
      {"both", {{"access", "1"}, {"flash_access", "1"}}, 1, 1},
      // Switching access off leaves the flash flag as it was.
      {"flash only",
       {{"access", "1"}, {"flash_access", "1"}, {"access", "0"}},
       0,
       1},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    Bus* b = make_bus();
    ASSERT_FALSE(IS_ERR(add_port(b)));
    for (auto& [a, t] : s.setup) ASSERT_EQ(write(0, a, t), long(strlen(t)));
    const bool acc = s.access, both = s.access && s.flash;

    EXPECT_EQ(read(0, "access"), std::to_string(s.access) + "\n");
    EXPECT_EQ(read(0, "flash_access"), std::to_string(s.flash) + "\n");
    EXPECT_EQ(read(0, "name"), "port\n");
    // 22 and 2 are the model's default ids 0x16 and 0x02 in decimal; 16 is EBUSY.
    EXPECT_EQ(read(0, "dev_id"), acc ? "22\n" : "<-16>");
    EXPECT_EQ(read(0, "rev_id"), acc ? "2\n" : "<-16>");
    std::vector<uint8_t> data;
    EXPECT_EQ(read_flash(0, 0, 4, &data), both ? 4 : -EBUSY);
    EXPECT_EQ(write_flash(0, 0, {1, 2}), both ? 2 : -EBUSY);
    EXPECT_EQ(write(0, "flash_erase", "1"), both ? 1 : -EBUSY);
    EXPECT_EQ(write(0, "flash_access", "0"), acc ? 1 : -EBUSY);
    // The refused write logs this message. The check relies on the log being cleared at the end of
    // the previous state.
    EXPECT_EQ(modhost::log_contains("cannot enable port flash programming"),
              !acc);
    if (acc) {
      EXPECT_EQ(read(0, "flash_access"), "0\n");
      // Programming is switched on again, with a nonzero value other than 1, so that the reset
      // below has a flag to clear.
      ASSERT_EQ(write(0, "flash_access", "7"), 1);
    }
    // The text written to reset does not matter; without access the model must see no reset.
    EXPECT_EQ(write(0, "reset", "x"), acc ? 1 : -EBUSY);
    // A reset ends flash programming.
    EXPECT_EQ(read(0, "flash_access"),
              acc ? "0\n" : std::to_string(s.flash) + "\n");
    EXPECT_EQ(b->target.resets(), acc ? 1 : 0);

    remove_port(b);
    modhost::clear_log();
  }
}

TEST_F(C2PortTest, AccessStoreParsesAndDrivesLines) {
  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(b)));
  EXPECT_EQ(write(0, "access", "abc"), -EINVAL);
  // Access is still off here, yet the answer is -EINVAL and not -EBUSY: the text is parsed before
  // the access flag is checked.
  EXPECT_EQ(write(0, "flash_access", "abc"), -EINVAL);
  EXPECT_EQ(read(0, "access"), "0\n");
  EXPECT_EQ(write(0, "access", "2"), 1);
  EXPECT_EQ(read(0, "access"), "1\n");
  EXPECT_TRUE(b->target.access());
  EXPECT_EQ(write(0, "access", "0\n"), 2);
  EXPECT_FALSE(b->target.access());
  // The first 0 comes from registration; the rejected text added no call, and the 2 arrived as 1.
  EXPECT_EQ(b->access_calls, (std::vector<int>{0, 1, 0}));
}

TEST_F(C2PortTest, IdReadsOnTheWire) {
  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(b)));
  ASSERT_EQ(write(0, "access", "1"), 1);
  // 0xf0 reads as 15 if its bits are taken in the wrong order, so the expected 240 also checks the
  // bit order.
  b->target.device_id = 0xf0;
  b->target.clear_log();
  EXPECT_EQ(read(0, "dev_id"), "240\n");
  const auto& f = b->target.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].instruction, 3);
  EXPECT_EQ(f[0].value, 0x00);
  EXPECT_EQ(f[1].instruction, 0);
  EXPECT_TRUE(f[1].completed);

  // A target that never answers: twenty wait strobes, no stop strobe.
  b->target.mute = true;
  b->target.clear_log();
  EXPECT_EQ(read(0, "rev_id"), "<-5>");
  EXPECT_TRUE(modhost::log_contains("cannot read from port"));
  // Without a stop strobe the frame stays pending and is missing from frames().
  EXPECT_EQ(b->target.pending().instruction, 0);
  EXPECT_EQ(b->target.pending().wait_strobes, 20);
  EXPECT_FALSE(b->target.pending().completed);
  // The next frame starts with its own start strobe and works.
  b->target.mute = false;
  // The model first counts the new start strobe as another wait, then set_direction files the
  // abandoned frame and begins the next.
  EXPECT_EQ(read(0, "dev_id"), "240\n");
}

TEST_F(C2PortTest, FlashAddressAndCommandBytes) {
  Bus* b = programming_port();
  ASSERT_EQ(write(0, "flash_erase", "1"), 1);
  const auto& f = b->target.frames();
  ASSERT_FALSE(f.empty());
  // The flash data register's address, least significant bit first.
  EXPECT_EQ(f[0].instruction, 3);
  // 0xb4 is 10110100 in binary, here read from the right.
  EXPECT_EQ(f[0].bits, (std::vector<int>{0, 0, 1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(b->target.data_bytes_written(),
            (std::vector<uint8_t>{0x03, 0xde, 0xad, 0xa5}));

  b->target.clear_log();
  std::vector<uint8_t> out;
  EXPECT_EQ(read_flash(0, 0x1234, 3, &out), 3);
  EXPECT_EQ(b->target.data_bytes_written(),
            (std::vector<uint8_t>{0x06, 0x12, 0x34, 3}));
}

TEST_F(C2PortTest, FlashRoundTrip) {
  Bus* b = programming_port();
  // A new model starts out as 0xff, so without this fill an erase that did nothing would pass.
  std::fill(b->target.flash().begin(), b->target.flash().end(), 0x5a);
  ASSERT_EQ(write(0, "flash_erase", "1"), 1);
  EXPECT_EQ(b->target.flash(), std::vector<uint8_t>(kFlash, 0xff));

  std::mt19937 rng(7);
  std::vector<uint8_t> image(kFlash);
  for (auto& v : image) v = uint8_t(rng());
  for (long off = 0; off < kFlash;) {
    std::vector<uint8_t> chunk(
        image.begin() + off, image.begin() + std::min<long>(off + 300, kFlash));
    long n = write_flash(0, off, chunk);
    // Offers of up to 300 bytes are cut to 128. As 8192 is 64 times 128, the last call is a full
    // transfer too.
    ASSERT_EQ(n, 128) << off;  // one block transfer per call
    off += n;
  }
  EXPECT_EQ(b->target.flash(), image);

  std::vector<uint8_t> back;
  for (long off = 0; off < kFlash;) {
    std::vector<uint8_t> part;
    long n = read_flash(0, off, 300, &part);
    ASSERT_EQ(n, 128) << off;
    back.insert(back.end(), part.begin(), part.end());
    off += n;
  }
  EXPECT_EQ(back, image);
}

TEST_F(C2PortTest, FlashEndIsClippedOrRefused) {
  Bus* b = programming_port();
  std::vector<uint8_t> out;
  // 8192 - 8100 = 92. A read starting at the end yields 0 bytes, while a write there is an error.
  EXPECT_EQ(read_flash(0, 8100, 300, &out), 92);
  EXPECT_EQ(read_flash(0, kFlash, 16, &out), 0);
  b->target.clear_log();
  EXPECT_EQ(write_flash(0, kFlash, {1}), -EINVAL);
  EXPECT_TRUE(modhost::log_contains("cannot write port flash"));
  EXPECT_TRUE(b->target.frames().empty());
  // Just two bytes fit, so the result is a short count and no error.
  EXPECT_EQ(write_flash(0, 8190, {1, 2, 3, 4}), 2);
  // Nothing to write: the wire stays quiet.
  EXPECT_EQ(write_flash(0, 0, {}), 0);
}

TEST_F(C2PortTest, RefusedCommandGivesBusy) {
  Bus* b = programming_port();
  struct Case {
    const char* what;
    std::function<long()> run;
    const char* message;
  };
  const Case cases[] = {
      {"erase", [] { return write(0, "flash_erase", "1"); },
       "cannot erase port flash"},
      {"read",
       [] {
         std::vector<uint8_t> out;
         return read_flash(0, 0, 8, &out);
       },
       "cannot read port flash"},
      {"write",
       [] {
         return write_flash(0, 0, {1, 2});
       },
       "cannot write port flash"},
  };
  for (const Case& c : cases) {
    // Set again for each case because the model uses a forced reply once. The refused command
    // never starts in the model, so the next case begins with a fresh command byte.
    b->target.force_reply = 0x00;
    modhost::clear_log();
    EXPECT_EQ(c.run(), -EBUSY) << c.what;
    EXPECT_TRUE(modhost::log_contains(c.message)) << c.what;
  }
}

// The status polls give up after their bounds: 20 reads showing input busy,
// 10000 without a reply ready; the erase then fails with -EIO.
TEST_F(C2PortTest, StatusPollsGiveUpAfterTheirBounds) {
  Bus* b = programming_port();
  struct Case {
    const char* what;
    int busy_reads;
    bool withhold_replies;
    long result;
    size_t status_reads;  // 0: not counted
  };
  // 19 busy reads leave the twentieth to find the input idle. The successful case comes first
  // because a timed-out erase leaves the model waiting for parameters, where the next command byte
  // would be taken as one.
  const Case cases[] = {
      {"input busy for 19 reads", 19, false, 1, 0},
      {"input busy for 20 reads", 20, false, -EIO, 20},
      // One read finds the input idle, then the reply never comes.
      {"no reply", 0, true, -EIO, 1 + 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b->target.busy_reads = c.busy_reads;
    b->target.withhold_replies = c.withhold_replies;
    b->target.clear_log();
    modhost::clear_log();
    EXPECT_EQ(write(0, "flash_erase", "1"), c.result);
    if (c.result < 0) {
      EXPECT_TRUE(modhost::log_contains("cannot erase port flash"));
    }
    if (c.status_reads) {
      size_t reads = 0;
      for (const auto& f : b->target.frames()) reads += f.instruction == 2;
      EXPECT_EQ(reads, c.status_reads);
    }
  }
}

TEST_F(C2PortTest, FlashEnableWaitsBeforeCommands) {
  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(b)));
  ASSERT_EQ(write(0, "access", "1"), 1);
  uint64_t before = modhost::now_ns();
  ASSERT_EQ(write(0, "flash_access", "1"), 1);
  EXPECT_GE(modhost::now_ns() - before, 25'000'000u);
  std::vector<uint8_t> out;
  // The model refuses commands until its own enable_delay_ns has passed, so this read confirms the
  // wait from the target's side.
  EXPECT_EQ(read_flash(0, 0, 1, &out), 1);

  // A target that never answers the enable's data writes.
  b->target.mute = true;
  // Address frames have no wait and still go through; the data write is what times out.
  EXPECT_EQ(write(0, "flash_access", "1"), -EIO);
  EXPECT_TRUE(modhost::log_contains("cannot enable port flash programming"));
  EXPECT_EQ(read(0, "flash_access"), "1\n");  // the flag stays set
}

TEST_F(C2PortTest, UnregisteringOnePortKeepsTheOther) {
  Bus* a = make_bus();
  Bus* b = make_bus();
  ASSERT_FALSE(IS_ERR(add_port(a, "first")));
  ASSERT_FALSE(IS_ERR(add_port(b, "second")));
  remove_port(b);
  EXPECT_FALSE(modhost::sysfs_exists("class/c2port/c2port1"));
  EXPECT_EQ(read(0, "name"), "first\n");
  ASSERT_EQ(write(0, "access", "1"), 1);
  EXPECT_EQ(read(0, "dev_id"), "22\n");

  // And the other way round: each port removes its own directory.
  ASSERT_FALSE(IS_ERR(add_port(b, "second")));
  remove_port(a);
  EXPECT_FALSE(modhost::sysfs_exists("class/c2port/c2port0"));
  // b came back as number 1 because a still held 0 at that point.
  EXPECT_EQ(read(1, "name"), "second\n");
}

// The class cannot be created: the load fails with its error and says so.
TEST(C2PortLoad, ClassCreationFailureFailsTheLoad) {
  modhost::reset();
  modhost::inject_error("class_create", -ENOMEM);
  modhost::LoadResult r = modhost::load(CORE_KO);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, -ENOMEM);
  EXPECT_TRUE(modhost::log_contains("c2port: failed to allocate class"));
  EXPECT_FALSE(modhost::sysfs_exists("class/c2port"));
  EXPECT_EQ(modhost::live_allocations(), 0u);
  EXPECT_TRUE(modhost::violations().empty())
      << ::testing::PrintToString(modhost::violations());
}

}  // namespace
