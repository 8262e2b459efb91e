#pragma once
// The identity's files on disk: the private directory "identity", the lock "identity.lock"
// and the state file written through an atomic replace. This is the only code of the device
// identity that touches the file system. Every refusal is an IdentityError and nothing refused
// is repaired: only the directory's mode is set each time it is prepared.
//
// Every call blocks (file-system calls, and up to 5 s of waiting for the lock); callers on the
// asynchronous runtime run them on its blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/fs.h"
#include "common/secret.h"
#include "identity/error.h"

namespace quorlane::identity::platform {

// The largest file `read` accepts; the store writes no more either.
inline constexpr std::size_t kFileSizeLimit = 524'288;
// Temporary siblings are this prefix followed by a version-4 UUID.
inline constexpr std::string_view kStagePrefix = ".identity-stage-";
inline constexpr std::chrono::milliseconds kLockWait{5000};
inline constexpr std::chrono::milliseconds kLockPoll{20};

// Creates the directory and its missing parents (each new one 0700), checks that it is a
// directory of the effective user (a symbolic link is refused) and sets its mode to 0700.
std::expected<void, IdentityError> directory(const std::filesystem::path& dir, fs::Os& os);

// Proof that the caller holds the identity lock: an exclusive flock on its own descriptor of the
// lock file, so it excludes other processes and other threads alike. Not recursive: a holder that
// asks again waits and gets IdentityBusy. Released (unlocked, then closed) at end of scope.
class Lock {
 public:
  // Opens (creating it 0600 if missing) and locks the file, polling every 20 ms for up to 5 s
  // on the monotonic clock; IdentityBusy when the time runs out or `stop` is requested first. A
  // lock file that is a symbolic link, not a regular file, not the effective user's or not
  // exactly 0600 is refused with IdentityStateInvalid; any other failure of the lock call with
  // IdentityStorageUnavailable.
  static std::expected<Lock, IdentityError> acquire(const std::filesystem::path& lock_file,
                                                    fs::Os& os, std::stop_token stop = {},
                                                    fs::Waiter& waiter = fs::Waiter::system());

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Lock(std::filesystem::path path, fs::Fd file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  fs::LockedFile file_;
};

// The bytes of a private file (the effective user's, exactly 0600, no symbolic link, at most
// kFileSizeLimit bytes), wiped when released; nothing when the file does not exist.
std::expected<std::optional<secret::Bytes>, IdentityError> read(
    const std::filesystem::path& file, fs::Os& os);

// Replaces `target` atomically with `bytes` through a ".identity-stage-<uuid>" sibling, mode
// 0600, flushing the file and then the directory. Takes no lock: the caller holds it.
std::expected<void, IdentityError> atomic_write(const std::filesystem::path& target,
                                                std::string_view bytes,
                                                fs::Os& os);

// `atomic_write` of `after` unless it equals `before` byte for byte; true when it wrote.
std::expected<bool, IdentityError> write_if_changed(const std::filesystem::path& target,
                                                    std::string_view before,
                                                    std::string_view after,
                                                    fs::Os& os);

// IdentityStorageUnavailable for a failed system call, IdentityStateInvalid for a file of the
// wrong kind, owner, mode or size.
IdentityError to_identity_error(const fs::Error& error) noexcept;

}  // namespace quorlane::identity::platform
