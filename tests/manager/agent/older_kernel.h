#pragma once
// The system as an older kernel reports it, for the agent engine's tests of mounts and volumes.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/fs.h"

// The mount's lasting id (Linux 6.8), where the C library's headers lack it.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace quorlane::testing {

// Each kernel lacks what the one before lacks too: the mount's lasting id (before Linux 6.8), the
// mount attribute of a folder, the mount ids in statx (before Linux 5.8), /proc/self/fdinfo,
// /proc.
struct OlderKernel final : fs::Os {
  enum class Lacks { nothing, lasting_id, attribute, statx_ids, fdinfo, proc };
  Lacks lacks = Lacks::nothing;

  explicit OlderKernel(Lacks lacks_ = Lacks::nothing) : lacks(lacks_) {}

  int statx(const char* path, unsigned int mask, struct statx* out) override {
    const int rc = fs::Os::statx(path, mask, out);
    if (rc == 0 && lacks >= Lacks::lasting_id) {
      out->stx_mask &= ~static_cast<unsigned int>(STATX_MNT_ID_UNIQUE);
    }
    if (rc == 0 && lacks >= Lacks::attribute) {
      out->stx_attributes_mask &= ~static_cast<std::uint64_t>(STATX_ATTR_MOUNT_ROOT);
      out->stx_attributes &= ~static_cast<std::uint64_t>(STATX_ATTR_MOUNT_ROOT);
    }
    if (rc == 0 && lacks >= Lacks::statx_ids) {
      out->stx_mask &= ~static_cast<unsigned int>(STATX_MNT_ID | STATX_MNT_ID_UNIQUE);
    }
    return rc;
  }
  int open(const char* path, int flags, mode_t mode) override {
    const std::string_view name = path;
    if ((lacks >= Lacks::fdinfo && name.starts_with("/proc/self/fdinfo/")) ||
        (lacks >= Lacks::proc && name.starts_with("/proc/"))) {
      errno = ENOENT;
      return -1;
    }
    return fs::Os::open(path, flags, mode);
  }
};

}  // namespace quorlane::testing
