#pragma once
// The agent operation lock: an exclusive flock on "agent-operation.lock" in the agent transaction
// directory, so that no two processes (or services over one directory) plan, write, recover or
// detect at the same time. A busy lock is not queued: attempts every 25 ms for up to 5 s (or to
// the caller's deadline), then AGENT_OPERATION_BUSY.
//
// The descriptor is close-on-exec: a program started while an operation runs must not inherit
// it, or it would hold the lock for as long as it lives. The lock file is never removed, since
// unlinking a flock file lets two holders lock two different files.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/fs.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

inline constexpr std::string_view kLockFileName = "agent-operation.lock";
inline constexpr std::chrono::milliseconds kLockPoll{25};
inline constexpr std::chrono::milliseconds kLockWait{5000};

// A point on the monotonic clock; none: only the lock's own limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Holding one means holding the lock; released by `release` or at end of scope.
using TransactionLock = fs::LockedFile;

// Creates the directory (with its parents) and the lock file when missing, sets them to 0700
// and 0600, and locks. Preparation failures: WRITE_FAILED "could not prepare Agent transaction
// state".
std::expected<TransactionLock, OperationError> acquire_transaction_lock(
    const std::filesystem::path& state_dir, Deadline deadline, fs::Os& os,
    fs::Waiter& waiter = fs::Waiter::system());

// Creates and repairs nothing: the directory must be exactly 0700 and the lock file a regular
// file of exactly 0600 (no symbolic link at either), and the descriptor must name the file at
// the path before and after the open. Failures are MODEL_STATE_INVALID "invalid transaction
// state directory", "invalid transaction lock", "transaction lock identity changed" or
// "transaction lock path identity changed".
std::expected<TransactionLock, OperationError> acquire_existing_transaction_lock(
    const std::filesystem::path& state_dir, Deadline deadline, fs::Os& os,
    fs::Waiter& waiter = fs::Waiter::system());

// The locking loop of both: takes `file` and closes it on every failure.
std::expected<TransactionLock, OperationError> acquire_opened(
    fs::Fd file, Deadline deadline, fs::Waiter& waiter = fs::Waiter::system());

OperationError lock_busy();
OperationError identity_changed();
OperationError path_changed();

}  // namespace quorlane::agent
