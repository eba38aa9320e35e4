/*
 * Accesses are split into bytes, each looked up on its own in the bank, and then logged whole.
 */
#include "register_file.h"

namespace modhost {

RegisterFile::RegisterFile(u16 base, u16 count) : base_(base), regs_(count) {
  hw::sim::bind_ports(base, count, this);
}

RegisterFile::~RegisterFile() { hw::sim::unbind_ports(this); }

u32 RegisterFile::read(u16 port, int size) {
  u32 v = 0;
  for (int i = 0; i < size; ++i) {
    // A port below the base turns into a huge index, so one comparison rejects both ends; such
    // bytes read as zero.
    size_t idx = static_cast<size_t>(port - base_ + i);
    if (idx < regs_.size()) v |= u32{regs_[idx]} << (8 * i);
  }
  log_.push_back({port, size, false, v});
  return v;
}

void RegisterFile::write(u16 port, int size, u32 value) {
  for (int i = 0; i < size; ++i) {
    size_t idx = static_cast<size_t>(port - base_ + i);
    if (idx < regs_.size()) regs_[idx] = static_cast<u8>(value >> (8 * i));
  }
  // The log keeps the full value, including bytes that fell outside the bank.
  log_.push_back({port, size, true, value});
}

}  // namespace modhost
