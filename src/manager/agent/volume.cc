#include "manager/agent/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/agent/paths.h"
#include "manager/agent/walk.h"

// The mount's id that the kernel never gives another mount while it runs (Linux 6.8); older C
// library headers lack it, and older kernels leave it out of what they report.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace quorlane::agent {

namespace {

std::optional<std::uint64_t> device_of(const std::string& folder, fs::Os& os) {
  struct stat st {};
  if (os.stat(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

// The device number as the kernel encodes it for a file system that makes its identity of it
// (FAT, exFAT, XFS): such an identity tells no more than the number does.
std::uint64_t kernel_device_number(dev_t device) {
  const std::uint64_t major = ::major(device);
  const std::uint64_t minor = ::minor(device);
  return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

// The text of a file the kernel makes (/proc), at most `limit` bytes; empty where it cannot be
// read.
std::string kernel_text(const fs::Path& path, std::size_t limit, fs::Os& os) {
  auto fd = fs::open(path, O_RDONLY, 0, os);
  if (!fd) return {};
  auto bytes = fs::read_all(fd->get(), limit, 0, path, os);
  if (!bytes) return {};
  return std::string(bytes->view());
}

// The boot's identity, a new one at every boot; empty where the kernel does not say it.
std::string boot_id(fs::Os& os) {
  std::string id = kernel_text("/proc/sys/kernel/random/boot_id", 64, os);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty() || id.find_first_of(" \n") != std::string::npos) return {};
  return id;
}

// The source and root of the mount `id` in /proc/self/mountinfo, whatever the source: whether it
// tells one volume from another is `same_volume`'s to judge.
std::string mount_source(std::uint64_t id, fs::Os& os) {
  const std::string bytes = kernel_text("/proc/self/mountinfo", 4 * 1024 * 1024, os);
  const std::string_view text = bytes;
  const std::string prefix = std::to_string(id) + ' ';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(prefix)) continue;
    // id parent major:minor root mount-point options [optional fields] - type source options
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t next = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, next - at));
      at = next + 1;
    }
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 4 || fields.end() - dash < 3) return {};
    const std::string_view source = *(dash + 2);
    if (source.empty()) return {};
    return std::string(source) + ' ' + std::string(fields[3]);
  }
  return {};
}

}  // namespace

VolumeIdentity volume_at(const std::string& folder, fs::Os& os) {
  VolumeIdentity out;
  struct stat st {};
  if (os.stat(folder.c_str(), &st) != 0) return out;
  struct statfs system {};
  if (os.statfs(folder.c_str(), &system) == 0) {
    const std::uint64_t id = static_cast<std::uint32_t>(system.f_fsid.__val[0]) |
                             std::uint64_t{static_cast<std::uint32_t>(system.f_fsid.__val[1])}
                                 << 32;
    if (id != 0 && id != kernel_device_number(st.st_dev)) {
      out.fsid = fmt::format("{:x}:{:016x}", static_cast<std::uint64_t>(system.f_type), id);
    }
  }
  struct statx more {};
  if (os.statx(folder.c_str(), STATX_BTIME | STATX_MNT_ID, &more) == 0) {
    if ((more.stx_mask & STATX_BTIME) != 0 &&
        (more.stx_btime.tv_sec != 0 || more.stx_btime.tv_nsec != 0)) {
      out.born = fmt::format("{}.{:09}", more.stx_btime.tv_sec, more.stx_btime.tv_nsec);
    }
    if ((more.stx_mask & STATX_MNT_ID) != 0) out.source = mount_source(more.stx_mnt_id, os);
  }
  // Asked apart: a kernel that knows the mount's lasting id reports it in place of the other.
  struct statx lasting {};
  if (os.statx(folder.c_str(), STATX_MNT_ID_UNIQUE, &lasting) == 0 &&
      (lasting.stx_mask & STATX_MNT_ID_UNIQUE) != 0) {
    if (std::string boot = boot_id(os); !boot.empty()) {
      out.mount = boot + ' ' + std::to_string(lasting.stx_mnt_id);
    }
  }
  return out;
}

Answer same_volume(const VolumeIdentity& written, const VolumeIdentity& now) {
  // The very mount written, never unmounted since.
  if (!written.mount.empty() && written.mount == now.mount) return Answer::yes;
  bool told = false;
  for (const auto& [x, y] :
       {std::pair{&written.fsid, &now.fsid}, std::pair{&written.born, &now.born}}) {
    if (x->empty() || y->empty()) continue;
    if (*x != *y) return Answer::no;
    told = true;
  }
  // The mount's source tells only where neither the identity nor the birth time does: a drive
  // back at another device node is the same file system.
  if (told) return Answer::yes;
  if (written.source.empty() || now.source.empty()) return Answer::untold;
  const auto split = [](std::string_view source) {
    const std::size_t space = std::min(source.find(' '), source.size());
    return std::pair{source.substr(0, space), source.substr(space)};
  };
  const auto [was, was_root] = split(written.source);
  const auto [is, is_root] = split(now.source);
  if (was_root != is_root) return Answer::no;
  // Folders in /dev/shm are the user's, and may be served as a FUSE volume.
  const auto device_node = [](std::string_view name) {
    return name.starts_with("/dev/") && !name.starts_with("/dev/shm/");
  };
  if (device_node(was) && device_node(is)) return Answer::untold;
  if (was != is) return Answer::no;
  if (was.find_first_of("/:") != std::string_view::npos) return Answer::yes;
  return Answer::untold;
}

std::optional<Storage> storage_of(const std::string& path, fs::Os& os) {
  const auto nearest = nearest_folder(follow_path(path));
  if (!nearest) return std::nullopt;
  const auto device = device_of(*nearest, os);
  const auto top = file_system_top(*nearest, os);
  if (!device || !top) return std::nullopt;
  return Storage{*device, *top, volume_at(*top, os)};
}

std::optional<std::string> file_system_top(const std::string& folder, fs::Os& os) {
  if (!device_of(folder, os)) return std::nullopt;
  std::string top = folder;
  while (top != "/" && !mount_point(top, os)) top = parent_of(top);
  return path_text(top);
}

Answer mounted_where_it_was(const Storage& storage, fs::Os& os) {
  if (storage.root == "/") return Answer::yes;
  if (!storage.identity) {
    return device_of(storage.root, os) == storage.device ? Answer::yes : Answer::no;
  }
  return same_volume(*storage.identity, volume_at(storage.root, os));
}

bool mount_point(const std::string& folder, fs::Os& os) {
  if (folder == "/") return false;
  // The kernel says it of the folder itself, a bind mount of the same file system too.
  struct statx here {};
  if (os.statx(folder.c_str(), 0, &here) != 0) return false;
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // A kernel that does not: another mount than the folder above it, else another device.
  struct statx up {};
  const std::string parent = parent_of(folder);
  if (os.statx(folder.c_str(), STATX_MNT_ID, &here) == 0 &&
      os.statx(parent.c_str(), STATX_MNT_ID, &up) == 0 &&
      (here.stx_mask & up.stx_mask & STATX_MNT_ID) != 0) {
    return here.stx_mnt_id != up.stx_mnt_id;
  }
  const auto device = device_of(folder, os);
  return device && device != device_of(parent, os);
}

}  // namespace quorlane::agent
