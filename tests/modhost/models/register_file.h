// A plain bank of byte registers on a port range: every port reads back the
// last byte written to it (wider accesses span consecutive ports, low byte
// first). It records every access. Used by the module host's own tests and
// its command-line program; real device models sit beside it.
#pragma once

#include <vector>

#include "hwsim.h"

namespace modhost {

class RegisterFile : public hw::sim::PortDevice {
 public:
  RegisterFile(u16 base, u16 count);
  ~RegisterFile() override;
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  u32 read(u16 port, int size) override;
  void write(u16 port, int size, u32 value) override;

  u8& at(u16 port) { return regs_.at(port - base_); }
  const std::vector<hw::sim::PortAccess>& accesses() const { return log_; }

 private:
  u16 base_;
  std::vector<u8> regs_;
  std::vector<hw::sim::PortAccess> log_;
};

}  // namespace modhost
