#pragma once
// The poll scheduler: the only writer of the poll snapshot. It asks the manager for
// "router.status" and "router.health" on its own timetable (status every 2 s while the main
// window is shown, 10 s while hidden; health every 10 s / 30 s, only while a router serves),
// takes the answers of commands that learnt a status or health themselves, and hands every new
// snapshot (revision raised by one) to its observer. It never polls while a user's manager call
// is in flight, never waits for room in the manager client's queue, and drops a poll answered
// after a command changed the status meanwhile.
//
// It also watches the port after the user had its occupant terminated (the release
// observation): "observing", then "released" once it has stayed free for 10 s, or "reoccupied".
//
// Locks: `recovery` before `snapshot`, never the reverse; neither is held across a manager
// call. The observer runs while the snapshot lock is held, so it sees snapshots in revision
// order and must not call back into the scheduler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "contract/error.h"
#include "desktop/client/manager.h"
#include "desktop/client/records.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::shell {

using contract::CommandError;

// The poll loop's thread; its full name and the 15-byte form Linux shows.
inline constexpr std::string_view kPollThreadName = "quorlane-poll-scheduler";
inline constexpr std::string_view kPollThreadShortName = "ql-poll";

inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::seconds kStatusVisible{2};
inline constexpr std::chrono::seconds kStatusHidden{10};
inline constexpr std::chrono::seconds kHealthVisible{10};
inline constexpr std::chrono::seconds kHealthHidden{30};
inline constexpr std::chrono::milliseconds kHealthStaleAfter{30'000};
inline constexpr std::chrono::seconds kReleaseSettle{10};

// True for the states in which a router serves on the port.
bool serving_state(std::string_view state);

// Health is stale when `checked_at` is no RFC 3339 time or lies more than 30,000 ms before
// `now` (a time in the future is not stale).
bool health_stale(std::string_view checked_at, std::chrono::system_clock::time_point now);

class PollScheduler {
 public:
  using Observer = std::function<void(const PollSnapshot&)>;
  struct Options {
    // Monotonic time for the timetable and the observation, wall time for health staleness.
    const app_log::Clock* clock = &app_log::Clock::system();
  };

  // Builds the scheduler; nothing runs until `start`.
  static PollScheduler with_observer(ManagerClient manager, Observer observer, Options options);
  static PollScheduler with_observer(ManagerClient manager, Observer observer) {
    return with_observer(std::move(manager), std::move(observer), Options{});
  }

  // Starts the poll loop on its own thread (each tick waits for the manager's answer, which no
  // thread of the shared runtime may do). It runs until the manager client's activity watch
  // closes or `stop` is called.
  void start();
  // Ends the loop and waits for it (tests; the application ends with the process).
  void stop();

  // A status, health or error learnt elsewhere; each publishes at once. A status also makes
  // both polls due at the next tick and discards any poll in flight.
  void set_status(const RouterStatus& status);
  void set_status_error(const CommandError& error);
  void set_health(const RouterHealth& health);
  PollSnapshot snapshot() const;

  // The release observation after an occupant was terminated under session `epoch`; nothing
  // happens when the manager session has changed since.
  void begin_release_observation(std::uint64_t epoch);
  void cancel_release_observation();

  // The main window was shown (true) or hidden or closed (false): selects the poll rates and
  // polls both at once.
  void set_window_visible(bool visible);
  bool window_visible() const;
  // Raises both generations and sets both poll-now flags (polls in flight are discarded).
  void request_immediate_poll();

  // One tick of the loop; public so tests drive the timetable with their own clock.
  void tick();

  const ManagerClient& manager() const;

  struct Shared;

 private:
  explicit PollScheduler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorlane::desktop::shell
