#include "common/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "common/random.h"

namespace quorlane::fs {

namespace {

Error system_error(int code, std::string_view operation, const Path& path) {
  return Error{Fault::System, code, std::string(operation), path.string()};
}

Error check_error(Fault fault, const Path& path) {
  return Error{fault, 0, "check", path.string()};
}

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::System: return "system call failed";
    case Fault::Random: return "the random source failed";
    case Fault::WrongType: return "not of the expected file type";
    case Fault::WrongOwner: return "owned by another user";
    case Fault::WrongMode: return "permission bits are not the required ones";
    case Fault::TooLarge: return "larger than allowed";
  }
  return "unknown fault";
}

}  // namespace

std::string Error::message() const {
  if (fault == Fault::System) {
    return fmt::format("{} {}: {}", operation, path, std::strerror(code));
  }
  return fmt::format("{} {}: {}", operation, path, fault_text(fault));
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

int Os::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Os::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t Os::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Os::fsync(int fd) { return ::fsync(fd); }
int Os::rename(const char* from, const char* to) { return ::rename(from, to); }
int Os::unlink(const char* path) { return ::unlink(path); }
int Os::link(const char* from, const char* to) { return ::link(from, to); }

Os& Os::system() {
  static Os os;
  return os;
}

Result<struct stat> lstat(const Path& path) {
  struct stat meta{};
  if (::lstat(path.c_str(), &meta) != 0) return std::unexpected(system_error(errno, "lstat", path));
  return meta;
}

Result<void> expect_private_file(const struct stat& meta, mode_t mode, const Path& path) {
  if (!S_ISREG(meta.st_mode)) return std::unexpected(check_error(Fault::WrongType, path));
  if (meta.st_uid != ::geteuid()) return std::unexpected(check_error(Fault::WrongOwner, path));
  if ((meta.st_mode & 0777) != mode) return std::unexpected(check_error(Fault::WrongMode, path));
  return {};
}

Result<void> expect_own_directory(const struct stat& meta, const Path& path) {
  if (!S_ISDIR(meta.st_mode)) return std::unexpected(check_error(Fault::WrongType, path));
  if (meta.st_uid != ::geteuid()) return std::unexpected(check_error(Fault::WrongOwner, path));
  return {};
}

Result<Fd> open(const Path& path, int flags, mode_t mode, Os& os) {
  const int fd = os.open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error(errno, "open", path));
  return Fd(fd);
}

Result<secret::Bytes> read_all(int fd, std::size_t limit, std::size_t size_hint, const Path& path,
                               Os& os) {
  // One byte beyond the limit tells an oversized file from a full one.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  secret::Bytes out;
  out.resize(std::clamp<std::size_t>(size_hint + 1, 1, cap));
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, 2 * out.size()));
    const ssize_t n = os.read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno, "read", path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected(check_error(Fault::TooLarge, path));
  out.resize(filled);
  return out;
}

Result<std::optional<secret::Bytes>> read_private(const Path& path, mode_t mode, std::size_t limit,
                                                  Os& os) {
  auto meta = lstat(path);
  if (!meta) {
    if (meta.error().not_found()) return std::optional<secret::Bytes>();
    return std::unexpected(std::move(meta.error()));
  }
  if (auto ok = expect_private_file(*meta, mode, path); !ok) return std::unexpected(ok.error());
  // Non-blocking: should the name have been replaced by a pipe in between, the open must not
  // wait for a writer. Reads of a regular file are not affected.
  auto file = open(path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) return std::unexpected(std::move(file.error()));
  // Check what was opened too: the name may have been replaced in between.
  struct stat opened{};
  if (::fstat(file->get(), &opened) != 0) return std::unexpected(system_error(errno, "fstat", path));
  if (auto ok = expect_private_file(opened, mode, path); !ok) return std::unexpected(ok.error());
  auto bytes = read_all(file->get(), limit, static_cast<std::size_t>(opened.st_size), path, os);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<secret::Bytes>(std::move(*bytes));
}

Result<void> create_directories(const Path& path, mode_t mode) {
  Path dir = path;
  if (!dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    const Path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::unexpected(system_error(code, "mkdir", dir));
    if (auto made = create_directories(parent, mode); !made) return made;
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    code = errno;
  }
  if (code == EEXIST) {
    struct stat meta{};
    if (::stat(dir.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) return {};
    return std::unexpected(system_error(ENOTDIR, "mkdir", dir));
  }
  return std::unexpected(system_error(code, "mkdir", dir));
}

Result<void> set_mode(const Path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(system_error(errno, "chmod", path));
  return {};
}

Result<void> set_directory_mode(const Path& path, mode_t mode, Os& os) {
  const int fd = os.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno, "open directory", path));
  Fd dir(fd);
  if (::fchmod(dir.get(), mode) != 0) return std::unexpected(system_error(errno, "fchmod", path));
  return {};
}

Result<void> sync_directory(const Path& path, Os& os) {
  const int fd = os.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno, "open directory", path));
  Fd dir(fd);
  if (os.fsync(dir.get()) != 0) return std::unexpected(system_error(errno, "fsync directory", path));
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, const Path& path, Os& os) {
  while (!bytes.empty()) {
    const ssize_t n = os.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno, "write", path));
    }
    // A write that takes nothing would be retried for ever.
    if (n == 0) return std::unexpected(system_error(EIO, "write", path));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Writes the new content into the temporary file that `file` holds open and flushes it.
Result<void> fill_temporary(Fd file, std::string_view bytes, mode_t mode, const Path& temp,
                            Os& os) {
  // The umask may have taken bits away at creation; the file gets exactly the mode asked for.
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(system_error(errno, "fchmod", temp));
  if (auto written = write_all(file.get(), bytes, temp, os); !written) return written;
  if (os.fsync(file.get()) != 0) return std::unexpected(system_error(errno, "fsync", temp));
  if (file.close() != 0) return std::unexpected(system_error(errno, "close", temp));
  return {};
}

}  // namespace

Result<void> atomic_replace(const Path& target, std::string_view bytes,
                            const ReplaceOptions& options, Os& os) {
  const Path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(system_error(EINVAL, "replace", target));
  }
  auto uuid = random::uuid_v4();
  if (!uuid) return std::unexpected(Error{Fault::Random, 0, "name temporary", target.string()});
  if (options.uuid_without_hyphens) std::erase(*uuid, '-');
  const Path temp =
      parent / (std::string(options.temp_prefix) + *uuid + std::string(options.temp_suffix));

  auto file = open(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode, os);
  if (!file) return std::unexpected(std::move(file.error()));  // not ours to remove

  auto filled = fill_temporary(std::move(*file), bytes, options.mode, temp, os);
  if (filled && os.rename(temp.c_str(), target.c_str()) != 0) {
    filled = std::unexpected(system_error(errno, "rename", target));
  }
  if (!filled) {
    os.unlink(temp.c_str());
    return filled;
  }
  if (!options.sync_directory) return {};
  return sync_directory(parent, os);
}

std::chrono::steady_clock::time_point Waiter::now() { return std::chrono::steady_clock::now(); }

void Waiter::sleep_for(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

Waiter& Waiter::system() {
  static Waiter waiter;
  return waiter;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

void LockedFile::release() noexcept {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<void> lock_exclusive(int fd, const LockWait& wait, const Path& path, Waiter& waiter) {
  const auto limit = waiter.now() + wait.limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(system_error(errno, "flock", path));
    const auto now = waiter.now();
    if (now >= limit || (wait.deadline && now >= *wait.deadline) || wait.stop.stop_requested()) {
      return std::unexpected(system_error(EWOULDBLOCK, "flock", path));
    }
    waiter.sleep_for(wait.period);
  }
  return {};
}

}  // namespace quorlane::fs
