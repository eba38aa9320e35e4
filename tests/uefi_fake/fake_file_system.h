// A volume for the fake firmware: the simple file system protocol on a
// handle of its own (with a device path when one is given) and the file
// protocol of its root and files (Open, Close, Read, GetInfo; UEFI 2.10,
// sections 13.4 and 13.5).
//
// Files are held by path relative to the root, with '\' between parts
// ("boot\\initrd"); a leading '\' in an Open is ignored. Every handle the
// stub opens (roots included) must be closed again: the volume fails the
// test at its destruction otherwise, and on a Close of a handle that is not
// open. A file may report a FileSize larger than its bytes (the rest reads
// as zeros), so that sizes near the limits need no memory.
//
//   uefi_fake::FakeVolume volume(fw, {{1, 1, {0, 0}}});  // a PCI node
//   volume.add_file(u"boot\\initrd", bytes);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace uefi_fake {

class FakeVolume {
 public:
  // Installs the volume on a new handle; `device_path` (without the end
  // node) goes on the handle too unless empty.
  explicit FakeVolume(Firmware& fw, std::vector<PathNode> device_path = {});
  ~FakeVolume();
  FakeVolume(const FakeVolume&) = delete;
  FakeVolume& operator=(const FakeVolume&) = delete;

  efi_handle_t handle() const { return handle_; }
  void add_file(std::u16string path, std::vector<u8> data);
  // A file whose FileSize is `reported` whatever its bytes.
  void add_file(std::u16string path, std::vector<u8> data, u64 reported);

  // Scripting. A status other than EFI_SUCCESS makes the call fail.
  efi_status_t open_volume_status = EFI_SUCCESS;
  std::map<std::u16string, efi_status_t> open_status;  // by name as given
  std::map<std::u16string, efi_status_t> info_status;  // by file path
  // Called before each Read of a file is served, with the file's path, its
  // position and the count the volume would serve; it may lower the count
  // (0 included), raise it above what was asked for (the volume then
  // claims more than it wrote) or fail the call.
  std::function<efi_status_t(const std::u16string& path, u64 position,
                             u64* count)>
      on_read;

  struct Open {
    std::u16string name;  // as the caller gave it
    u64 mode;
    u64 attributes;
  };
  const std::vector<Open>& opens() const { return opens_; }
  struct Read {
    std::u16string path;
    u64 position;
    u64 asked;
    u64 buffer;
  };
  const std::vector<Read>& reads() const { return reads_; }
  unsigned volumes_opened() const { return volumes_opened_; }
  size_t open_handles() const { return open_.size(); }

 private:
  struct File {
    std::vector<u8> data;
    u64 reported;
  };
  struct OpenFile {
    bool root;
    std::u16string path;
    u64 position = 0;
    u64 reads = 0;
  };
  template <class W>
  void build();
  void* new_file_handle(OpenFile state);
  OpenFile* find(void* self);

  efi_status_t open_volume(void** root);
  efi_status_t open(void* self, void** out, const efi_char16_t* name, u64 mode,
                    u64 attributes);
  efi_status_t close(void* self);
  efi_status_t read(void* self, u64* size, void* buffer);
  efi_status_t get_info(void* self, const efi_guid_t* type, u64* size,
                        void* buffer);

  Firmware& fw_;
  efi_handle_t handle_ = nullptr;
  void* file_template_ = nullptr;
  size_t file_interface_size_ = 0;
  std::map<std::u16string, File> files_;
  std::map<void*, OpenFile> open_;
  std::vector<void*> free_handles_;
  std::vector<Open> opens_;
  std::vector<Read> reads_;
  unsigned volumes_opened_ = 0;
};

}  // namespace uefi_fake
