/*
 * Replaces files through temporaries so that the target's name leads to the old content or the
 * whole new one, makes verified backups, and reads private files after checking type, owner and
 * mode. New content goes to a freshly named temporary beside the target, is flushed and closed,
 * and is then renamed into place. The directory is flushed at once, or noted in a
 * PendingDirectories that the caller must flush later. Backups share the temporary step, but are
 * read back and hard-linked to their name, which cannot replace an existing file. Failures travel
 * up as values that carry the errno of the failing step.
 */
#include "common/fs.h"

#include "common/save_failure.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "common/never_destroyed.h"
#include "common/random.h"
#include "common/utf8.h"

namespace quorlane::fs {

namespace {

// `code` must be the errno of the failed call, taken before any cleanup that could overwrite it.
Error system_error(int code, std::string_view operation, const Path& path) {
  return Error{Fault::System, code, std::string(operation), path.string()};
}

// For a file that was reached but is not acceptable: no system call failed, so the code is 0 and
// the text comes from the fault alone.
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

// Whether the folder the failed step worked in is missing (a dangling link to one included), as
// against a folder that is there but takes no new file, or a path that runs through a file.
bool folder_missing(const Error& error) {
  // The error's path names the file, so its parent is the folder to look for. A bare file name has
  // an empty parent, which counts as present.
  const Path folder = Path(error.path).parent_path();
  struct stat meta{};
  // stat follows links, which is why a dangling link gives ENOENT here. A path that runs through a
  // regular file gives ENOTDIR instead and is not reported as a missing folder.
  return !folder.empty() && ::stat(folder.c_str(), &meta) != 0 && errno == ENOENT;
}

}  // namespace

// Pairs a fixed code for programs with words for people: ENOSPC becomes "disk_full" and "no space
// left on device". Faults other than system errors, and errno values not listed, keep an empty
// code and have the words alone.
SaveFailure save_failure(const Error& error) {
  const std::string_view words = error.fault == Fault::System ? std::string_view(std::strerror(error.code))
                                                              : fault_text(error.fault);
  SaveFailure failure{{}, lower_initial(words)};
  if (error.fault != Fault::System) return failure;
  switch (error.code) {
    // Both values can mean a missing folder or some other unusable path, so the folder itself is
    // looked up to tell them apart. That lookup happens after the failure and describes the folder
    // as it is now.
    case ENOENT:
    case ENOTDIR: failure.code = folder_missing(error) ? "no_such_folder" : "cannot_create_file"; break;
    case EACCES:
    case EPERM: failure.code = "permission_denied"; break;
    case ENOSPC:
    case EDQUOT: failure.code = "disk_full"; break;
    case EROFS: failure.code = "read_only_file_system"; break;
    default: break;
  }
  return failure;
}

// Lowers the first letter only when a lower-case ASCII letter follows: "Is a directory" becomes
// "is a directory", while "I/O error" and words in capitals stay as they are.
std::string lower_initial(std::string_view text) {
  std::string out(text);
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string Error::message() const {
  if (fault == Fault::System) {
    return fmt::format("{} {}: {}", operation, path, std::strerror(code));
  }
  return fmt::format("{} {}: {}", operation, path, fault_text(fault));
}

// Closes the descriptor held so far, then takes the other's and leaves that one empty. Without the
// self check, reset() would close the very descriptor being kept.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership without closing: from here on the caller must close the number returned.
int Fd::release() noexcept { return std::exchange(fd_, -1); }

// Drops the result of close; a writer that must learn of a late write error calls close() instead.
void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Forgets the number before the call, so a failed close is not repeated. On Linux the descriptor
// is gone even then, and another thread may already have been given the same number. Returns 0
// when nothing is held.
int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

// These wrappers pass straight through to the system calls and leave errno for the caller to read
// at once. They do not retry on EINTR; read_all, write_all and full_flush do that themselves.
int Os::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t Os::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t Os::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Os::fsync(int fd) { return ::fsync(fd); }
int Os::rename(const char* from, const char* to) { return ::rename(from, to); }
int Os::unlink(const char* path) { return ::unlink(path); }
int Os::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Os::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int Os::link(const char* from, const char* to) { return ::link(from, to); }
int Os::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int Os::stat(const char* path, struct stat* out) { return ::stat(path, out); }
int Os::lstat(const char* path, struct stat* out) { return ::lstat(path, out); }
// The kernel adds no terminating zero, so the returned length is the only mark of where the link's
// text ends.
ssize_t Os::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}
int Os::statfs(const char* path, struct statfs* out) { return ::statfs(path, out); }
// A relative path starts at the working directory, and with flags 0 a link at the end of the path
// is followed.
int Os::statx(const char* path, unsigned int mask, struct statx* out) {
  return ::statx(AT_FDCWD, path, 0, mask, out);
}

Os& Os::system() {
  // Never destroyed: a thread still finishing abandoned work while the process exits (a router
  // start given up on) may reach it after static destructors have run.
  static Os& os = never_destroyed<Os>();
  return os;
}

// Describes a link itself rather than what it points to, so the type checks that follow refuse a
// link. It calls the kernel directly and takes no Os.
Result<struct stat> lstat(const Path& path) {
  struct stat meta{};
  if (::lstat(path.c_str(), &meta) != 0) return std::unexpected(system_error(errno, "lstat", path));
  return meta;
}

// The mode must match exactly, not merely be strict enough: when 0600 is asked for, 0400 is
// refused as well as 0644. Bits above 0777, such as set-user-ID, are not compared.
Result<void> expect_private_file(const struct stat& meta, mode_t mode, const Path& path) {
  if (!S_ISREG(meta.st_mode)) return std::unexpected(check_error(Fault::WrongType, path));
  if (meta.st_uid != ::geteuid()) return std::unexpected(check_error(Fault::WrongOwner, path));
  if ((meta.st_mode & 0777) != mode) return std::unexpected(check_error(Fault::WrongMode, path));
  return {};
}

// Checks type and owner only; the permission bits are left to the caller.
Result<void> expect_own_directory(const struct stat& meta, const Path& path) {
  if (!S_ISDIR(meta.st_mode)) return std::unexpected(check_error(Fault::WrongType, path));
  if (meta.st_uid != ::geteuid()) return std::unexpected(check_error(Fault::WrongOwner, path));
  return {};
}

// O_NOFOLLOW refuses a link as the last part of the path, though links in earlier parts are still
// followed. O_CLOEXEC keeps the descriptor out of programs started later. `mode` matters only when
// the flags create a file.
Result<Fd> open(const Path& path, int flags, mode_t mode, Os& os) {
  const int fd = os.open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_error(errno, "open", path));
  return Fd(fd);
}

// Reads to the end of the file into a wiped buffer and refuses more than `limit` bytes.
// `size_hint` only sets the first buffer size, so a file that grows or shrinks after it was
// measured is still read correctly.
Result<secret::Bytes> read_all(int fd, std::size_t limit, std::size_t size_hint, const Path& path,
                               Os& os) {
  // One byte beyond the limit tells an oversized file from a full one.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  secret::Bytes out;
  // The spare byte lets a file of the hinted size reach its end without growing the buffer: with a
  // hint of 100 the buffer has 101 bytes, the first read may fill 100, and the next finds the end.
  out.resize(std::clamp<std::size_t>(size_hint + 1, 1, cap));
  std::size_t filled = 0;
  while (filled < cap) {
    // Grows before reading, because a read into zero bytes of room would return 0 and look like
    // the end of the file.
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

// Returns an empty optional when the file does not exist and an error for every other failure.
// Only the first lstat may report absence: a file that vanishes between that and the open is an
// error.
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
  // The size comes from the opened descriptor, not from the earlier lstat, which may have
  // described another file.
  auto bytes = read_all(file->get(), limit, static_cast<std::size_t>(opened.st_size), path, os);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<secret::Bytes>(std::move(*bytes));
}

namespace {

// Creates the missing directories up to `path`; with `flush`, each new one is flushed into its
// parent.
Result<void> make_directories(const Path& path, mode_t mode, bool flush, Os& os) {
  Path dir = path;
  if (!dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
  const Path parent = dir.parent_path();
  // Flushes the parent because the new directory's entry is stored there. A relative name with no
  // parent lives in the working directory, hence ".".
  const auto made = [&]() -> Result<void> {
    if (!flush) return {};
    return sync_directory(parent.empty() ? Path(".") : parent, os);
  };
  // Tries the last directory first and climbs only on ENOENT. For "a/b/c" with only "a" present,
  // mkdir of "a/b/c" fails, the recursion makes "a/b", and the second mkdir then makes "a/b/c".
  if (os.mkdir(dir.c_str(), mode) == 0) return made();
  int code = errno;
  if (code == ENOENT) {
    // Ends the recursion: there is no parent left to create.
    if (parent.empty() || parent == dir) return std::unexpected(system_error(code, "mkdir", dir));
    if (auto up = make_directories(parent, mode, flush, os); !up) return up;
    if (os.mkdir(dir.c_str(), mode) == 0) return made();
    code = errno;
  }
  // Also reached when another process made the directory in the meantime. stat follows links, so a
  // link to a directory is accepted; anything else is reported as ENOTDIR. An existing directory
  // keeps its mode and is not flushed.
  if (code == EEXIST) {
    struct stat meta{};
    if (::stat(dir.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) return {};
    return std::unexpected(system_error(ENOTDIR, "mkdir", dir));
  }
  return std::unexpected(system_error(code, "mkdir", dir));
}

}  // namespace

// Reads the mask from /proc because umask() can only report it by setting a new one, which would
// for a moment affect files that other threads create.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // The value is octal and follows a tab, which stoul skips: "Umask:", a tab and "0022" give
        // 022. Text that is no number throws and leads to the default below.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// Does not flush, so directories made here may be gone after a power cut; make_directories is the
// durable form.
Result<void> create_directories(const Path& path, mode_t mode, Os& os) {
  return make_directories(path, mode, false, os);
}

Result<void> set_mode(const Path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(system_error(errno, "chmod", path));
  return {};
}

// Opens first and changes the mode through the descriptor, so O_DIRECTORY guarantees that only a
// directory is changed. A link to a directory is followed, since O_NOFOLLOW is not given.
Result<void> set_directory_mode(const Path& path, mode_t mode, Os& os) {
  const int fd = os.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno, "open directory", path));
  Fd dir(fd);
  if (::fchmod(dir.get(), mode) != 0) return std::unexpected(system_error(errno, "fchmod", path));
  return {};
}

// Makes created, renamed and removed names in the directory durable; flushing a file alone does
// not cover its directory entry.
Result<void> sync_directory(const Path& path, Os& os) {
  const int fd = os.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno, "open directory", path));
  Fd dir(fd);
  if (full_flush(dir.get(), os) != 0) {
    return std::unexpected(system_error(errno, "fsync directory", path));
  }
  return {};
}

// A write may take only part of the bytes: if 4 of 10 are taken, the next round offers the other
// 6. Empty content makes no call at all.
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

// Writes the new content into the temporary file that `file` holds open, gives it its final
// permission bits and flushes it: bytes and mode are durable before the file gets its name. The
// file is private (0600) while it is written.
Result<void> fill_temporary(Fd file, std::string_view bytes, mode_t mode, const Path& temp,
                            Os& os) {
  // The umask may have taken bits away at creation; the file gets exactly the mode asked for.
  if (os.fchmod(file.get(), 0600) != 0) return std::unexpected(system_error(errno, "fchmod", temp));
  if (auto written = write_all(file.get(), bytes, temp, os); !written) return written;
  // Set only after the last byte is written, so wider permissions never expose half-written
  // content, and before the flush, which then covers the mode too.
  if (mode != 0600 && os.fchmod(file.get(), mode) != 0) {
    return std::unexpected(system_error(errno, "fchmod", temp));
  }
  if (full_flush(file.get(), os) != 0) return std::unexpected(system_error(errno, "fsync", temp));
  // Some file systems report a failed write only at close, so the result counts as part of the
  // write.
  if (file.close() != 0) return std::unexpected(system_error(errno, "close", temp));
  return {};
}

// Removes a temporary that will not be used, and flushes its directory so that the name does not
// come back after a power cut. Best effort: failures are ignored.
void discard_temporary(const Path& temp, Os& os) {
  if (os.unlink(temp.c_str()) == 0) (void)sync_directory(temp.parent_path(), os);
}

// Creates `temp` exclusively, fills it and renames it over `target`; then flushes the directory
// unless told not to. No temporary outlives a failure.
std::expected<void, WriteAtomicError> replace_through(const Path& target, const Path& temp,
                                                      std::string_view bytes, mode_t mode,
                                                      bool sync_parent, Os& os) {
  // O_EXCL refuses an existing file or link of that name, so another writer's temporary is never
  // opened or shortened.
  auto file = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600, os);
  if (!file) return std::unexpected(std::move(file.error()));  // not ours to remove
  auto filled = fill_temporary(std::move(*file), bytes, mode, temp, os);
  // Runs only once the content is flushed and the file closed. The rename swaps the name in one
  // step, so a reader opening the target finds the old file or the complete new one.
  if (filled && os.rename(temp.c_str(), target.c_str()) != 0) {
    filled = std::unexpected(system_error(errno, "rename", target));
  }
  if (!filled) {
    discard_temporary(temp, os);
    return std::unexpected(std::move(filled.error()));
  }
  if (!sync_parent) return {};
  // The target already has the new content here. The separate error type tells the caller that
  // only durability is in doubt, not that the old file is still in place.
  if (auto synced = sync_directory(target.parent_path(), os); !synced) {
    return std::unexpected(PostReplaceError{std::move(synced.error())});
  }
  return {};
}

}  // namespace

// Unlike write_atomic, it does not create missing parent directories and uses `options.mode`
// without masking it. The target needs a parent in its path, so a bare file name is refused with
// EINVAL.
Result<void> atomic_replace(const Path& target, std::string_view bytes,
                            const ReplaceOptions& options, Os& os) {
  const Path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(system_error(EINVAL, "replace", target));
  }
  // A fresh random name per call keeps simultaneous writers of one target off each other's
  // temporaries; the last rename wins.
  auto uuid = random::uuid_v4();
  if (!uuid) return std::unexpected(Error{Fault::Random, 0, "name temporary", target.string()});
  if (options.uuid_without_hyphens) std::erase(*uuid, '-');
  const Path temp =
      parent / (std::string(options.temp_prefix) + *uuid + std::string(options.temp_suffix));

  auto replaced =
      replace_through(target, temp, bytes, options.mode, options.sync_directory, os);
  if (!replaced) {
    // The result type here has no room for the distinction, so a failed directory flush comes back
    // as a plain Error although the target has already been replaced.
    if (auto* post = std::get_if<PostReplaceError>(&replaced.error())) {
      return std::unexpected(std::move(post->source));
    }
    return std::unexpected(std::get<Error>(std::move(replaced.error())));
  }
  return {};
}

// lock_exclusive takes both its time and its pauses from the Waiter, so the two must run on the
// same clock.
std::chrono::steady_clock::time_point Waiter::now() { return std::chrono::steady_clock::now(); }

void Waiter::sleep_for(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

Waiter& Waiter::system() {
  // Never destroyed, like Os::system(): the identity store's lock is waited for on it, by a
  // router start given up on that may still run while the process exits.
  static Waiter& waiter = never_destroyed<Waiter>();
  return waiter;
}

// Gives up the lock held so far before taking the other's. The self check keeps an assignment to
// itself from unlocking the file.
LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

// Unlocks before closing because a flock lock belongs to the open file description: closing alone
// would leave it held while a duplicate descriptor, such as a forked child's, is still open.
void LockedFile::release() noexcept {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

// Polls without blocking so that the time limit, the deadline and a stop request can all end the
// wait; each of the three is reported as EWOULDBLOCK. The lock is tried before the clock is looked
// at, so a free lock is taken even with a limit of zero.
Result<void> lock_exclusive(int fd, const LockWait& wait, const Path& path, Waiter& waiter) {
  const auto limit = waiter.now() + wait.limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(system_error(errno, "flock", path));
    const auto now = waiter.now();
    if (now >= limit || (wait.deadline && now >= *wait.deadline) || wait.stop.stop_requested()) {
      return std::unexpected(system_error(EWOULDBLOCK, "flock", path));
    }
    // The pause is not cut to the time left: with a limit of 100 ms and a period of 30 ms, tries
    // fall at about 0, 30, 60, 90 and 120 ms, and only the last gives up.
    waiter.sleep_for(wait.period);
  }
  return {};
}

// --- Transactional file operations ---------------------------------------------------------------

namespace {

// Also the largest backup that can be made: create_backup reads its temporary back under this
// limit, so longer content fails there and leaves no backup.
constexpr std::size_t kBackupReadLimit = 16 * 1024 * 1024;
constexpr int kBackupNameAttempts = 16;

// The temporary and backup names end in this form. is_atomic_temporary_name counts on its 32
// digits without hyphens, so the two must change together.
std::optional<std::string> uuid_hex() {
  auto uuid = random::uuid_v4();
  if (!uuid) return std::nullopt;
  std::erase(*uuid, '-');
  return std::move(*uuid);
}

// The file name of `path` when it is a usable UTF-8 name, else `fallback`.
std::string name_or(const Path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) {
    return std::string(fallback);
  }
  return name;
}

// "YYYYMMDD-HHMMSS.nnnnnnnnn" of the current UTC time.
std::string backup_stamp() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "202401". Fixed widths make
  // the stamps sort by time as text.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec);
}

// A BackupError holds either a system error or a fixed text; this makes the second kind, for
// checks that failed without an errno.
BackupError backup_text(std::string_view text) {
  return BackupError{std::nullopt, std::string(text)};
}
BackupError backup_system(Error error) { return BackupError{std::move(error), {}}; }

// True for empty text as well, so the caller has to check the length first.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Starts over when a signal interrupts the flush. On failure errno is still that of fsync, and
// callers read it before doing anything else.
int full_flush(int fd, Os& os) {
  int rc = 0;
  do {
    rc = os.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string message(const WriteAtomicError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

// The temporary sits in the target's own directory because rename and link do not work across file
// systems. "config.json" gives ".config.json-" and 32 hexadecimal digits, the shape
// is_atomic_temporary_name recognizes.
Result<Path> atomic_temporary_path(const Path& target) {
  auto hex = uuid_hex();
  if (!hex) return std::unexpected(Error{Fault::Random, 0, "name temporary", target.string()});
  return target.parent_path() / ("." + name_or(target, "tmp") + "-" + *hex);
}

// For "a.json" and the label "old" the name reads like "a.json.old-20240131-120000.000000005-" and
// 32 hexadecimal digits. The random part keeps two backups with the same stamp apart.
Result<std::string> backup_name(const Path& source, std::string_view label) {
  auto hex = uuid_hex();
  if (!hex) return std::unexpected(Error{Fault::Random, 0, "name backup", source.string()});
  return fmt::format("{}.{}-{}-{}", name_or(source, "backup"), label, backup_stamp(), *hex);
}

bool is_atomic_temporary_name(std::string_view name) {
  constexpr std::size_t kHex = 32;
  // The shortest match has 35 characters: the dot, one character of the file's name, the hyphen
  // and 32 digits. The check also keeps the index below from running past the start.
  if (name.size() < 1 + 1 + 1 + kHex || name.front() != '.') return false;
  if (name[name.size() - kHex - 1] != '-') return false;
  return is_lower_hex(name.substr(name.size() - kHex));
}

// The four arguments select the internal function above, so this does not call itself.
Result<void> make_directories(const Path& path, mode_t mode, Os& os) {
  return make_directories(path, mode, true, os);
}

// Many writes into one directory then cost a single flush. Paths are compared as written, so two
// spellings of one directory are kept as two entries.
void PendingDirectories::add(const Path& directory) {
  if (std::ranges::find(pending_, directory) == pending_.end()) pending_.push_back(directory);
}

// An entry is removed only after its flush succeeded. After an error that directory and those
// behind it are still listed, and a later call goes on from there.
Result<void> PendingDirectories::flush(Os& os) {
  while (!pending_.empty()) {
    if (auto synced = sync_directory(pending_.front(), os); !synced) return synced;
    pending_.erase(pending_.begin());
  }
  return {};
}

namespace {

// write_atomic up to the rename; the directory is flushed when `pending` is null, else added to it.
std::expected<void, WriteAtomicError> write_atomic_to(const Path& target, std::string_view content,
                                                      mode_t mode, bool keep_private,
                                                      PendingDirectories* pending, Os& os) {
  const Path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(system_error(EINVAL, "missing parent", target));
  }
  // Missing parents are created with 0777 less the umask, and are flushed right away even when the
  // target's own directory is left to `pending`.
  if (auto made = make_directories(parent, 0777, os); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto temp = atomic_temporary_path(target);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // `keep_private` overrides the mode with 0600; otherwise only the nine permission bits are used,
  // so 04755 becomes 0755.
  auto replaced = replace_through(target, *temp, content, keep_private ? 0600 : (mode & 0777),
                                  pending == nullptr, os);
  // Added only after the rename, since a failed write leaves no new name to make durable.
  if (replaced && pending != nullptr) pending->add(parent);
  return replaced;
}

}  // namespace

std::expected<void, WriteAtomicError> write_atomic(const Path& target, std::string_view content,
                                                   mode_t mode, bool keep_private, Os& os) {
  return write_atomic_to(target, content, mode, keep_private, nullptr, os);
}

// Success means the content is in place, but its name may not survive a power cut until the caller
// has run pending.flush().
Result<void> write_atomic(const Path& target, std::string_view content, mode_t mode,
                          bool keep_private, PendingDirectories& pending, Os& os) {
  auto written = write_atomic_to(target, content, mode, keep_private, &pending, os);
  // The get cannot throw: PostReplaceError arises only from the directory flush, which is skipped
  // when `pending` is given.
  if (!written) return std::unexpected(std::get<Error>(std::move(written.error())));
  return {};
}

// A file already gone counts as removed, and the directory is still flushed, since an earlier
// removal may not be durable yet.
Result<void> remove_and_sync(const Path& path, Os& os) {
  if (os.unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error(errno, "unlink", path));
  }
  const Path parent = path.parent_path();
  return sync_directory(parent.empty() ? path : parent, os);
}

// Looks at the path, the opened descriptor and the path again, and requires the same device and
// inode each time, so the bytes compared come from the file that bears this name. Works for a
// temporary as well as for a finished backup.
std::expected<void, BackupError> verify_private_backup(const Path& path, std::string_view expected,
                                                       Os& os) {
  auto before = lstat(path);
  if (!before) return std::unexpected(backup_system(std::move(before.error())));
  // Checked before the open so that a link or a pipe is turned away without being opened.
  if (!S_ISREG(before->st_mode)) return std::unexpected(backup_text("backup identity is unsafe"));
  auto file = open(path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) return std::unexpected(backup_system(std::move(file.error())));
  struct stat opened{};
  if (::fstat(file->get(), &opened) != 0) {
    return std::unexpected(backup_system(system_error(errno, "fstat", path)));
  }
  const auto same = [&](const struct stat& m) {
    return S_ISREG(m.st_mode) && m.st_dev == before->st_dev && m.st_ino == before->st_ino;
  };
  if (!same(opened)) return std::unexpected(backup_text("backup identity changed"));
  auto after = lstat(path);
  if (!after) return std::unexpected(backup_system(std::move(after.error())));
  if (!same(*after)) return std::unexpected(backup_text("backup path identity changed"));
  auto bytes = read_all(file->get(), kBackupReadLimit, static_cast<std::size_t>(opened.st_size),
                        path, os);
  if (!bytes) return std::unexpected(backup_text("backup read-back failed"));
  if (bytes->view() != expected) return std::unexpected(backup_text("backup content mismatch"));
  return {};
}

namespace {

// A backup named by `label` (a fresh name each attempt), or by `chosen` (that name only) when it
// is not empty.
std::expected<Path, BackupError> create_backup(const Path& source, std::string_view content,
                                               mode_t mode, std::string_view label,
                                               std::string_view chosen,
                                               PendingDirectories* pending, Os& os) {
  const Path parent = source.parent_path();
  if (parent.empty() || !source.has_filename()) {
    return std::unexpected(backup_text("missing parent"));
  }
  // The bytes go to a temporary that is flushed and read back before the backup's own name
  // exists, so a crash never leaves a partial file under that name; the temporary has the shape
  // the start-up sweep removes.
  auto temp = atomic_temporary_path(source);
  if (!temp) return std::unexpected(backup_system(std::move(temp.error())));
  auto file = open(*temp, O_WRONLY | O_CREAT | O_EXCL, 0600, os);
  if (!file) return std::unexpected(backup_system(std::move(file.error())));
  const auto drop_temp = [&] { discard_temporary(*temp, os); };
  // Group and other bits are dropped, and owner read is always added because the read-back must
  // open the file: 0644 becomes 0600, and 0 becomes 0400.
  if (auto filled = fill_temporary(std::move(*file), content, (mode & 0700) | 0400, *temp, os);
      !filled) {
    drop_temp();
    return std::unexpected(backup_system(std::move(filled.error())));
  }
  if (auto checked = verify_private_backup(*temp, content, os); !checked) {
    drop_temp();
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<Path> backup;
  // Generated names get several tries, each with a new stamp and random part. A chosen name would
  // only meet the same file again, so it gets one.
  const int attempts = chosen.empty() ? kBackupNameAttempts : 1;
  for (int attempt = 0; attempt < attempts && !backup; ++attempt) {
    auto name =
        chosen.empty() ? backup_name(source, label) : Result<std::string>(std::string(chosen));
    if (!name) {
      drop_temp();
      return std::unexpected(backup_system(std::move(name.error())));
    }
    Path candidate = parent / *name;
    // link fails with EEXIST where rename would overwrite, so an existing backup is never lost.
    // Both names now lead to the same verified file.
    if (os.link(temp->c_str(), candidate.c_str()) == 0) {
      backup = std::move(candidate);
    } else if (errno != EEXIST) {
      // Built before the cleanup, whose own calls may change errno.
      Error error = system_error(errno, "link", candidate);
      drop_temp();
      return std::unexpected(backup_system(std::move(error)));
    }
  }
  if (!backup) {
    drop_temp();
    return std::unexpected(backup_text("could not allocate unique backup path"));
  }
  Result<void> done;
  if (os.unlink(temp->c_str()) != 0) done = std::unexpected(system_error(errno, "unlink", *temp));
  // Runs after both the link and the unlink, so one flush covers the new name and the removal of
  // the temporary.
  if (done && pending == nullptr) done = sync_directory(parent, os);
  // The caller gets an error and no path, so the backup's name is removed too rather than left
  // behind unannounced.
  if (!done) {
    drop_temp();
    (void)remove_and_sync(*backup, os);
    return std::unexpected(backup_system(std::move(done.error())));
  }
  if (pending != nullptr) pending->add(parent);
  return std::move(*backup);
}

}  // namespace

std::expected<Path, BackupError> create_private_backup(const Path& source, std::string_view content,
                                                       mode_t mode, std::string_view label,
                                                       Os& os) {
  return create_backup(source, content, mode, label, {}, nullptr, os);
}

// The backup's bytes are already flushed on return, but its name is durable only after
// pending.flush(). Flush before changing the source if the backup must outlive a crash.
std::expected<Path, BackupError> create_private_backup(const Path& source, std::string_view content,
                                                       mode_t mode, std::string_view label,
                                                       PendingDirectories& pending, Os& os) {
  return create_backup(source, content, mode, label, {}, &pending, os);
}

std::expected<Path, BackupError> create_private_backup_named(const Path& source,
                                                             std::string_view content, mode_t mode,
                                                             std::string_view name,
                                                             PendingDirectories& pending, Os& os) {
  // The name must be a single path component: a slash would place the backup outside the source's
  // directory, and "." and ".." name directories.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(backup_text("could not allocate unique backup path"));
  }
  return create_backup(source, content, mode, {}, name, &pending, os);
}

}  // namespace quorlane::fs
