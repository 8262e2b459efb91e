/*
 * Gives the identity files their fixed rules on top of the common file calls: directories at 0700,
 * files at 0600, and every file error reduced to an IdentityError. A lock is taken on a separate
 * private file and held through the returned object. Reads are bounded in size, and writes replace
 * the whole file.
 */
#include "identity/files.h"

#include <fcntl.h>

#include <utility>

namespace quorlane::identity::platform {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

std::unexpected<IdentityError> fail(const fs::Error& error) {
  return std::unexpected(to_identity_error(error));
}

// The private-file check on a path: its own metadata, without following a final link.
std::expected<void, IdentityError> check_private(const std::filesystem::path& path) {
  auto meta = fs::lstat(path);
  if (!meta) return fail(meta.error());
  if (auto ok = fs::expect_private_file(*meta, kFileMode, path); !ok) return fail(ok.error());
  return {};
}

}  // namespace

// Separates a failing system from a wrong file: failed calls and missing randomness mean storage
// is unavailable, while a wrong type, owner, mode or size means the state is invalid.
IdentityError to_identity_error(const fs::Error& error) noexcept {
  switch (error.fault) {
    case fs::Fault::System:
    case fs::Fault::Random:
      return IdentityError::IdentityStorageUnavailable;
    case fs::Fault::WrongType:
    case fs::Fault::WrongOwner:
    case fs::Fault::WrongMode:
    case fs::Fault::TooLarge:
      return IdentityError::IdentityStateInvalid;
  }
  return IdentityError::IdentityStorageUnavailable;
}

std::expected<void, IdentityError> directory(const std::filesystem::path& dir, fs::Os& os) {
  if (auto made = fs::create_directories(dir, kDirectoryMode, os); !made) return fail(made.error());
  // The check comes before the mode change, so a directory that fails it keeps its mode. lstat
  // looks at the name itself and not at a link's target.
  auto meta = fs::lstat(dir);
  if (!meta) return fail(meta.error());
  if (auto ok = fs::expect_own_directory(*meta, dir); !ok) return fail(ok.error());
  // Needed for a directory that already existed with other bits.
  if (auto set = fs::set_mode(dir, kDirectoryMode); !set) return fail(set.error());
  return {};
}

std::expected<Lock, IdentityError> Lock::acquire(const std::filesystem::path& lock_file,
                                                 fs::Os& os, std::stop_token stop,
                                                 fs::Waiter& waiter) {
  // An existing name must already pass; a missing one is created below.
  if (auto meta = fs::lstat(lock_file)) {
    if (auto ok = fs::expect_private_file(*meta, kFileMode, lock_file); !ok) return fail(ok.error());
  }
  auto file = fs::open(lock_file, O_RDWR | O_CREAT, kFileMode, os);
  if (!file) return fail(file.error());
  // Again: the file may have been created or replaced in between, or created with the bits the
  // umask left.
  if (auto ok = check_private(lock_file); !ok) return std::unexpected(ok.error());

  // Tries again every kLockPoll until kLockWait has passed or a stop is requested.
  if (auto locked = fs::lock_exclusive(file->get(), {.period = kLockPoll, .limit = kLockWait, .stop = std::move(stop)},
                                       lock_file, waiter);
      !locked) {
    // A lock still held by another becomes IdentityBusy and not a storage error, so callers can
    // tell waiting from failure.
    if (locked.error().would_block()) return std::unexpected(IdentityError::IdentityBusy);
    return fail(locked.error());
  }
  // The open file moves into the Lock, because closing it would release the lock.
  return Lock(lock_file, std::move(*file));
}

std::expected<std::optional<secret::Bytes>, IdentityError> read(const std::filesystem::path& file,
                                                                 fs::Os& os) {
  auto bytes = fs::read_private(file, kFileMode, kFileSizeLimit, os);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

std::expected<void, IdentityError> atomic_write(const std::filesystem::path& target,
                                                std::string_view bytes, fs::Os& os) {
  auto written = fs::atomic_replace(target, bytes, {.temp_prefix = kStagePrefix, .mode = kFileMode},
                                    os);
  if (!written) return fail(written.error());
  return {};
}

// Returns true only after a write; equal bytes leave the file untouched and give false.
std::expected<bool, IdentityError> write_if_changed(const std::filesystem::path& target,
                                                    std::string_view before,
                                                    std::string_view after, fs::Os& os) {
  if (before == after) return false;
  if (auto written = atomic_write(target, after, os); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace quorlane::identity::platform
