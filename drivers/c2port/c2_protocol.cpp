/*
 * Bit-bangs C2 frames over one clock line and one data line through the port's c2port_ops, and
 * builds the flash sequences on top. Bits pass through send_bit and receive_bit, one clock strobe
 * each; the four register calls wrap them into address and data frames. Flash commands are data
 * frames sent after the flash data register is selected, with status polls through c2port_read_ar
 * between them. No state is kept here, so the order of the calls is itself the protocol.
 */
#include "c2_protocol.h"

#include "kcore/delay.h"
#include "kcore/irqflags.h"

namespace {

// Bounds of the waits for the target.
constexpr int kDataWaitStrobes = 20;
constexpr int kInputIdleTries = 20;
// A try costs 12 strobes of at least 2 us plus a 1 us delay, about 25 us, so this bound waits at
// least 250 ms, against 0.5 ms for the input-idle wait.
constexpr int kReplyReadyTries = 10000;

// The level goes on the line before the clock pulse, so the bit is already there when the clock
// rises.
void send_bit(c2port_device* dev, int bit) {
  dev->ops->c2d_set(dev, bit);
  c2port_strobe_ck(dev);
}

int receive_bit(c2port_device* dev) {
  c2port_strobe_ck(dev);
  return dev->ops->c2d_get(dev) ? 1 : 0;
}

// Sends an instruction's two bits, least significant first.
void send_instruction(c2port_device* dev, u8 instruction) {
  send_bit(dev, instruction & 1);
  send_bit(dev, (instruction >> 1) & 1);
}

void send_byte(c2port_device* dev, u8 value) {
  for (int i = 0; i < 8; ++i) send_bit(dev, (value >> i) & 1);
}

// Bits arrive least significant first: each enters at bit 7 and later shifts move it down, so
// 1,0,0,0,0,0,0,1 becomes 0x81.
u8 receive_byte(c2port_device* dev) {
  u8 value = 0;
  for (int i = 0; i < 8; ++i) {
    value >>= 1;
    if (receive_bit(dev)) value |= 0x80;
  }
  return value;
}

// The target holds the data line low until it is ready: true once it rose.
bool wait_for_target(c2port_device* dev) {
  for (int i = 0; i < kDataWaitStrobes; ++i) {
    // The strobe that finds the line high is used up here, so the next receive_bit already yields
    // the first data bit.
    if (receive_bit(dev)) return true;
    udelay(1);
  }
  return false;
}

int poll_input_idle(c2port_device* dev) {
  for (int i = 0; i < kInputIdleTries; ++i) {
    u8 status;
    c2port_read_ar(dev, &status);
    if (!(status & C2_STATUS_INPUT_BUSY)) return 0;
    udelay(1);
  }
  return -EIO;
}

int poll_reply_ready(c2port_device* dev) {
  for (int i = 0; i < kReplyReadyTries; ++i) {
    u8 status;
    c2port_read_ar(dev, &status);
    if (status & C2_STATUS_REPLY_READY) return 0;
    udelay(1);
  }
  return -EIO;
}

// Reads the target's answer to a flash command: 0, -EIO or -EBUSY.
int read_flash_reply(c2port_device* dev) {
  u8 reply;
  if (c2port_read_dr(dev, &reply) < 0) return -EIO;
  return reply == C2_FLASH_REPLY_OK ? 0 : -EBUSY;
}

// Selects the flash data register and issues command; 0 once accepted.
int flash_command(c2port_device* dev, u8 command) {
  // The register stays selected for the rest of a flash sequence; the data frames that follow
  // carry no address.
  c2port_write_ar(dev, C2_ADDR_FLASH_DATA);
  c2port_write_dr(dev, command);
  int ret = poll_input_idle(dev);
  if (ret < 0) return ret;
  ret = poll_reply_ready(dev);
  if (ret < 0) return ret;
  return read_flash_reply(dev);
}

// Sends a byte whose own result the sequence does not look at, then waits
// for the target to take it.
int write_and_settle(c2port_device* dev, u8 value) {
  c2port_write_dr(dev, value);
  return poll_input_idle(dev);
}

// The address (high byte first) and length of a block transfer, then the
// target's acceptance.
int flash_block_setup(c2port_device* dev, loff_t offset, size_t n) {
  int ret = write_and_settle(dev, u8(offset >> 8));
  if (ret < 0) return ret;
  ret = write_and_settle(dev, u8(offset));
  if (ret < 0) return ret;
  // n never exceeds C2_FLASH_XFER_MAX (128), so it fits the single length byte.
  ret = write_and_settle(dev, u8(n));
  if (ret < 0) return ret;
  ret = poll_reply_ready(dev);
  if (ret < 0) return ret;
  return read_flash_reply(dev);
}

// offset must lie below the flash size, or the unsigned subtraction wraps; both callers check it
// first. With 512 bytes of flash, offset 500 and count 300 give 12.
size_t transfer_length(const c2port_device* dev, loff_t offset, size_t count) {
  size_t left = c2port_flash_size(dev) - size_t(offset);
  size_t n = count < C2_FLASH_XFER_MAX ? count : C2_FLASH_XFER_MAX;
  return n < left ? n : left;
}

}  // namespace

extern "C" void c2port_strobe_ck(c2port_device* dev) {
  unsigned long flags;
  // An interrupt during the low phase would stretch it, and a long low pulse on this same line is
  // what c2port_reset sends.
  local_irq_save(flags);
  dev->ops->c2ck_set(dev, 0);
  udelay(1);
  dev->ops->c2ck_set(dev, 1);
  local_irq_restore(flags);
  udelay(1);
}

extern "C" void c2port_write_ar(c2port_device* dev, u8 addr) {
  c2port_strobe_ck(dev);
  dev->ops->c2d_dir(dev, 0);
  send_instruction(dev, C2_FRAME_ADDR_WRITE);
  send_byte(dev, addr);
  // The host lets go of the data line before the closing strobe. This frame has no wait for the
  // target, so it cannot report a failure.
  dev->ops->c2d_dir(dev, 1);
  c2port_strobe_ck(dev);
}

extern "C" void c2port_read_ar(c2port_device* dev, u8* addr) {
  c2port_strobe_ck(dev);
  dev->ops->c2d_dir(dev, 0);
  send_instruction(dev, C2_FRAME_ADDR_READ);
  dev->ops->c2d_dir(dev, 1);
  *addr = receive_byte(dev);
  c2port_strobe_ck(dev);
}

// The byte is stored only once the target is ready; on -EIO *data is left untouched.
extern "C" int c2port_read_dr(c2port_device* dev, u8* data) {
  c2port_strobe_ck(dev);
  dev->ops->c2d_dir(dev, 0);
  send_instruction(dev, C2_FRAME_DATA_READ);
  send_bit(dev, 0);  // length field: one byte
  send_bit(dev, 0);
  dev->ops->c2d_dir(dev, 1);
  if (!wait_for_target(dev)) return -EIO;
  *data = receive_byte(dev);
  c2port_strobe_ck(dev);
  return 0;
}

extern "C" int c2port_write_dr(c2port_device* dev, u8 data) {
  c2port_strobe_ck(dev);
  dev->ops->c2d_dir(dev, 0);
  send_instruction(dev, C2_FRAME_DATA_WRITE);
  send_bit(dev, 0);  // length field: one byte
  send_bit(dev, 0);
  send_byte(dev, data);
  dev->ops->c2d_dir(dev, 1);
  if (!wait_for_target(dev)) return -EIO;
  c2port_strobe_ck(dev);
  return 0;
}

void c2port_reset(c2port_device* dev) {
  unsigned long flags;
  local_irq_save(flags);
  dev->ops->c2ck_set(dev, 0);
  udelay(25);
  dev->ops->c2ck_set(dev, 1);
  local_irq_restore(flags);
  udelay(1);
}

int c2port_read_register(c2port_device* dev, u8 addr) {
  u8 value;
  c2port_write_ar(dev, addr);
  int ret = c2port_read_dr(dev, &value);
  // A byte is 0 to 255, so it shares the int with negative errors.
  return ret < 0 ? ret : value;
}

int c2port_flash_enable(c2port_device* dev) {
  c2port_write_ar(dev, C2_ADDR_FLASH_CONTROL);
  if (c2port_write_dr(dev, 0x02) < 0) return -EIO;
  if (c2port_write_dr(dev, 0x01) < 0) return -EIO;
  mdelay(25);
  return 0;
}

int c2port_flash_erase(c2port_device* dev) {
  int ret = flash_command(dev, C2_FLASH_CMD_ERASE_DEVICE);
  if (ret < 0) return ret;
  static constexpr u8 kEraseKey[] = {0xde, 0xad, 0xa5};
  for (u8 key : kEraseKey) {
    ret = write_and_settle(dev, key);
    if (ret < 0) return ret;
  }
  return poll_reply_ready(dev);
}

ssize_t c2port_flash_read(c2port_device* dev, char* buffer, loff_t offset,
                          size_t count) {
  // At or past the end the read gives 0, which a reader takes as end of file, while the write
  // refuses such an offset.
  if (offset < 0 || size_t(offset) >= c2port_flash_size(dev)) return 0;
  size_t n = transfer_length(dev, offset, count);
  if (n == 0) return 0;
  int ret = flash_command(dev, C2_FLASH_CMD_BLOCK_READ);
  if (ret < 0) return ret;
  ret = flash_block_setup(dev, offset, n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; ++i) {
    ret = poll_reply_ready(dev);
    if (ret < 0) return ret;
    u8 byte;
    if (c2port_read_dr(dev, &byte) < 0) return -EIO;
    buffer[i] = char(byte);
  }
  return ssize_t(n);
}

ssize_t c2port_flash_write(c2port_device* dev, const char* buffer,
                           loff_t offset, size_t count) {
  if (offset < 0 || size_t(offset) >= c2port_flash_size(dev)) return -EINVAL;
  // Unlike the read, a count of 0 is not filtered here; c2port_write_flash_data returns before
  // calling.
  size_t n = transfer_length(dev, offset, count);
  int ret = flash_command(dev, C2_FLASH_CMD_BLOCK_WRITE);
  if (ret < 0) return ret;
  ret = flash_block_setup(dev, offset, n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; ++i) {
    if (c2port_write_dr(dev, u8(buffer[i])) < 0) return -EIO;
    ret = poll_input_idle(dev);
    if (ret < 0) return ret;
  }
  ret = poll_reply_ready(dev);
  if (ret < 0) return ret;
  return ssize_t(n);
}
