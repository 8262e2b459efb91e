#pragma once
// The volume a file is on: which file system it is, where that file system is mounted, and
// whether the one mounted there now is the same. Read from the system through `fs::Os`; nothing
// here writes.

#include <cstdint>
#include <optional>
#include <string>

#include "common/fs.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// What tells the file system a write wrote on from another one mounted later at the same place,
// whatever device number either gets (the kernel hands a freed number to the next volume, and the
// same volume may come back at another): each part as the system reports it, empty where it
// reports none. Which parts tell, and how, is `same_volume`'s.
struct VolumeIdentity {
  std::string fsid;    // the file system's type and identity (statfs f_type, f_fsid), in hex
  std::string born;    // the birth time of the folder it is mounted at, "<seconds>.<nanoseconds>"
  // The mount's source and its root within the file system, as /proc/self/mountinfo gives them
  // (escaped, so neither holds a space), joined by a space: "/dev/sdb1 /", "tmpfs /",
  // "/home/u/vault /", "host:/export /sub".
  std::string source;
  // The mount itself: the boot's identity (/proc/sys/kernel/random/boot_id) and the mount's id,
  // which the kernel never gives another mount while it runs (statx, `STATX_MNT_ID_UNIQUE`),
  // joined by a space: "<boot id> <mount id>". Empty where the kernel reports no such id.
  std::string mount;
  bool empty() const { return fsid.empty() && born.empty() && source.empty() && mount.empty(); }
  friend bool operator==(const VolumeIdentity&, const VolumeIdentity&) = default;
};

// The file system a write wrote a file on: its device, the folder where it was mounted (the
// outermost folder on the way to the file on that file system) and its identity, so that a file
// missing later is told away (its storage unmounted, or another volume in its place) from gone
// (moved or removed on its own file system), and a file found there is told from another
// volume's.
struct Storage {
  std::uint64_t device = 0;
  std::string root;  // absolute, links resolved
  // What the system reported of it ("volume"), every part empty where it reported nothing.
  // Absent in states written before it was recorded, which are judged by the device number.
  std::optional<VolumeIdentity> identity = std::nullopt;
  friend bool operator==(const Storage&, const Storage&) = default;
};

// The file system of the folder the file at `path` is (or is to be created) in: its device, the
// outermost folder on the way to it on that file system, where it is mounted, and what tells it
// from another file system (`volume_at` of that folder). Nothing when the path cannot be followed.
std::optional<Storage> storage_of(const std::string& path, fs::Os& os);

// The outermost folder on the way to `folder` (links resolved, absolute) on its file system: where
// that file system is mounted (`mount_point`: a folder bound onto itself is no such place; one
// where nothing tells is taken for it), or "/". Nothing when `folder` cannot be examined.
std::optional<std::string> file_system_top(const std::string& folder,
                                           fs::Os& os);

// What the system reports of the file system at `folder` that may tell it from another: its
// identity (statfs; none where the kernel makes it of the device number, as for FAT or XFS, or
// reports none, as for FUSE), the folder's birth time (statx), the source and root of the mount
// it is on, whatever the source (/proc/self/mountinfo), and that mount itself (statx, with the
// boot's identity); each part empty where the system reports none.
VolumeIdentity volume_at(const std::string& folder, fs::Os& os);

// Whether the volume that reports `now` is the one that reported `written`: yes, no, or nothing
// (nothing tells). The same mount of the same boot is the same volume, whatever else either side
// reports; another mount tells nothing by itself, for the same volume mounted again is another
// mount. Then the file system's identity and the birth time of the folder it is mounted at tell
// where both sides report them: one that differs, another volume; one that matches and none
// that differs, the same. Only where neither is reported on both sides does the mount's source:
// - another root within the file system: another volume, or another folder of one, is there;
// - two device nodes (in /dev, but for its shared-memory folder: "/dev/sdb1", "/dev/loop0"):
//   nothing, for the next stick in the same port takes the node, and the same drive may come
//   back at another;
// - otherwise another source: another volume (a volume mounted again by the same means shows
//   the same source);
// - the same source naming a place, with a '/' or a ':' and no device node (a FUSE volume's
//   folder, "/home/u/a" or "gocryptfs@/home/u/.cipher"; an export, "host:/x" or "//host/share"):
//   the same;
// - the same name ("tmpfs", "none", "ramfs"), which every such volume may take: nothing.
Answer same_volume(const VolumeIdentity& written, const VolumeIdentity& now);

// Whether the file system a write wrote on (`storage`) is mounted where it was, and is the same:
// yes, no, or nothing (nothing tells it from another volume there, or nothing is there). Its
// identity where the record has one (`same_volume`); the device number for a record written
// before identities were kept, as it was judged then. The root file system is always where it
// was.
Answer mounted_where_it_was(const Storage& storage, fs::Os& os);

// Whether a file system is mounted at `folder` that shows there something else than the folder
// beneath it (another file system, or another folder of the same one bound over it), as a volume
// a write wrote on may be mounted where it was: yes, no (nothing is mounted there, or only that
// very folder bound onto itself, which is the same place), or nothing where nothing tells. The
// kernel says whether the folder is the root of a mount (`STATX_ATTR_MOUNT_ROOT`), else its mount
// and the folder above's tell (`mount_id`), else another device number does (a bind keeps the
// number, so the same one tells nothing); what the mount shows is read from the mount table
// (/proc/self/mountinfo): the file system (its device there) and the folder of it that the mount
// shows, against what the mount beneath shows at that place, through every bind stacked there.
Answer mount_point(const std::string& folder, fs::Os& os);

// What the system reports of the mount at `folder` now, in one text that another mount there
// changes, on every kernel: the mount's lasting id with the boot's (`VolumeIdentity::mount`) where
// the kernel reports one; else, as the kernel may give the next mount the same id and device
// number, those with what a volume mounted since cannot keep: the inode of the folder (its root)
// and the times the kernel set on it, its change time and, where reported, its birth time.
// Empty where nothing is reported.
std::string mount_seen(const std::string& folder, fs::Os& os);

// The folder of its file system that the mount at `folder` shows there, as the mount table
// (/proc/self/mountinfo) names it, "/ostree/deploy/fedora/var" for that folder bound over /var.
// Empty where the table does not tell.
std::string mount_shows(const std::string& folder, fs::Os& os);

// The id of the mount `folder` is on, as /proc/self/mountinfo names it: statx's (`STATX_MNT_ID`,
// Linux 5.8), else the "mnt_id:" of a descriptor opened on it, in /proc/self/fdinfo (Linux 3.15).
// Nothing where neither tells.
std::optional<std::uint64_t> mount_id(const std::string& folder, fs::Os& os);

}  // namespace quorlane::agent
