#include "common/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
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

bool exhausted() {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

TableThread::TableThread(const std::string& name, int keep)
    : thread_([this, name, keep] { run(name, keep); }) {}

TableThread::~TableThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TableThread::call(const std::function<void()>& work) {
  std::lock_guard turn(calls_);
  std::unique_lock lock(mutex_);
  work_ = &work;
  changed_.notify_all();
  changed_.wait(lock, [this] { return work_ == nullptr; });
}

bool TableThread::own_table() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return own_.has_value(); });
  return *own_;
}

void TableThread::run(std::string name, int keep) {
  ::pthread_setname_np(::pthread_self(), name.c_str());
  const bool own = ::unshare(CLONE_FILES) == 0;
  if (own) {
    // The copies of the process's descriptors would keep its files and sockets open: let go.
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3, ~0U, 0);
  }
  std::unique_lock lock(mutex_);
  own_ = own;
  changed_.notify_all();
  for (;;) {
    changed_.wait(lock, [this] { return work_ != nullptr || ending_; });
    if (work_ == nullptr) break;
    (*work_)();
    work_ = nullptr;
    changed_.notify_all();
  }
  // Closed now, not when the thread's table goes some time after it has been joined: the
  // process may want what they hold (a listener's port) again at once.
  if (own) ::close_range(3, ~0U, 0);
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
