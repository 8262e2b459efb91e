/*
 * Holds the router's phase, last failure and request counts, and copies them out for readers.
 * set_phase() and mark_degraded() edit the record under the mutex, while the request counters
 * change without it. Pair each request_finished() with an earlier request_started(), as the count
 * is unsigned.
 */
#include "router/status.h"

#include <utility>

namespace quorlane::router {

std::uint64_t this_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Runs once per thread, on its first call; numbers start at 1.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

SharedState::SharedState(std::uint64_t router_thread) { status_.router_thread = router_thread; }

void SharedState::set_phase(Phase phase, std::optional<std::string> listen_addr, bool accepting,
                            std::optional<ErrorPair> error, std::optional<StartupKind> detail) {
  accepting_.store(accepting, std::memory_order_release);
  std::lock_guard lock(mutex_);
  status_.phase = phase;
  if (phase == Phase::Stopped) {
    status_.listen_addr.reset();
  } else {
    status_.listen_addr = std::move(listen_addr);
  }
  // Returns before the later lines, so an error or detail passed with Starting is dropped.
  if (phase == Phase::Starting) {
    status_.error.reset();
    status_.detail.reset();
    return;
  }
  if (phase == Phase::Stopped) accepting_.store(false, std::memory_order_release);
  if (error) status_.error = error;
  if (detail) status_.detail = detail;
}

void SharedState::mark_degraded() {
  std::lock_guard lock(mutex_);
  status_.phase = Phase::Failed;
  status_.error = ErrorPair{kStageRunning, contract::protocol::ErrorCode::RouterDegraded};
}

RuntimeStatus SharedState::snapshot() const {
  RuntimeStatus copy;
  {
    std::lock_guard lock(mutex_);
    copy.listen_addr = status_.listen_addr;
    copy.router_thread = status_.router_thread;
    copy.error = status_.error;
    copy.phase = status_.phase;
    copy.detail = status_.detail;
  }
  copy.in_flight = in_flight_.load();
  copy.peak_in_flight = peak_in_flight_.load();
  copy.accepting = accepting_.load();
  return copy;
}

void SharedState::request_started() {
  std::uint32_t now = in_flight_.fetch_add(1) + 1;
  std::uint32_t peak = peak_in_flight_.load();
  // A failed exchange reloads peak: with now 5 and peak 3, another thread storing 6 ends the loop
  // and 6 stays.
  while (peak < now && !peak_in_flight_.compare_exchange_weak(peak, now)) {
  }
}

void SharedState::request_finished() { in_flight_.fetch_sub(1); }

}  // namespace quorlane::router
