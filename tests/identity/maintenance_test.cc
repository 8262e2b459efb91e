// The maintenance loop's choices and waits, against a scripted identity and an injected sleep.

#include "identity/maintenance.h"
#include "support/time_factor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace quorlane::identity {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int64_t kNow = 1'800'000'000;

class Scripted final : public MaintainedIdentity {
 public:
  std::int64_t clock = kNow;
  State state;
  std::deque<bool> reads;  // per pass: false fails the read; empty: reads succeed
  bool poll_ok = true;
  bool renew_ok = true;
  mutable int polls = 0;
  mutable int renewals = 0;
  mutable int flushes = 0;

  std::int64_t now() const override { return clock; }
  Result<State> read_state() const override {
    auto& self = const_cast<Scripted&>(*this);
    if (!self.reads.empty()) {
      const bool ok = self.reads.front();
      self.reads.pop_front();
      if (!ok) return std::unexpected(IdentityError::IdentityStateInvalid);
    }
    return state;
  }
  void flush_for(std::chrono::milliseconds limit, std::stop_token) const override {
    EXPECT_EQ(limit, 2s);
    ++flushes;
  }
  Result<ConnectionSummary> poll(std::stop_token) const override {
    ++polls;
    if (!poll_ok) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
    return ConnectionSummary{};
  }
  Result<ConnectionSummary> renew(std::stop_token) const override {
    ++renewals;
    if (!renew_ok) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
    return ConnectionSummary{};
  }
};

ActiveIdentity ending_at(std::int64_t not_after) {
  ActiveIdentity active;
  active.certificate.not_after = not_after;
  return active;
}

PendingIdentity started_login() {
  PendingIdentity login;
  login.started = NativeStarted{.version = "1",
                                .transaction = "t",
                                .verification_uri = "u",
                                .short_code = "ABCD-2345",
                                .expires_in = 600,
                                .interval = 5,
                                .spki_digest = "d"};
  return login;
}

// Runs the loop for `passes` passes and gives the waits it asked for.
std::vector<std::chrono::milliseconds> waits(const Scripted& identity, std::size_t passes,
                                             std::uint16_t random = 0) {
  std::vector<std::chrono::milliseconds> asked;
  std::stop_source stop;
  MaintenanceEnv env{
      .sleep =
          [&](std::chrono::milliseconds wait, std::stop_token) {
            asked.push_back(wait);
            return asked.size() < passes;
          },
      .random16 = [random] { return random; },
  };
  run_maintenance(identity, stop.get_token(), env);
  return asked;
}

TEST(Maintenance, NoIdentityWaitsThirtySecondsWithJitter) {
  Scripted identity;
  EXPECT_THAT(waits(identity, 3, 0xFFFF), ElementsAre(30535ms, 30535ms, 30535ms));
  EXPECT_THAT(waits(identity, 1, 999), ElementsAre(30999ms));
  EXPECT_EQ(identity.flushes, 4);
  EXPECT_EQ(identity.polls + identity.renewals, 0);
}

TEST(Maintenance, StartedLoginIsPolledEveryFiveSeconds) {
  Scripted identity;
  identity.state.pending = started_login();
  EXPECT_THAT(waits(identity, 2), ElementsAre(5000ms, 5000ms));
  EXPECT_EQ(identity.polls, 2);

  // A login begun but never started is not polled.
  identity.state.pending->started.reset();
  EXPECT_THAT(waits(identity, 1), ElementsAre(30000ms));
  EXPECT_EQ(identity.polls, 2);
}

TEST(Maintenance, RefusedOrLapsedLoginIsNotPolledAgain) {
  for (const char* code : {"CLIENT_CERT_REJECTED", "CERT_REAUTH_REQUIRED"}) {
    Scripted identity;
    identity.state.pending = started_login();
    identity.state.last_error = code;
    EXPECT_THAT(waits(identity, 2), ElementsAre(30000ms, 30000ms)) << code;
    EXPECT_EQ(identity.polls, 0) << code;
  }
  Scripted identity;  // a passing network failure does not stop the polling
  identity.state.pending = started_login();
  identity.state.last_error = "IDENTITY_NETWORK_UNAVAILABLE";
  waits(identity, 1);
  EXPECT_EQ(identity.polls, 1);
}

TEST(Maintenance, RenewsWithinSevenDaysOfTheEnd) {
  struct Case {
    std::int64_t not_after;
    int renewals;
  };
  for (const Case& c :
       {Case{kNow + kRenewalWindow + 1, 0}, Case{kNow + kRenewalWindow, 1}, Case{kNow - 1, 1}}) {
    Scripted identity;
    identity.state.active = ending_at(c.not_after);
    EXPECT_THAT(waits(identity, 1), ElementsAre(30000ms));
    EXPECT_EQ(identity.renewals, c.renewals) << c.not_after - kNow;
  }
  Scripted identity;  // a renewal in progress is resumed whatever the certificate's end
  identity.state.active = ending_at(kNow + 20 * 86400);
  identity.state.renewal = PendingRenewal{};
  waits(identity, 1);
  EXPECT_EQ(identity.renewals, 1);
}

TEST(Maintenance, FailuresBackOffAndASuccessResets) {
  Scripted identity;
  identity.reads = {false, false, false, false, false, false, false, false};
  const std::vector<std::chrono::milliseconds> backoff = {10s,  20s,  40s,  80s,
                                                          160s, 300s, 300s, 300s};
  EXPECT_THAT(waits(identity, 8), ElementsAreArray(backoff));

  identity.reads = {false, false, false, true, false};
  EXPECT_THAT(waits(identity, 5), ElementsAre(10s, 20s, 40s, 30s, 10s));

  identity.state.pending = started_login();  // a failed poll still counts as a failure
  identity.poll_ok = false;
  EXPECT_THAT(waits(identity, 2, 7), ElementsAre(10007ms, 20007ms));
  identity.state.pending.reset();
  identity.state.active = ending_at(kNow);
  identity.renew_ok = false;
  EXPECT_THAT(waits(identity, 1), ElementsAre(10s));
}

TEST(Maintenance, StopEndsTheLoopBeforeAndDuringAWait) {
  Scripted identity;
  std::stop_source stop;
  stop.request_stop();
  MaintenanceEnv env{.sleep = [](auto, std::stop_token) { return true; },
                     .random16 = [] { return std::uint16_t{0}; }};
  run_maintenance(identity, stop.get_token(), env);
  EXPECT_EQ(identity.flushes, 0);

  std::stop_source later;
  env.sleep = [&later](auto, std::stop_token token) {
    later.request_stop();
    return !token.stop_requested();
  };
  run_maintenance(identity, later.get_token(), env);
  EXPECT_EQ(identity.flushes, 1);
}

TEST(Maintenance, SystemSleepEndsEarlyOnStop) {
  const MaintenanceEnv env = MaintenanceEnv::system();
  EXPECT_TRUE(env.sleep(10ms, {}));
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(env.sleep(60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms + scaled(5s));
}

}  // namespace
}  // namespace quorlane::identity
