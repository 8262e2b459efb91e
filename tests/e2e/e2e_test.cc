// The whole product as a user meets it, in the real window against the sandbox: one session
// (first launch, device login, router, API key and usage, agents, image workbench, diagnostics,
// quit from the tray) and a secrets audit afterwards; and one session killed and relaunched.
//
// With QUORLANE_E2E_ROUNDS=N (`make e2e-long`) the long form runs instead: N sessions, each with
// the application killed (SIGKILL) at a point drawn from QUORLANE_E2E_SEED (printed; random when
// unset) during the login, router or key steps, relaunched, its files checked whole and the
// session completed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "e2e/e2e_session.h"

namespace quorlane::testing::e2e {
namespace {

using namespace std::chrono_literals;

Programs programs() { return {QUORLANE_DESKTOP_APP, QUORLANE_SNI_WATCHER, QUORLANE_X11_KEY}; }

std::optional<long> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtol(text, nullptr, 10);
}

TEST(E2e, AUsersSession) {
  if (env_number("QUORLANE_E2E_ROUNDS")) GTEST_SKIP() << "the long form runs instead";
  Session s(programs());
  ASSERT_EQ(s.launch(), "");
  ASSERT_EQ(s.first_launch(), "") << "step 1";
  ASSERT_EQ(s.device_login(), "") << "step 2";
  ASSERT_EQ(s.router(), "") << "step 3";
  ASSERT_EQ(s.api_key_and_usage(), "") << "step 4";
  ASSERT_EQ(s.agents(), "") << "step 5";
  ASSERT_EQ(s.workbench(), "") << "step 6";
  ASSERT_EQ(s.diagnostics(), "") << "step 7";
  // Step 8, the update, runs in app_update with its own executables.
  ASSERT_EQ(s.quit_from_tray(), "") << "step 9";
  EXPECT_EQ(s.secrets_audit(), "");
}

struct Tally {
  int corrupt = 0;
  int lost = 0;
  int incomplete = 0;
};

// One session killed with SIGKILL during step 2, 3 or 4 after a delay drawn from `random`,
// relaunched and completed.
void killed_session(long round, unsigned seed, std::mt19937& random, Tally& tally) {
  const int step = std::uniform_int_distribution<int>(2, 4)(random);
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(random));
  Session s(programs());
  ASSERT_EQ(s.launch(), "") << "round " << round;
  ASSERT_EQ(s.first_launch(), "") << "round " << round;
  // The steps before the one interrupted run to their end.
  if (step > 2) {
    ASSERT_EQ(s.device_login(), "") << "round " << round;
  }
  if (step > 3) {
    ASSERT_EQ(s.router(), "") << "round " << round;
  }
  // What was settled before the interrupted step must outlive the kill.
  const bool active_before = step > 2;
  const auto override_file = s.home().data() / "listen-override.json";
  const std::string override_before = read_text(override_file);
  std::thread killer([&] {
    std::this_thread::sleep_for(delay);
    s.kill_app();
  });
  // Interrupted somewhere (or finished before the kill came: the kill then lands after it).
  if (step == 2) s.device_login();
  if (step == 3) s.router();
  if (step == 4) s.api_key_and_usage();
  killer.join();
  const std::string torn = s.files_whole();
  if (!torn.empty()) {
    ++tally.corrupt;
    ADD_FAILURE() << "round " << round << " step " << step << " after " << delay.count() << " ms: " << torn;
  }
  if ((active_before && !s.identity_active()) || read_text(override_file) != override_before) {
    ++tally.lost;
    ADD_FAILURE() << "round " << round << " step " << step << " after " << delay.count()
                  << " ms: the login or the listen address was lost";
  }
  // The next session completes from whatever the kill left, and keeps what was saved.
  std::string failed = s.relaunch();
  if (failed.empty()) failed = s.device_login();
  if (failed.empty()) failed = s.router();
  if (failed.empty()) failed = s.api_key_and_usage();
  if (failed.empty()) failed = s.quit_from_tray();
  if (failed.empty()) failed = s.secrets_audit();
  if (!failed.empty()) {
    ++tally.incomplete;
    ADD_FAILURE() << "round " << round << " (seed " << seed << ", killed in step " << step << " after "
                  << delay.count() << " ms): " << failed;
  }
  std::printf("round %ld: killed in step %d after %lld ms, %s\n", round, step, static_cast<long long>(delay.count()),
              failed.empty() ? "recovered" : "FAILED");
  std::fflush(stdout);
}

// One sampled case in the short form, from a fixed seed unless QUORLANE_E2E_SEED gives one.
TEST(E2e, AKilledSessionRecovers) {
  if (env_number("QUORLANE_E2E_ROUNDS")) GTEST_SKIP() << "the long form runs instead";
  const unsigned seed = static_cast<unsigned>(env_number("QUORLANE_E2E_SEED").value_or(2));
  std::mt19937 random(seed);
  Tally tally;
  killed_session(0, seed, random, tally);
  EXPECT_EQ(tally.corrupt + tally.lost + tally.incomplete, 0);
}

TEST(E2eLong, KilledAndRelaunchedSessions) {
  const auto rounds = env_number("QUORLANE_E2E_ROUNDS");
  if (!rounds) GTEST_SKIP() << "set QUORLANE_E2E_ROUNDS (make e2e-long)";
  const unsigned seed = env_number("QUORLANE_E2E_SEED") ? static_cast<unsigned>(*env_number("QUORLANE_E2E_SEED"))
                                                        : std::random_device{}();
  std::printf("seed %u, %ld rounds\n", seed, *rounds);
  std::mt19937 random(seed);
  Tally tally;
  for (long round = 0; round < *rounds; ++round) killed_session(round, seed, random, tally);
  std::printf("%ld killed-and-restarted sessions: %d corrupt files, %d lost settings, %d incomplete\n", *rounds,
              tally.corrupt, tally.lost, tally.incomplete);
  EXPECT_EQ(tally.corrupt, 0);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.incomplete, 0);
}

}  // namespace
}  // namespace quorlane::testing::e2e
