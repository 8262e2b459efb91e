// The router's commands against the real embedded manager and router: reads that publish what
// they learn, start and stop inside the lifecycle gate, and a quit asked for during a stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "desktop/shell/poll_observer.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSession;

// Tells whether something listens on the loopback port by making one TCP connection and dropping
// it. No data is sent, so a true result shows an open port and nothing about the router's health.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result is kept so that the descriptor can be closed on both outcomes before returning.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A missing or non-string state becomes an empty string, so a comparison fails with readable text
// instead of dereferencing null.
std::string state_of(const json::Value& status) {
  const json::Value* state = status.find("state");
  return state != nullptr && state->is_string() ? state->as_string() : std::string();
}

// Builds a complete error value, so one comparison with a reply checks its code and its message
// together.
json::Value error(std::string_view code, std::string_view message) {
  return json::Object{{"code", json::Value(code)}, {"message", json::Value(message)}};
}

TEST(RouterCommands, StatusIsPublishedBeforeItsReplyAndHealthAndLogsAnswer) {
  CommandSession s;
  auto status = s.call("router_status");
  ASSERT_TRUE(status.ok) << json::write(status.value);
  // The snapshot event carrying this status was emitted before the reply reached the page.
  bool published = false;
  // Payloads of other events may have no status, so the pointer is checked before the comparison.
  // The status must equal the reply's whole value, not just its state.
  for (const auto& e : s.shell.emitted()) {
    const json::Value* st = e.payload.find("status");
    if (e.event == shell::kPollSnapshotEvent && st != nullptr && *st == status.value) published = true;
  }
  EXPECT_TRUE(published);
  auto snapshot = s.call("poll_snapshot");
  ASSERT_TRUE(snapshot.ok);
  EXPECT_NE(snapshot.value.find("revision"), nullptr);

  auto health = s.call("router_health");
  ASSERT_TRUE(health.ok);
  EXPECT_TRUE(health.value.find("status")->is_string());
  EXPECT_TRUE(health.value.find("checked_at")->is_string());

  // The limit is an upper bound: a log with fewer lines passes, one line too many fails.
  for (int limit : {1, 200}) {
    auto logs = s.call("router_logs", json::Object{{"limit", limit}});
    ASSERT_TRUE(logs.ok) << limit;
    ASSERT_TRUE(logs.value.find("lines")->is_array());
    EXPECT_LE(logs.value.find("lines")->as_array().size(), static_cast<std::size_t>(limit));
  }
}

TEST(RouterCommands, StartAndStopServeAndCloseThePortAndAreRefusedWhileTheGateIsHeld) {
  CommandSession s;
  auto& lifecycle = *s.app->state()->lifecycle;
  ASSERT_TRUE(s.router_started());

  auto started = s.call("router_start", json::Object{{"owner", "desktop"}});
  ASSERT_TRUE(started.ok) << json::write(started.value);
  EXPECT_EQ(state_of(started.value), "desktop_owned");
  EXPECT_EQ(*started.value.find("owner"), json::Value("desktop"));
  EXPECT_TRUE(accepts(s.port));

  // The owner is checked before the gate; nothing reaches the manager.
  for (const char* owner : {"Desktop", "", "cli"}) {
    // The match is exact: a capital letter, an empty string and another owner's name are all
    // refused.
    auto refused = s.call("router_start", json::Object{{"owner", owner}});
    EXPECT_EQ(refused.value, error("INVALID_PARAMS", "owner must be desktop")) << owner;
  }
  // A refused owner must not leave the gate held, or the test could not take it itself just below.
  EXPECT_FALSE(lifecycle.operation_running());

  // The test holds the gate itself, so both commands meet a busy gate without depending on timing.
  ASSERT_TRUE(lifecycle.try_begin_operation());
  for (const char* command : {"router_start", "router_stop"}) {
    auto busy = s.call(command, json::Object{{"owner", "desktop"}});
    EXPECT_EQ(busy.value, error("OPERATION_IN_PROGRESS", "another Router lifecycle operation is in progress"));
  }
  // Without this release the real stop below would be refused as well.
  lifecycle.finish_operation();
  EXPECT_TRUE(accepts(s.port));

  auto stopped = s.call("router_stop");
  ASSERT_TRUE(stopped.ok) << json::write(stopped.value);
  EXPECT_EQ(state_of(stopped.value), "absent");
  // Checked once, without waiting: the port must already be closed when the stop's reply arrives.
  EXPECT_FALSE(accepts(s.port));
  EXPECT_FALSE(lifecycle.operation_running());

  const std::string log = s.log();
  for (const char* event : {"router.start_requested", "router.start_finished", "router.stop_requested",
                            "router.stop_finished", "OPERATION_IN_PROGRESS"}) {
    EXPECT_NE(log.find(event), std::string::npos) << event;
  }
}

TEST(RouterCommands, AQuitAskedForDuringAStopIsCarriedOutAndTheStopStillAnswers) {
  CommandSession s;
  auto& lifecycle = *s.app->state()->lifecycle;
  ASSERT_TRUE(s.router_started());
  bool deferred = false;
  for (int attempt = 0; attempt < 5 && !deferred; ++attempt) {
    // Every attempt starts the router again, because a stop that finished too early has left it
    // absent.
    ASSERT_TRUE(s.call("router_start", json::Object{{"owner", "desktop"}}).ok);
    // The stop is only issued here and its answer collected later, which leaves time to act while
    // it runs.
    std::size_t stop = s.invoke("router_stop");
    // Ask to quit while the stop holds the gate (a stop that ended first is tried again).
    bool running = false;
    // Polling ends when the gate is seen held, when the stop has answered, or after 100000 rounds.
    for (int i = 0; i < 100000 && !running && !s.shell.answer(stop); ++i) running = lifecycle.operation_running();
    if (!running) {
      // The early stop's answer is collected before the next attempt starts the router.
      ASSERT_TRUE(s.answer_of(stop).has_value());
      continue;
    }
    s.shell.request_exit(0);
    deferred = true;
    auto answer = s.answer_of(stop);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << json::write(answer->value);
    EXPECT_EQ(state_of(answer->value), "absent");
  }
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(testing::wait_until([&] {
    s.shell.run_posted();
    return !s.shell.exits().empty();
  }));
  // Exactly one exit with code 0 is accepted; a second exit would make the vectors differ.
  EXPECT_EQ(s.shell.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace quorlane::desktop::commands
