// The C2 protocol engine: frames built from clock strobes through the bus
// driver's pin operations, and the sequences the attributes run on top of
// them. Every call expects the port's mutex to be held by the caller.
#pragma once

#include "c2port.h"

enum : u8 {
  C2_FRAME_DATA_READ = 0,
  C2_FRAME_DATA_WRITE = 1,
  C2_FRAME_ADDR_READ = 2,
  C2_FRAME_ADDR_WRITE = 3,
};

enum : u8 {
  C2_ADDR_DEVICE_ID = 0x00,
  C2_ADDR_REVISION_ID = 0x01,
  C2_ADDR_FLASH_CONTROL = 0x02,
  C2_ADDR_FLASH_DATA = 0xb4,
};

enum : u8 {
  C2_STATUS_REPLY_READY = 0x01,
  C2_STATUS_INPUT_BUSY = 0x02,
};

enum : u8 {
  C2_FLASH_CMD_ERASE_DEVICE = 0x03,
  C2_FLASH_CMD_BLOCK_READ = 0x06,
  C2_FLASH_CMD_BLOCK_WRITE = 0x07,
  C2_FLASH_REPLY_OK = 0x0d,
};

constexpr size_t C2_FLASH_XFER_MAX = 128;

extern "C" {
void c2port_strobe_ck(c2port_device* dev);
void c2port_write_ar(c2port_device* dev, u8 addr);
void c2port_read_ar(c2port_device* dev, u8* addr);
int c2port_read_dr(c2port_device* dev, u8* data);
int c2port_write_dr(c2port_device* dev, u8 data);
}

// The reset pulse.
void c2port_reset(c2port_device* dev);
// Reads the device-id or revision-id register: the byte, or -EIO.
int c2port_read_register(c2port_device* dev, u8 addr);
// Enables flash programming: 0 or -EIO.
int c2port_flash_enable(c2port_device* dev);
// Erases the whole flash: 0 or a negative error.
int c2port_flash_erase(c2port_device* dev);
// Reads or writes at most C2_FLASH_XFER_MAX bytes at offset: the count
// moved or a negative error.
ssize_t c2port_flash_read(c2port_device* dev, char* buffer, loff_t offset,
                          size_t count);
ssize_t c2port_flash_write(c2port_device* dev, const char* buffer,
                           loff_t offset, size_t count);

inline size_t c2port_flash_size(const c2port_device* dev) {
  return size_t(dev->ops->block_size) * dev->ops->blocks_num;
}
