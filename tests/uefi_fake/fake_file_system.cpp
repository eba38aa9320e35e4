// The fake firmware's volumes: simple file system and file protocols.
#include "fake_file_system.h"

#include <algorithm>
#include <cstring>

#include "efi/device_path.h"
#include "efi/file_system.h"
#include "fake_internal.h"

namespace uefi_fake {

namespace {

constexpr u64 EFI_FILE_DIRECTORY = 0x10;
// More Reads of one open file than this means the caller never stops.
constexpr u64 READS_PER_FILE_LIMIT = 4096;

// What a failed call leaves in an out-parameter (the upper half stays
// clear on 32-bit firmware, which writes only four bytes).
template <class T>
void scribble(const Firmware& fw, T* out) {
  if (!out) return;
  std::memset(out, 0xba, sizeof(T));
  // A scribbled u64 thus reads 0xbabababa, which still fits in 32 bits; with the upper half set,
  // check_fits32 would report a failure of its own when the value is narrowed.
  if (!fw.is64() && sizeof(T) == 8)
    std::memset(reinterpret_cast<u8*>(out) + 4, 0, 4);
}

std::u16string leaf_name(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The bound functions capture this, so the volume must stay at its address and outlive the calls
// made through its interfaces.
FakeVolume::FakeVolume(Firmware& fw, std::vector<PathNode> device_path)
    : fw_(fw) {
  handle_ = fw_.new_handle();
  if (!device_path.empty())
    fw_.install(handle_, EFI_DEVICE_PATH_PROTOCOL_GUID,
                fw_.make_device_path(device_path));
  if (fw_.is64())
    build<efi_w64>();
  else
    build<efi_w32>();
}

FakeVolume::~FakeVolume() {
  if (!open_.empty())
    detail::fail("fake volume: " + std::to_string(open_.size()) +
                 " file handle(s) never closed");
}

// W matters only for the size at the end; make_interface passes an interface to the lambdas, which
// bind its slots. The file interface made here is a template that new_file_handle copies, not a
// handle itself.
template <class W>
void FakeVolume::build() {
  void* fs = fw_.make_interface<efi_simple_file_system_protocol>([&](auto* p) {
    fw_.bind(p->OpenVolume, "OpenVolume",
             [this](void*, void** root) { return open_volume(root); });
  });
  fw_.install(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs);
  file_template_ = fw_.make_interface<efi_file_protocol>([&](auto* p) {
    fw_.bind(p->Open, "Open",
             [this](void* self, void** out, const efi_char16_t* name, u64 mode,
                    u64 attributes) {
               return open(self, out, name, mode, attributes);
             });
    fw_.bind(p->Close, "Close", [this](void* self) { return close(self); });
    fw_.bind(p->Read, "Read", [this](void* self, u64* size, void* buffer) {
      return read(self, size, buffer);
    });
    fw_.bind(
        p->GetInfo, "GetInfo",
        [this](void* self, const efi_guid_t* type, u64* size, void* buffer) {
          return get_info(self, type, size, buffer);
        });
  });
  file_interface_size_ = sizeof(efi_file_protocol<W>);
}

void FakeVolume::add_file(std::u16string path, std::vector<u8> data) {
  const u64 size = data.size();
  add_file(std::move(path), std::move(data), size);
}

// The reported size may differ from the data: read fills what lies beyond the data with zeros and
// hides data beyond the reported size. Adding a path again replaces the file.
void FakeVolume::add_file(std::u16string path, std::vector<u8> data,
                          u64 reported) {
  files_[std::move(path)] = {std::move(data), reported};
}

// Every open handle is a copy of the bound interface: the members tell the
// handles apart by `self`.
void* FakeVolume::new_file_handle(OpenFile state) {
  void* handle = nullptr;
  // The handle closed last is reused first, so a stale handle is caught by find only until its
  // address is given out again.
  if (!free_handles_.empty()) {
    handle = free_handles_.back();
    free_handles_.pop_back();
  } else {
    handle = fw_.firmware_alloc(file_interface_size_);
  }
  // Copied on reuse as well, so that nothing the last holder did to the memory carries over.
  std::memcpy(handle, file_template_, file_interface_size_);
  open_[handle] = std::move(state);
  return handle;
}

FakeVolume::OpenFile* FakeVolume::find(void* self) {
  auto it = open_.find(self);
  return it == open_.end() ? nullptr : &it->second;
}

efi_status_t FakeVolume::open_volume(void** root) {
  // Counted before the checks, so failed attempts count too.
  ++volumes_opened_;
  if (!root) return EFI_INVALID_PARAMETER;
  if (open_volume_status != EFI_SUCCESS) {
    scribble(fw_, root);
    return open_volume_status;
  }
  *root = new_file_handle({true, u""});
  return EFI_SUCCESS;
}

efi_status_t FakeVolume::open(void* self, void** out, const efi_char16_t* name,
                              u64 mode, u64 attributes) {
  OpenFile* dir = find(self);
  // Files open only from the root handle, by their whole path; there are no handles for
  // subdirectories.
  if (!dir || !dir->root) {
    detail::fail("fake volume: Open from a handle that is no open root");
    return EFI_INVALID_PARAMETER;
  }
  if (!out || !name) return EFI_INVALID_PARAMETER;
  std::u16string given(name);
  opens_.push_back({given, mode, attributes});
  // open_status is looked up by the name exactly as the caller wrote it, while files_ is keyed
  // without the leading backslash. For "\EFI\a" the scripted key is "\EFI\a" and the file's key is
  // "EFI\a".
  auto scripted = open_status.find(given);
  if (scripted != open_status.end() && scripted->second != EFI_SUCCESS) {
    scribble(fw_, out);
    return scripted->second;
  }
  std::u16string path = given;
  if (!path.empty() && path[0] == u'\\') path.erase(0, 1);
  if (!files_.count(path)) {
    scribble(fw_, out);
    return EFI_NOT_FOUND;
  }
  // Checked after the lookup, so a missing file answers EFI_NOT_FOUND in whatever mode it is
  // opened.
  if (mode != EFI_FILE_MODE_READ) {
    scribble(fw_, out);
    return EFI_WRITE_PROTECTED;
  }
  *out = new_file_handle({false, path});
  return EFI_SUCCESS;
}

efi_status_t FakeVolume::close(void* self) {
  if (!find(self)) {
    detail::fail("fake volume: Close of a handle that is not open");
    return EFI_INVALID_PARAMETER;
  }
  open_.erase(self);
  free_handles_.push_back(self);
  return EFI_SUCCESS;
}

// Serves bytes from the handle's position and moves it on. With 10 bytes reported, position 8 and
// a request for 4, it delivers 2; the next call succeeds with a count of 0, which marks the end of
// the file.
efi_status_t FakeVolume::read(void* self, u64* size, void* buffer) {
  OpenFile* f = find(self);
  if (!f || !size) return EFI_INVALID_PARAMETER;
  if (f->root) return EFI_UNSUPPORTED;
  // The count belongs to the open handle, so opening the file again starts from zero.
  if (++f->reads > READS_PER_FILE_LIMIT) {
    detail::fail("fake volume: endless Reads of one file");
    return EFI_DEVICE_ERROR;
  }
  const File& file = files_.at(f->path);
  // Logged with the position and size as requested, before on_read can change the count or fail
  // the call.
  reads_.push_back(
      {f->path, f->position, *size, reinterpret_cast<uintptr_t>(buffer)});
  u64 count = f->position < file.reported
                  ? std::min(*size, file.reported - f->position)
                  : 0;
  // The hook may shorten the read, raise the count or fail the call; a failure leaves the position
  // where it was.
  if (on_read) {
    const efi_status_t status = on_read(f->path, f->position, &count);
    if (status != EFI_SUCCESS) {
      scribble(fw_, size);
      return status;
    }
  }
  // A count raised by on_read is reported, not written.
  const u64 served = std::min(count, *size);
  if (served && !buffer) return EFI_INVALID_PARAMETER;
  u8* out = static_cast<u8*>(buffer);
  for (u64 i = 0; i < served; ++i) {
    const u64 at = f->position + i;
    out[i] = at < file.data.size() ? file.data[at] : 0;
  }
  f->position += served;
  *size = count;
  return EFI_SUCCESS;
}

efi_status_t FakeVolume::get_info(void* self, const efi_guid_t* type, u64* size,
                                  void* buffer) {
  OpenFile* f = find(self);
  if (!f || !type || !size) return EFI_INVALID_PARAMETER;
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  // Keyed by the path as stored in files_, without the leading backslash, unlike open_status.
  auto scripted = info_status.find(f->path);
  if (scripted != info_status.end() && scripted->second != EFI_SUCCESS) {
    scribble(fw_, size);
    return scripted->second;
  }
  const std::u16string name = leaf_name(f->path);
  // The name counts with its terminator in 2-byte units: "a.efi" adds 12 bytes to the structure.
  const u64 needed = sizeof(efi_file_info_t) + (name.size() + 1) * 2;
  // Tested before the buffer, so a caller may pass size 0 and no buffer to learn the size needed,
  // then call again.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto* info = static_cast<efi_file_info_t*>(buffer);
  std::memset(info, 0, needed);
  info->size = needed;
  if (f->root) {
    info->attribute = EFI_FILE_DIRECTORY;
  } else {
    // The same reported size that limits read, so a caller that trusts it meets the zeros or the
    // cut that add_file set up.
    const u64 reported = files_.at(f->path).reported;
    info->file_size = reported;
    info->physical_size = reported;
  }
  std::memcpy(info->file_name, name.c_str(), (name.size() + 1) * 2);
  *size = needed;
  return EFI_SUCCESS;
}

}  // namespace uefi_fake
