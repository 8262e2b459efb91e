#pragma once
// The confirmation remembered from the last port-occupant inspection that offered to terminate
// the process: its one-time token (wiped when dropped or replaced), the manager session that
// issued it and its expiry. One slot in the application state, empty at start-up, never
// persisted. Its lock is held across the manager calls of an inspection or a termination, so
// those run one after another.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/secret.h"

namespace quorlane::desktop::shell {

struct PendingOccupant {
  secret::SecretString confirmation_token;
  std::uint64_t session_epoch = 0;
  std::chrono::system_clock::time_point expires_at;
};

struct PendingOccupantSlot {
  std::mutex mutex;
  std::optional<PendingOccupant> pending;
};

}  // namespace quorlane::desktop::shell
