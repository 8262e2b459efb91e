// The dispatcher through its entry, against a running application: its table, where bodies
// run, the shell's refusals (unknown commands, bad arguments, state not ready) that leave
// nothing behind, and the command errors that are logged once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSession;

// Checks the dispatcher's command table and the answers it gives to good and bad calls. kNames and
// kMainCalls hold the expected table contents, order included, and kMainCalls also supplies the
// arguments for the threading test. That test uses invoke with answer and answer_of to separate
// sending a call from receiving its answer, while the refusal tests use call or call_text, which
// return the answer directly. The last test calls dispatch itself on a session built without
// set-up. Tests that expect no log entry save s.log() first and search only the text added since.
const std::vector<std::string> kNames = {
    "identity_status", "identity_connect", "identity_renew", "identity_disconnect", "router_status",
    "router_listen_config", "router_set_listen_override", "router_clear_listen_override", "router_start",
    "router_stop", "router_inspect_occupant", "router_force_terminate_occupant",
    "router_cancel_release_observation", "router_health", "poll_snapshot", "router_logs", "app_logs",
    "component_versions", "update_check", "update_install", "diagnostics_collect", "diagnostics_snapshot",
    "export_support_bundle", "open_github_releases", "open_log_location", "agent_detect", "agent_models",
    "agent_render", "agent_preview", "agent_write", "agent_cleanup_preview", "agent_cleanup_write",
    "agent_model_flow_destroy", "agent_model_config_import", "agent_model_config_export", "get_credential",
    "save_credential", "delete_credential", "apikey_usage", "autostart_get", "autostart_set",
    "prepare_for_uninstall", "desktop_paths", "window_visibility", "set_native_language",
    "set_agent_draft_dirty", "resolve_app_quit", "workbench_readiness", "workbench_refresh_catalogs",
    "workbench_list", "workbench_create", "workbench_select", "workbench_delete", "workbench_set_options",
    "workbench_pick_reference", "workbench_import_bytes", "workbench_quote_asset", "workbench_send",
    "workbench_regenerate", "workbench_cancel", "workbench_save_asset", "workbench_rebuild"};

// The twelve main-thread commands with arguments their bodies accept.
const std::vector<std::pair<std::string, std::string>> kMainCalls = {
    {"router_listen_config", "{}"},
    {"app_logs", R"({"limit":5})"},
    {"diagnostics_snapshot", "{}"},
    {"open_github_releases", "{}"},
    {"open_log_location", "{}"},
    {"autostart_get", "{}"},
    {"autostart_set", R"({"enabled":false})"},
    {"prepare_for_uninstall", "{}"},
    {"desktop_paths", "{}"},
    {"set_native_language", R"({"language":"en"})"},
    {"set_agent_draft_dirty", R"({"request":{"dirty":false}})"},
    {"resolve_app_quit", R"({"request":{"confirmed":false}})"},
};

// Order counts here: a new command needs its name at the same position in kNames as in the table,
// and a main-thread one also needs a row in kMainCalls at its relative place.
TEST(CommandTable, HoldsTheSixtyTwoNamesInOrderWithTwelveOnTheMainThread) {
  std::vector<std::string> names;
  std::vector<std::string> main;
  for (const Command& c : commands()) {
    names.emplace_back(c.name);
    if (c.runs == Runs::Main) main.emplace_back(c.name);
    EXPECT_NE(c.body, nullptr) << c.name;
    // Comparing the two booleans checks both directions: these three commands must use
    // Failures::Message, and a fourth command using it fails as well.
    EXPECT_EQ(c.failures == Failures::Message,
              c.name == "autostart_get" || c.name == "autostart_set" || c.name == "prepare_for_uninstall")
        << c.name;
  }
  // Whole vectors are compared, so a missing, extra, doubled or moved name fails.
  EXPECT_EQ(names, kNames);
  std::vector<std::string> expected_main;
  for (const auto& [name, args] : kMainCalls) expected_main.push_back(name);
  EXPECT_EQ(main, expected_main);
}

TEST(CommandDispatch, MainThreadBodiesAnswerBeforeTheEntryReturnsAndTasksAnswerThroughTheMainLoop) {
  CommandSession s;
  for (const auto& [name, args] : kMainCalls) {
    auto parsed = json::parse(args);
    ASSERT_TRUE(parsed.has_value());
    // invoke only sends the call and returns its index. Reading answer(index) straight afterwards
    // shows whether the body had already answered by then.
    std::size_t index = s.invoke(name, *parsed);
    // Nothing was run from the main loop: the answer came on this thread.
    EXPECT_TRUE(s.shell.answer(index).has_value()) << name;
  }
  // A task's answer waits for the main loop, however fast its body was.
  std::size_t index = s.invoke("poll_snapshot");
  // The pause gives the body time to finish, so the empty answer on the next line points to
  // delivery waiting for the main loop and not to a slow body.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(s.shell.answer(index).has_value());
  auto answer = s.answer_of(index);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_NE(answer->value.find("revision"), nullptr);
}

TEST(CommandDispatch, UnknownNamesGetTheShellsTextAndLogNothing) {
  CommandSession s;
  // Matching is exact: other letter case, a trailing space, the empty name and a mere prefix of
  // real names all count as unknown.
  std::vector<std::string> unknown = {"Router_Status", "ROUTER_STATUS", "router_status ", "", "router"};
  const std::string before = s.log();
  for (const std::string& name : unknown) {
    auto answer = s.call(name, json::Object{});
    EXPECT_FALSE(answer.ok) << name;
    // The name is repeated as it was sent, so "router_status " keeps its trailing space in the
    // text and the empty name leaves nothing after the colon and blank.
    EXPECT_EQ(answer.value, json::Value("unknown command: " + name));
  }
  // Cutting at before.size() relies on the log only growing during the test; what start-up wrote
  // is left out of the search.
  EXPECT_EQ(s.log().substr(before.size()).find("command.failed"), std::string::npos);
}

TEST(CommandDispatch, BadArgumentsAreRefusedWithTheShellsTextBeforeAnyBodyRuns) {
  CommandSession s;
  // The content alone fills kMaxArgumentBytes, and the 14 characters of JSON around it push the
  // whole text over the limit.
  const std::string big = "{\"content\":\"" + std::string(kMaxArgumentBytes, 'x') + "\"}";
  // The arrays nest kMaxArgumentDepth deep inside the outer object, one level more than the
  // constant. The limit of 5 is valid and x is a key the command does not read, so depth is the
  // only ground for refusal.
  std::string deep = R"({"limit":5,"x":)";
  for (std::size_t i = 0; i < kMaxArgumentDepth; ++i) deep += "[";
  for (std::size_t i = 0; i < kMaxArgumentDepth; ++i) deep += "]";
  deep += "}";
  // Arguments are kept as JSON text so that a row can hold shapes such as a repeated key or an
  // array where an object belongs.
  struct Case {
    std::string command;
    std::string args;
    std::string text;
  };
  // The texts name the top-level argument even when the trouble lies inside it, as with "request",
  // and say "args" when the whole value has the wrong shape. For router_logs the range at this
  // stage is 0 to 65535, so 70000 is refused here, while 0 would pass and be refused by the body's
  // own 1 to 200.
  const std::vector<Case> cases = {
      {"window_visibility", R"({"visible":"yes"})",
       "invalid argument visible of command window_visibility: expected a boolean"},
      {"window_visibility", R"({})", "invalid argument visible of command window_visibility: missing"},
      {"set_agent_draft_dirty", R"({"request":{"dirty":true,"more":1}})",
       "invalid argument request of command set_agent_draft_dirty: unknown key more"},
      {"set_agent_draft_dirty", R"({"request":{}})",
       "invalid argument request of command set_agent_draft_dirty: missing key dirty"},
      {"resolve_app_quit", R"({"request":[true]})",
       "invalid argument request of command resolve_app_quit: expected an object"},
      {"router_force_terminate_occupant", R"({"request":{"confirmation_token":"a","confirmation_token":"a"}})",
       "invalid argument request of command router_force_terminate_occupant: repeated key confirmation_token"},
      {"router_force_terminate_occupant", R"({"request":{"confirmation_token":1}})",
       "invalid argument request of command router_force_terminate_occupant: confirmation_token: expected a text"},
      {"apikey_usage", R"({"request":{"period":"7d","extra":true}})",
       "invalid argument request of command apikey_usage: unknown key extra"},
      {"apikey_usage", R"({"request":["7d","30d"]})",
       "invalid argument request of command apikey_usage: wrong number of positional fields"},
      {"app_logs", R"({"limit":1,"limit":2})", "invalid argument limit of command app_logs: repeated key"},
      {"router_logs", R"({"limit":70000})",
       "invalid argument limit of command router_logs: expected an integer from 0 to 65535"},
      {"router_logs", R"({"limit":-1})",
       "invalid argument limit of command router_logs: expected an integer from 0 to 65535"},
      {"router_logs", R"({"limit":2.5})",
       "invalid argument limit of command router_logs: expected an integer from 0 to 65535"},
      {"router_set_listen_override", R"({"port":"8080"})",
       "invalid argument port of command router_set_listen_override: expected an integer from 0 to 65535"},
      {"router_start", R"({"owner":null})", "invalid argument owner of command router_start: expected a text"},
      {"update_install", R"({})", "invalid argument version of command update_install: missing"},
      {"save_credential", R"([])", "invalid argument args of command save_credential: expected an object"},
  };
  const std::string before = s.log();
  // Taken before the first bad call, so the comparison after the loop covers every row and the
  // oversized calls too.
  const auto snapshot = s.app->state()->scheduler.snapshot();
  for (const Case& c : cases) {
    auto answer = s.call_text(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    // Equality with a plain string also rules out a command error, which would be an object with a
    // code and a message.
    EXPECT_EQ(answer.value, json::Value(c.text)) << c.args;
  }
  // Over the limits: refused as a whole, naming the limit broken.
  auto over = s.call_text("router", big);
  // The name is settled before the size of the arguments matters: an unknown command with
  // oversized arguments still gets the unknown-command text.
  EXPECT_EQ(over.value, json::Value("unknown command: router"));
  over = s.call_text("router_logs", big);
  ASSERT_TRUE(over.value.is_string());
  // Only the prefix and the word for the broken limit are fixed, so the rest of the wording may
  // change without breaking the test.
  EXPECT_TRUE(over.value.as_string().starts_with("invalid argument args of command router_logs: ")) << over.value.as_string();
  EXPECT_NE(over.value.as_string().find("size"), std::string::npos);
  over = s.call_text("router_logs", deep);
  ASSERT_TRUE(over.value.is_string());
  EXPECT_NE(over.value.as_string().find("depth"), std::string::npos) << over.value.as_string();

  // No body ran: nothing logged, the snapshot and the gate as they were.
  EXPECT_EQ(s.log().substr(before.size()).find("command.failed"), std::string::npos);
  EXPECT_EQ(s.app->state()->scheduler.snapshot().status, snapshot.status);
  // The rows include a router_start and a set_agent_draft_dirty with dirty true, which is why the
  // operation gate and the pending draft are looked at.
  EXPECT_FALSE(s.app->state()->lifecycle->operation_running());
  EXPECT_FALSE(s.app->state()->lifecycle->draft_pending());
}

TEST(CommandDispatch, OtherTopLevelKeysAreIgnoredAndTheOneElementFormOfARequestIsAccepted) {
  CommandSession s;
  // A limit of 0 fits the 0 to 65535 that argument reading allows, so the refusal must come from
  // the body. That shows the unrelated key did not stop the call.
  auto logs = s.call_text("router_logs", R"({"limit":0,"unrelated":[1,2,{"a":1}]})");
  EXPECT_FALSE(logs.ok);
  ASSERT_TRUE(logs.value.is_object());
  EXPECT_EQ(*logs.value.find("code"), json::Value("INVALID_PARAMS"));
  EXPECT_EQ(*logs.value.find("message"), json::Value("log limit must be between 1 and 200"));
  // The positional form passes argument reading: the body answers (with a command error here).
  for (const char* call : {"router_force_terminate_occupant", "apikey_usage"}) {
    // The first letter picks the arguments: 'r' is the router command with a token, otherwise a
    // period is sent. An object as the answer means that the single array element was taken as the
    // request's one field.
    auto answer = s.call_text(call, call[0] == 'r' ? R"({"request":["token"]})" : R"({"request":["7D"]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_object()) << call;
  }
}

TEST(CommandDispatch, CommandErrorsAreAnsweredAsObjectsAndLoggedOncePerCode) {
  CommandSession s;
  // 0 and 201 lie just outside the accepted 1 to 200. The three calls fail with the same code, so
  // the single record expected below shows that the differing limits do not earn records of their
  // own.
  for (int limit : {0, 201, 0}) {
    auto answer = s.call("router_logs", json::Object{{"limit", limit}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json::parse(R"({"code":"INVALID_PARAMS","message":"log limit must be between 1 and 200"})").value());
  }
  const std::string log = s.log();
  std::size_t count = 0;
  // Each search resumes one character past the last hit, so every record is counted once. The
  // quotes in the pattern keep longer names from matching.
  for (std::size_t at = log.find("\"command.failed\""); at != std::string::npos; at = log.find("\"command.failed\"", at + 1)) {
    ++count;
  }
  // The log's window keeps one record per code.
  EXPECT_EQ(count, 1u);
  EXPECT_NE(log.find("INVALID_PARAMS"), std::string::npos);
}

TEST(CommandDispatch, BeforeTheStateIsReadyKnownCommandsGetTheStateText) {
  // Without set-up the application has no ready state, which is the condition under test.
  CommandSession s(std::nullopt, /*set_up=*/false);
  std::optional<shell::InvokeResult> answer;
  // The callback stores the result in the local answer, so the optional must outlive the dispatch
  // call. The second invocation below overwrites the same variable.
  shell::Invocation invocation{"poll_snapshot", json::Object{}, [&](shell::InvokeResult r) { answer = std::move(r); }};
  // dispatch returns true for a refused call as well; the outcome itself is read from the
  // callback's result.
  EXPECT_TRUE(dispatch(*s.app, s.shell, invocation));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json::Value("application state is not ready for command poll_snapshot"));
  // Arguments are read first.
  shell::Invocation bad{"router_logs", json::Object{}, [&](shell::InvokeResult r) { answer = std::move(r); }};
  EXPECT_TRUE(dispatch(*s.app, s.shell, bad));
  // The state is still not ready, yet the missing limit is what gets reported, so arguments are
  // judged before the state.
  EXPECT_EQ(answer->value, json::Value("invalid argument limit of command router_logs: missing"));
}

}  // namespace
}  // namespace quorlane::desktop::commands
