/*
 * Sets close-on-exec on a whole range of descriptors with one kernel call, and walks /proc/self/fd
 * when that call fails.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorlane::platform {

int close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // A kernel without the flag: one descriptor at a time, as /proc lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno;
  const int own = ::dirfd(dir);
  int failure = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", numbers below `first`, and the walk's own descriptor, which is closed
    // below.
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // A failure does not stop the walk; the last one is returned.
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) failure = errno;
  }
  ::closedir(dir);
  return failure;
}

}  // namespace quorlane::platform
