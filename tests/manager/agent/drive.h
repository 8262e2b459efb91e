#pragma once
// A drive for the agent engine's tests: a second file system (a tmpfs) that a test plugs into a
// folder of its home and unplugs again, the way an external drive or an encrypted volume comes
// and goes: unplugged, the folder it was mounted at stays behind, empty, on the file system
// beneath. It lives in a mount namespace of the test process's own, so nothing of it is seen
// outside the process; mounting needs root.

#include <filesystem>
#include <optional>
#include <string>

namespace quorlane::testing {

class Drive {
 public:
  // Why no drive can be had here (not root, no mount namespaces); nothing when one can. The
  // first call moves the process into a mount namespace of its own.
  static std::optional<std::string> unavailable();

  // A drive whose content lives at `store` (made, and the drive mounted there).
  explicit Drive(std::filesystem::path store);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // The drive's content at `at` (a folder made when missing), as at a mount point.
  void plug(const std::filesystem::path& at);
  // Unmounted from where it was plugged.
  void unplug();
  // Another volume, empty, plugged where this one was, once this one is gone for good (its
  // content lost): the kernel gives the number it freed to the next volume it mounts. Why the
  // new volume did not get that number, when it did not (another process took it first).
  std::optional<std::string> another_with_its_number();

  const std::filesystem::path& store() const { return store_; }

 private:
  std::filesystem::path store_;
  std::optional<std::filesystem::path> at_;
};

}  // namespace quorlane::testing
