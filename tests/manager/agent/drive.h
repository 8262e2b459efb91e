#pragma once
// A drive for the agent engine's tests: a second file system that a test plugs into a folder of
// its home and unplugs again, the way an external drive or an encrypted volume comes and goes:
// unplugged, the folder it was mounted at stays behind, empty, on the file system beneath. It
// lives in a mount namespace of the test process's own, so nothing of it is seen outside the
// process; mounting needs root.

#include <filesystem>
#include <optional>
#include <string>

namespace quorlane::testing {

class Drive {
 public:
  // What kind of volume it is, and so what the system reports that tells it from another.
  enum class Kind {
    tmpfs,  // its identity and the birth time of its root: a new one for every volume
    ramfs,  // nothing: no identity of its own, no birth time, a name as its source
    fuse,   // a FUSE volume serving a folder (bindfs): no identity, the folder as its source
    ext4,   // an image on a loop device, attached while it is plugged: the image's identity,
            // whatever loop device (and so device number) it gets
  };

  // Why no drive of `kind` can be had here (not root, no mount namespaces, no FUSE or no bindfs,
  // no loop devices or no mkfs.ext4); nothing when one can. The first call moves the process
  // into a mount namespace of its own.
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
  // Another volume of a tmpfs drive, empty, plugged where this one was, once this one is gone
  // for good (its content lost): the kernel gives the number it freed to the next volume it
  // mounts. Why the new volume did not get that number, when it did not (another process took
  // it first).
  std::optional<std::string> another_with_its_number();

  // Where the drive's content is filled in: before an ext4 drive is first plugged, or while a
  // tmpfs, ramfs or FUSE drive is plugged or not.
  const std::filesystem::path& store() const { return store_; }

 private:
  void mount_store();
  void attach();
  void detach();

  std::filesystem::path store_;
  Kind kind_;
  std::optional<std::filesystem::path> at_;
  bool store_mounted_ = false;
  std::string loop_;  // the loop device an ext4 drive is attached to; empty when none
};

}  // namespace quorlane::testing
