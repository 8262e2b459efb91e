#include "common/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quorlane::descriptors {

namespace {

// The soft limit before the last raise; RLIM_INFINITY while nothing was raised.
std::atomic<rlim_t> original_soft{RLIM_INFINITY};

std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<RaisedLimit> raise_open_file_limit() {
  static std::once_flag children;
  std::call_once(children, [] { ::pthread_atfork(nullptr, nullptr, restore_open_file_limit); });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  RaisedLimit result{as_count(limit.rlim_cur), as_count(limit.rlim_max), false, false};
  if (limit.rlim_cur >= limit.rlim_max) return result;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failed = true;
    return result;
  }
  original_soft.store(before);
  result.raised = true;
  return result;
}

void restore_open_file_limit() {
  rlim_t original = original_soft.load();
  if (original == RLIM_INFINITY) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == original) return;
  limit.rlim_cur = original;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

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
    if (end == entry->d_name || *end != '\0' || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) failure = errno;
  }
  ::closedir(dir);
  return failure;
}

}  // namespace quorlane::descriptors
