/*
 * Builds test volumes out of ordinary mounts: the constructor prepares a store folder, plug_on
 * makes its content appear at a second folder and unplug takes it away. unavailable has to come
 * first and find nothing in the way, because its first call puts the process in a private mount
 * namespace. For most kinds the store stays in place and plugging only adds a mount, whereas an
 * ext4 image moves its one mount from the store to the plug folder. at_, store_mounted_ and loop_
 * record what currently exists, and the destructor undoes just what they name.
 */
#include "drive.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>
#include <utility>

#include "support/process.h"

namespace quorlane::testing {

namespace {

// Whether a program of that name is on PATH.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    // find gives npos once no colon is left, so end is clamped to the length; the removal below is
    // clamped too, as end + 1 would overrun on the last folder. With "/usr/bin:/bin", end is 8,
    // then 4, and the list is empty.
    const std::size_t end = std::min(folders.find(':'), folders.size());
    const std::string program = std::string(folders.substr(0, end)) + "/" + std::string(name);
    if (::access(program.c_str(), X_OK) == 0) return true;
    folders.remove_prefix(std::min(end + 1, folders.size()));
  }
  return false;
}

std::string image_of(const std::filesystem::path& store) { return store.string() + ".img"; }

// The folders fuse-overlayfs keeps beside the store: the empty layer beneath it, and its own.
std::string lower_of(const std::filesystem::path& store) { return store.string() + ".lower"; }
std::string work_of(const std::filesystem::path& store) { return store.string() + ".work"; }

}  // namespace

std::optional<std::string> Drive::unavailable(Kind kind) {
  // The lambda runs once and its outcome is kept: later calls neither unshare again nor retry
  // after a failure. The checks by kind below run on each call that gets that far.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    // A process started from this thread afterwards inherits the new namespace, which a FUSE
    // helper needs for its mount to be seen here.
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // Nothing mounted here reaches the rest of the system, nor comes from it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  if (why) return why;
  if (kind == Kind::fuse) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("no FUSE volume: /dev/fuse: ") + std::strerror(errno);
    }
    if (!on_path("bindfs")) return "no FUSE volume: bindfs is not installed";
  }
  if (kind == Kind::fuse_named) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("no FUSE volume: /dev/fuse: ") + std::strerror(errno);
    }
    if (!on_path("fuse-overlayfs")) return "no FUSE volume: fuse-overlayfs is not installed";
  }
  if (kind == Kind::ext4) {
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
      return std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    }
    if (!on_path("mkfs.ext4")) return "no ext4 volume: mkfs.ext4 (e2fsprogs) is not installed";
  }
  return std::nullopt;
}

// An ext4 image has to be sized, formatted and attached, in that order, before mount_store can use
// its device. The checks are EXPECT because a fatal ASSERT cannot be used in a constructor.
Drive::Drive(std::filesystem::path store, Kind kind) : store_(std::move(store)), kind_(kind) {
  std::filesystem::create_directories(store_);
  if (kind_ == Kind::ext4) {
    const int image =
        ::open(image_of(store_).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(image, 0) << std::strerror(errno);
    // Extends the empty file to 8 MiB (8 << 20 is 8388608 bytes), from which mkfs.ext4 takes the
    // size of the volume.
    EXPECT_EQ(::ftruncate(image, 8 << 20), 0) << std::strerror(errno);
    ::close(image);
    const ProcessResult made = run_process({"mkfs.ext4", "-q", "-F", image_of(store_)});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    attach();
  }
  if (kind_ == Kind::fuse_named) {
    std::filesystem::create_directories(lower_of(store_));
    std::filesystem::create_directories(work_of(store_));
  }
  // The excluded kinds serve the store as a plain folder; the others hold their content in a
  // volume mounted over it.
  if (kind_ != Kind::fuse && kind_ != Kind::fuse_named && kind_ != Kind::bind) mount_store();
}

// MNT_DETACH takes a mount away even while a file on it is open, so a test that stopped halfway is
// still cleared. The loop device comes last, since a mounted volume would keep it in use.
Drive::~Drive() {
  if (at_) ::umount2(at_->c_str(), MNT_DETACH);
  if (store_mounted_) ::umount2(store_.c_str(), MNT_DETACH);
  if (!loop_.empty()) detach();
}

// A tmpfs or ramfs mounted here is new and empty each time, which another_with_its_number relies
// on. Ext4 needs loop_ set by attach beforehand.
void Drive::mount_store() {
  int rc = -1;
  switch (kind_) {
    case Kind::tmpfs:
      rc = ::mount("quorlane-test-drive", store_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   "size=4m,mode=0755");
      break;
    case Kind::ramfs:
      rc = ::mount("quorlane-test-drive", store_.c_str(), "ramfs", MS_NOSUID | MS_NODEV,
                   "mode=0755");
      break;
    case Kind::ext4:
      rc = ::mount(loop_.c_str(), store_.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr);
      break;
    case Kind::fuse:
    case Kind::fuse_named:
    case Kind::bind:
      return;
  }
  EXPECT_EQ(rc, 0) << store_ << ": " << std::strerror(errno);
  store_mounted_ = rc == 0;
}

void Drive::attach(const std::string& loop) {
  const int image = ::open(image_of(store_).c_str(), O_RDWR | O_CLOEXEC);
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int why = image < 0 ? errno : 0;
  // The device wanted may be held a while (by another process, or until its last user lets go of
  // it once freed); past that, the first free one. Another process may take a free device between
  // the question and the attachment.
  const auto wanted_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The kernel refuses LOOP_SET_FD on a device already in use, so a lost race is just a failed
  // try. A thousand tries 20 ms apart last at least 20 seconds: up to 10 for the device wanted,
  // the rest for a free one.
  for (int tries = 0; image >= 0 && loop_.empty() && tries < 1000; ++tries) {
    std::string device = loop;
    if (device.empty() || std::chrono::steady_clock::now() >= wanted_until) {
      const int number = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        why = errno;
        break;
      }
      device = "/dev/loop" + std::to_string(number);
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::ioctl(fd, LOOP_SET_FD, image) == 0) loop_ = device;
    // Saved at once, as the close and the sleep below may change errno before the message is made.
    if (loop_.empty()) why = errno;
    if (fd >= 0) ::close(fd);
    if (loop_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(loop_.empty()) << "no loop device for " << image_of(store_) << ": "
                              << std::strerror(why);
  if (control >= 0) ::close(control);
  // The attached device keeps its own reference to the image, so this descriptor is not needed any
  // longer.
  if (image >= 0) ::close(image);
}

void Drive::detach() {
  // Cleared once the last user lets go of it: the unmounted volume, this descriptor.
  const int fd = ::open(loop_.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << loop_ << ": " << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(::ioctl(fd, LOOP_CLR_FD), 0) << loop_ << ": " << std::strerror(errno);
    ::close(fd);
  }
  // Cleared even when freeing failed, which is already recorded, so that the destructor does not
  // try again.
  loop_.clear();
}

void Drive::plug(const std::filesystem::path& at) { plug_on(at, {}); }

// A failed ASSERT returns from here at once, so at_ is set only after a mount that worked.
void Drive::plug_on(const std::filesystem::path& at, const std::string& loop) {
  std::filesystem::create_directories(at);
  switch (kind_) {
    case Kind::tmpfs:
    case Kind::ramfs:
    case Kind::bind:
      // A bind shows the same file system at a second place, so the content outlives an unplug and
      // can be changed through the store meanwhile.
      ASSERT_EQ(::mount(store_.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
          << at << ": " << std::strerror(errno);
      break;
    case Kind::fuse: {
      const ProcessResult mounted = run_process({"bindfs", store_.string(), at.string()});
      ASSERT_EQ(mounted.exit_code, 0) << at << ": " << mounted.err;
      break;
    }
    case Kind::fuse_named: {
      const ProcessResult mounted = run_process(
          {"fuse-overlayfs", "-o",
           "lowerdir=" + lower_of(store_) + ",upperdir=" + store_.string() + ",workdir=" +
               work_of(store_),
           at.string()});
      ASSERT_EQ(mounted.exit_code, 0) << at << ": " << mounted.err;
      break;
    }
    case Kind::ext4:
      // Once moved off the store, the volume is not mounted there again by a later unplug.
      if (store_mounted_) {
        ASSERT_EQ(::umount2(store_.c_str(), 0), 0) << store_ << ": " << std::strerror(errno);
        store_mounted_ = false;
      }
      // The constructor already took some device. If that is /dev/loop1 and /dev/loop0 is asked
      // for, loop1 is freed and attach tries loop0; with no device asked for, loop1 is kept.
      if (!loop.empty() && loop_ != loop && !loop_.empty()) detach();
      if (loop_.empty()) attach(loop);
      ASSERT_FALSE(loop_.empty());
      ASSERT_EQ(::mount(loop_.c_str(), at.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr), 0)
          << at << ": " << std::strerror(errno);
      break;
  }
  at_ = at;
}

// Without MNT_DETACH, a folder still in use makes the unmount fail and leaves at_ set. A kept
// device stays in loop_, and the next plug mounts it again.
void Drive::unplug(bool keep_device) {
  ASSERT_TRUE(at_);
  ASSERT_EQ(::umount2(at_->c_str(), 0), 0) << *at_ << ": " << std::strerror(errno);
  at_.reset();
  if (kind_ == Kind::ext4 && !keep_device) detach();
}

void Drive::replace_with(Drive& other) {
  ASSERT_TRUE(at_);
  ASSERT_EQ(other.kind_, kind_);
  // Both are copied first, because unplug resets at_ and, for ext4, empties loop_.
  const std::filesystem::path at = *at_;
  const std::string freed = loop_;
  unplug();
  other.plug_on(at, freed);
}

std::optional<std::string> Drive::another_with_its_number() {
  EXPECT_TRUE(at_);
  EXPECT_TRUE(kind_ == Kind::tmpfs || kind_ == Kind::ramfs);
  if (!at_) return "not plugged";
  const std::filesystem::path at = *at_;
  struct stat before {};
  EXPECT_EQ(::stat(at.c_str(), &before), 0) << std::strerror(errno);
  unplug();
  // With the bind gone, this removes the volume's last mount and so releases its device number;
  // mounting at once leaves others little time to take it.
  EXPECT_EQ(::umount2(store_.c_str(), 0), 0) << std::strerror(errno);
  mount_store();
  plug(at);
  struct stat after {};
  EXPECT_EQ(::stat(at.c_str(), &after), 0) << std::strerror(errno);
  if (after.st_dev != before.st_dev) return "the kernel gave the new volume another number";
  return std::nullopt;
}

void report_untried(const std::vector<std::string>& skipped, std::size_t cases) {
  if (skipped.empty()) return;
  const std::string named = ::testing::PrintToString(skipped);
  // GTEST_SKIP also returns, so what follows is for a test that ran in part: 2 skipped of 5 are
  // reported, 5 of 5 skip it.
  if (skipped.size() >= cases) GTEST_SKIP() << "no case could be tried: " << named;
  ::testing::Test::RecordProperty("untried", named);
  std::cout << "[ UNTRIED  ] " << skipped.size() << " of " << cases
            << " cases, the others ran: " << named << std::endl;
}

}  // namespace quorlane::testing
