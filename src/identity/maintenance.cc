/*
 * Keeps the device identity current by repeating passes until a stop is requested. Each pass
 * flushes queued work, reads the state and then polls, renews or does nothing; its outcome tells
 * `run_maintenance` whether to use the pass's own delay or a growing back-off. The failure count
 * lives in that loop, so it starts at 0 with every run.
 */
#include "identity/maintenance.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/random.h"

namespace quorlane::identity {

namespace {

using std::chrono::seconds;

constexpr seconds kPollDelay{5};
constexpr seconds kIdleDelay{30};
// The highest exponent in `backoff`: 5 s doubled six times is 320 s, already above the 300 s cap.
constexpr std::uint32_t kMaxFailures = 6;

// A login the service refused, or that lapsed: its error is noted and it is not polled again.
bool refused(const State& state) {
  return state.last_error &&
         (*state.last_error == IdentityError(IdentityError::ClientCertRejected).code() ||
          *state.last_error == IdentityError(IdentityError::CertReauthRequired).code());
}

}  // namespace

MaintenanceEnv MaintenanceEnv::system() {
  return MaintenanceEnv{
      .sleep =
          [](std::chrono::milliseconds duration, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // Nothing notifies `wake` and the predicate stays false, so the wait ends by timeout
            // or stop, and the stop token tells which.
            return !wake.wait_for(lock, stop, duration, [] { return false; }) &&
                   !stop.stop_requested();
          },
      .random16 =
          [] {
            auto bytes = random::bytes(2);
            if (!bytes) return std::uint16_t{0};
            const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
            return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
          },
  };
}

seconds backoff(std::uint32_t failures) {
  // Limiting the shift keeps any count in range: 3 gives 5 << 3 = 40 s, 6 gives 320 s, cut to 300
  // s.
  const seconds doubled(5LL << std::min(failures, kMaxFailures));
  return std::min(doubled, seconds(300));
}

PassOutcome maintenance_pass(const MaintainedIdentity& client, std::stop_token stop) {
  // The result is not looked at, so undelivered revocations do not make the pass fail.
  client.flush_for(kPassFlushLimit, stop);
  auto state = client.read_state();
  if (!state) return {.failed = true};
  // A refused login falls through, so it does not hold up a renewal.
  if (state->pending && state->pending->started && !refused(*state)) {
    return {.failed = !client.poll(stop), .delay = kPollDelay};
  }
  if (!state->renewal) {
    if (!state->active) return {.delay = kIdleDelay};
    // With 8 days left the pass idles; at exactly 7 days it renews.
    if (state->active->certificate.not_after > client.now() + kRenewalWindow) {
      return {.delay = kIdleDelay};
    }
  }
  return {.failed = !client.renew(stop), .delay = kIdleDelay};
}

void run_maintenance(const MaintainedIdentity& client, std::stop_token stop,
                     const MaintenanceEnv& env) {
  std::uint32_t failures = 0;
  while (!stop.stop_requested()) {
    const PassOutcome pass = maintenance_pass(client, stop);
    // A pass cut short by the stop is not counted as a failure.
    if (stop.stop_requested()) return;
    std::chrono::milliseconds wait = pass.delay;
    if (pass.failed) {
      failures = std::min(failures + 1, kMaxFailures);
      wait = backoff(failures);
    } else {
      failures = 0;
    }
    // The bytes 0x34 0x12 give 4660, so 660 ms are added; after a third failure the wait is 40.66
    // s.
    wait += std::chrono::milliseconds(env.random16() % 1000);
    if (!env.sleep(wait, stop)) return;
  }
}

}  // namespace quorlane::identity
