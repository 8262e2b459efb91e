// The lifecycle gate's transition table, one row per transition, and the gate around an
// operation.

#include "desktop/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorlane::desktop::shell {
namespace {

// Where a row starts from: a running operation (R), the draft flag (D) and the quit stage.
struct Start {
  // These defaults describe a fresh gate. A row that starts from {false, false, None} makes reach
  // do no more than set the draft flag to false and check the state.
  bool running = false;
  bool draft = false;
  QuitState quit = QuitState::None;
};

// Brings a fresh gate into `start` through its public operations only.
void reach(LifecycleState& gate, const Start& start) {
  // The operation has to begin before the quit stage is set up, because the gate refuses a new
  // operation while a question is pending or a quit is approved. A start of {true, true,
  // AwaitingConfirmation} could not be reached in the other order.
  if (start.running) {
    ASSERT_TRUE(gate.try_begin_operation());
  }
  switch (start.quit) {
    case QuitState::None:
      break;
    case QuitState::AwaitingConfirmation:
      // request_quit asks only when there is both a window and a draft, so the flag is raised here
      // whatever the row wants. The row's own value is written after the switch.
      gate.set_draft_pending(true);
      ASSERT_EQ(gate.request_quit(true), QuitState::AwaitingConfirmation);
      break;
    case QuitState::Deferred:
      // A quit is deferred only behind a running operation; on an idle gate the same request would
      // be approved at once.
      ASSERT_TRUE(start.running);
      ASSERT_EQ(gate.request_quit(false), QuitState::Deferred);
      break;
    case QuitState::Approved:
      // prepare_restart takes an idle gate to Approved in one call, and refuses while an operation
      // runs.
      ASSERT_FALSE(start.running);
      ASSERT_TRUE(gate.prepare_restart());
      break;
  }
  // The flag is written last because the steps above disturb it: the question needs it raised,
  // while a prepared restart and a request without a window drop it.
  gate.set_draft_pending(start.draft);
  ASSERT_EQ(gate.quit(), start.quit);
  ASSERT_EQ(gate.operation_running(), start.running);
}

int as_int(QuitState s) { return static_cast<int>(s); }

struct Row {
  std::string name;
  Start start;
  std::function<int(LifecycleState&)> event;  // a QuitState as a number, or a boolean
  // What the event returned: a QuitState's number, 0 or 1 for a boolean, and -1 for operations
  // that return nothing, so one integer column serves every row.
  int result;
  // This field and the two below are the gate's state after the event. They are compared even
  // where nothing should change, so an event that disturbs another part of the state fails its
  // row.
  QuitState quit;
  bool running;
  bool draft;
};

TEST(LifecycleGate, EveryTransition) {
  using Q = QuitState;
  // The outer lambda takes the argument and the inner one keeps it by value, so each row can hold
  // its event after the factory call has returned.
  auto quit_with = [](bool window) { return [window](LifecycleState& g) { return as_int(g.request_quit(window)); }; };
  auto resolve = [](bool confirmed) { return [confirmed](LifecycleState& g) { return as_int(g.resolve_quit(confirmed)); }; };
  auto finish = [](LifecycleState& g) { return as_int(g.finish_operation()); };
  auto prepare = [](LifecycleState& g) { return int(g.prepare_restart()); };
  auto begin = [](LifecycleState& g) { return int(g.try_begin_operation()); };
  auto begin_quit = [](LifecycleState& g) { return int(g.try_begin_quit_operation()); };
  auto abort_with = [](bool draft) { return [draft](LifecycleState& g) { g.abort_prepared_restart(draft); return -1; }; };
  auto abandon = [](LifecycleState& g) { g.abandon_confirmation(); return -1; };

  // The returned value and the resulting stage are separate columns because they can differ. A
  // request on a deferred gate returns None, meaning nothing new to do, while the stage stays
  // Deferred.
  const Row rows[] = {
      // request_quit from none
      {"none, window and draft: ask", {false, true, Q::None}, quit_with(true), as_int(Q::AwaitingConfirmation), Q::AwaitingConfirmation, false, true},
      {"none, no draft, running: defer", {true, false, Q::None}, quit_with(true), as_int(Q::Deferred), Q::Deferred, true, false},
      {"none, draft but no window, running: defer, draft dropped", {true, true, Q::None}, quit_with(false), as_int(Q::Deferred), Q::Deferred, true, false},
      {"none, no draft, idle: approve", {false, false, Q::None}, quit_with(true), as_int(Q::Approved), Q::Approved, false, false},
      {"none, draft but no window, idle: approve", {false, true, Q::None}, quit_with(false), as_int(Q::Approved), Q::Approved, false, false},
      // request_quit while the page is being asked
      {"asking, window: ask again", {false, true, Q::AwaitingConfirmation}, quit_with(true), as_int(Q::AwaitingConfirmation), Q::AwaitingConfirmation, false, true},
      {"asking, no window, running: defer", {true, true, Q::AwaitingConfirmation}, quit_with(false), as_int(Q::Deferred), Q::Deferred, true, false},
      {"asking, no window, idle: approve", {false, true, Q::AwaitingConfirmation}, quit_with(false), as_int(Q::Approved), Q::Approved, false, false},
      // the page's answer
      {"asking, confirmed, running: defer", {true, true, Q::AwaitingConfirmation}, resolve(true), as_int(Q::Deferred), Q::Deferred, true, true},
      {"asking, confirmed, idle: approve", {false, true, Q::AwaitingConfirmation}, resolve(true), as_int(Q::Approved), Q::Approved, false, true},
      {"asking, declined: back to none, draft kept", {false, true, Q::AwaitingConfirmation}, resolve(false), as_int(Q::None), Q::None, false, true},
      {"no question pending: an answer changes nothing", {false, true, Q::None}, resolve(true), as_int(Q::None), Q::None, false, true},
      {"approved: an answer changes nothing", {false, false, Q::Approved}, resolve(false), as_int(Q::None), Q::Approved, false, false},
      {"asking, event undeliverable: none", {false, true, Q::AwaitingConfirmation}, abandon, -1, Q::None, false, true},
      // a quit already under way
      {"deferred: request changes nothing", {true, false, Q::Deferred}, quit_with(true), as_int(Q::None), Q::Deferred, true, false},
      {"approved: request changes nothing", {false, false, Q::Approved}, quit_with(true), as_int(Q::None), Q::Approved, false, false},
      // the end of an operation
      {"deferred, finish: approved", {true, false, Q::Deferred}, finish, as_int(Q::Approved), Q::Approved, false, false},
      {"none, finish: none", {true, false, Q::None}, finish, as_int(Q::None), Q::None, false, false},
      {"asking, finish: still asking", {true, true, Q::AwaitingConfirmation}, finish, as_int(Q::None), Q::AwaitingConfirmation, false, true},
      // restarts
      {"none, idle: restart prepared, draft dropped", {false, true, Q::None}, prepare, 1, Q::Approved, false, false},
      {"running: restart refused", {true, false, Q::None}, prepare, 0, Q::None, true, false},
      {"asking: restart refused", {false, true, Q::AwaitingConfirmation}, prepare, 0, Q::AwaitingConfirmation, false, true},
      {"approved, idle: restart aborted, draft restored", {false, false, Q::Approved}, abort_with(true), -1, Q::None, false, true},
      {"none: abort changes nothing", {false, false, Q::None}, abort_with(true), -1, Q::None, false, false},
      // operations
      {"idle: operation begins", {false, false, Q::None}, begin, 1, Q::None, true, false},
      {"running: operation refused", {true, false, Q::None}, begin, 0, Q::None, true, false},
      {"asking: operation refused", {false, true, Q::AwaitingConfirmation}, begin, 0, Q::AwaitingConfirmation, false, true},
      {"approved: operation refused", {false, false, Q::Approved}, begin, 0, Q::Approved, false, false},
      {"approved, idle: the quit claims the gate", {false, false, Q::Approved}, begin_quit, 1, Q::Approved, true, false},
      {"none: the quit cannot claim the gate", {false, false, Q::None}, begin_quit, 0, Q::None, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new gate, so no transition depends on the row before it.
    LifecycleState gate;
    reach(gate, row.start);
    EXPECT_EQ(row.event(gate), row.result);
    EXPECT_EQ(gate.quit(), row.quit);
    EXPECT_EQ(gate.operation_running(), row.running);
    EXPECT_EQ(gate.draft_pending(), row.draft);
  }
}

// The quit's claim sets the running flag and leaves the stage at Approved. On an idle approved
// gate, aborting a restart would go back to None, so the final check shows that the claim blocks
// it.
TEST(LifecycleGate, QuitClaimIsForGoodAndRefusesEverythingAfter) {
  LifecycleState gate;
  ASSERT_EQ(gate.request_quit(true), QuitState::Approved);
  EXPECT_TRUE(gate.try_begin_quit_operation());
  EXPECT_FALSE(gate.try_begin_quit_operation());
  EXPECT_FALSE(gate.try_begin_operation());
  EXPECT_FALSE(gate.prepare_restart());
  gate.abort_prepared_restart(false);  // refused while the quit holds the gate
  EXPECT_EQ(gate.quit(), QuitState::Approved);
}

TEST(LifecycleGate, RunOperationFinishesAndHandsBackAQuitDeferredMeanwhile) {
  LifecycleState gate;
  // The result is empty when the gate refuses. Otherwise it pairs the callable's value with the
  // stage that finishing produced, here 7 and Approved, which tells the caller that the deferred
  // quit is now due.
  auto ran = gate.run_operation([&] {
    EXPECT_FALSE(gate.run_operation([] { return 2; }));  // one at a time
    EXPECT_EQ(gate.request_quit(true), QuitState::Deferred);
    return 7;
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->first, 7);
  EXPECT_EQ(ran->second, QuitState::Approved);
  EXPECT_FALSE(gate.operation_running());
  // The operation has ended by now, so this refusal comes from the approved stage alone.
  EXPECT_FALSE(gate.run_operation([] { return 1; }));  // a quit is under way
}

}  // namespace
}  // namespace quorlane::desktop::shell
