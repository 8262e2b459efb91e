// The poll scheduler against a scripted manager, tick by tick on a clock the test moves.

#include "desktop/shell/poll_scheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/time.h"
#include "desktop/shell/fake_router.h"

namespace quorlane::desktop::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouter;

// Advances a manual clock and calls tick by hand, then compares the requests that reach the
// scripted manager with the snapshots the scheduler publishes. The observer made here stores every
// publication, so tests can check revisions and fields that a later snapshot replaces. The list
// sits behind a mutex because the last test runs the real loop, which publishes from its own
// thread.
class PollSchedulerTest : public ::testing::Test {
 protected:
  PollScheduler make(ManagerClient client) {
    return PollScheduler::with_observer(
        std::move(client),
        [this](const PollSnapshot& s) {
          std::lock_guard lock(mutex_);
          published_.push_back(s);
        },
        {.clock = &clock_});
  }
  std::vector<PollSnapshot> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Counts from the start of the test, so the expected numbers in the tests are running totals.
  std::size_t count(const std::string& method) {
    std::size_t n = 0;
    for (const auto& m : router_.calls()) n += m == method ? 1 : 0;
    return n;
  }
  // The age is taken from the manual clock, the same clock the scheduler judges staleness by.
  std::string ago(std::chrono::milliseconds age) {
    return time::format_rfc3339(clock_.wall() - age, 3);
  }

  testing::ManualClock clock_;
  testing::TestRuntime runtime_;
  FakeRouter router_;
  ManagerClient client_ = router_.start(runtime_);
  std::mutex mutex_;
  std::vector<PollSnapshot> published_;
};

TEST_F(PollSchedulerTest, RevisionsRiseByOneAndTheTimetableFollowsVisibility) {
  PollScheduler scheduler = make(client_);
  router_.set_state("desktop_owned", "desktop");
  router_.set_health("ok", ago(0ms));
  scheduler.tick();  // loop start: status, and health since a router now serves
  EXPECT_EQ(count("router.status"), 1u);
  EXPECT_EQ(count("router.health"), 1u);
  scheduler.tick();  // nothing due
  EXPECT_EQ(router_.calls().size(), 2u);

  struct Step {
    std::chrono::milliseconds advance;
    std::size_t status, health;
  };
  // Shown: status every 2 s, health every 10 s.
  for (const Step& step : {Step{1999ms, 1, 1}, Step{1ms, 2, 1}, Step{8000ms, 6, 2}}) {
    // Time moves in slices of at most one second with a tick after each, because one long jump
    // would give a single status poll however many had fallen due. The third step runs from 2 s to
    // 10 s: status is polled at 4, 6, 8 and 10 s, making 6, and health at 10 s, making 2.
    for (auto left = step.advance; left > 0ms; left -= std::min<std::chrono::milliseconds>(left, 1000ms)) {
      clock_.advance(std::min<std::chrono::milliseconds>(left, 1000ms));
      scheduler.tick();
    }
    EXPECT_EQ(count("router.status"), step.status);
    EXPECT_EQ(count("router.health"), step.health);
  }
  // Hidden: both at once, then status every 10 s and health every 30 s.
  scheduler.set_window_visible(false);
  scheduler.tick();
  EXPECT_EQ(count("router.status"), 7u);
  EXPECT_EQ(count("router.health"), 3u);
  for (int i = 0; i < 30; ++i) {
    clock_.advance(1000ms);
    scheduler.tick();
  }
  // Thirty hidden seconds add three status polls to the 7 and one health poll to the 3.
  EXPECT_EQ(count("router.status"), 10u);
  EXPECT_EQ(count("router.health"), 4u);
  // Focus: both at once again.
  scheduler.set_window_visible(true);
  scheduler.tick();
  EXPECT_EQ(count("router.status"), 11u);
  EXPECT_EQ(count("router.health"), 5u);

  auto seen = published();
  ASSERT_FALSE(seen.empty());
  // Revisions start at 1 and leave no gap, so a reader can put snapshots in order or notice a
  // missed one.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].revision, i + 1);
  EXPECT_EQ(scheduler.snapshot(), seen.back());
}

TEST_F(PollSchedulerTest, HealthStalenessBoundaryAndTheTickThatMarksIt) {
  const auto now = clock_.wall();
  // The limit itself still counts as fresh: 30,000 ms is not stale and 30,001 ms is. A time that
  // cannot be parsed counts as stale.
  EXPECT_FALSE(health_stale(time::format_rfc3339(now - 30'000ms, 3), now));
  EXPECT_TRUE(health_stale(time::format_rfc3339(now - 30'001ms, 3), now));
  EXPECT_FALSE(health_stale(time::format_rfc3339(now + 60s, 0), now));  // the future is not stale
  EXPECT_TRUE(health_stale("yesterday", now));

  PollScheduler scheduler = make(client_);
  router_.set_state("desktop_owned", "desktop");
  router_.set_health("ok", ago(25'000ms));
  scheduler.tick();
  ASSERT_TRUE(scheduler.snapshot().health);
  EXPECT_FALSE(scheduler.snapshot().health_stale);
  const std::size_t calls = router_.calls().size();
  // The health was 25,000 ms old when it was read and is now 30,001 ms old. Its next poll is due
  // only after 10 s, so the tick has to mark it stale without a new reading.
  clock_.advance(5'001ms);  // status is due again, health is not
  router_.on("router.status", [] {});
  scheduler.tick();
  EXPECT_TRUE(scheduler.snapshot().health_stale);
  EXPECT_EQ(count("router.health"), 1u);
  EXPECT_EQ(router_.calls().size(), calls + 1);
}

TEST_F(PollSchedulerTest, AnAbsentRouterClearsHealthInTheSamePublication) {
  PollScheduler scheduler = make(client_);
  scheduler.set_status(RouterStatus{.state = "desktop_owned", .owner = "desktop"});
  // An unreadable time makes the health stale at once, which gives the absent status something to
  // clear.
  scheduler.set_health(RouterHealth{"ok", "not a time"});
  EXPECT_TRUE(scheduler.snapshot().health_stale);
  scheduler.set_status_error(contract::CommandError("ROUTER_NOT_FOUND", "x"));
  scheduler.set_status(RouterStatus{.state = "absent"});
  const PollSnapshot last = published().back();
  // Four setter calls give four revisions, so clearing the health and the errors took no
  // publication of its own.
  EXPECT_EQ(last.revision, 4u);
  EXPECT_FALSE(last.health);
  EXPECT_FALSE(last.health_error);
  EXPECT_FALSE(last.health_stale);
  EXPECT_FALSE(last.status_error);
  EXPECT_EQ(last.status->state, "absent");
  // An unset owner is left out of the status object, while the empty fields of the snapshot are
  // written as null.
  EXPECT_EQ(json::write(json::Codec<PollSnapshot>::write(last)),
            R"({"revision":4,"status":{"state":"absent"},"health":null,"health_stale":false,)"
            R"("status_error":null,"health_error":null,"release_observation":null})");
}

TEST_F(PollSchedulerTest, APollAnsweredAfterACommandSetTheStatusIsDiscarded) {
  PollScheduler scheduler = make(client_);
  router_.set_state("absent");
  router_.on("router.status", [&] {
    // The handler first replaces itself, so the second poll is not overtaken in the same way. The
    // status set next then lands between the poll's request and its answer.
    router_.on("router.status", [] {});
    scheduler.set_status(RouterStatus{.state = "desktop_owned", .owner = "desktop"});
  });
  scheduler.tick();
  EXPECT_EQ(scheduler.snapshot().status->state, "desktop_owned");  // not the poll's "absent"
  // The clock has not moved, so this poll happens only because a discarded answer leaves the
  // status due again.
  scheduler.tick();  // polled again at once
  EXPECT_EQ(count("router.status"), 2u);
  EXPECT_EQ(scheduler.snapshot().status->state, "absent");
}

TEST_F(PollSchedulerTest, NothingIsPolledWhileAUserCallIsInFlight) {
  PollScheduler scheduler = make(client_);
  {
    ActivityGuard busy = client_.begin_activity();
    scheduler.tick();
    // Five seconds exceed the status interval, so a poll is certainly due and only the guard holds
    // it back. Once the guard is destroyed, the next tick makes one poll, not one for each that
    // was missed.
    clock_.advance(5s);
    scheduler.tick();
    EXPECT_TRUE(router_.calls().empty());
  }
  scheduler.tick();
  EXPECT_EQ(count("router.status"), 1u);
}

TEST_F(PollSchedulerTest, ReleaseObservationFromObservingToReleasedReoccupiedAndGone) {
  PollScheduler scheduler = make(client_);
  scheduler.tick();
  const std::size_t before = published().size();

  // An observation belongs to one manager session, so one whose epoch does not match is ignored.
  scheduler.begin_release_observation(client_.session_epoch() + 1);  // an older session's
  scheduler.tick();
  EXPECT_EQ(published().size(), before);  // nothing at all: no publication, no poll
  EXPECT_EQ(count("router.status"), 1u);

  scheduler.begin_release_observation(client_.session_epoch());
  EXPECT_EQ(published().size(), before);  // not reported before its first poll
  auto observed = [&] {
    auto o = scheduler.snapshot().release_observation;
    return o ? o->state : std::string("null");
  };
  struct Step {
    std::chrono::milliseconds advance;
    std::string state;
    std::string observation;
  };
  // The times add up across steps. Absent reads as observing at 3 s and as released at 11 s;
  // another occupant then makes it reoccupied, which a later absent does not undo, and a router of
  // the desktop ends the observation.
  const Step steps[] = {
      {3s, "absent", "observing"},
      {8s, "absent", "released"},  // 11 s after the start
      {2s, "unknown_occupant", "reoccupied"},
      {2s, "absent", "reoccupied"},  // stays
      {2s, "desktop_owned", "null"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    clock_.advance(step.advance);
    router_.set_state(step.state, "desktop");
    // The immediate poll makes each step read the new state whether or not the timetable has it
    // due.
    scheduler.request_immediate_poll();
    scheduler.tick();
    EXPECT_EQ(observed(), step.observation);
  }

  scheduler.begin_release_observation(client_.session_epoch());
  router_.set_state("absent");
  // The clock has not moved since the last tick, so beginning an observation must itself make a
  // status poll due.
  scheduler.tick();
  EXPECT_EQ(observed(), "observing");
  scheduler.set_status_error(contract::CommandError::manager_failed());
  EXPECT_EQ(observed(), "null");
  EXPECT_EQ(scheduler.snapshot().status->state, "absent");  // the last status is kept

  scheduler.begin_release_observation(client_.session_epoch());
  scheduler.tick();
  EXPECT_EQ(observed(), "observing");
  // Cancelling takes effect at once, without waiting for a tick.
  scheduler.cancel_release_observation();
  EXPECT_EQ(observed(), "null");
}

TEST_F(PollSchedulerTest, StatusErrorsTakeTheRingsStageOnlyForManagerFailures) {
  // A client that failed at start-up answers every poll with its stored error.
  const ManagerClient broken = ManagerClient::failed(contract::CommandError("MANAGER_INIT_FAILED", "down"));
  PollScheduler failed = make(broken);
  failed.tick();
  auto error = failed.snapshot().status_error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "MANAGER_INIT_FAILED");
  EXPECT_EQ(error->stage, broken.startup_error()->stage());

  const ManagerClient down = ManagerClient::failed(contract::CommandError("MANAGER_FAILED", "down"));
  const std::optional<std::string> ring = down.diagnostics().last() ? std::optional(down.diagnostics().last()->stage) : std::nullopt;
  ASSERT_TRUE(ring);
  PollScheduler scheduler = make(down);
  struct Row {
    contract::CommandError error;
    std::optional<std::string> stage;
  };
  // Manager failures, timeouts and invalid responses take the stage of the last diagnostic entry,
  // but only if the error has none of its own: "handshake" is kept. A router error such as
  // PORT_OCCUPIED gets no stage, since the manager did answer.
  const Row rows[] = {
      {contract::CommandError("INVALID_RESPONSE", "x"), ring},
      {contract::CommandError("OPERATION_TIMEOUT", "x"), ring},
      {contract::CommandError("MANAGER_FAILED", "x"), ring},
      {contract::CommandError("MANAGER_FAILED", "x").with_stage("handshake"), "handshake"},
      {contract::CommandError("PORT_OCCUPIED", "x"), std::nullopt},
  };
  for (const Row& row : rows) {
    scheduler.set_status_error(row.error);
    EXPECT_EQ(scheduler.snapshot().status_error, (PollError{row.error.code(), row.stage}));
  }
}

TEST_F(PollSchedulerTest, HealthErrorsKeepTheLastHealth) {
  PollScheduler scheduler = make(client_);
  router_.set_state("desktop_owned", "desktop");
  router_.set_health("ok", ago(0ms));
  scheduler.tick();
  router_.push_error("router.health", "ROUTER_UNREACHABLE");
  // The clock stands still, so without this request the health would not be read again and the
  // queued error would stay unused.
  scheduler.request_immediate_poll();
  scheduler.tick();
  const PollSnapshot s = scheduler.snapshot();
  ASSERT_TRUE(s.health);
  EXPECT_EQ(s.health->status, "ok");
  EXPECT_EQ(s.health_error, (PollError{"ROUTER_UNREACHABLE", std::nullopt}));
}

TEST_F(PollSchedulerTest, TheLoopPollsOnItsOwnThreadUntilStopped) {
  // No manual clock is passed, so the loop runs on real time and the test has to wait for its
  // first publication.
  PollScheduler scheduler = PollScheduler::with_observer(client_, [this](const PollSnapshot& s) {
    std::lock_guard lock(mutex_);
    published_.push_back(s);
  });
  scheduler.start();
  EXPECT_TRUE(testing::eventually([&] { return !published().empty(); }));
  scheduler.stop();
  // The count is taken after stop has returned, so it stays the same only if no poll is still on
  // its way by then.
  const std::size_t calls = router_.calls().size();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(router_.calls().size(), calls);
  EXPECT_EQ(published().front().status->state, "absent");
}

}  // namespace
}  // namespace quorlane::desktop::shell
