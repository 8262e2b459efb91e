#pragma once
// A drive for the agent engine's tests: a second file system that a test plugs into a folder of
// its home and unplugs again, the way an external drive or an encrypted volume comes and goes:
// unplugged, the folder it was mounted at stays behind, empty, on the file system beneath. It
// lives in a mount namespace of the test process's own, so nothing of it is seen outside the
// process; mounting needs root.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing {

class Drive {
 public:
  // What kind of volume it is, and so what the system reports that tells it from another.
  enum class Kind {
    tmpfs,  // its identity and the birth time of its root: a new one for every volume
    ramfs,  // nothing: no identity of its own, no birth time, a name as its source
    fuse,   // a FUSE volume serving a folder (bindfs): no identity, the folder as its source
    // A FUSE volume with a bare name as its source (fuse-overlayfs over a folder), as many FUSE
    // file systems have: nothing it reports tells it from another but the mount itself.
    fuse_named,
    ext4,   // an image on a loop device, attached while it is plugged: the image's identity,
            // whatever loop device (and so device number) it gets
    // A folder of the file system the store's parent is on, bound over another (mount --bind):
    // the same file system and device number, only the mount is another.
    bind,
  };

  // Why no drive of `kind` can be had here (not root, no mount namespaces, no FUSE, no bindfs or
  // no fuse-overlayfs, no loop devices or no mkfs.ext4); nothing when one can. The first call
  // moves the process into a mount namespace of its own.
  static std::optional<std::string> unavailable(Kind kind = Kind::tmpfs);

  // A drive whose content lives at `store` (made; for every kind but a FUSE one, the volume is
  // mounted there until it is first plugged).
  explicit Drive(std::filesystem::path store, Kind kind = Kind::tmpfs);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // The drive's content at `at` (a folder made when missing), as at a mount point. An ext4
  // drive is attached to the first free loop device.
  void plug(const std::filesystem::path& at);
  // Unmounted from where it was plugged. An ext4 drive's loop device is freed for the next
  // volume, unless `keep_device`.
  void unplug(bool keep_device = false);
  // Unplugged, and `other` (of the same kind) plugged where it was: an ext4 one on the loop device
  // this one freed, and so at the device number it had, once no other process holds that device;
  // on another one where a process holds it for long (the caller checks the number).
  void replace_with(Drive& other);
  // Another volume of a tmpfs drive, empty, plugged where this one was, once this one is gone
  // for good (its content lost): the kernel gives the number it freed to the next volume it
  // mounts. Why the new volume did not get that number, when it did not (another process took
  // it first).
  std::optional<std::string> another_with_its_number();

  // Where the drive's content is filled in: before an ext4 drive or one of fuse-overlayfs is
  // first plugged, or while a tmpfs, ramfs or bindfs drive is plugged or not.
  const std::filesystem::path& store() const { return store_; }

 private:
  void mount_store();
  void plug_on(const std::filesystem::path& at, const std::string& loop);
  // An ext4 drive's image attached to `loop`, or to the first free loop device.
  void attach(const std::string& loop = {});
  void detach();

  std::filesystem::path store_;
  Kind kind_;
  std::optional<std::filesystem::path> at_;
  bool store_mounted_ = false;
  std::string loop_;  // the loop device an ext4 drive is attached to; empty when none
};

// At the end of a test whose cases each need a drive: skipped where none of its `cases` could be
// tried, naming why; otherwise the cases not tried (`skipped`, each with why) are named beside
// its result, which stands on the cases that ran.
void report_untried(const std::vector<std::string>& skipped, std::size_t cases);

}  // namespace quorlane::testing
