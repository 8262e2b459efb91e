/*
 * Checks how SharedState turns phase changes and request counts into the RuntimeStatus that
 * snapshot() returns. Phase changes follow rules of their own: some arguments to set_phase are
 * overridden by the phase they come with, and a recorded failure outlives a stop until the next
 * start. The remaining tests cover the per-thread number and the text for each startup kind.
 */
#include "router/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorlane::router {
namespace {

using contract::protocol::ErrorCode;

const ErrorPair kListenFailed{kStageListening, ErrorCode::RouterStartFailed};
const ErrorPair kDrainTimedOut{kStageStopping, ErrorCode::OperationTimeout};

// Comparing with a default RuntimeStatus, in which only the thread number is set, covers the
// fields not named here.
TEST(SharedState, FreshStateIsStoppedAndEmpty) {
  SharedState state(42);
  RuntimeStatus expected;
  expected.router_thread = 42;
  EXPECT_EQ(state.snapshot(), expected);
}

TEST(SharedState, StartClearsTheLastFailureAndStopKeepsIt) {
  SharedState state(1);
  // The arguments after the phase are listen address, accepting flag, error and startup detail.
  state.set_phase(Phase::Starting, std::nullopt, false, std::nullopt, std::nullopt);
  state.set_phase(Phase::StartFailed, std::nullopt, false, kListenFailed,
                  StartupKind::ListenFailed);
  RuntimeStatus s = state.snapshot();
  EXPECT_EQ(s.phase, Phase::StartFailed);
  EXPECT_EQ(s.error, kListenFailed);
  EXPECT_EQ(s.detail, StartupKind::ListenFailed);

  // A plain stop leaves the failure in place.
  state.set_phase(Phase::Stopped, std::nullopt, false, std::nullopt, std::nullopt);
  s = state.snapshot();
  EXPECT_EQ(s.phase, Phase::Stopped);
  EXPECT_EQ(s.error, kListenFailed);
  EXPECT_EQ(s.detail, StartupKind::ListenFailed);

  // Starting clears it, whatever was given.
  state.set_phase(Phase::Starting, "127.0.0.1:1", false, kDrainTimedOut,
                  StartupKind::ShutdownFailed);
  s = state.snapshot();
  EXPECT_EQ(s.phase, Phase::Starting);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.detail, std::nullopt);
}

TEST(SharedState, RunningThenDegradedThenStopped) {
  SharedState state(1);
  state.set_phase(Phase::Starting, std::nullopt, false, std::nullopt, std::nullopt);
  state.set_phase(Phase::Running, "127.0.0.1:19099", true, std::nullopt, std::nullopt);
  RuntimeStatus s = state.snapshot();
  EXPECT_EQ(s.listen_addr, "127.0.0.1:19099");
  EXPECT_TRUE(s.accepting);

  // Degraded is reported as Failed, but the address and the accepting flag stay as they were, and
  // no startup detail is set.
  state.mark_degraded();
  s = state.snapshot();
  EXPECT_EQ(s.phase, Phase::Failed);
  EXPECT_EQ(s.error, (ErrorPair{kStageRunning, ErrorCode::RouterDegraded}));
  EXPECT_TRUE(s.accepting);
  EXPECT_EQ(s.listen_addr, "127.0.0.1:19099");
  EXPECT_EQ(s.detail, std::nullopt);

  // Stopped never keeps an address, even one given; accepting ends whatever was asked.
  state.set_phase(Phase::Stopped, "[::1]:5", true, kDrainTimedOut, StartupKind::ShutdownFailed);
  s = state.snapshot();
  EXPECT_EQ(s.phase, Phase::Stopped);
  EXPECT_EQ(s.listen_addr, std::nullopt);
  EXPECT_FALSE(s.accepting);
  EXPECT_EQ(s.error, kDrainTimedOut);
  EXPECT_EQ(s.detail, StartupKind::ShutdownFailed);
}

// Each thread has at most one request open, so the peak cannot exceed 8. It may be as low as 1 if
// the threads happen never to overlap, hence a range and not an exact value.
TEST(SharedState, PeakFollowsConcurrentRequestsAndNeverFalls) {
  SharedState state(1);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        state.request_started();
        state.request_finished();
      }
    });
  }
  for (auto& t : threads) t.join();
  RuntimeStatus s = state.snapshot();
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_GE(s.peak_in_flight, 1u);
  EXPECT_LE(s.peak_in_flight, static_cast<std::uint32_t>(kThreads));

  for (int i = 0; i < 3; ++i) state.request_started();
  // Three requests are now open at once. An earlier peak of 2 rises to 3, while one of 6 stays at
  // 6.
  EXPECT_EQ(state.snapshot().peak_in_flight, std::max<std::uint32_t>(3, s.peak_in_flight));
  for (int i = 0; i < 3; ++i) state.request_finished();
  s = state.snapshot();
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_GE(s.peak_in_flight, 3u);
}

TEST(ThisThreadNumber, StablePerThreadAndUnique) {
  std::uint64_t mine = this_thread_number();
  EXPECT_EQ(this_thread_number(), mine);
  // Starts at 0, so the last check also fails if the thread never stored its number. The join
  // makes the value ready to read.
  std::uint64_t other = 0;
  std::thread([&] { other = this_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST(StartupKindName, NamesInNumberOrder) {
  const char* names[] = {"arguments_invalid",     "config_invalid",       "backend_start_failed",
                         "log_open_failed",       "tls_material_invalid", "probe_setup_failed",
                         "upstream_probe_failed", "listen_failed",        "shutdown_failed",
                         "router_failure"};
  // The array index is the enum's numeric value, so 5 must give probe_setup_failed; reordering the
  // kinds or inserting one in between breaks this.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(startup_kind_name(static_cast<StartupKind>(i)), names[i]);
  }
}

}  // namespace
}  // namespace quorlane::router
