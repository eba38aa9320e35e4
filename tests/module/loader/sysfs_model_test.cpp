// The device model: classes, class devices with default attribute groups,
// and the sysfs tree the tests read and write through.
#include <gtest/gtest.h>

#include <cstring>

#include "kcore/device.h"
#include "kcore/string.h"
#include "modhost.h"

namespace {

// Driver data of one test device. The array is larger than the 256 bytes that data_size reports,
// and the starting value 7 is what the first read of the attribute expects.
struct Port {
  int value = 7;
  char data[300] = {};
};

// Returns the number of characters printed, which becomes the result of the read: 2 for "7\n".
ssize_t value_show(device* dev, device_attribute*, char* buf) {
  return kcore_sprintf(buf, "%d\n",
                       static_cast<Port*>(dev_get_drvdata(dev))->value);
}
ssize_t value_store(device* dev, device_attribute*, const char* buf,
                    size_t count) {
  int v;
  // Text without a leading number is refused before the port is touched, so a bad write leaves the
  // old value.
  if (kcore_sscanf(buf, "%d", &v) != 1) return -EINVAL;
  static_cast<Port*>(dev_get_drvdata(dev))->value = v;
  // Returning the full count reports the whole input as consumed, including a newline that the
  // scan did not need.
  return static_cast<ssize_t>(count);
}
ssize_t hidden_show(device*, device_attribute*, char* buf) {
  return kcore_sprintf(buf, "hidden\n");
}
ssize_t reset_store(device*, device_attribute*, const char*, size_t count) {
  return static_cast<ssize_t>(count);
}
// The macros find the handlers by name, value_show and value_store here, and define dev_attr_value
// and its like, which the group below refers to.
DEVICE_ATTR_RW(value);
DEVICE_ATTR_RO(hidden);
DEVICE_ATTR_WO(reset);

// Copies count bytes without clipping, so it relies on being called with a range already cut to
// the attribute's size. The kobject is the one inside the device, which leads back to the port.
ssize_t data_read(file*, kobject* kobj, const bin_attribute*, char* buf,
                  loff_t off, size_t count) {
  auto* p = static_cast<Port*>(dev_get_drvdata(kobj_to_dev(kobj)));
  std::memcpy(buf, p->data + off, count);
  return static_cast<ssize_t>(count);
}
ssize_t data_write(file*, kobject* kobj, const bin_attribute*, char* buf,
                   loff_t off, size_t count) {
  if (off >= 256) return -EINVAL;  // the handler sees writes at the end
  auto* p = static_cast<Port*>(dev_get_drvdata(kobj_to_dev(kobj)));
  std::memcpy(p->data + off, buf, count);
  return static_cast<ssize_t>(count);
}
// Declared with size 0; the size the tests see, 256, comes from data_size in the group.
BIN_ATTR_RW(data, 0);

attribute* attrs[] = {&dev_attr_value.attr, &dev_attr_hidden.attr,
                      &dev_attr_reset.attr, nullptr};
const bin_attribute* bin_attrs[] = {&bin_attr_data, nullptr};
// Mode 0 leaves an attribute out of the directory; the others keep the mode they were declared
// with.
umode_t visible(kobject*, attribute* a, int) {
  return a == &dev_attr_hidden.attr ? 0 : a->mode;
}
size_t data_size(kobject*, const bin_attribute*, int) { return 256; }
// Initialized by position, so the order must follow the struct's fields. The first one, the
// group's name, is null, which puts the attributes directly in the device's directory.
const attribute_group group = {nullptr,   visible, nullptr,
                               data_size, attrs,   bin_attrs};
const attribute_group* groups[] = {&group, nullptr};

class SysfsTest : public ::testing::Test {
 protected:
  // The host's state is shared by the whole process, so it is cleared on both sides of each test.
  void SetUp() override { modhost::reset(); }
  void TearDown() override { modhost::reset(); }
};

TEST_F(SysfsTest, ClassDeviceAttributes) {
  class_* cls = kcore_class_create("probe");
  ASSERT_FALSE(IS_ERR(cls));
  EXPECT_EQ(PTR_ERR(kcore_class_create("probe")), -EEXIST);
  // Has to be set before the devices are created, as their attributes come from the class at that
  // time.
  cls->dev_groups = groups;
  // The devices keep pointers to these locals, so both are removed before the test returns.
  Port p0, p1;
  device* d0 = kcore_device_create(cls, nullptr, 0, &p0, "probe%d", 0);
  device* d1 = kcore_device_create(cls, nullptr, 0, &p1, "probe%d", 1);
  ASSERT_FALSE(IS_ERR(d0));
  ASSERT_FALSE(IS_ERR(d1));
  EXPECT_STREQ(dev_name(d1), "probe1");
  // The name alone collides here, whatever data or number the device is given.
  EXPECT_EQ(PTR_ERR(kcore_device_create(cls, nullptr, 0, &p0, "probe0")),
            -EEXIST);
  EXPECT_EQ(modhost::sysfs_list("class/probe"),
            (std::vector<std::string>{"probe0", "probe1"}));
  // Attributes in group order; the invisible one is left out.
  EXPECT_EQ(modhost::sysfs_list("class/probe/probe0"),
            (std::vector<std::string>{"value", "reset", "data"}));
  EXPECT_EQ(modhost::sysfs_mode("class/probe/probe0/value"), 0644);
  EXPECT_EQ(modhost::sysfs_mode("class/probe/probe0/reset"), 0200);
  EXPECT_EQ(modhost::sysfs_size("class/probe/probe0/data"), 256);

  std::string text;
  EXPECT_EQ(modhost::sysfs_read("class/probe/probe1/value", &text), 2);
  EXPECT_EQ(text, "7\n");
  EXPECT_EQ(modhost::sysfs_write("class/probe/probe1/value", "31\n"), 3);
  // Only the second port changes, which shows that each device reaches its own data.
  EXPECT_EQ(p1.value, 31);
  EXPECT_EQ(p0.value, 7);
  EXPECT_EQ(modhost::sysfs_write("class/probe/probe1/value", "x"), -EINVAL);
  EXPECT_EQ(modhost::sysfs_read("class/probe/probe1/reset", &text), -EACCES);
  EXPECT_EQ(modhost::sysfs_read("class/probe/probe1/nosuch", &text), -ENOENT);

  // Raw data: reads clipped to the size, writes past it reach the handler.
  std::vector<uint8_t> in(300, 0xab), out;
  // Of the 300 bytes offered at offset 250, only 256 - 250 = 6 are taken.
  EXPECT_EQ(modhost::sysfs_write_bin("class/probe/probe0/data", 250, in), 6);
  // At offset 256 nothing is left to write, yet the result is the handler's own -EINVAL and not a
  // plain 0.
  EXPECT_EQ(modhost::sysfs_write_bin("class/probe/probe0/data", 256, in),
            -EINVAL);
  EXPECT_EQ(modhost::sysfs_read_bin("class/probe/probe0/data", 250, 100, &out),
            6);
  EXPECT_EQ(out, std::vector<uint8_t>(6, 0xab));
  EXPECT_EQ(modhost::sysfs_read_bin("class/probe/probe0/data", 256, 10, &out),
            0);

  // By device number: the first device with it goes.
  kcore_device_destroy(cls, 0);
  // Both devices were created with number 0, so only the order of creation decides that probe0 is
  // the one removed.
  EXPECT_EQ(modhost::sysfs_list("class/probe"),
            std::vector<std::string>{"probe1"});
  kcore_device_unregister(d1);
  EXPECT_TRUE(modhost::sysfs_list("class/probe").empty());
  kcore_class_destroy(cls);
  EXPECT_FALSE(modhost::sysfs_exists("class/probe"));
  EXPECT_TRUE(modhost::violations().empty());
}

TEST_F(SysfsTest, CreationFailures) {
  modhost::fail_allocation(1);
  EXPECT_EQ(PTR_ERR(kcore_class_create("probe")), -ENOMEM);
  // Succeeds under the same name, so the armed failure was used up by one call and the failed
  // attempt left no class behind that would give -EEXIST.
  class_* cls = kcore_class_create("probe");
  ASSERT_FALSE(IS_ERR(cls));
  modhost::fail_allocation(1);
  EXPECT_EQ(PTR_ERR(kcore_device_create(cls, nullptr, 0, nullptr, "p")),
            -ENOMEM);
  // The injected error is also spent by one call: the first creation returns -EIO and the next
  // one, with the same name, succeeds.
  modhost::inject_error("device_create", -EIO);
  EXPECT_EQ(PTR_ERR(kcore_device_create(cls, nullptr, 0, nullptr, "p")), -EIO);
  EXPECT_FALSE(IS_ERR(kcore_device_create(cls, nullptr, 0, nullptr, "p")));
  kcore_class_destroy(cls);  // with a device left: reported, then removed
  // ASSERT stops the test here if the list is empty, since the next line reads its first entry.
  ASSERT_EQ(modhost::violations().size(), 1u);
  EXPECT_NE(modhost::violations()[0].find("devices still in it"),
            std::string::npos);
}

}  // namespace
