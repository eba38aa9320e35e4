// The 8255 data-acquisition driver loaded through the module host: chips
// attached from configuration options, failures at every step of attach,
// and the port regions given back at detach.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwsim.h"
#include "kcore/ioport.h"
#include "kcore/tellvo/tellvo_8255.h"
#include "kcore/tellvo_model.h"
#include "modhost.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace tellvo = modhost::tellvo;

// An 8255 as seen from its four ports: the last value written to each.
class Ppi8255 : public hw::sim::PortDevice {
 public:
  explicit Ppi8255(u16 base) : base_(base) {
    hw::sim::bind_ports(base, 4, this);
  }
  ~Ppi8255() override { hw::sim::unbind_ports(this); }
  u32 read(u16 port, int) override { return latch_[port - base_]; }
  void write(u16 port, int, u32 value) override {
    latch_[port - base_] = u8(value);
    ++writes_;
  }
  u8 control() const { return latch_[3]; }
  int writes() const { return writes_; }

 private:
  u16 base_;
  u8 latch_[4] = {};
  int writes_ = 0;
};

std::vector<std::pair<u64, u64>> regions() {
  std::vector<std::pair<u64, u64>> out;
  for (const modhost::IoRegion& r : modhost::io_regions())
    out.push_back({r.start, r.n});
  return out;
}

class PpidioModule : public ::testing::Test {
 protected:
  void SetUp() override {
    modhost::reset();
    hw::sim::reset();
    modhost::LoadResult r = modhost::load(PPIDIO_KO);
    ASSERT_EQ(r.error, 0) << r.message;
    module_ = r.module;
    ASSERT_TRUE(tellvo::driver_registered("8255"));
  }

  void TearDown() override {
    modhost::unload_all();
    EXPECT_FALSE(tellvo::driver_registered("8255"));
    EXPECT_EQ(tellvo::attached_devices(), 0u);
    // The region ledger is empty after every test.
    EXPECT_THAT(regions(), IsEmpty());
    EXPECT_THAT(modhost::violations(), IsEmpty());
    chips_.clear();
    modhost::reset();
    hw::sim::reset();
  }

  Ppi8255& chip(u16 base) {
    auto& c = chips_[base];
    if (!c) c = std::make_unique<Ppi8255>(base);
    return *c;
  }

  modhost::Module* module_ = nullptr;
  std::map<u16, std::unique_ptr<Ppi8255>> chips_;
};

TEST_F(PpidioModule, LeadingNonZeroOptionsNameTheChips) {
  for (u16 base : {0x300, 0x304, 0x308}) chip(base);
  tellvo_device* dev = nullptr;
  ASSERT_EQ(tellvo::attach("8255", {0x300, 0x304, 0, 0x308}, &dev), 0);
  ASSERT_NE(dev, nullptr);

  ASSERT_EQ(dev->n_subdevices, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    tellvo_subdevice* s = &dev->subdevices[i];
    EXPECT_EQ(s->type, TELLVO_SUBD_DIO);
    EXPECT_EQ(kcore_subdev_8255_regbase(s), 0x300u + 4 * i);
  }
  EXPECT_THAT(regions(), ElementsAre(Pair(0x300, 4), Pair(0x304, 4)));
  EXPECT_EQ(modhost::io_regions()[0].name, "8255");
  // Each chip was set up with all 24 lines as inputs; the option after
  // the 0 named nothing.
  EXPECT_EQ(chip(0x300).control(), 0x9b);
  EXPECT_EQ(chip(0x304).control(), 0x9b);
  EXPECT_EQ(chip(0x308).writes(), 0);

  tellvo::detach(dev);
  EXPECT_THAT(regions(), IsEmpty());
}

TEST_F(PpidioModule, AllThirtyTwoOptionsAttachThirtyTwoChips) {
  std::vector<int> options;
  std::vector<std::pair<u64, u64>> want;
  for (int i = 0; i < TELLVO_NDEVCONFOPTS; ++i) {
    options.push_back(0x1000 + 0x10 * i);
    want.push_back({u64(0x1000 + 0x10 * i), 4});
  }
  tellvo_device* dev = nullptr;
  ASSERT_EQ(tellvo::attach("8255", options, &dev), 0);
  ASSERT_EQ(dev->n_subdevices, 32);
  EXPECT_THAT(regions(), ElementsAreArray(want));
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(kcore_subdev_8255_regbase(&dev->subdevices[i]),
              0x1000u + 0x10 * i);
  tellvo::detach(dev);
}

TEST_F(PpidioModule, NoChipOptionIsRefusedBeforeAnythingIsAllocated) {
  for (const std::vector<int>& options :
       {std::vector<int>{}, std::vector<int>{0, 0x300, 0x304}}) {
    tellvo_device* dev = nullptr;
    EXPECT_EQ(tellvo::attach("8255", options, &dev), -EINVAL);
    EXPECT_EQ(dev, nullptr);
  }
  EXPECT_EQ(tellvo::subdevice_allocations(), 0u);
  EXPECT_THAT(regions(), IsEmpty());
  std::vector<modhost::LogEntry> log = modhost::log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 4);
  EXPECT_EQ(log[0].text, "tellvo0: no devices specified\n");
}

TEST_F(PpidioModule, FrameworkErrorsComeBackUnchanged) {
  struct Case {
    const char* op;
    unsigned nth;
    int error;
  };
  const Case cases[] = {
      {"tellvo_alloc_subdevices", 1, -ENOMEM},
      {"__tellvo_request_region", 1, -EBUSY},
      {"__tellvo_request_region", 2, -EIO},
      {"__tellvo_request_region", 3, -EBUSY},
      {"subdev_8255_io_init", 1, -ENOMEM},
      {"subdev_8255_io_init", 2, -EIO},
      {"subdev_8255_io_init", 3, -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    modhost::inject_error(c.op, c.error, c.nth);
    tellvo_device* dev = nullptr;
    EXPECT_EQ(tellvo::attach("8255", {0x300, 0x304, 0x308}, &dev), c.error);
    EXPECT_EQ(dev, nullptr);
    // The framework's detach after the failed attach gave back exactly the
    // ports still held: none are left, and none were released twice (a
    // release of a free region is a violation).
    EXPECT_THAT(regions(), IsEmpty());
    EXPECT_THAT(modhost::violations(), IsEmpty());
    EXPECT_EQ(tellvo::attached_devices(), 0u);
  }
}

TEST_F(PpidioModule, PortsTakenAtSecondChipReleaseOnlyTheFirst) {
  // Someone else owns the second chip's ports.
  resource* other =
      kcore___request_region(&kcore_ioport_resource, 0x304, 4, "other", 0);
  ASSERT_NE(other, nullptr);
  tellvo_device* dev = nullptr;
  EXPECT_EQ(tellvo::attach("8255", {0x300, 0x304, 0x308}, &dev), -EIO);
  EXPECT_EQ(dev, nullptr);
  // Chip 1's ports went back at detach; the other owner keeps its own.
  std::vector<modhost::IoRegion> left = modhost::io_regions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].start, 0x304u);
  EXPECT_EQ(left[0].name, "other");
  kcore___release_region(&kcore_ioport_resource, 0x304, 4);
}

TEST_F(PpidioModule, FailedAttachLeavesEarlierChipsForDetach) {
  // What the driver leaves for the framework's detach, seen before it.
  struct Case {
    const char* op;
    unsigned nth;
    std::vector<std::pair<u64, u64>> held;  // regions after the failure
    int set_up;                             // subdevices left set up
  };
  const Case cases[] = {
      // Ports of chip 3 not reserved: chips 1 and 2 keep theirs.
      {"__tellvo_request_region", 3, {{0x300, 4}, {0x304, 4}}, 2},
      // Chip 2's set-up failed: its ports are already back.
      {"subdev_8255_io_init", 2, {{0x300, 4}}, 1},
      {"subdev_8255_io_init", 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    modhost::inject_error(c.op, -EIO, c.nth);
    tellvo_device* dev = nullptr;
    EXPECT_EQ(tellvo::attach_undetached("8255", {0x300, 0x304, 0x308}, &dev),
              -EIO);
    ASSERT_NE(dev, nullptr);
    EXPECT_THAT(regions(), ElementsAreArray(c.held));
    ASSERT_EQ(dev->n_subdevices, 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(dev->subdevices[i].type,
                i < c.set_up ? TELLVO_SUBD_DIO : TELLVO_SUBD_UNUSED)
          << i;
    tellvo::detach(dev);
    EXPECT_THAT(regions(), IsEmpty());
  }
}

TEST_F(PpidioModule, OptionsOutsideThePortSpaceFailCleanly) {
  // Options are sign-extended: -1 is the top of the address space.
  for (int bad : {-1, -4, 0x10000, 0xfffe}) {
    SCOPED_TRACE(bad);
    tellvo_device* dev = nullptr;
    EXPECT_EQ(tellvo::attach("8255", {0x300, bad}, &dev), -EIO);
    EXPECT_THAT(regions(), IsEmpty());
  }
}

TEST_F(PpidioModule, UnloadDetachesDevicesStillAttached) {
  tellvo_device* dev = nullptr;
  ASSERT_EQ(tellvo::attach("8255", {0x300, 0x310}, &dev), 0);
  EXPECT_EQ(regions().size(), 2u);
  EXPECT_EQ(modhost::unload(module_), 0);
  EXPECT_EQ(tellvo::attached_devices(), 0u);
  EXPECT_THAT(regions(), IsEmpty());
}

TEST_F(PpidioModule, DriverRegistrationFailureFailsTheLoad) {
  modhost::unload_all();
  modhost::inject_error("tellvo_driver_register", -EBUSY);
  modhost::LoadResult r = modhost::load(PPIDIO_KO);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, -EBUSY);
  EXPECT_FALSE(tellvo::driver_registered("8255"));
}

TEST_F(PpidioModule, ModuleInfoInOrder) {
  EXPECT_THAT(
      module_->modinfo(),
      ElementsAre(
          Pair("license", "GPL"),
          Pair("description", "Tellvo driver for standalone 8255 devices"),
          Pair("author", "Tellvo project - https://tellvo.example.org"),
          Pair("depends", "tellvo,tellvo_8255"), Pair("intree", "Y"),
          Pair("name", "ppidio"), Pair("retpoline", "Y"),
          Pair("vermagic", "7.0.14-44-morlane SMP preempt mod_unload ")));
  EXPECT_TRUE(module_->exports().empty());
  EXPECT_TRUE(module_->params().empty());
}

}  // namespace
