/*
 * Takes the agent transaction lock by one of two routes. The first creates and repairs the
 * directory and lock file, while the second changes neither and compares device and inode around
 * its open. Both hand the open descriptor to acquire_opened, which waits for the lock and moves
 * the descriptor into the returned TransactionLock.
 */
#include "manager/agent/lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace quorlane::agent {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kLockMode = 0600;

OperationError prepare_failed() {
  return OperationError(ErrorCode::WriteFailed, "could not prepare Agent transaction state");
}

OperationError state_invalid(std::string_view message) {
  return OperationError(ErrorCode::ModelStateInvalid, std::string(message));
}

// Drops the file type bits, so a regular file's 0100600 compares equal to 0600.
mode_t permission_bits(const struct stat& meta) { return meta.st_mode & 0777; }

}  // namespace

OperationError lock_busy() {
  return OperationError(ErrorCode::AgentOperationBusy, "Another Agent operation is in progress");
}

OperationError identity_changed() { return state_invalid("transaction lock identity changed"); }

OperationError path_changed() { return state_invalid("transaction lock path identity changed"); }

std::expected<TransactionLock, OperationError> acquire_opened(fs::Fd file, Deadline deadline,
                                                              fs::Waiter& waiter) {
  auto locked = fs::lock_exclusive(
      file.get(), {.period = kLockPoll, .limit = kLockWait, .deadline = deadline}, kLockFileName,
      waiter);
  // Only a lock still held elsewhere counts as busy. Other locking errors become WriteFailed, even
  // for a caller that came through acquire_existing_transaction_lock.
  if (!locked) return std::unexpected(locked.error().would_block() ? lock_busy() : prepare_failed());
  return TransactionLock(std::move(file));
}

std::expected<TransactionLock, OperationError> acquire_transaction_lock(
    const std::filesystem::path& state_dir, Deadline deadline, fs::Os& os, fs::Waiter& waiter) {
  if (!fs::create_directories(state_dir, 0777, os) ||
      !fs::set_directory_mode(state_dir, kDirectoryMode, os)) {
    return std::unexpected(prepare_failed());
  }
  const std::filesystem::path path = state_dir / kLockFileName;
  // A symbolic link at the lock path is followed, as the directory's own is.
  fs::Fd file(os.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so the
  // exact 0600 is set here. acquire_existing_transaction_lock refuses any other mode.
  if (!file || ::fchmod(file.get(), kLockMode) != 0) return std::unexpected(prepare_failed());
  return acquire_opened(std::move(file), deadline, waiter);
}

std::expected<TransactionLock, OperationError> acquire_existing_transaction_lock(
    const std::filesystem::path& state_dir, Deadline deadline, fs::Os& os, fs::Waiter& waiter) {
  // lstat does not follow a link, so a symbolic link fails the S_ISDIR test even when it leads to
  // a directory.
  auto dir = fs::lstat(state_dir);
  if (!dir || !S_ISDIR(dir->st_mode) || permission_bits(*dir) != kDirectoryMode) {
    return std::unexpected(state_invalid("invalid transaction state directory"));
  }
  const std::filesystem::path path = state_dir / kLockFileName;
  auto examined = fs::lstat(path);
  if (!examined || !S_ISREG(examined->st_mode) || permission_bits(*examined) != kLockMode) {
    return std::unexpected(state_invalid("invalid transaction lock"));
  }
  // Without O_CREAT, a lock file removed since the lstat makes this fail instead of being made
  // anew.
  fs::Fd file(os.open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!file) return std::unexpected(state_invalid("invalid transaction lock"));
  struct stat opened{};
  // The path could have been replaced between lstat and open. Device and inode are compared
  // together because inode numbers repeat across file systems.
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != examined->st_dev || opened.st_ino != examined->st_ino) {
    return std::unexpected(identity_changed());
  }
  // Looks at the path once more: a lock on a file no longer found there would not exclude a
  // process that opens its replacement.
  auto again = fs::lstat(path);
  if (!again || !S_ISREG(again->st_mode) || permission_bits(*again) != kLockMode ||
      again->st_dev != examined->st_dev || again->st_ino != examined->st_ino) {
    return std::unexpected(path_changed());
  }
  return acquire_opened(std::move(file), deadline, waiter);
}

}  // namespace quorlane::agent
