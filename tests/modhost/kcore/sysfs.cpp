// The device model: classes and class devices with their attribute groups,
// kept as a sysfs tree the test reads and writes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kcore/device.h"
#include "kcore/moduleparam.h"
#include "model.h"

namespace modhost {
namespace {

// Keeps the sysfs tree as one flat map from full path to node, beside a map of classes and their
// devices. Creating a class or device adds its directories and attribute nodes, and destroying one
// removes that subtree before the record is freed. Reads and writes copy a node under the lock and
// call the module's handler after releasing it. A class must exist before its devices, with
// dev_groups set before a device is made. Reset frees what is left, and unload reports classes and
// attributes that still point into the module.
constexpr size_t kPageSize = 4096;

enum class Kind { kDir, kAttr, kBin, kParam };

// The kind decides which pointers are set: kAttr has dev and attr, kBin has dev, battr and size,
// kParam has kp alone, and kDir has none. Check kind before following one. The node owns none of
// them.
struct Node {
  Kind kind = Kind::kDir;
  device* dev = nullptr;
  device_attribute* attr = nullptr;
  const bin_attribute* battr = nullptr;
  const kernel_param* kp = nullptr;
  int mode = 0;
  size_t size = 0;
  std::vector<std::string> children;  // names, in creation order
};

// name is a copy of its own, because the name in class_ stays the caller's pointer and can lie in
// module memory.
struct ClassInfo {
  std::string name;
  std::vector<device*> devices;
};

// Guards both maps. It is recursive because functions that hold it call each other: add_node calls
// sysfs_add_dir, sysfs_remove calls itself, and device creation calls sysfs_exists and
// sysfs_add_groups.
std::recursive_mutex mu;
std::map<std::string, Node>& nodes() {
  static std::map<std::string, Node> n;
  return n;
}
std::map<const class_*, ClassInfo>& classes() {
  static std::map<const class_*, ClassInfo> c;
  return c;
}

// A path without a slash has the root, keyed "", as its parent: "class/a/b" gives "class/a", and
// "class" gives "".
std::string parent_of(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}
std::string base_of(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Returns false and leaves the old node alone when the path is taken. Missing parents are made
// first through sysfs_add_dir, which comes back here: adding "class/a/b" to an empty tree makes
// "class", then "class/a", then the node. The empty path has no parent, which ends the recursion.
// The caller holds mu.
bool add_node(const std::string& path, Node n) {
  auto& all = nodes();
  if (all.count(path)) return false;
  std::string parent = parent_of(path);
  if (!path.empty() && !all.count(parent)) sysfs_add_dir(parent);
  all[path] = std::move(n);
  if (!path.empty()) all[parent].children.push_back(base_of(path));
  return true;
}

void reset_tree() {
  nodes().clear();
  nodes()[""] = Node{};
}

// Both blocks come from the C allocator (strdup and calloc in kcore_device_create), so they go
// back through free, name first because it is reached through d.
void free_device(device* d) {
  std::free(const_cast<char*>(d->kobj.name));
  std::free(d);
}

// The directory goes first because its path is built from the device's name, which free_device
// releases. The caller holds mu and has checked that d belongs to cls; d is gone on return.
void remove_device_locked(const class_* cls, device* d) {
  auto& ci = classes()[cls];
  sysfs_remove("class/" + ci.name + "/" + d->kobj.name);
  ci.devices.erase(std::find(ci.devices.begin(), ci.devices.end(), d));
  free_device(d);
}

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::recursive_mutex> g(mu);
      for (auto& [cls, ci] : classes()) {
        for (device* d : ci.devices) free_device(d);
        // The map still holds this pointer as a key, but it compares keys by address only and is
        // cleared right after the loop.
        std::free(const_cast<class_*>(cls));
      }
      classes().clear();
      reset_tree();
    });
    on_unload([](const Module& m) {
      std::lock_guard<std::recursive_mutex> g(mu);
      for (auto& [cls, ci] : classes()) {
        // Either pointer can lead into the module's image even though the class record itself is
        // on the heap, so both are tested.
        if (m.contains(reinterpret_cast<uintptr_t>(cls->name)) ||
            m.contains(reinterpret_cast<uintptr_t>(cls->dev_groups)))
          violation("module %s unloaded while its class %s exists",
                    m.shown_name().c_str(), ci.name.c_str());
      }
      for (const auto& [path, n] : nodes()) {
        // Directories and parameters give 0 here and are skipped, which leaves the two attribute
        // kinds to be checked.
        uintptr_t a = n.attr    ? reinterpret_cast<uintptr_t>(n.attr)
                      : n.battr ? reinterpret_cast<uintptr_t>(n.battr)
                                : 0;
        if (a && m.contains(a))
          violation("module %s unloaded while sysfs %s uses its attribute",
                    m.shown_name().c_str(), path.c_str());
      }
    });
    std::lock_guard<std::recursive_mutex> g(mu);
    reset_tree();
  }
} registration;

// The caller holds mu. The pointer stays good while other nodes come and go, since a std::map does
// not move its elements, but not once this path is erased.
Node* find(const std::string& path) {
  auto it = nodes().find(path);
  return it == nodes().end() ? nullptr : &it->second;
}

}  // namespace

void sysfs_add_dir(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu);
  if (!nodes().count(path)) add_node(path, Node{});
}

void sysfs_remove(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Node* n = find(path);
  if (!n) return;
  // A copy, because each recursive call takes its own name out of n->children while this loop
  // runs.
  auto kids = n->children;
  for (const auto& k : kids) sysfs_remove(path + "/" + k);
  nodes().erase(path);
  // The parent can be absent, as for the root, whose parent path is again the empty path that was
  // just erased.
  if (Node* p = find(parent_of(path))) {
    auto& c = p->children;
    c.erase(std::remove(c.begin(), c.end(), base_of(path)), c.end());
  }
}

// Both group and attribute lists end at a null entry, and a null list counts as empty. An unnamed
// group puts its attributes straight into dir, a named one into a subdirectory. The visibility
// callbacks run with mu held and get the device's kobj, so the device must be filled in before
// this call.
void sysfs_add_groups(const std::string& dir, device* dev,
                      const attribute_group* const* groups) {
  std::lock_guard<std::recursive_mutex> g(mu);
  sysfs_add_dir(dir);
  for (; groups && *groups; ++groups) {
    const attribute_group* grp = *groups;
    std::string gdir = grp->name ? dir + "/" + grp->name : dir;
    sysfs_add_dir(gdir);
    int i = 0;
    for (attribute* const* a = grp->attrs; a && *a; ++a, ++i) {
      int mode = (*a)->mode;
      if (grp->is_visible) {
        // The callback's result replaces the declared mode, and 0 hides the attribute. The index
        // still advances past a hidden one, so i is the position in attrs and not a count of
        // visible files.
        mode = grp->is_visible(&dev->kobj, *a, i);
        if (!mode) continue;
      }
      Node n;
      n.kind = Kind::kAttr;
      n.dev = dev;
      // The group lists bare attribute members, so the enclosing record is found from the member's
      // address. Each entry must therefore be the attr field of a device_attribute.
      n.attr = container_of(*a, device_attribute, attr);
      n.mode = mode;
      if (!add_node(gdir + "/" + (*a)->name, n))
        violation("sysfs: duplicate attribute %s/%s", gdir.c_str(), (*a)->name);
    }
    i = 0;
    for (const bin_attribute* const* b = grp->bin_attrs; b && *b; ++b, ++i) {
      int mode = (*b)->attr.mode;
      if (grp->is_bin_visible) {
        mode = grp->is_bin_visible(&dev->kobj, *b, i);
        if (!mode) continue;
      }
      Node n;
      n.kind = Kind::kBin;
      n.dev = dev;
      n.battr = *b;
      n.mode = mode;
      // The size is settled once, when the node is made; later reads and writes are bounded by
      // this stored value.
      n.size = grp->bin_size ? grp->bin_size(&dev->kobj, *b, i) : (*b)->size;
      if (!add_node(gdir + "/" + (*b)->attr.name, n))
        violation("sysfs: duplicate attribute %s/%s", gdir.c_str(),
                  (*b)->attr.name);
    }
  }
}

void sysfs_add_param(const std::string& path, const kernel_param* kp) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Node n;
  n.kind = Kind::kParam;
  n.kp = kp;
  n.mode = kp->perm;
  add_node(path, n);
}

bool sysfs_exists(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu);
  return find(path) != nullptr;
}

std::vector<std::string> sysfs_list(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Node* n = find(dir);
  return n ? n->children : std::vector<std::string>{};
}

int sysfs_mode(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Node* n = find(path);
  return n ? n->mode : -1;
}

long sysfs_size(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Node* n = find(path);
  return n && n->kind == Kind::kBin ? static_cast<long>(n->size) : -1;
}

// A copy of the node at path, taken under the lock, so that the handlers run
// without it; false when there is none.
static bool snapshot(const std::string& path, Node* copy) {
  // The copy holds pointers, not the records behind them, so the device and its attribute must
  // stay alive until the handler has returned.
  std::lock_guard<std::recursive_mutex> g(mu);
  Node* n = find(path);
  if (!n) return false;
  *copy = *n;
  return true;
}

long sysfs_read(const std::string& path, std::string* out) {
  Node copy;
  if (!snapshot(path, &copy)) return -ENOENT;
  // Zero-filled, with one byte more than the page that a handler may report.
  std::vector<char> buf(kPageSize + 1, 0);
  long r;
  if (copy.kind == Kind::kAttr) {
    if (!copy.attr->show || !(copy.mode & 0444)) return -EACCES;
    r = copy.attr->show(copy.dev, copy.attr, buf.data());
  } else if (copy.kind == Kind::kParam) {
    if (!(copy.mode & 0444) || !copy.kp->ops->get) return -EACCES;
    r = copy.kp->ops->get(buf.data(), copy.kp);
  } else {
    return -EISDIR;
  }
  if (r > static_cast<long>(kPageSize)) {
    violation("sysfs %s: show returned %ld, more than a page", path.c_str(), r);
    r = kPageSize;
  }
  // out is left as it was when the handler fails. The text is taken by length, so zero bytes
  // inside it are kept.
  if (r >= 0 && out) out->assign(buf.data(), static_cast<size_t>(r));
  return r;
}

long sysfs_write(const std::string& path, const std::string& text) {
  Node copy;
  if (!snapshot(path, &copy)) return -ENOENT;
  // The text must be shorter than a page so that at least one zero byte follows it in buf: 4095
  // bytes pass, 4096 are refused.
  if (text.size() >= kPageSize) return -EINVAL;
  std::vector<char> buf(kPageSize, 0);
  std::memcpy(buf.data(), text.data(), text.size());
  if (copy.kind == Kind::kAttr) {
    if (!copy.attr->store || !(copy.mode & 0222)) return -EACCES;
    return copy.attr->store(copy.dev, copy.attr, buf.data(), text.size());
  }
  if (copy.kind == Kind::kParam) {
    if (!(copy.mode & 0222)) return -EACCES;
    std::string v = text;
    // One trailing newline is dropped before the setter sees the value, yet the full length is
    // reported as written: "5\n" hands over "5" and returns 2.
    if (!v.empty() && v.back() == '\n') v.pop_back();
    int r = copy.kp->ops->set(v.c_str(), copy.kp);
    return r < 0 ? r : static_cast<long>(text.size());
  }
  return -EISDIR;
}

long sysfs_read_bin(const std::string& path, long long off, size_t count,
                    std::vector<uint8_t>* out) {
  Node copy;
  if (!snapshot(path, &copy)) return -ENOENT;
  if (copy.kind != Kind::kBin) return -EINVAL;
  if (!copy.battr->read || !(copy.mode & 0444)) return -EACCES;
  if (off < 0) return -EINVAL;
  // A size of 0 means no known bound, and the request goes through as it is. Otherwise it is cut
  // at the end: with size 256, offset 250 and count 16 it becomes 6, and an offset of 256 reads
  // nothing.
  if (copy.size) {
    if (static_cast<size_t>(off) >= copy.size) return 0;
    count = std::min(count, copy.size - static_cast<size_t>(off));
  }
  // At least one byte, so that the handler gets a real buffer even for a count of 0.
  std::vector<char> buf(std::max<size_t>(count, 1), 0);
  long r = copy.battr->read(nullptr, &copy.dev->kobj, copy.battr, buf.data(),
                            off, count);
  if (r > static_cast<long>(count)) {
    violation("sysfs %s: read returned %ld for %zu bytes", path.c_str(), r,
              count);
    r = static_cast<long>(count);
  }
  if (r >= 0 && out) out->assign(buf.begin(), buf.begin() + r);
  return r;
}

long sysfs_write_bin(const std::string& path, long long off,
                     const std::vector<uint8_t>& data) {
  Node copy;
  if (!snapshot(path, &copy)) return -ENOENT;
  if (copy.kind != Kind::kBin) return -EINVAL;
  if (!copy.battr->write || !(copy.mode & 0222)) return -EACCES;
  if (off < 0) return -EINVAL;
  size_t count = data.size();
  if (copy.size && static_cast<size_t>(off) < copy.size)
    count = std::min(count, copy.size - static_cast<size_t>(off));
  std::vector<char> buf(data.begin(), data.end());
  buf.resize(std::max<size_t>(buf.size(), 1));
  return copy.battr->write(nullptr, &copy.dev->kobj, copy.battr, buf.data(),
                           off, count);
}

}  // namespace modhost

using namespace modhost;

extern "C" {

// Failures come back as error pointers, never null. The name must be non-empty and not in use by
// another class.
class_* kcore_class_create(const char* name) {
  if (!name || !*name) return ERR_PTR<class_>(-EINVAL);
  might_sleep("class_create");
  if (int e = injected_error("class_create")) return ERR_PTR<class_>(e);
  if (allocation_fails(GFP_KERNEL, "class_create"))
    return ERR_PTR<class_>(-ENOMEM);
  std::lock_guard<std::recursive_mutex> g(mu);
  for (const auto& [c, ci] : classes())
    if (ci.name == name) return ERR_PTR<class_>(-EEXIST);
  auto* cls = static_cast<class_*>(std::calloc(1, sizeof(class_)));
  // Keeps the caller's pointer on purpose of the unload check, which looks at whether it lies
  // inside the module; the string must outlive the class.
  cls->name = name;
  classes()[cls] = {name, {}};
  sysfs_add_dir("class/" + std::string(name));
  return cls;
}

void kcore_class_destroy(const class_* cls) {
  if (IS_ERR_OR_NULL(cls)) return;
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = classes().find(cls);
  if (it == classes().end()) {
    violation("class_destroy(%p): not a class", static_cast<const void*>(cls));
    return;
  }
  if (!it->second.devices.empty()) {
    violation("class_destroy(%s) with %zu devices still in it",
              it->second.name.c_str(), it->second.devices.size());
    // Each call erases the front entry, so the loop ends with an empty list. It stays valid
    // throughout, as the class entry itself is not erased yet.
    while (!it->second.devices.empty())
      remove_device_locked(cls, it->second.devices.front());
  }
  sysfs_remove("class/" + it->second.name);
  classes().erase(it);
  std::free(const_cast<class_*>(cls));
}

// cls is looked up by address before it is followed, so an unknown pointer gives a violation and
// -EINVAL. All checks come before the allocation, and a failed call leaves nothing to undo.
device* kcore_device_create(const class_* cls, device* parent, dev_t devt,
                            void* drvdata, const char* fmt, ...) {
  might_sleep("device_create");
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = classes().find(cls);
  if (it == classes().end()) {
    violation("device_create in %p: not a class",
              static_cast<const void*>(cls));
    return ERR_PTR<device>(-EINVAL);
  }
  va_list ap;
  va_start(ap, fmt);
  std::string name = format(fmt, ap);
  va_end(ap);
  // A slash would turn the name into a deeper path than the one directory made here.
  if (name.empty() || name.find('/') != std::string::npos)
    return ERR_PTR<device>(-EINVAL);
  if (int e = injected_error("device_create")) return ERR_PTR<device>(e);
  if (allocation_fails(GFP_KERNEL, "device_create"))
    return ERR_PTR<device>(-ENOMEM);
  std::string dir = "class/" + it->second.name + "/" + name;
  if (sysfs_exists(dir)) return ERR_PTR<device>(-EEXIST);
  auto* d = static_cast<device*>(std::calloc(1, sizeof(device)));
  d->kobj.name = strdup(name.c_str());
  d->parent = parent;
  d->cls = cls;
  d->devt = devt;
  d->driver_data = drvdata;
  it->second.devices.push_back(d);
  sysfs_add_dir(dir);
  // Comes last because the visibility and size callbacks may look at the device, whose driver_data
  // and parent are set by now. dev_groups is read only at this point, so a later change does not
  // reach this device.
  sysfs_add_groups(dir, d, cls->dev_groups);
  return d;
}

// Removes the first device with this number in creation order; when none matches, nothing happens.
void kcore_device_destroy(const class_* cls, dev_t devt) {
  might_sleep("device_destroy");
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = classes().find(cls);
  if (it == classes().end()) {
    violation("device_destroy in %p: not a class",
              static_cast<const void*>(cls));
    return;
  }
  for (device* d : it->second.devices)
    if (d->devt == devt) {
      // This erases from the vector being walked, so the loop must be left at once.
      remove_device_locked(cls, d);
      return;
    }
}

// Searches all classes by address and follows dev only after a match, so a stale pointer ends in a
// violation. Null is ignored.
void kcore_device_unregister(device* dev) {
  if (!dev) return;
  might_sleep("device_unregister");
  std::lock_guard<std::recursive_mutex> g(mu);
  for (auto& [cls, ci] : classes())
    if (std::find(ci.devices.begin(), ci.devices.end(), dev) !=
        ci.devices.end()) {
      remove_device_locked(cls, dev);
      return;
    }
  violation("device_unregister(%p): not a class device",
            static_cast<void*>(dev));
}

}  // extern "C"
