#include "option_files_load.h"

#include "byte_compare.h"
#include "config_table_lookup.h"
#include "efi/device_path.h"
#include "efi/file_system.h"
#include "efi/memory_map.h"
#include "firmware_call.h"
#include "firmware_services.h"
#include "hw/phys.h"
#include "load_option_unwrap.h"
#include "page_allocation.h"
#include "protocol_calls.h"
#include "stub_console.h"
#include "stub_option_state.h"

void* text_to_path_service;

namespace {

// Files are read in pieces of 1 MiB unless "efi=nochunk" was given.
constexpr u64 READ_PIECE = 0x100000;
// A file name holds at most 255 units and its NUL.
constexpr u64 NAME_UNITS = 255;
// The file information record: its fixed part and 512 bytes of name.
constexpr u64 FILE_INFO_BYTES = sizeof(efi_file_info_t) + 512;
// The text of a file-path node is read from at most this many bytes.
constexpr u64 PATH_NODE_TEXT_BYTES = 512;

struct file_name {
  efi_char16_t units[NAME_UNITS + 1];
  bool empty() const { return units[0] == 0; }
};

// The load options as UTF-16 units; they need not be aligned.
struct option_text {
  const u8* bytes;
  u64 count;
  efi_char16_t at(u64 i) const {
    efi_char16_t unit;
    __builtin_memcpy(&unit, bytes + 2 * i, sizeof unit);
    return unit;
  }
};

// Where the files go: one buffer of whole pages, `allocated` bytes asked
// for when it was made, the first `total` bytes filled.
struct file_buffer {
  u64 address = 0;
  u64 allocated = 0;
  u64 total = 0;
};

constexpr u64 pages_of(u64 bytes) {
  return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0);
}

// The most a buffer of files may hold: 32-bit firmware sizes its memory in
// 32-bit units.
u64 total_limit() { return firmware_is_64bit ? ~0ull : 1ull << 32; }

// The most one Read may ask for.
u64 read_piece() {
  if (!stub_option_state.nochunk) return READ_PIECE;
  return firmware_is_64bit ? ~0ull : 0xffffffffull;
}

// The position of the next occurrence of the option at or after `from`
// that has at least one unit after it, or text.count.
u64 find_option(const option_text& text, u64 from, const efi_char16_t* option,
                u64 option_bytes) {
  const u64 option_units = (option_bytes + 1) / 2;
  for (u64 p = from; p + option_units < text.count; ++p)
    if (bytes_equal(text.bytes + 2 * p, option, option_bytes)) return p;
  return text.count;
}

// Copies the name that starts at `at` (past any '/' and '\') into `name`:
// up to a NUL, line feed or space (consumed with it), the end of the text
// or 255 units. Returns where the search goes on.
u64 take_name(const option_text& text, u64 at, file_name& name) {
  while (at < text.count && (text.at(at) == u'/' || text.at(at) == u'\\')) ++at;
  u64 n = 0;
  while (at < text.count && n < NAME_UNITS) {
    const efi_char16_t c = text.at(at++);
    if (c == 0 || c == u'\n' || c == u' ') break;
    name.units[n++] = c;
  }
  name.units[n] = 0;
  return at;
}

// Replaces the name by the text of the file-path node at `node`: at most
// 255 units, up to its NUL.
void take_node_name(const u8* node, u16 length, file_name& name) {
  u64 bytes = length > sizeof(efi_device_path_t)
                  ? length - sizeof(efi_device_path_t)
                  : 0;
  if (bytes > PATH_NODE_TEXT_BYTES) bytes = PATH_NODE_TEXT_BYTES;
  u64 n = 0;
  for (; n < bytes / 2 && n < NAME_UNITS; ++n) {
    efi_char16_t c;
    __builtin_memcpy(&c, node + sizeof(efi_device_path_t) + 2 * n, sizeof c);
    if (c == 0) break;
    name.units[n] = c;
  }
  name.units[n] = 0;
}

// The file system a name given as a device path in text form leads to, or
// null (the image's device is used then). On a file system found, the name
// becomes the path's file-path node.
efi_status_t file_system_from_text(file_name& name, void** file_system) {
  *file_system = nullptr;
  if (!text_to_path_service &&
      efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                          &text_to_path_service) != EFI_SUCCESS)
    return EFI_SUCCESS;
  efi_device_path_t* path =
      efi_text_to_device_path(text_to_path_service, name.units);
  if (!path) return EFI_SUCCESS;
  efi_status_t status = EFI_SUCCESS;
  efi_device_path_t* rest = path;
  void* found = nullptr;
  if (efi_locate_device_interface(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest,
                                  &found) == EFI_SUCCESS) {
    efi_device_path_t node;
    __builtin_memcpy(&node, rest, sizeof node);
    if (node.type == EFI_DEV_MEDIA &&
        node.sub_type == EFI_DEV_MEDIA_FILE_PATH) {
      take_node_name(reinterpret_cast<const u8*>(rest), node.length, name);
      *file_system = found;
    } else {
      stub_log("\0014WARNING: Unexpected device path node type: (%x, %x)\n",
               static_cast<unsigned>(node.type),
               static_cast<unsigned>(node.sub_type));
      status = EFI_LOAD_ERROR;
    }
  }
  // The firmware allocated the path for the caller.
  efi_free_pool(path);
  return status;
}

// Opens the root of the volume the name lives on: the one its device path
// in text form names, else the image's device. *root stays null when the
// name turned out empty (nothing to load).
efi_status_t open_root_for(const efi_loaded_image_view& image, file_name& name,
                           void** root) {
  *root = nullptr;
  void* file_system = nullptr;
  efi_status_t status = file_system_from_text(name, &file_system);
  if (status != EFI_SUCCESS) return status;
  if (name.empty()) return EFI_SUCCESS;
  if (!file_system) {
    status = efi_handle_protocol(image.device_handle,
                                 &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                 &file_system);
    if (status != EFI_SUCCESS) {
      stub_log("\0013ERROR: Failed to handle fs_proto\n");
      return status;
    }
  }
  status = efi_open_volume(file_system, root);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to open volume\n");
    return status;
  }
  return EFI_SUCCESS;
}

// Makes room for `size` more bytes after the files already in `buffer`.
efi_status_t make_room(file_buffer& buffer, u64 size, u64 soft_limit,
                       u64 hard_limit) {
  if (size > total_limit() - buffer.total) return EFI_OUT_OF_RESOURCES;
  const u64 wanted = buffer.total + size;
  if (pages_of(wanted) <= pages_of(buffer.total)) return EFI_SUCCESS;
  u64 fresh = 0;
  efi_status_t status = EFI_OUT_OF_RESOURCES;
  if (soft_limit < hard_limit)
    status = alloc_pages_below(wanted, &fresh, soft_limit);
  if (status == EFI_OUT_OF_RESOURCES)
    status = alloc_pages_below(wanted, &fresh, hard_limit);
  if (status != EFI_SUCCESS) return status;
  if (buffer.total)
    __builtin_memcpy(hw::phys<u8>(fresh), hw::phys<u8>(buffer.address),
                     buffer.total);
  release_page_span(buffer.allocated, buffer.address);
  buffer.address = fresh;
  buffer.allocated = wanted;
  return EFI_SUCCESS;
}

// Reads `size` bytes of `file` to the end of the files in `buffer`. A read
// that brings no byte, or more than asked for, before the end fails.
efi_status_t read_whole(void* file, const file_buffer& buffer, u64 size) {
  const u64 piece = read_piece();
  for (u64 done = 0; done < size;) {
    const u64 asked = size - done < piece ? size - done : piece;
    u64 count = asked;
    const efi_status_t status = efi_file_read(
        file, &count, hw::phys<u8>(buffer.address + buffer.total + done));
    if (status != EFI_SUCCESS) return status;
    if (count == 0 || count > asked) return EFI_LOAD_ERROR;
    done += count;
  }
  return EFI_SUCCESS;
}

// Loads one named file after those in `buffer`.
efi_status_t load_one_file(const efi_loaded_image_view& image, file_name& name,
                           u64 soft_limit, u64 hard_limit,
                           file_buffer& buffer) {
  void* root = nullptr;
  efi_status_t status = open_root_for(image, name, &root);
  if (status != EFI_SUCCESS || !root) return status;

  for (efi_char16_t* c = name.units; *c; ++c)
    if (*c == u'/') *c = u'\\';
  void* file = nullptr;
  status = efi_file_open(root, &file, name.units, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to open file: %ls\n", name.units);
    efi_file_close(root);
    return status;
  }

  alignas(8) u8 info[FILE_INFO_BYTES];
  u64 info_size = sizeof info;
  status = efi_file_get_info(file, &EFI_FILE_INFO_ID, &info_size, info);
  if (status != EFI_SUCCESS) {
    stub_log("\0013ERROR: Failed to get file info\n");
  } else {
    const u64 size = reinterpret_cast<const efi_file_info_t*>(info)->file_size;
    status = make_room(buffer, size, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      stub_log("\0013ERROR: Failed to allocate memory for files\n");
    } else {
      status = read_whole(file, buffer, size);
      if (status != EFI_SUCCESS)
        stub_log("\0013ERROR: Failed to read file\n");
      else
        buffer.total += size;
    }
  }
  efi_file_close(file);
  efi_file_close(root);
  return status;
}

}  // namespace

efi_status_t load_files_named_in_options(void* loaded_image,
                                         const efi_char16_t* option,
                                         u64 option_bytes, u64 soft_limit,
                                         u64 hard_limit, u64* load_addr,
                                         u64* load_size) {
  if (!load_addr || !load_size) return EFI_INVALID_PARAMETER;
  const efi_loaded_image_view image = efi_loaded_image_fields(loaded_image);
  void* options = image.load_options;
  u32 options_size = image.load_options_size;
  unwrap_load_option_descriptor(&options, &options_size);
  const option_text text{static_cast<const u8*>(options),
                         options ? options_size / 2u : 0u};

  file_buffer buffer;
  file_name name;
  for (u64 at = 0;;) {
    at = find_option(text, at, option, option_bytes);
    if (at == text.count) break;
    at = take_name(text, at + (option_bytes + 1) / 2, name);
    if (name.empty()) continue;
    const efi_status_t status =
        load_one_file(image, name, soft_limit, hard_limit, buffer);
    if (status != EFI_SUCCESS) {
      // The whole buffer, the file being read included.
      release_page_span(buffer.allocated, buffer.address);
      return status;
    }
  }
  *load_addr = buffer.address;
  *load_size = buffer.total;
  return buffer.total ? EFI_SUCCESS : EFI_NOT_READY;
}
