#include "manager/agent/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// A number the kernel writes in decimal, the whole text; nothing for anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t number = 0;
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return number;
}

// A line of /proc/self/mountinfo, its fields as the kernel writes them (a space, a tab, a newline
// and a backslash in a name as "\ooo", so two names compare as the names do).
struct MountLine {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;  // the mount it is mounted on
  std::string device;        // the file system's, "major:minor"
  std::string root;          // the folder of the file system it shows
  std::string point;         // where it is mounted
  std::string source;        // empty where none is given
};

// The mount table: every mount of the process's namespace, whatever the kernel; empty where it
// cannot be read.
std::vector<MountLine> mount_table(fs::Os& os) {
  const std::string bytes = kernel_text("/proc/self/mountinfo", 4 * 1024 * 1024, os);
  const std::string_view text = bytes;
  std::vector<MountLine> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional fields] - type source options
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t next = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, next - at));
      at = next + 1;
    }
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || fields.end() - dash < 3) continue;
    const auto id = decimal(fields[0]);
    const auto parent = decimal(fields[1]);
    if (!id || !parent) continue;
    out.push_back(MountLine{*id, *parent, std::string(fields[2]), std::string(fields[3]),
                            std::string(fields[4]), std::string(*(dash + 2))});
  }
  return out;
}

const MountLine* mount_line(const std::vector<MountLine>& table, std::uint64_t id) {
  const auto found = std::ranges::find(table, id, &MountLine::id);
  return found == table.end() ? nullptr : &*found;
}

// `path` as the mount table writes names.
std::string table_name(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// `name` as the mount table escapes it ("\ooo"), read back.
std::string unescaped(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size(); ++at) {
    const auto octal = [&](std::size_t i) { return name[i] >= '0' && name[i] <= '7'; };
    if (name[at] == '\\' && at + 3 < name.size() && octal(at + 1) && octal(at + 2) &&
        octal(at + 3)) {
      out += static_cast<char>(((name[at + 1] - '0') << 6) | ((name[at + 2] - '0') << 3) |
                               (name[at + 3] - '0'));
      at += 3;
    } else {
      out += name[at];
    }
  }
  return out;
}

// The mount the table shows at `folder` (absolute, links resolved), found as the system walks the
// path: the mount at "/", then at each folder on the way, the mount over the one reached there,
// each mounted on the one before.
std::optional<std::uint64_t> mount_by_path(const std::string& folder,
                                           const std::vector<MountLine>& table) {
  const MountLine* at = nullptr;
  for (const MountLine& mount : table) {
    const MountLine* under = mount_line(table, mount.parent);
    if (mount.point == "/" && (under == nullptr || under == &mount || under->point != "/")) {
      at = &mount;
      break;
    }
  }
  if (at == nullptr) return std::nullopt;
  std::size_t steps = 0;
  const auto over = [&](std::string_view place) {
    for (bool more = true; more && steps++ < table.size();) {
      const auto found = std::ranges::find_if(table, [&](const MountLine& mount) {
        return mount.parent == at->id && &mount != at && mount.point == place;
      });
      more = found != table.end();
      if (more) at = &*found;
    }
  };
  over("/");
  const std::string path = table_name(folder);
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    over(std::string_view(path).substr(0, std::min(end, path.size())));
    if (end == std::string::npos) break;
  }
  return at->id;
}

// The source and root of the mount `id` in /proc/self/mountinfo, whatever the source: whether it
// tells one volume from another is `same_volume`'s to judge.
std::string mount_source(std::uint64_t id, fs::Os& os) {
  const std::vector<MountLine> table = mount_table(os);
  const MountLine* mount = mount_line(table, id);
  if (mount == nullptr || mount->source.empty()) return {};
  return mount->source + ' ' + mount->root;
}

// Whether the mount at `folder` (the root of one) shows there the very folder beneath it, as a
// folder bound onto itself does: the same file system and the same folder of it as the mount it
// is mounted on shows at that place, through every such bind stacked there. Nothing where the
// mount table does not tell.
Answer shows_what_is_beneath(const std::string& folder, fs::Os& os) {
  const auto id = mount_id(folder, os);
  if (!id) return Answer::untold;
  const std::vector<MountLine> table = mount_table(os);
  const MountLine* mount = mount_line(table, *id);
  for (std::size_t stacked = 0; mount != nullptr && stacked < table.size(); ++stacked) {
    const MountLine* under = mount_line(table, mount->parent);
    if (under == nullptr || under == mount) break;
    if (under->point == mount->point) {
      // Mounted over another mount at the same place: what that one shows, if the same.
      if (under->device != mount->device || under->root != mount->root) return Answer::no;
      mount = under;
      continue;
    }
    if (!within(mount->point, under->point)) break;
    const std::string_view rest =
        std::string_view(mount->point).substr(under->point == "/" ? 0 : under->point.size());
    const std::string beneath =
        under->root == "/" ? std::string(rest) : under->root + std::string(rest);
    return mount->device == under->device && mount->root == beneath ? Answer::yes : Answer::no;
  }
  return Answer::untold;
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
  if (os.statx(folder.c_str(), STATX_BTIME, &more) == 0 && (more.stx_mask & STATX_BTIME) != 0 &&
      (more.stx_btime.tv_sec != 0 || more.stx_btime.tv_nsec != 0)) {
    out.born = fmt::format("{}.{:09}", more.stx_btime.tv_sec, more.stx_btime.tv_nsec);
  }
  if (const auto id = mount_id(folder, os)) out.source = mount_source(*id, os);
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
  const auto nearest = nearest_folder(follow_path(path, os));
  if (!nearest) return std::nullopt;
  const auto device = device_of(*nearest, os);
  const auto top = file_system_top(*nearest, os);
  if (!device || !top) return std::nullopt;
  return Storage{*device, *top, volume_at(*top, os)};
}

std::optional<std::string> file_system_top(const std::string& folder, fs::Os& os) {
  if (!device_of(folder, os)) return std::nullopt;
  std::string top = folder;
  while (top != "/" && mount_point(top, os) == Answer::no) top = parent_of(top);
  return path_text(top);
}

Answer mounted_where_it_was(const Storage& storage, fs::Os& os) {
  if (storage.root == "/") return Answer::yes;
  if (!storage.identity) {
    return device_of(storage.root, os) == storage.device ? Answer::yes : Answer::no;
  }
  return same_volume(*storage.identity, volume_at(storage.root, os));
}

Answer mount_point(const std::string& folder, fs::Os& os) {
  if (folder == "/") return Answer::no;
  struct statx here {};
  if (os.statx(folder.c_str(), 0, &here) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Answer::no : Answer::untold;
  }
  // The root of a mount: the kernel says it of the folder itself, else its mount is not the folder
  // above's. Without either, only another device number tells, for a bind keeps the number.
  bool root = false;
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    root = (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else if (const auto mount = mount_id(folder, os), up = mount_id(parent_of(folder), os);
             mount && up) {
    root = *mount != *up;
  } else {
    const auto device = device_of(folder, os);
    return device && device != device_of(parent_of(folder), os) ? Answer::yes : Answer::untold;
  }
  if (!root) return Answer::no;
  switch (shows_what_is_beneath(folder, os)) {
    case Answer::yes: return Answer::no;
    case Answer::no: return Answer::yes;
    case Answer::untold: break;
  }
  return Answer::untold;
}

std::optional<std::uint64_t> mount_id(const std::string& folder, fs::Os& os) {
  struct statx here {};
  if (os.statx(folder.c_str(), STATX_MNT_ID, &here) == 0 && (here.stx_mask & STATX_MNT_ID) != 0) {
    return here.stx_mnt_id;
  }
  std::string info;
  if (const auto fd = fs::open(folder, O_PATH, 0, os)) {
    info = kernel_text(fmt::format("/proc/self/fdinfo/{}", fd->get()), 4096, os);
  }
  constexpr std::string_view kField = "mnt_id:";
  for (std::size_t pos = 0; pos < info.size();) {
    const std::size_t end = std::min(info.find('\n', pos), info.size());
    std::string_view line = std::string_view(info).substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (const auto id = decimal(line)) return id;
    break;
  }
  return mount_by_path(folder, mount_table(os));
}

std::string mount_shows(const std::string& folder, fs::Os& os) {
  const auto id = mount_id(folder, os);
  if (!id) return {};
  const std::vector<MountLine> table = mount_table(os);
  const MountLine* mount = mount_line(table, *id);
  return mount == nullptr ? std::string() : unescaped(mount->root);
}

std::string mount_seen(const std::string& folder, fs::Os& os) {
  if (std::string lasting = volume_at(folder, os).mount; !lasting.empty()) return lasting;
  // Without the lasting id, the kernel gives the next mount the lowest id free and the next
  // volume the device number freed: the folder's own inode and the times the kernel sets as it
  // makes it (a new volume's root is made anew) tell the mount seen from one put there since.
  struct statx here {};
  if (os.statx(folder.c_str(), STATX_INO | STATX_CTIME | STATX_BTIME, &here) != 0 ||
      (here.stx_mask & (STATX_INO | STATX_CTIME)) != (STATX_INO | STATX_CTIME)) {
    return {};
  }
  std::string seen = fmt::format("{}:{} {} {}.{:09}", here.stx_dev_major, here.stx_dev_minor,
                                 here.stx_ino, here.stx_ctime.tv_sec, here.stx_ctime.tv_nsec);
  if ((here.stx_mask & STATX_BTIME) != 0) {
    seen += fmt::format(" {}.{:09}", here.stx_btime.tv_sec, here.stx_btime.tv_nsec);
  }
  if (const auto id = mount_id(folder, os)) seen = fmt::format("{} {}", *id, seen);
  return seen;
}

}  // namespace quorlane::agent
