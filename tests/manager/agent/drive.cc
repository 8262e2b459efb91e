#include "drive.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorlane::testing {

std::optional<std::string> Drive::unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // Nothing mounted here reaches the rest of the system, nor comes from it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  return why;
}

Drive::Drive(std::filesystem::path store) : store_(std::move(store)) {
  std::filesystem::create_directories(store_);
  EXPECT_EQ(::mount("quorlane-test-drive", store_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=4m,mode=0755"),
            0)
      << std::strerror(errno);
}

Drive::~Drive() {
  if (at_) ::umount2(at_->c_str(), MNT_DETACH);
  ::umount2(store_.c_str(), MNT_DETACH);
}

void Drive::plug(const std::filesystem::path& at) {
  std::filesystem::create_directories(at);
  ASSERT_EQ(::mount(store_.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
      << at << ": " << std::strerror(errno);
  at_ = at;
}

void Drive::unplug() {
  ASSERT_TRUE(at_);
  ASSERT_EQ(::umount2(at_->c_str(), 0), 0) << *at_ << ": " << std::strerror(errno);
  at_.reset();
}

std::optional<std::string> Drive::another_with_its_number() {
  EXPECT_TRUE(at_);
  if (!at_) return "not plugged";
  const std::filesystem::path at = *at_;
  struct stat before {};
  EXPECT_EQ(::stat(at.c_str(), &before), 0) << std::strerror(errno);
  unplug();
  EXPECT_EQ(::umount2(store_.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(::mount("quorlane-test-drive", store_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=4m,mode=0755"),
            0)
      << std::strerror(errno);
  plug(at);
  struct stat after {};
  EXPECT_EQ(::stat(at.c_str(), &after), 0) << std::strerror(errno);
  if (after.st_dev != before.st_dev) return "the kernel gave the new volume another number";
  return std::nullopt;
}

}  // namespace quorlane::testing
