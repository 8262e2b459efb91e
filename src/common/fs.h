#pragma once
// File-system helpers shared by every module that keeps files of its own: guarded reads of
// private files (no symbolic link followed, owner and mode checked, size capped) and the one way
// this system writes a file, an atomic replace through a temporary sibling that is fully flushed.
//
// Errors are values and carry the failing step, the path and errno; never file content.

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.h"

namespace quorlane::fs {

using Path = std::filesystem::path;

enum class Fault : std::uint8_t {
  System,      // an operating-system call failed; `Error::code` holds its errno
  Random,      // the random source failed while naming a temporary file
  WrongType,   // the path exists but is of another kind (a symbolic link is never followed)
  WrongOwner,  // it belongs to another user than the effective user
  WrongMode,   // its permission bits differ from the required ones
  TooLarge,    // it holds more bytes than the caller's limit
};

struct Error {
  Fault fault = Fault::System;
  int code = 0;           // errno for Fault::System, 0 otherwise
  std::string operation;  // the failing step: "lstat", "open", "write", "fsync", "rename", ...
  std::string path;

  bool not_found() const noexcept { return fault == Fault::System && code == ENOENT; }
  // A lock that another holder keeps (`lock_exclusive`).
  bool would_block() const noexcept { return fault == Fault::System && code == EWOULDBLOCK; }
  // "rename /a/.tmp-… /a/b: No such file or directory"-style text for logs.
  std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

// An owned file descriptor, closed when released (a failing close is then ignored).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;
  // Closes now and reports the outcome (0, or -1 with errno set).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The operating-system calls whose failures callers need to simulate. The base class is the
// one production implementation; a test derives from it and fails the calls it chooses. Every
// call returns what the system call returns and sets errno the same way.
class Os {
 public:
  virtual ~Os() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  // Further calls of the agent transactions.
  virtual int fchmod(int fd, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int link(const char* from, const char* to);
  virtual int mkdir(const char* path, mode_t mode);
  // What tells one file system from another: the device a folder is on (following links), the
  // file system's identity as the kernel reports it (statfs's f_type and f_fsid) and a folder's
  // birth time (statx, `STATX_BTIME`, with the mount it is on, `STATX_MNT_ID`).
  virtual int stat(const char* path, struct stat* out);
  // The path itself, a final link not followed: what kind of place it is.
  virtual int lstat(const char* path, struct stat* out);
  // The target a link holds, not terminated (readlink(2)).
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
  virtual int statfs(const char* path, struct statfs* out);
  virtual int statx(const char* path, unsigned int mask, struct statx* out);

  static Os& system();
};

// Metadata of the path itself; a final symbolic link is not followed.
Result<struct stat> lstat(const Path& path);

// A regular file owned by the effective user whose permission bits (mode & 0777) are exactly
// `mode`; set-user, set-group and sticky bits are not looked at.
Result<void> expect_private_file(const struct stat& meta, mode_t mode, const Path& path);
// A directory (not a link to one) owned by the effective user.
Result<void> expect_own_directory(const struct stat& meta, const Path& path);

// open(2) with O_NOFOLLOW and O_CLOEXEC added to `flags`.
Result<Fd> open(const Path& path, int flags, mode_t mode, Os& os);

// Reads `fd` to its end. More than `limit` bytes is Fault::TooLarge; at most `limit` + 1
// bytes are ever read. `size_hint` (e.g. the file's size) sizes the first allocation.
Result<secret::Bytes> read_all(int fd, std::size_t limit, std::size_t size_hint, const Path& path,
                               Os& os);

// Writes every byte to `fd`, retrying short and interrupted writes; a write that takes nothing
// fails with EIO.
Result<void> write_all(int fd, std::string_view bytes, const Path& path, Os& os);

// Reads a private file: nothing when the name does not exist; otherwise the file must pass
// `expect_private_file` with `mode` and hold at most `limit` bytes. A symbolic link is refused,
// never followed. Files that fail a check are left as they are.
Result<std::optional<secret::Bytes>> read_private(const Path& path, mode_t mode, std::size_t limit,
                                                  Os& os);

// Creates the directory and its missing parents, each new one with `mode` (less the umask).
// An existing directory, or a symbolic link to one, is not an error.
Result<void> create_directories(const Path& path, mode_t mode, Os& os);
// Sets the permission bits of `path` exactly.
Result<void> set_mode(const Path& path, mode_t mode);
// The process's file creation mask, read without changing it (022 when it cannot be read).
mode_t current_umask();
// Opens the directory (a symbolic link to one is followed, as by chmod) and sets its permission
// bits exactly on the open descriptor.
Result<void> set_directory_mode(const Path& path, mode_t mode, Os& os);

// Opens the directory read-only and flushes it, so that entries created or renamed in it are
// durable.
Result<void> sync_directory(const Path& path, Os& os);

struct ReplaceOptions {
  // The temporary sibling is named this prefix, a new version-4 UUID, then the suffix.
  std::string_view temp_prefix = ".tmp-";
  std::string_view temp_suffix = "";
  // The UUID as 32 lower-case hexadecimal digits without hyphens rather than its usual form.
  bool uuid_without_hyphens = false;
  // Exact permission bits of the new file, whatever the umask.
  mode_t mode = 0600;
  // Flush the directory after the rename, so that the new name is durable.
  bool sync_directory = true;
};

// Replaces `target` with `bytes` atomically: creates the temporary sibling exclusively, writes
// every byte, flushes it, renames it over the target and flushes the directory. A failure before
// the rename leaves the target as it was; a failing directory flush is reported although the new
// content is in place. No temporary file outlives a call. The directory flush is skipped when
// `options.sync_directory` is false.
Result<void> atomic_replace(const Path& target, std::string_view bytes,
                            const ReplaceOptions& options, Os& os);

// --- Advisory locks ------------------------------------------------------------------------------

// The clock and the sleep of waiting loops; a test derives from it to run them without waiting.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual std::chrono::steady_clock::time_point now();
  virtual void sleep_for(std::chrono::milliseconds period);

  static Waiter& system();
};

struct LockWait {
  std::chrono::milliseconds period;  // between two attempts
  std::chrono::milliseconds limit;   // the longest wait, counted from the call
  // The caller's own end, when it comes before the limit.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  // A stop request ends the wait like the limit, checked once every period.
  std::stop_token stop = {};
};

// An open file whose descriptor holds an exclusive flock: unlocked, then closed, by `release`
// or at end of scope (errors of either step are ignored).
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(Fd file) noexcept : file_(std::move(file)) {}
  LockedFile(LockedFile&&) noexcept = default;
  LockedFile& operator=(LockedFile&& other) noexcept;
  ~LockedFile() { release(); }

  bool held() const noexcept { return static_cast<bool>(file_); }
  void release() noexcept;

 private:
  Fd file_;
};

// Takes an exclusive flock on `fd`. The first attempt is always made, so a free lock is taken
// even past the deadline; while another holder keeps the lock it is tried again every `period`
// until the limit or the deadline is reached, and then fails with `would_block()`. Any other
// failure of flock (an interrupted call included) is returned at once. The lock belongs to the
// open file description: whoever holds `fd` (or a duplicate of it) holds the lock, which is why
// every descriptor this system opens is close-on-exec.
Result<void> lock_exclusive(int fd, const LockWait& wait, const Path& path,
                            Waiter& waiter = Waiter::system());

// --- Transactional file operations ---------------------------------------------------------------
// The agent transactions write, remove and back up files only through these. Every call they make
// goes through `Os`, so a test can record the order of the calls or stop the process before any.

// fsync(2), retried while it is interrupted.
int full_flush(int fd, Os& os);

// The target already holds the new content; the flush of its directory after the rename failed.
struct PostReplaceError {
  Error source;
  std::string message() const { return source.message(); }
};

// What `write_atomic` reports: an `Error` when the target was not replaced, a `PostReplaceError`
// when it was.
using WriteAtomicError = std::variant<Error, PostReplaceError>;
std::string message(const WriteAtomicError& error);

// The temporary sibling of `target` that `write_atomic` uses: ".<name>-<32 hex>" ("tmp" for a
// name that is not UTF-8). True for names of that shape.
Result<Path> atomic_temporary_path(const Path& target);
bool is_atomic_temporary_name(std::string_view name);

// Creates the directory and its missing ancestors (`mode`, less the umask) and flushes each new
// one into its parent, so that a path it leads to survives a power cut.
Result<void> make_directories(const Path& path, mode_t mode, Os& os);

// Directories holding entries (renames, links, removals) that are not flushed yet. A transaction
// that changes several files flushes each of their directories once, at the point where its
// ordering needs those entries durable, instead of once per file.
class PendingDirectories {
 public:
  void add(const Path& directory);
  bool empty() const noexcept { return pending_.empty(); }
  // Flushes every pending directory once, in the order they were first added. A directory whose
  // flush fails stays pending, as do those after it; the first failure is returned.
  Result<void> flush(Os& os);

 private:
  std::vector<Path> pending_;
};

// Replaces `target` atomically, creating missing parent directories: exclusive temporary
// ".<name>-<32 hex>", permission bits 0600 (or `mode & 0777` unless `keep_private`) set on the
// descriptor, every byte written, flushed, renamed over the target, directory flushed. The file's
// bytes and mode are durable before its name is.
std::expected<void, WriteAtomicError> write_atomic(const Path& target, std::string_view content,
                                                   mode_t mode, bool keep_private,
                                                   Os& os);
// The same, except that the directory flush after the rename is left to the caller: the target's
// directory joins `pending`. Every failure this reports came before the rename.
Result<void> write_atomic(const Path& target, std::string_view content, mode_t mode,
                          bool keep_private, PendingDirectories& pending, Os& os);

// Removes the file (a missing one is fine) and flushes the directory that held it.
Result<void> remove_and_sync(const Path& path, Os& os);

// Failures of a private backup beyond the system calls: `text` is one of "missing parent",
// "could not allocate unique backup path", "backup identity is unsafe", "backup identity
// changed", "backup path identity changed", "backup read-back failed", "backup content mismatch".
struct BackupError {
  std::optional<Error> system;
  std::string text;
  std::string message() const { return system ? system->message() : text; }
};

// The backup of `source` taken before a change: "<name>.<label>-<YYYYMMDD-HHMMSS.nnnnnnnnn>-<32
// hex>" beside it ("backup" for a name that is not UTF-8), permission bits (mode & 0700) | 0400,
// holding exactly `content`. The bytes are written under a temporary name, flushed, read back and
// compared, and only then linked to the backup's name, so a backup name never shows partial
// content. Returns the backup's path.
std::expected<Path, BackupError> create_private_backup(const Path& source, std::string_view content,
                                                       mode_t mode, std::string_view label,
                                                       Os& os);
// The same, except that the flush of the backup's directory is left to the caller: the
// directory joins `pending`, and the backup's name is durable only once that is flushed.
std::expected<Path, BackupError> create_private_backup(const Path& source, std::string_view content,
                                                       mode_t mode, std::string_view label,
                                                       PendingDirectories& pending,
                                                       Os& os);

// The name of a new backup of `source` as `create_private_backup` names it under `label`, for a
// caller that must know the name before the backup is taken.
Result<std::string> backup_name(const Path& source, std::string_view label);
// `create_private_backup` under `name`, a name `backup_name` gave: that name only, so an entry
// already there fails it ("could not allocate unique backup path").
std::expected<Path, BackupError> create_private_backup_named(const Path& source,
                                                             std::string_view content, mode_t mode,
                                                             std::string_view name,
                                                             PendingDirectories& pending,
                                                             Os& os);

// Reads the backup back (a regular file, not a link, the same file before, while and after it is
// opened, at most 16 MiB) and compares it with `expected`.
std::expected<void, BackupError> verify_private_backup(const Path& path, std::string_view expected,
                                                       Os& os);

}  // namespace quorlane::fs
