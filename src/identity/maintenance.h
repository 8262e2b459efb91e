#pragma once
// The background maintenance of the device identity: polls a login the user is approving,
// renews the certificate in its last seven days, and delivers queued revocations and
// cancellations. It records nothing itself; the client operations note their own errors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "identity/client.h"

namespace quorlane::identity {

// What the loop waits with; injected so that its timing can be checked without waiting.
struct MaintenanceEnv {
  // Sleeps for the duration; false when `stop` was requested first.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  // Two bytes of the system's secure random source, little-endian; 0 when it fails.
  std::function<std::uint16_t()> random16;

  static MaintenanceEnv system();
};

struct PassOutcome {
  bool failed = false;
  std::chrono::seconds delay{0};

  friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

// How long a pass may spend delivering revocations and cancellations.
inline constexpr std::chrono::seconds kPassFlushLimit{2};

// One pass: flush (bounded), then poll a started login, or renew a pending renewal or a
// certificate within 7 days of its end.
PassOutcome maintenance_pass(const MaintainedIdentity& client, std::stop_token stop);

// The wait after `failures` consecutive failed passes (1 to 6): 10, 20, 40, 80, 160, 300 s.
std::chrono::seconds backoff(std::uint32_t failures);

// Runs passes until `stop` is requested; each wait is the pass's delay, or the back-off after a
// failure, plus up to 999 ms of jitter.
void run_maintenance(const MaintainedIdentity& client, std::stop_token stop,
                     const MaintenanceEnv& env = MaintenanceEnv::system());

}  // namespace quorlane::identity
