/*
 * Keeps one shared snapshot of router status and health current and passes each new revision to an
 * observer. A loop thread ticks after at most 100 ms, or sooner when manager activity changes, and
 * polls what is due. Poll answers and results pushed by commands go through the same apply and
 * error functions. Generation counters and the manager's activity number let a tick discard an
 * answer that a command has overtaken. A small state machine follows a freed port and feeds the
 * same snapshot. Copies of the scheduler share all of this state.
 */
#include "desktop/shell/poll_scheduler.h"

#include <pthread.h>

#include <array>
#include <shared_mutex>
#include <string>

#include "common/time.h"

namespace quorlane::desktop::shell {

namespace {

using Steady = std::chrono::steady_clock;

// Progress of the port observation, kept apart from the snapshot. It does not appear there until a
// polled status has set `reported`; assigning a default value ends it.
struct PortRecovery {
  std::optional<Steady::time_point> started_at;  // absent: no observation
  std::uint64_t session_epoch = 0;
  bool reported = false;
  std::string state = "observing";
};

// Nanoseconds of an RFC 3339 fraction's digits (at most nine are significant).
std::int64_t fraction_nanos(std::string_view fraction) {
  std::int64_t nanos = 0;
  // Missing digits count as zeros, so "25" gives 250,000,000 ns. Digits after the ninth are
  // dropped.
  for (std::size_t i = 0; i < 9; ++i) {
    nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  return nanos;
}

}  // namespace

bool serving_state(std::string_view state) {
  return state == "degraded" || state == "external_compatible" || state == "desktop_owned";
}

bool health_stale(std::string_view checked_at, std::chrono::system_clock::time_point now) {
  auto instant = time::parse_rfc3339(checked_at);
  if (!instant) return true;
  using namespace std::chrono;
  const auto checked = sys_seconds(seconds(instant->seconds)) + nanoseconds(fraction_nanos(instant->fraction));
  // The comparison is strict: a check made at 12:00:00.5 is still fresh at 12:00:30.5, exactly
  // 30,000 ms later, and stale just after that.
  return now - checked > kHealthStaleAfter;
}

struct PollScheduler::Shared {
  ManagerClient manager;
  Observer observer;
  // Not owned, so the clock must outlive the shared state.
  const app_log::Clock* clock;

  mutable std::mutex recovery_mutex;
  PortRecovery recovery;
  mutable std::shared_mutex snapshot_mutex;
  PollSnapshot snapshot;

  std::atomic<bool> window_visible{true};
  std::atomic<std::uint64_t> status_generation{0};
  std::atomic<std::uint64_t> health_generation{0};
  std::atomic<bool> status_poll_now{true};
  std::atomic<bool> health_poll_now{true};

  // The timetable; touched only by the ticking thread.
  std::optional<Steady::time_point> next_status_at;
  std::optional<Steady::time_point> next_health_at;

  std::mutex loop_mutex;
  std::condition_variable loop_wake;
  bool stopping = false;
  bool woken = false;
  std::thread loop;

  Shared(ManagerClient m, Observer o, const app_log::Clock* c)
      : manager(std::move(m)), observer(std::move(o)), clock(c) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // Callers hold `snapshot_mutex` for writing.
  void publish() {
    ++snapshot.revision;
    if (observer) observer(snapshot);
  }

  bool available() const {
    std::shared_lock lock(snapshot_mutex);
    return snapshot.status && serving_state(snapshot.status->state);
  }

  void end_observation() { recovery = PortRecovery{}; }

  // `epoch` names the manager session that answered a poll and is empty for a status pushed by a
  // command. Both locks are held through publication, so the observation and the snapshot change
  // together.
  void apply_status(std::optional<std::uint64_t> epoch, const RouterStatus& status) {
    std::lock_guard rec(recovery_mutex);
    const bool serving = serving_state(status.state);
    if (recovery.started_at) {
      if (epoch) {
        if (recovery.session_epoch != *epoch) {
          end_observation();
        } else if (status.state == "absent") {
          recovery.reported = true;
          // Elapsed time is cut to whole seconds: an observation begun at 100 s is still
          // "observing" at 109.9 s and becomes "released" at 110 s. Only "observing" can advance
          // this way, so a port marked "reoccupied" keeps that state when it later reads absent.
          if (recovery.state == "observing" &&
              std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic() - *recovery.started_at) >=
                  kReleaseSettle) {
            recovery.state = "released";
          }
        } else if (status.state == "unknown_occupant") {
          recovery.reported = true;
          recovery.state = "reoccupied";
        } else {
          end_observation();
        }
      } else if (serving) {
        // A status without a session can end the observation by showing a serving router, but it
        // cannot advance it.
        end_observation();
      }
    }
    std::unique_lock snap(snapshot_mutex);
    // Old health is dropped in the same revision that reports a router no longer serving, so the
    // observer is not shown that status beside it.
    if (!serving) {
      snapshot.health.reset();
      snapshot.health_error.reset();
      snapshot.health_stale = false;
    }
    snapshot.status = status;
    snapshot.status_error.reset();
    if (recovery.started_at && recovery.reported) {
      snapshot.release_observation = ReleaseObservation{recovery.state};
    } else {
      snapshot.release_observation.reset();
    }
    publish();
  }

  // The last known status and health stay in the snapshot beside the error; only the release
  // observation is given up.
  void set_status_error(const CommandError& error) {
    std::lock_guard rec(recovery_mutex);
    end_observation();
    std::unique_lock snap(snapshot_mutex);
    snapshot.release_observation.reset();
    PollError poll{error.code(), error.stage()};
    // When one of these codes comes without a stage, the manager's newest recorded failure
    // supplies it, if there is one.
    if (!poll.stage && (error.code() == "INVALID_RESPONSE" || error.code() == "MANAGER_FAILED" ||
                        error.code() == "OPERATION_TIMEOUT")) {
      if (auto last = manager.diagnostics().last()) poll.stage = last->stage;
    }
    snapshot.status_error = std::move(poll);
    publish();
  }

  void apply_health(const RouterHealth& health) {
    std::unique_lock snap(snapshot_mutex);
    // Age is measured from the time of the check, not from arrival, so an answer can already be
    // stale when it comes in.
    snapshot.health_stale = health_stale(health.checked_at, clock->wall());
    snapshot.health = health;
    snapshot.health_error.reset();
    publish();
  }

  void set_health_error(const CommandError& error) {
    std::unique_lock snap(snapshot_mutex);
    snapshot.health_error = PollError{error.code(), std::nullopt};
    publish();
  }

  void clear_health() {
    std::unique_lock snap(snapshot_mutex);
    // tick reaches this repeatedly while no router serves. Without the early return, each such
    // pass would publish an unchanged snapshot.
    if (!snapshot.health && !snapshot.health_error) return;
    snapshot.health.reset();
    snapshot.health_error.reset();
    snapshot.health_stale = false;
    publish();
  }

  void immediate_poll() {
    status_generation.fetch_add(1);
    health_generation.fetch_add(1);
    status_poll_now.store(true);
    health_poll_now.store(true);
  }

  // Puts back the poll-now flags of a tick that could not poll.
  void retry(bool status_due, bool health_due) {
    if (status_due) status_poll_now.store(true);
    if (health_due) health_poll_now.store(true);
  }

  void tick();
  void run();
};

void PollScheduler::Shared::tick() {
  const auto now = clock->monotonic();
  if (!next_status_at) next_status_at = now;
  if (!next_health_at) next_health_at = now;

  {  // health grown stale without a new poll
    std::unique_lock snap(snapshot_mutex);
    // Testing the flag first keeps later ticks from publishing again for the same stale answer.
    if (snapshot.health && !snapshot.health_stale &&
        health_stale(snapshot.health->checked_at, clock->wall())) {
      snapshot.health_stale = true;
      publish();
    }
  }
  {  // an observation of a manager session that has been replaced
    std::lock_guard rec(recovery_mutex);
    if (recovery.started_at && recovery.session_epoch != manager.session_epoch()) {
      // Read before the reset clears it. An unreported observation never reached the snapshot, so
      // ending it needs no new revision.
      const bool reported = recovery.reported;
      end_observation();
      if (reported) {
        std::unique_lock snap(snapshot_mutex);
        snapshot.release_observation.reset();
        publish();
      }
    }
  }

  // Taken before polling and compared after each answer; a changed number means other manager
  // activity came in between, and the answer is dropped.
  const std::uint64_t seq = manager.activity().seq;
  // The exchange stands first so that the flag is consumed even when the time is due as well.
  // retry sets it again if no poll can be made.
  bool status_due = status_poll_now.exchange(false) || now >= *next_status_at;
  bool health_due = health_poll_now.exchange(false) || now >= *next_health_at;
  if (manager.activity().active != 0) {
    retry(status_due, health_due);
    return;
  }
  const bool was_available = available();

  if (status_due) {
    const std::uint64_t generation = status_generation.load();
    auto polled = manager.poll_with_session_epoch<RouterStatus>("router.status", json::Value(json::Object{}), seq);
    // The outer optional is empty when there is no answer to use; otherwise the inner value holds
    // the reply or its error.
    if (!polled) {
      retry(true, health_due);
      return;
    }
    // A command that called set_status during the poll has raised the generation. Applying this
    // answer would put an older status over the newer one.
    if (generation != status_generation.load() || manager.activity().seq != seq) {
      retry(true, health_due);
      return;
    }
    if (*polled) {
      apply_status((*polled)->epoch, (*polled)->value);
    } else {
      set_status_error(polled->error());
    }
    // The interval runs from the end of the poll, after an error too. With the window shown, an
    // answer at 3.4 s makes the next poll due at 5.4 s.
    next_status_at = clock->monotonic() + (window_visible.load() ? kStatusVisible : kStatusHidden);
  }

  const bool is_available = available();
  // A router that has just begun to serve gets its health read in this tick instead of waiting out
  // the remaining health interval.
  if (!was_available) health_due = true;
  if (is_available && health_due) {
    const std::uint64_t generation = health_generation.load();
    auto polled = manager.poll_with_session_epoch<RouterHealth>("router.health", json::Value(json::Object{}), seq);
    if (!polled || generation != health_generation.load() || manager.activity().seq != seq) {
      health_poll_now.store(true);
      return;
    }
    if (*polled) {
      apply_health((*polled)->value);
    } else {
      set_health_error(polled->error());
    }
    next_health_at = clock->monotonic() + (window_visible.load() ? kHealthVisible : kHealthHidden);
  }
  if (!is_available) {
    clear_health();
    next_health_at = now;
  }
}

void PollScheduler::Shared::run() {
  const ActivityWatch watch = manager.watch_activity();
  // One slot per change, not per tick: an unfired slot stays registered with the client.
  auto change = watch.next_change();
  for (;;) {
    {
      std::lock_guard lock(loop_mutex);
      // Cleared before subscribing, so a change signalled before the wait begins is not lost.
      woken = false;
    }
    auto wake = [this] {
      std::lock_guard lock(loop_mutex);
      woken = true;
      loop_wake.notify_all();
    };
    // If the subscription is refused, the loop wakes itself instead of waiting out the tick.
    // loop_mutex must be free here because wake locks it.
    if (!change->subscribe(wake)) wake();
    bool stop = false;
    {
      std::unique_lock lock(loop_mutex);
      loop_wake.wait_for(lock, kTick, [this] { return stopping || woken; });
      stop = stopping;
    }
    // Removed on every pass, after a plain timeout too, so callbacks do not pile up on a slot that
    // is reused until it fires.
    change->unsubscribe();
    if (stop) return;
    if (auto value = change->take()) {
      if (!*value) return;  // the client is gone
      change = watch.next_change();
    }
    tick();
  }
}

// The loop thread holds a bare pointer to this object and must end before the members are
// destroyed. The last copy of the scheduler must not be released on that thread, which cannot join
// itself.
PollScheduler::Shared::~Shared() {
  if (loop.joinable()) {
    {
      std::lock_guard lock(loop_mutex);
      stopping = true;
      loop_wake.notify_all();
    }
    loop.join();
  }
}

PollScheduler PollScheduler::with_observer(ManagerClient manager, Observer observer, Options options) {
  return PollScheduler(std::make_shared<Shared>(std::move(manager), std::move(observer), options.clock));
}

void PollScheduler::start() {
  Shared* shared = shared_.get();
  std::lock_guard lock(shared->loop_mutex);
  if (shared->loop.joinable()) return;
  shared->stopping = false;
  shared->loop = std::thread([shared] { shared->run(); });
  ::pthread_setname_np(shared->loop.native_handle(), std::string(kPollThreadShortName).c_str());
}

void PollScheduler::stop() {
  Shared* shared = shared_.get();
  std::thread loop;
  {
    std::lock_guard lock(shared->loop_mutex);
    shared->stopping = true;
    shared->loop_wake.notify_all();
    // The handle is moved out under the lock but joined without it, because the loop needs
    // loop_mutex to see `stopping`. A tick in progress finishes first.
    loop = std::move(shared->loop);
  }
  if (loop.joinable()) loop.join();
}

void PollScheduler::set_status(const RouterStatus& status) {
  shared_->apply_status(std::nullopt, status);
  shared_->immediate_poll();
}

void PollScheduler::set_status_error(const CommandError& error) { shared_->set_status_error(error); }

void PollScheduler::set_health(const RouterHealth& health) { shared_->apply_health(health); }

PollSnapshot PollScheduler::snapshot() const {
  std::shared_lock lock(shared_->snapshot_mutex);
  return shared_->snapshot;
}

void PollScheduler::begin_release_observation(std::uint64_t epoch) {
  Shared& s = *shared_;
  {
    std::lock_guard rec(s.recovery_mutex);
    if (s.manager.session_epoch() != epoch) return;
    // Replaces any earlier observation and starts unreported, so the snapshot shows nothing until
    // a poll finds the port absent or occupied.
    s.recovery = PortRecovery{s.clock->monotonic(), epoch, false, "observing"};
    std::unique_lock snap(s.snapshot_mutex);
    if (s.snapshot.release_observation) {
      s.snapshot.release_observation.reset();
      s.publish();
    }
  }
  // Only the status poll is hurried, since status answers are what move the observation on.
  s.status_generation.fetch_add(1);
  s.status_poll_now.store(true);
}

void PollScheduler::cancel_release_observation() {
  Shared& s = *shared_;
  std::lock_guard rec(s.recovery_mutex);
  s.end_observation();
  std::unique_lock snap(s.snapshot_mutex);
  if (s.snapshot.release_observation) {
    s.snapshot.release_observation.reset();
    s.publish();
  }
}

void PollScheduler::set_window_visible(bool visible) {
  shared_->window_visible.store(visible);
  // The next due times were computed at the old rate. Without this, a window shown right after a
  // hidden-rate poll could wait nearly 10 s for a fresh status.
  shared_->immediate_poll();
}

bool PollScheduler::window_visible() const { return shared_->window_visible.load(); }

void PollScheduler::request_immediate_poll() { shared_->immediate_poll(); }

void PollScheduler::tick() { shared_->tick(); }

const ManagerClient& PollScheduler::manager() const { return shared_->manager; }

}  // namespace quorlane::desktop::shell
