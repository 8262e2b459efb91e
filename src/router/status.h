#pragma once
// The router's status as other threads see it: one record under a mutex (phase, listen
// address, last failure) and three atomics (requests in flight, their peak, accepting).
// The router thread writes it; any thread may take a snapshot at any time. The locked part
// and the atomics are not read together, so a reader may briefly see them out of step.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "contract/protocol.h"
#include "router/startup_error.h"

namespace quorlane::router {

enum class Phase : std::uint8_t {
  Stopped = 0,
  Starting = 1,
  Running = 2,
  Failed = 3,       // a connection task crashed, or the router thread ended while not stopped
  StartFailed = 4,  // the start sequence failed, or accepting failed and the listener closed
};

// The stages the router attributes its failures to.
inline constexpr std::uint8_t kStageRunning = 0;
inline constexpr std::uint8_t kStageListening = 2;
inline constexpr std::uint8_t kStageStopping = 3;

struct ErrorPair {
  std::uint8_t stage = 0;
  contract::protocol::ErrorCode code{};
  friend bool operator==(const ErrorPair&, const ErrorPair&) = default;
};

struct RuntimeStatus {
  std::optional<std::string> listen_addr;  // "address:port", IPv6 in brackets
  std::uint64_t router_thread = 0;
  std::uint32_t in_flight = 0;
  std::uint32_t peak_in_flight = 0;
  std::optional<ErrorPair> error;
  bool accepting = false;
  Phase phase = Phase::Stopped;
  std::optional<StartupKind> detail;  // the kind of the last start-up failure

  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

// A number for the calling thread, unique within the process and stable for its life.
std::uint64_t this_thread_number();

class SharedState {
 public:
  // Phase Stopped, nothing recorded, counters zero, not accepting.
  explicit SharedState(std::uint64_t router_thread);

  // Moves to `phase`. The address is kept only outside Stopped. Entering Starting clears the
  // error pair and the detail; otherwise a given pair or detail replaces the stored one and an
  // absent one leaves it.
  void set_phase(Phase phase, std::optional<std::string> listen_addr, bool accepting,
                 std::optional<ErrorPair> error, std::optional<StartupKind> detail);

  // A connection task crashed: phase Failed with (0, ROUTER_DEGRADED); the address,
  // accepting and the detail stay.
  void mark_degraded();

  RuntimeStatus snapshot() const;

  // A request obtained its permit: in_flight rises, and the peak with it.
  void request_started();
  // The request's response head is ready.
  void request_finished();

 private:
  mutable std::mutex mutex_;
  RuntimeStatus status_;  // only listen_addr, router_thread, error, phase and detail are used
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<std::uint32_t> peak_in_flight_{0};
  std::atomic<bool> accepting_{false};
};

}  // namespace quorlane::router
