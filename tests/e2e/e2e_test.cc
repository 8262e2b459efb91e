// The whole product as a user meets it, in the real window against the sandbox: one session
// (first launch, device login, router, API key and usage, agents, image workbench, diagnostics,
// quit from the tray) and a secrets audit afterwards; and one session killed and relaunched.
//
// With QUORLANE_E2E_ROUNDS=N (`make e2e-long`) the long form runs instead: N sessions, each with
// the application killed (SIGKILL) at a point drawn from QUORLANE_E2E_SEED (printed; random when
// unset) and the round's number during the login, router, key, agents or workbench step,
// relaunched, its files checked whole and the session completed. QUORLANE_E2E_FIRST_ROUND (0 when
// unset) numbers the first round, so a process may run any range of a seed's rounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// How long after its start a step may be killed: the login, router and key steps within 4 s, the
// agents and workbench steps anywhere in their usual length.
int kill_window_ms(int step) { return step == 5 ? 4500 : step == 6 ? 6000 : 4000; }

// The name of the state an agent's files are in after a kill: "before" the killed step (which
// is also where the whole run's clean-up left them), "written" when they are in one of the other
// states the whole run passed through, "" when in none (torn).
std::string agent_state_name(const Session::AgentFiles& before, const std::vector<Session::AgentFiles>& states,
                             const std::string& agent, const Session::AgentFiles& now) {
  if (now.at(agent) == before.at(agent)) return "before";
  const bool seen = std::ranges::any_of(states, [&](const Session::AgentFiles& state) { return state.at(agent) == now.at(agent); });
  return seen ? "written" : "";
}

// One session killed with SIGKILL during step 2, 3, 4, 5 or 6 after a delay, relaunched and
// completed. The round's draws depend on (seed, round) alone, so rounds may run in any process.
void killed_session(long round, unsigned seed, Tally& tally) {
  std::mt19937 random(static_cast<std::uint32_t>(seed * 1000003ull + static_cast<unsigned long long>(round)));
  const int step = std::uniform_int_distribution<int>(2, 6)(random);
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kill_window_ms(step))(random));
  // Half the kills in the agents step land shortly after the page asked for one of its six
  // changes (three writes, three clean-ups), where the files are being replaced.
  const bool anchored = step == 5 && std::bernoulli_distribution(0.5)(random);
  const int change = std::uniform_int_distribution<int>(0, 5)(random);
  const auto jitter = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random));
  const std::string when = anchored ? std::to_string(jitter.count()) + " ms after asking for change " +
                                          std::to_string(change + 1) + " of 6"
                                    : "after " + std::to_string(delay.count()) + " ms";
  const std::string where = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + ", killed in step " +
                            std::to_string(step) + " " + when + ")";
  Session s(programs());
  ASSERT_EQ(s.launch(), "") << where;
  ASSERT_EQ(s.first_launch(), "") << where;
  // The steps before the one interrupted run to their end; before the agents step is killed it
  // runs once whole, which shows every state its files pass through.
  if (step > 2) {
    ASSERT_EQ(s.device_login(), "") << where;
  }
  if (step > 3) {
    ASSERT_EQ(s.router(), "") << where;
  }
  if (step > 4) {
    ASSERT_EQ(s.api_key_and_usage(), "") << where;
    ASSERT_EQ(s.agents(), "") << where;
  }
  const std::vector<Session::AgentFiles> agent_states(s.agent_history().begin() + (s.agent_history().empty() ? 0 : 1),
                                                      s.agent_history().end());
  const Session::AgentFiles agents_before = s.agent_files();
  const std::vector<std::string> conversations_before = s.workbench_conversations();
  // What was settled before the interrupted step must outlive the kill.
  const bool active_before = step > 2;
  const auto override_file = s.home().data() / "listen-override.json";
  const std::string override_before = read_text(override_file);
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;  // the change the kill follows was asked for, or the step is over
  auto set_due = [&] {
    std::lock_guard lock(mutex);
    due = true;
    wake.notify_all();
  };
  if (anchored) {
    s.on_agent_change([&](int n) {
      if (n == change) set_due();
    });
  }
  std::thread killer([&] {
    if (anchored) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return due; });
      lock.unlock();
      std::this_thread::sleep_for(jitter);
    } else {
      std::this_thread::sleep_for(delay);
    }
    s.kill_app();
  });
  // Interrupted somewhere (or finished before the kill came: the kill then lands after it).
  const auto started = std::chrono::steady_clock::now();
  if (step == 2) s.device_login();
  if (step == 3) s.router();
  if (step == 4) s.api_key_and_usage();
  if (step == 5) s.agents();
  if (step == 6) s.workbench();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  set_due();
  killer.join();
  s.on_agent_change(nullptr);

  // On disk, before the application runs again.
  const std::string torn = s.files_whole();
  if (!torn.empty()) {
    ++tally.corrupt;
    ADD_FAILURE() << where << ": " << torn;
  }
  if ((active_before && !s.identity_active()) || read_text(override_file) != override_before) {
    ++tally.lost;
    ADD_FAILURE() << where << ": the login or the listen address was lost";
  }
  std::string left;
  const Session::AgentFiles left_files = s.agent_files();
  for (const auto& [agent, files] : left_files) {
    const std::string state = agent_state_name(agents_before, agent_states, agent, left_files);
    left += " " + agent + ": " + (state.empty() ? "between states" : state) + ";";
  }
  if (!s.agent_transaction_settled()) left += " a transaction to settle;";
  if (step == 6) {
    const std::vector<std::string> conversations = s.workbench_conversations();
    for (const std::string& id : conversations_before) {
      if (std::ranges::find(conversations, id) == conversations.end()) {
        ++tally.lost;
        ADD_FAILURE() << where << ": conversation " << id << " was lost";
      }
    }
    if (const auto missing = s.workbench_assets_missing(); !missing.empty()) {
      ++tally.lost;
      ADD_FAILURE() << where << ": the workbench lists " << missing.size() << " images it does not hold";
    }
  }

  // The application comes up, settles an interrupted agent transaction by itself, and every
  // agent's files are whole states of the step.
  std::string failed = s.relaunch();
  if (failed.empty() && !wait_until([&] { return s.agent_transaction_settled(); }, 60s)) {
    failed = "the interrupted agent transaction was not settled after the restart";
  }
  if (failed.empty() && step == 5) {
    const Session::AgentFiles now = s.agent_files();
    for (const auto& [agent, files] : now) {
      if (!agent_state_name(agents_before, agent_states, agent, now).empty()) continue;
      const auto& before = agents_before.at(agent);
      bool gone = false;
      for (std::size_t i = 0; i < files.size(); ++i) gone = gone || (before[i] && !files[i]);
      ++(gone ? tally.lost : tally.corrupt);
      ADD_FAILURE() << where << ": " << agent << "'s files are in no state of the step after the restart";
    }
  }
  // The next session completes from whatever the kill left, and keeps what was saved.
  if (failed.empty()) failed = s.device_login();
  if (failed.empty()) failed = s.router();
  if (failed.empty()) failed = s.api_key_and_usage();
  if (failed.empty() && step == 5) {
    failed = s.agents();
    // Cleaned up again, every agent's files are exactly as the first whole run left them.
    if (failed.empty() && s.agent_files() != agent_states.back()) {
      ++tally.lost;
      ADD_FAILURE() << where << ": the agents' files differ from the whole run's after the clean-up";
    }
  }
  if (failed.empty() && step == 6) failed = s.workbench();
  if (failed.empty()) failed = s.quit_from_tray();
  if (failed.empty()) failed = s.secrets_audit();
  if (!failed.empty()) {
    ++tally.incomplete;
    ADD_FAILURE() << where << ": " << failed;
  }
  std::printf("round %ld: killed in step %d %s (the step ran %lld ms),%s %s\n", round, step, when.c_str(),
              static_cast<long long>(ran.count()), step == 5 ? left.c_str() : "", failed.empty() ? "recovered" : "FAILED");
  std::fflush(stdout);
}

// One sampled case in the short form, from a fixed seed unless QUORLANE_E2E_SEED gives one; this
// one kills the agents step.
constexpr unsigned kSampleSeed = 12;

TEST(E2e, AKilledSessionRecovers) {
  if (env_number("QUORLANE_E2E_ROUNDS")) GTEST_SKIP() << "the long form runs instead";
  const unsigned seed = static_cast<unsigned>(env_number("QUORLANE_E2E_SEED").value_or(kSampleSeed));
  Tally tally;
  killed_session(0, seed, tally);
  EXPECT_EQ(tally.corrupt + tally.lost + tally.incomplete, 0);
}

// Rounds [QUORLANE_E2E_FIRST_ROUND, that + QUORLANE_E2E_ROUNDS) of QUORLANE_E2E_SEED.
TEST(E2eLong, KilledAndRelaunchedSessions) {
  const auto rounds = env_number("QUORLANE_E2E_ROUNDS");
  if (!rounds) GTEST_SKIP() << "set QUORLANE_E2E_ROUNDS (make e2e-long)";
  const long first = env_number("QUORLANE_E2E_FIRST_ROUND").value_or(0);
  const unsigned seed = env_number("QUORLANE_E2E_SEED") ? static_cast<unsigned>(*env_number("QUORLANE_E2E_SEED"))
                                                        : std::random_device{}();
  std::printf("seed %u, rounds %ld to %ld\n", seed, first, first + *rounds - 1);
  Tally tally;
  for (long round = first; round < first + *rounds; ++round) killed_session(round, seed, tally);
  std::printf("%ld killed-and-restarted sessions: %d corrupt files, %d lost settings, %d incomplete\n", *rounds,
              tally.corrupt, tally.lost, tally.incomplete);
  EXPECT_EQ(tally.corrupt, 0);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.incomplete, 0);
}

}  // namespace
}  // namespace quorlane::testing::e2e
