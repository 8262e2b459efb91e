// The listen-override gate, the occupant confirmation rules and the diagnostics fallbacks
// against a scripted manager, where the answers (a refusal line, an expiry, a ring entry) can
// be chosen exactly and time is handed in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/diagnostic_commands.h"
#include "desktop/commands/listen_commands.h"
#include "desktop/commands/occupant_commands.h"
#include "../shell/fake_router.h"
#include "../shell/fake_shell.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouter;

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Builds a start_failed status. An absent last_error is left out of the object rather than written
// as null, while recent_logs is present even when empty, so a row can place the refusal in either
// field.
json::Value start_failed(std::optional<std::string> last_error, std::vector<std::string> lines) {
  json::Object o;
  o.push_back({"state", json::Value("start_failed")});
  if (last_error) o.push_back({"last_error", json::Value(*last_error)});
  json::Array logs;
  for (auto& l : lines) logs.push_back(json::Value(l));
  o.push_back({"recent_logs", json::Value(std::move(logs))});
  return json::Value(std::move(o));
}

// A forceable inspection of `listen`, its token and expiry as given.
json::Value forceable(std::string_view listen, std::string_view token, std::string_view expires) {
  // The arguments are spliced in without escaping, so they must hold no quotes or backslashes.
  return parsed(std::string(R"({"pid":4242,"verification_mode":"verified_identity","process_name":"squatter",)") +
                R"("executable":"/usr/bin/squatter","listen_addr":")" + std::string(listen) +
                R"(","recovery":{"action":"force_terminate"},"confirmation_token":")" + std::string(token) +
                R"(","expires_at":")" + std::string(expires) + R"("})");
}

// An inspection that offers no termination: it has a reason for the manual stop, but neither a
// token nor an expiry.
json::Value manual_stop(std::string_view listen) {
  return parsed(std::string(R"({"pid":4242,"verification_mode":"verified_identity","process_name":"svc",)") +
                R"("executable":"/usr/bin/svc","listen_addr":")" + std::string(listen) +
                R"(","recovery":{"action":"manual_stop_required","reason":"service_managed"}})");
}

json::Value released() { return parsed(R"({"termination":"process_terminated","port_state":"released"})"); }

// Keeps whole seconds only, which is enough for the expiries used here. The text must parse, since
// the result is dereferenced unchecked.
std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  auto i = time::parse_rfc3339(rfc3339);
  return std::chrono::system_clock::time_point(std::chrono::seconds(i->seconds));
}

class ScriptedBodies : public ::testing::Test {
 protected:
  // The state starts with empty paths; they are pointed into the temporary directory here, before
  // a test body runs, so each test has its own data and logs.
  ScriptedBodies() {
    state_.paths.data_dir = dir_.path().string();
    state_.paths.log_directory = (dir_.path() / "logs").string();
  }

  testing::TempDir dir_;
  testing::TestRuntime runtime_;
  FakeRouter router_;
  // Member order matters: the runtime and the router must be constructed before the client that is
  // started from them, and the client before the state that is built from it.
  ManagerClient client_ = router_.start(runtime_);
  shell::AppState state_{.manager = client_,
                         .scheduler = shell::PollScheduler::with_observer(client_, {}),
                         .paths = {},
                         .credentials = {},
                         .lifecycle = std::make_shared<shell::LifecycleState>(),
                         .diagnostics = {},
                         .workbench = {},
                         .tray = {},
                         .save_dialog = {},
                         .os = &fs::Os::system()};
  // The factory address, which is the configured listener here because the temporary data
  // directory starts without an override. An inspection must name this address to be accepted.
  const std::string listen_ = "127.0.0.1:19099";
};

TEST_F(ScriptedBodies, TheListenGateNeedsAnAccessDeniedRefusalAndNoOccupant) {
  struct Row {
    const char* name;
    json::Value status;
    std::optional<json::Value> occupant;  // none: OCCUPANT_NOT_FOUND
    std::string code;                     // empty: the gate passes
    std::string message;
  };
  const std::string only_after = "listen override is only available after a reserved-port listen failure";
  // The refusal has to stand as a whole word. In "x listen_refusal=access_denied y" it is found
  // between spaces, while "listen_refusal=access_denied," with its comma does not count, in either
  // field.
  const Row rows[] = {
      {"token among words in a log line", start_failed(std::nullopt, {"bind", "x listen_refusal=access_denied y"}),
       std::nullopt, "", ""},
      {"token in last_error", start_failed("listen_refusal=access_denied", {}), std::nullopt, "", ""},
      {"token with a comma", start_failed("listen_refusal=access_denied,", {"listen_refusal=access_denied,"}),
       std::nullopt, "LISTEN_OVERRIDE_UNAVAILABLE", only_after},
      {"another refusal", start_failed("listen_refusal=address_in_use", {}), std::nullopt,
       "LISTEN_OVERRIDE_UNAVAILABLE", only_after},
      {"running normally", FakeRouter::status("desktop_owned", "desktop"), std::nullopt,
       "LISTEN_OVERRIDE_UNAVAILABLE", only_after},
      {"an occupant", start_failed("listen_refusal=access_denied", {}), manual_stop(listen_),
       "LISTEN_OVERRIDE_UNAVAILABLE", "listen override is not available while a port occupant exists"},
  };
  for (const Row& row : rows) {
    router_.push("router.status", row.status);
    // The occupant is asked for only once the status shows the refusal.
    if (row.occupant) {
      router_.push("router.inspect_occupant", *row.occupant);
    } else if (row.code.empty()) {
      // This error is the good case: OCCUPANT_NOT_FOUND means nobody holds the port, so the gate
      // passes.
      router_.push_error("router.inspect_occupant", "OCCUPANT_NOT_FOUND");
    }
    auto gate = require_listen_override_gate(client_);
    if (row.code.empty()) {
      EXPECT_TRUE(gate.has_value()) << row.name << ": " << gate.error().code();
    } else {
      // Stops the test before error() is read from a gate that wrongly passed.
      ASSERT_FALSE(gate.has_value()) << row.name;
      EXPECT_EQ(gate.error().code(), row.code) << row.name;
      EXPECT_EQ(gate.error().message(), row.message) << row.name;
    }
  }
  // Other failures of either call end the gate with them.
  router_.push_error("router.status", "MANAGER_FAILED");
  // The manager's own code comes through; it is not turned into LISTEN_OVERRIDE_UNAVAILABLE.
  EXPECT_EQ(require_listen_override_gate(client_).error().code(), "MANAGER_FAILED");
  router_.push("router.status", start_failed("listen_refusal=access_denied", {}));
  router_.push_error("router.inspect_occupant", "OCCUPANT_INSPECTION_FAILED");
  // Only OCCUPANT_NOT_FOUND proves the port free. An inspection that failed for another reason
  // keeps the gate shut.
  EXPECT_EQ(require_listen_override_gate(client_).error().code(), "OCCUPANT_INSPECTION_FAILED");
  // A change back to the factory address never asks the manager; port 0 is refused first.
  const auto asked = router_.calls().size();
  testing::FakeShell shell;
  auto zero = router_set_listen_override(state_, shell, 0);
  EXPECT_EQ(zero.error().message(), "listen port must be between 1 and 65535");
  // 19099 is the factory port, so this counts as going back to the factory address and skips the
  // gate, although no refusal is scripted.
  auto factory = router_set_listen_override(state_, shell, 19099);
  ASSERT_TRUE(factory.has_value());
  // Covers both calls above: neither port 0 nor the factory port caused a manager call.
  EXPECT_EQ(router_.calls().size(), asked);
  // The single restart belongs to the factory change; the refused port 0 caused none.
  EXPECT_EQ(shell.restarts(), 1);
}

TEST_F(ScriptedBodies, AConfirmationServesOneTerminationOfTheLastInspectionBeforeItExpires) {
  const std::string expires = "2031-05-04T10:20:30Z";
  // One second inside the validity, 10:20:29 against an expiry of 10:20:30.
  const auto before = at(expires) - 1s;
  // Queues the manager's answer and then runs the command that consumes it, which leaves any
  // confirmation in the shared state for terminate to use.
  auto inspect = [&](json::Value answer) {
    router_.push("router.inspect_occupant", std::move(answer));
    return inspect_occupant_command(state_);
  };
  // The time is an argument, so the expiry can be tested at its exact instant without waiting.
  auto terminate = [&](std::string token, std::chrono::system_clock::time_point now) {
    return force_terminate_occupant_command_at(state_, secret::SecretString(std::move(token)), now);
  };
  // Success becomes "ok", so a termination that was wrongly accepted shows up as a text difference
  // instead of reading an error that does not exist.
  auto message = [](const auto& outcome) { return outcome ? std::string("ok") : outcome.error().message(); };
  const std::string mismatch = "confirmation token does not match the inspected occupant";
  const std::string expired = "inspected occupant confirmation has expired";

  // Nothing inspected yet.
  EXPECT_EQ(message(terminate("first", before)), mismatch);
  // A second inspection replaces the first one's confirmation.
  ASSERT_TRUE(inspect(forceable(listen_, "first", expires)).has_value());
  ASSERT_TRUE(inspect(forceable(listen_, "second", expires)).has_value());
  // The mismatch uses nothing up: "second" stays pending and is still there for the checks below.
  EXPECT_EQ(message(terminate("first", before)), mismatch);
  // Blank, over-long and untrimmed tokens keep the confirmation.
  EXPECT_EQ(message(terminate(" \t", before)), "confirmation token is invalid");
  // Over-long input is reported as invalid rather than as a mismatch, so the token's form is
  // judged separately from its value.
  EXPECT_EQ(message(terminate(std::string(4097, 'a'), before)), "confirmation token is invalid");
  // A trailing space is not trimmed away, so the token simply differs from "second".
  EXPECT_EQ(message(terminate("second ", before)), mismatch);
  // At the expiry instant: expired, and the confirmation is gone.
  EXPECT_EQ(message(terminate("second", at(expires))), expired);
  // The clock is back before the expiry, yet the answer is a mismatch, the same as when nothing
  // was ever inspected. That shows the expired attempt removed the confirmation.
  EXPECT_EQ(message(terminate("second", before)), mismatch);
  // The exact token just before the expiry terminates; the manager got exactly that token.
  ASSERT_TRUE(inspect(forceable(listen_, "third", expires)).has_value());
  // The first termination answer queued in this test, since none of the attempts above is meant to
  // reach the manager.
  router_.push("router.force_terminate_occupant", released());
  auto done = terminate("third", before);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(json::write(json::Codec<OccupantTerminationResult>::write(*done)),
            R"({"termination":"process_terminated","port_state":"released"})");
  const auto seen = router_.seen();
  // The last request seen is the termination, and it carries the token and nothing else.
  EXPECT_EQ(json::write(seen.back().params), R"({"confirmation_token":"third"})");
  // Used once.
  EXPECT_EQ(message(terminate("third", before)), mismatch);
  // A failed termination also uses it up.
  ASSERT_TRUE(inspect(forceable(listen_, "fourth", expires)).has_value());
  router_.push_error("router.force_terminate_occupant", "OCCUPANT_CHANGED");
  // The manager's code is passed on, and the next attempt finds no confirmation. Trying again
  // takes a new inspection.
  EXPECT_EQ(terminate("fourth", before).error().code(), "OCCUPANT_CHANGED");
  EXPECT_EQ(message(terminate("fourth", before)), mismatch);
}

TEST_F(ScriptedBodies, AnInspectionLeavesNoConfirmationUnlessItOffersTermination) {
  const std::string expires = "2031-05-04T10:20:30Z";
  const auto before = at(expires) - 1s;
  // Puts a valid confirmation in place first, so that the refusal below has something to clear.
  router_.push("router.inspect_occupant", forceable(listen_, "kept", expires));
  ASSERT_TRUE(inspect_occupant_command(state_).has_value());
  // Another listener than the configured one: refused, and the older confirmation is gone too.
  router_.push("router.inspect_occupant", forceable("127.0.0.1:19100", "other", expires));
  auto elsewhere = inspect_occupant_command(state_);
  EXPECT_EQ(elsewhere.error().message(), "occupant inspection listen address must match the configured listener");
  // Neither "kept" nor "other" remains: a refused inspection must not leave an older token usable.
  EXPECT_FALSE(state_.pending_occupant->pending.has_value());
  router_.push("router.inspect_occupant", manual_stop(listen_));
  auto manual = inspect_occupant_command(state_);
  ASSERT_TRUE(manual.has_value());
  EXPECT_EQ(manual->recovery.action, RecoveryAction::ManualStopRequired);
  EXPECT_FALSE(state_.pending_occupant->pending.has_value());
  router_.push_error("router.inspect_occupant", "OCCUPANT_NOT_FOUND");
  EXPECT_EQ(inspect_occupant_command(state_).error().code(), "OCCUPANT_NOT_FOUND");
  // A confirmation from an earlier manager session has expired.
  router_.push("router.inspect_occupant", forceable(listen_, "old-session", expires));
  ASSERT_TRUE(inspect_occupant_command(state_).has_value());
  // Changes the stored epoch by hand so that it no longer matches the client's session. The time
  // passed below is still before the expiry, so only the epoch can cause the refusal.
  state_.pending_occupant->pending->session_epoch += 1;
  EXPECT_EQ(force_terminate_occupant_command_at(state_, secret::SecretString("old-session"), before)
                .error()
                .message(),
            "inspected occupant confirmation has expired");
  EXPECT_FALSE(state_.pending_occupant->pending.has_value());
}

// Pins how the failure line joins a summary: on a line of its own, not repeated, and with older
// text giving way when the limit is reached.
TEST_F(ScriptedBodies, AFailureLineIsAppendedOnceAndTheNewestIsNeverCut) {
  const ManagerFailure failure{"handshake", "MANAGER_FAILED"};
  const std::string line = "manager recent_failure stage=handshake code=MANAGER_FAILED\n";
  EXPECT_EQ(append_manager_failure("", failure), line);
  // A newline is inserted only when the summary does not already end in one; this case and the
  // next give the same text.
  EXPECT_EQ(append_manager_failure("state=ok", failure), "state=ok\n" + line);
  EXPECT_EQ(append_manager_failure("state=ok\n", failure), "state=ok\n" + line);
  // The line is already there, though not at the end, so the summary comes back unchanged, without
  // even a final newline.
  EXPECT_EQ(append_manager_failure("a\n" + line + "b", failure), "a\n" + line + "b");
  // Cut to make room, at the start of a UTF-8 character.
  std::string long_summary = std::string(kSummaryLimit - line.size() - 2, 'x') + "\xc3\xa9\xc3\xa9";
  // The failure line is 59 bytes, and the joining newline takes one more, leaving kSummaryLimit -
  // 60 for the old text. The x's fill kSummaryLimit - 61, so a plain cut would split the first
  // two-byte character. The cut moves back to its start, and the result is one byte under the
  // limit.
  const std::string cut = append_manager_failure(long_summary, failure);
  EXPECT_LE(cut.size(), kSummaryLimit);
  EXPECT_TRUE(cut.ends_with(line));
  // Taking off the line and its joining newline must leave just the x's, with no half character
  // behind them.
  EXPECT_EQ(cut.substr(0, cut.size() - line.size() - 1), std::string(kSummaryLimit - line.size() - 2, 'x'));
}

TEST_F(ScriptedBodies, DiagnosticsAlwaysAnswerAndVersionsNameOnlyAForeignServingRouter) {
  // The manager's summary, with the newest ring entry as its failure.
  router_.push("diagnostics.collect", parsed(R"({"summary":"router_state=absent","router_state":"absent"})"));
  // This entry stays in the ring for the rest of the test, so the later cases are answered with it
  // still present.
  client_.diagnostics().record("handshake", "MANAGER_FAILED");
  Diagnostics d = diagnostics_collect(state_);
  EXPECT_EQ(d.summary, "router_state=absent\nmanager recent_failure stage=handshake code=MANAGER_FAILED\n");
  EXPECT_EQ(d.manager_failure, (ManagerFailure{"handshake", "MANAGER_FAILED"}));
  // The manager's own failure wins over the ring's.
  router_.push("diagnostics.collect",
               parsed(R"({"summary":"s","manager_failure":{"stage":"spawn","code":"MANAGER_START_FAILED"}})"));
  d = diagnostics_collect(state_);
  // Only the spawn failure is appended; the handshake entry still in the ring adds no second line.
  EXPECT_EQ(d.summary, "s\nmanager recent_failure stage=spawn code=MANAGER_START_FAILED\n");
  // The call fails: the bootstrap line from the ring.
  router_.push_error("diagnostics.collect", "MANAGER_FAILED");
  d = diagnostics_collect(state_);
  // Here the summary is made locally: it says bootstrap instead of recent_failure and has no final
  // newline.
  EXPECT_EQ(d.summary, "manager bootstrap stage=handshake code=MANAGER_FAILED");
  // With no answer from the manager the router state stays unset rather than being guessed.
  EXPECT_FALSE(d.router_state.has_value());

  struct Row {
    const char* name;
    json::Value status;
    bool version_fails;
    std::optional<ExternalRouterVersion> external;
  };
  // An external version needs three things: a serving state (external_compatible or degraded), an
  // owner other than the desktop, and a version call that succeeds. The last four rows each break
  // one of them. No row queues a version, so 0.6.1 is what FakeRouter answers by itself.
  const Row rows[] = {
      {"another owner serving", FakeRouter::status("external_compatible", "cli"), false,
       ExternalRouterVersion{"cli", "0.6.1"}},
      {"degraded under another owner", FakeRouter::status("degraded", "cli"), false,
       ExternalRouterVersion{"cli", "0.6.1"}},
      {"the desktop's own", FakeRouter::status("desktop_owned", "desktop"), false, std::nullopt},
      {"no owner", FakeRouter::status("unknown_occupant"), false, std::nullopt},
      {"not serving", FakeRouter::status("start_failed", "cli"), false, std::nullopt},
      {"version fails", FakeRouter::status("external_compatible", "cli"), true, std::nullopt},
  };
  for (const Row& row : rows) {
    router_.push("router.status", row.status);
    // Queued only for the row whose state and owner would otherwise yield a version, so the
    // failure alone explains the missing value.
    if (row.version_fails) router_.push_error("router.version", "ROUTER_UNREACHABLE");
    auto versions = component_versions(state_);
    // A failed version call only drops the external entry; the command itself still succeeds.
    ASSERT_TRUE(versions.has_value()) << row.name;
    EXPECT_EQ(versions->external_router, row.external) << row.name;
    // The application's own version comes from the build constant whatever the router's state is.
    EXPECT_EQ(versions->version, desktop::build::kVersion) << row.name;
  }
}

}  // namespace
}  // namespace quorlane::desktop::commands
