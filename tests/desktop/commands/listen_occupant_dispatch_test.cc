// The listen address and port occupant rows through the dispatcher's entry: their results and
// command errors as the page receives them, the lifecycle gate, and what is left behind.

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "desktop/client/manager_fake.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSession;
using testing::eventually;

// Sends the listen-address and port-occupant commands to a running application and checks both the
// answers and what they leave behind. Each test first waits for start-up to finish, because the
// start-up router task holds the same lifecycle gate that the tests later take themselves. They
// take it with try_begin_operation to provoke the blocked answers and must give it back with
// finish_operation before going on. Errors are read through code_of and message_of, and the
// closing checks look at stored state and the log.
json::Value object(std::string_view text) { return *json::parse(text); }

// A success, or a refusal that is plain text, gives the fixed phrase, so a wrong kind of answer
// shows up as a readable mismatch and not as a null dereference.
std::string code_of(const shell::InvokeResult& r) {
  if (r.ok || !r.value.is_object() || r.value.find("code") == nullptr) return "(not an error)";
  return r.value.find("code")->as_string();
}
std::string message_of(const shell::InvokeResult& r) {
  if (r.ok || !r.value.is_object() || r.value.find("message") == nullptr) return "(not an error)";
  return r.value.find("message")->as_string();
}

// Waits until the start-up router task has brought the router up and left the gate.
void wait_for_startup(CommandSession& s) {
  // Both conditions are needed: the router can already be desktop_owned while the start-up task
  // still holds the gate, and a test's own try_begin_operation would then fail.
  ASSERT_TRUE(eventually([&] {
    auto status = s.call("router_status");
    return status.ok && status.value.find("state")->as_string() == "desktop_owned" &&
           !s.app->state()->lifecycle->operation_running();
  }));
}

TEST(ListenRows, ReportRefuseAndGoBackToTheFactoryAddressWithARestart) {
  CommandSession s;
  wait_for_startup(s);
  const std::string addr = "127.0.0.1:" + std::to_string(s.port);
  auto config = s.call("router_listen_config");
  ASSERT_TRUE(config.ok);
  EXPECT_EQ(json::write(config.value),
            R"({"listen_addr":")" + addr + R"(","factory_default":"127.0.0.1:19099","overridden":true})");

  // A free port is chosen so that the refusal cannot be blamed on the port being taken.
  const std::uint16_t other = testing::free_port();
  auto refused = s.call("router_set_listen_override", object(R"({"port":)" + std::to_string(other) + "}"));
  EXPECT_EQ(code_of(refused), "LISTEN_OVERRIDE_UNAVAILABLE");
  EXPECT_EQ(message_of(refused), "listen override is only available after a reserved-port listen failure");
  // Port 0 passes argument reading, which allows 0 to 65535, and is then refused by the body's
  // narrower range.
  auto zero = s.call("router_set_listen_override", object(R"({"port":0})"));
  EXPECT_EQ(code_of(zero), "INVALID_PARAMS");
  EXPECT_EQ(message_of(zero), "listen port must be between 1 and 65535");

  // While an operation holds the gate nothing is stored.
  const std::string file = testing::read_text(s.data() / "listen-override.json");
  auto& lifecycle = *s.app->state()->lifecycle;
  ASSERT_TRUE(lifecycle.try_begin_operation());
  // The same request succeeds further down once the gate is released, so the held gate is the only
  // cause of this refusal.
  auto blocked = s.call("router_set_listen_override", object(R"({"port":19099})"));
  EXPECT_EQ(code_of(blocked), "LISTEN_OVERRIDE_RESTART_BLOCKED");
  lifecycle.finish_operation();
  // The override file must be unchanged in content, and no restart may have been asked for.
  EXPECT_EQ(testing::read_text(s.data() / "listen-override.json"), file);
  EXPECT_EQ(s.shell.restarts(), 0);

  // The factory port needs no gate: the override goes, the change is recorded, a restart follows.
  auto back = s.call("router_set_listen_override", object(R"({"port":19099})"));
  ASSERT_TRUE(back.ok) << json::write(back.value);
  EXPECT_FALSE(std::filesystem::exists(s.data() / "listen-override.json"));
  EXPECT_EQ(s.shell.restarts(), 1);
  const std::string log = s.log();
  EXPECT_NE(log.find(R"("event":"settings.changed")"), std::string::npos);
  EXPECT_NE(log.find(R"("code":"LISTEN_OVERRIDE_UNAVAILABLE")"), std::string::npos);
  EXPECT_NE(log.find(R"("code":"LISTEN_OVERRIDE_RESTART_BLOCKED")"), std::string::npos);
}

TEST(OccupantRows, TokensAreCheckedInsideTheGateAndTheWatchCanBeCancelled) {
  CommandSession s;
  wait_for_startup(s);
  auto request = [](std::string token) {
    json::Object r;
    r.push_back({"confirmation_token", json::Value(std::move(token))});
    json::Object args;
    args.push_back({"request", json::Value(std::move(r))});
    return json::Value(std::move(args));
  };
  struct Row {
    std::string token;
    std::string message;
  };
  // The first two tokens fail on their form, blank and 4097 characters long. The third is well
  // formed and fails only when compared with what was inspected.
  const Row rows[] = {
      {"  ", "confirmation token is invalid"},
      {std::string(4097, 't'), "confirmation token is invalid"},
      {"never-issued", "confirmation token does not match the inspected occupant"},
  };
  for (const Row& row : rows) {
    auto r = s.call("router_force_terminate_occupant", request(row.token));
    // The token's length labels a failure, 2, 4097 or 12, which avoids printing thousands of
    // characters.
    EXPECT_EQ(code_of(r), "INVALID_PARAMS") << row.token.size();
    EXPECT_EQ(message_of(r), row.message) << row.token.size();
  }
  auto& lifecycle = *s.app->state()->lifecycle;
  ASSERT_TRUE(lifecycle.try_begin_operation());
  // This token drew INVALID_PARAMS above; with the gate held the answer changes, so the gate is
  // tried before the token is compared.
  auto busy = s.call("router_force_terminate_occupant", request("never-issued"));
  EXPECT_EQ(code_of(busy), "OPERATION_IN_PROGRESS");
  EXPECT_EQ(message_of(busy), "another Router lifecycle operation is in progress");
  lifecycle.finish_operation();

  // Cancelling succeeds with a null value although this test never started a watch.
  auto cancelled = s.call("router_cancel_release_observation");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  // Our own router holds the port: the manager's refusal comes back unchanged, nothing is kept.
  EXPECT_EQ(code_of(s.call("router_inspect_occupant")), "OCCUPANT_PROTECTED");
  EXPECT_FALSE(s.app->state()->pending_occupant->pending.has_value());
  const std::string log = s.log();
  // The token was sent twice and refused both times; neither refusal may write it to the log.
  EXPECT_EQ(log.find("never-issued"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::desktop::commands
