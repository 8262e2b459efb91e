// The manager client against a scripted transport on an injected clock: the request bytes, how
// a request ends, the one restart and its replay, late answers, the session epoch, polls and
// the activity watch.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/client/manager.h"
#include "desktop/client/manager_await.h"
#include "desktop/client/manager_fake.h"
#include "desktop/client/types.h"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
using manager::transport::TransportEvent;
using testing::FakeClock;
using testing::FakeFactory;
using testing::Seen;
using testing::TestRuntime;

constexpr std::string_view kUnavailable = "the manager is unavailable; restart the desktop application";

json::Value object() { return json::Value(json::Object{}); }

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// The client is declared last and so destroyed first, while the runtime, the factory, the clock
// and the ring's lines and mutex still exist. The ring's callback holds this, so those members
// must outlive it.
struct Fixture {
  TestRuntime runtime;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<std::string> ring_lines;
  std::mutex ring_mutex;
  std::optional<ManagerClient> client;

  // Must run before call() or any use of client, which is empty until then. A test that scripts
  // the handshake sets factory->script first.
  ManagerClient& start() {
    ClientOptions options;
    options.clock = clock;
    options.ring = ManagerDiagnosticRing([this](std::string_view line) {
      std::lock_guard lock(ring_mutex);
      ring_lines.emplace_back(line);
    });
    client.emplace(ManagerClient::start(factory, runtime.io(), std::move(options)));
    return *client;
  }
  // Blocks until the answer is there. The fake clock moves only when a test advances it, so a
  // request that the script leaves hanging must go through submit instead.
  Outcome call(std::string_view method, json::Value params = object()) {
    return ManagerClient::wait(client->submit(method, std::move(params)));
  }
  // Waits until the actor has armed the deadline of the request it is reading.
  void await_armed() {
    // Advancing the clock before the deadline is armed would leave the deadline counting from the
    // later time, and the request would go on hanging.
    ASSERT_TRUE(testing::eventually([&] { return clock->armed() > 0; }));
  }
  // One restart, used up: the first session ends during "router.version".
  void use_up_the_restart() {
    // The script ends only session 1, so the same request is replayed on session 2 and the call
    // succeeds. Ids up to desktop-3 are then used: 1 for the call, 2 for the probe, 3 for the
    // replay. A later failure reaches the caller as it is.
    factory->script = [](const Seen& r, FakeFactory::Out& out) {
      if (r.session == 1 && r.method == "router.version") {
        out.send({TransportEvent::Kind::Exited, {}});
        return;
      }
      FakeFactory::standard(r, out);
    };
    ASSERT_TRUE(call("router.version"));
    ASSERT_EQ(factory->spawned(), 2);
    ASSERT_EQ(client->session_epoch(), 1u);
  }
};

TEST(ManagerTransport, RequestLineBytesAndWipes) {
  secret::Bytes line = request_line("router.status", object(), 12);
  EXPECT_EQ(line.view(), std::string_view("{\"id\":\"desktop-12\",\"method\":\"router.status\",\"params\":{}}\n"));
  // Taken before the clear, so that the check below covers the whole buffer and not only the bytes
  // that were in use. It relies on clear() keeping the storage.
  const std::size_t capacity = line.capacity();
  line.clear();
  std::vector<char> after(line.data(), line.data() + capacity);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](char c) { return c == 0; }));

  // Escapes and nesting: the buffer is sized before it is filled, so it never grows.
  json::Value params = parsed(R"({"k\n":["\u0001\"",{"n":-1.5e3,"t":true,"z":null}],"s":"é"})");
  secret::Bytes nested = request_line("agent.write", params, 0);
  EXPECT_EQ(nested.view(), std::string_view(
      "{\"id\":\"desktop-0\",\"method\":\"agent.write\",\"params\":" + json::write(params) + "}\n"));

  json::Value tree = parsed(R"({"key":"secret","list":["a",{"b":"c"}],"n":42})");
  clear_json(tree);
  EXPECT_TRUE(tree.is_null());

  // The watchdog gives each method its own limit in seconds. A method it does not know is an
  // error, with no default limit to fall back on.
  const std::pair<std::string_view, int> deadlines[] = {
      {"manager.info", 2},  {"router.status", 2},  {"router.start", 21}, {"router.migrate_legacy", 28},
      {"agent.models", 31}, {"apikey.usage", 61}, {"router.logs", 3},   {"router.force_terminate_occupant", 4}};
  for (auto [method, seconds] : deadlines) EXPECT_EQ(watchdog(method)->count(), seconds) << method;
  auto unknown = watchdog("router.nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), CommandError("INVALID_PARAMS", "unknown manager method"));

  // An id is earlier only if its number is below the expected one and written in plain decimal. 2
  // is earlier than 3, while 3 and 4 are not. A leading zero, a sign, a trailing letter, a missing
  // number, another prefix and a number too large for 64 bits are all refused.
  const std::tuple<std::string_view, std::uint64_t, bool> ids[] = {
      {"desktop-2", 3, true},   {"desktop-0", 1, true},  {"desktop-3", 3, false},
      {"desktop-4", 3, false},  {"desktop-02", 3, false}, {"desktop-", 3, false},
      {"desktop-+1", 3, false}, {"other-1", 3, false},   {"desktop-1x", 3, false},
      {"desktop-99999999999999999999", 3, false}};
  for (auto [id, expected, earlier] : ids) EXPECT_EQ(is_earlier_request_id(id, expected), earlier) << id;
}

TEST(ManagerTransport, ResponsesBecomeResultsOrErrors) {
  // A case with a result expects success and ignores the other fields. The rest expect an error
  // with this code and message, and details tells whether the error must carry any.
  struct Case {
    std::string_view response;
    std::optional<std::string_view> result;
    std::string_view code, message;
    bool details = false;
    std::optional<std::string_view> stage = std::nullopt;
    std::optional<std::string_view> other = std::nullopt;  // the details' second place
  };
  // The mere presence of an error member decides, so a null error beside a result is still a
  // failure. A code that is no text becomes MANAGER_FAILED but keeps its message. Details survive
  // only for some codes: ROUTER_NOT_FOUND loses well-formed ones, and MODEL_CONFIG_INVALID loses
  // them when the rule is a number.
  const Case cases[] = {
      {R"({"id":"x","result":{"a":1}})", R"({"a":1})", "", ""},
      {R"({"id":"x","result":null})", "null", "", ""},
      {R"({"id":"x","error":null,"result":1})", std::nullopt, "MANAGER_FAILED", "manager operation failed"},
      {R"({"id":"x","error":{"code":42,"message":"m"}})", std::nullopt, "MANAGER_FAILED", "m"},
      {R"({"id":"x","error":{"code":"ROUTER_NOT_FOUND","message":"router was not found"}})",
       std::nullopt, "ROUTER_NOT_FOUND", "router was not found"},
      {R"({"id":"x","error":{"code":"MODEL_CONFIG_INVALID","message":"m","details":{"path":"/a","rule":"r"}}})",
       std::nullopt, "MODEL_CONFIG_INVALID", "m", true},
      {R"({"id":"x","error":{"code":"MODEL_CONFIG_INVALID","message":"m","details":{"path":"/a","rule":1}}})",
       std::nullopt, "MODEL_CONFIG_INVALID", "m"},
      {R"({"id":"x"})", std::nullopt, "INVALID_RESPONSE", "manager response has no result"},
      // The step of an occupant inspection that gave up becomes the failure's stage.
      {R"({"id":"x","error":{"code":"OCCUPANT_IDENTITY_UNAVAILABLE","message":"m","details":{"path":"/occupant","rule":"descriptor_scan"}}})",
       std::nullopt, "OCCUPANT_IDENTITY_UNAVAILABLE", "m", false, "descriptor_scan"},
      {R"({"id":"x","error":{"code":"OCCUPANT_IDENTITY_UNAVAILABLE","message":"m","details":{"path":"/occupant","rule":"Not A Word"}}})",
       std::nullopt, "OCCUPANT_IDENTITY_UNAVAILABLE", "m"},
      {R"({"id":"x","error":{"code":"ROUTER_NOT_FOUND","message":"m","details":{"path":"/a","rule":"r"}}})",
       std::nullopt, "ROUTER_NOT_FOUND", "m"},
      // An agent file refused by a rule: the page names the file and says why.
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/home/u/.claude/settings.json","rule":"outside_own_directories"}}})",
       std::nullopt, "CONFIG_INVALID", "m", true},
      // The state file refused, or models discovered before the state went away.
      {R"({"id":"x","error":{"code":"MODEL_STATE_INVALID","message":"m","details":{"path":"/s/last-applied-model-config.json","rule":"valid_model_state"}}})",
       std::nullopt, "MODEL_STATE_INVALID", "m", true},
      // An agent file the clean-up cannot change: the page names it and says how to get past.
      {R"({"id":"x","error":{"code":"CONFIG_NOT_WRITABLE","message":"m","details":{"path":"/home/u/.codex/config.toml","rule":"writable_agent_file"}}})",
       std::nullopt, "CONFIG_NOT_WRITABLE", "m", true},
      // An agent file out of reach of links that loop, and a variable that is no absolute path,
      // named with its value: the page names them.
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/home/u/.codex/config.toml","rule":"followable_agent_path"}}})",
       std::nullopt, "CONFIG_INVALID", "m", true},
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/env/CODEX_HOME=~/x","rule":"absolute_agent_variable"}}})",
       std::nullopt, "CONFIG_INVALID", "m", true},
      // A file and where its drive was mounted, each whole whatever it holds; a second place that
      // is no path refuses the details, one that is no text is none.
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/home/u/pro -> d/codex/config.toml","rule":"mounted_agent_storage","other":"/media/u/pro -> d"}}})",
       std::nullopt, "CONFIG_INVALID", "m", true, std::nullopt, "/media/u/pro -> d"},
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/home/u/.codex","rule":"present_agent_folder","other":"usb"}}})",
       std::nullopt, "CONFIG_INVALID", "m"},
      {R"({"id":"x","error":{"code":"CONFIG_INVALID","message":"m","details":{"path":"/home/u/.codex","rule":"present_agent_folder","other":1}}})",
       std::nullopt, "CONFIG_INVALID", "m", true},
  };
  for (const Case& c : cases) {
    auto r = interpret_response(parsed(c.response));
    if (c.result) {
      ASSERT_TRUE(r) << c.response;
      EXPECT_EQ(*r, parsed(*c.result));
      continue;
    }
    ASSERT_FALSE(r) << c.response;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    // An error that the manager itself answered is not recoverable, unlike the failures of a
    // session in HowARequestEnds.
    EXPECT_FALSE(r.error().recoverable());
    EXPECT_EQ(r.error().stage(), c.stage) << c.response;
    EXPECT_EQ(r.error().details().has_value(), c.details) << c.response;
    if (r.error().details()) {
      EXPECT_EQ(r.error().details()->other, c.other) << c.response;
    }
  }
}

// The handshake takes id 0 without being asked for, so two lines are seen after one call. The
// epoch stays 0 until a restart replaces the first session.
TEST(ManagerClient, HandshakeIsDesktop0AndCallsCountFrom1) {
  Fixture f;
  f.start();
  auto r = f.call("router.logs", parsed(R"({"limit":5})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->epoch, 0u);
  auto seen = f.factory->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "{\"id\":\"desktop-0\",\"method\":\"manager.info\",\"params\":{}}\n");
  EXPECT_EQ(seen[1].line, "{\"id\":\"desktop-1\",\"method\":\"router.logs\",\"params\":{\"limit\":5}}\n");
}

// How one request ends, played on a session whose restart is used up, so that every failure
// is answered as it is.
TEST(ManagerClient, HowARequestEnds) {
  using Play = std::function<void(const Seen&, FakeFactory::Out&)>;
  // Ends in a line feed, which one of the cases below cuts off to show that the record is read
  // either way.
  const std::string bootstrap =
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"SIDECAR_MISSING"})" "\n";
  // What the session does with the request, the error the caller must get, and the newest ring
  // entry afterwards. With hang set nothing is sent, and the test has to move the clock itself.
  struct Case {
    std::string name;
    Play play;
    std::string code, message;
    std::optional<std::string> stage;
    bool recoverable;
    std::optional<std::pair<std::string, std::string>> ring;  // the newest entry afterwards
    bool hang = false;
  };
  // Also expected by the "manager error" case: an error answered by the manager adds nothing to
  // the ring, so the newest entry is still the exit from use_up_the_restart.
  const std::pair<std::string, std::string> exit_entry{"unexpected_exit", "MANAGER_FAILED"};
  const std::pair<std::string, std::string> parse_entry{"protocol_parse", "INVALID_RESPONSE"};
  std::vector<Case> cases = {
      {"hang", [](const Seen&, FakeFactory::Out&) {}, "OPERATION_TIMEOUT", "manager operation timed out",
       "watchdog_timeout", true, std::pair<std::string, std::string>{"watchdog_timeout", "OPERATION_TIMEOUT"}, true},
      {"exited", [](const Seen&, FakeFactory::Out& o) { o.send({TransportEvent::Kind::Exited, {}}); },
       "MANAGER_FAILED", std::string(kUnavailable), "unexpected_exit", true, exit_entry},
      {"closed", [](const Seen&, FakeFactory::Out& o) { o.send({TransportEvent::Kind::Closed, {}}); },
       "MANAGER_FAILED", std::string(kUnavailable), "unexpected_exit", true, exit_entry},
      {"queue end", [](const Seen&, FakeFactory::Out& o) { o.reset(); }, "MANAGER_FAILED",
       std::string(kUnavailable), "unexpected_exit", true, exit_entry},
      {"bootstrap record, then exited",
       [bootstrap](const Seen&, FakeFactory::Out& o) {
         // The record comes before the end of the session, and its code and stage take the place
         // of the general MANAGER_FAILED and unexpected_exit.
         o.send({TransportEvent::Kind::StderrLine, bootstrap});
         o.send({TransportEvent::Kind::Exited, {}});
       },
       "SIDECAR_MISSING", "manager bootstrap failed", "spawn", true,
       std::pair<std::string, std::string>{"spawn", "SIDECAR_MISSING"}},
      {"bootstrap record without its line feed, then closed",
       [bootstrap](const Seen&, FakeFactory::Out& o) {
         o.send({TransportEvent::Kind::StderrLine, bootstrap.substr(0, bootstrap.size() - 1)});
         o.send({TransportEvent::Kind::Closed, {}});
       },
       "SIDECAR_MISSING", "manager bootstrap failed", "spawn", true,
       std::pair<std::string, std::string>{"spawn", "SIDECAR_MISSING"}},
      {"garbage", [](const Seen&, FakeFactory::Out& o) { FakeFactory::send_line(o, "{not json"); },
       "INVALID_RESPONSE", "manager protocol output is malformed", "protocol_parse", true, parse_entry},
      {"foreign id",
       [](const Seen&, FakeFactory::Out& o) { FakeFactory::answer(o, "desktop-99", object()); },
       "INVALID_RESPONSE", "manager response ID does not match the request", "protocol_parse", true,
       parse_entry},
      {"null id", [](const Seen&, FakeFactory::Out& o) { FakeFactory::send_line(o, R"({"id":null,"result":1})"); },
       "INVALID_RESPONSE", "manager response ID does not match the request", "protocol_parse", true,
       parse_entry},
      {"manager error",
       [](const Seen& r, FakeFactory::Out& o) {
         // Echoes the request's own id. With another id the answer would be refused as a mismatch
         // before its error counted.
         FakeFactory::send_line(o, R"({"id":")" + r.id + R"(","error":{"code":"ROUTER_NOT_FOUND","message":"gone"}})");
       },
       "ROUTER_NOT_FOUND", "gone", std::nullopt, false, exit_entry},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a client of its own, as a client restarts only once.
    Fixture f;
    f.start();
    f.use_up_the_restart();
    f.factory->script = [&c](const Seen& r, FakeFactory::Out& out) {
      if (r.method == "router.health") return c.play(r, out);
      FakeFactory::standard(r, out);
    };
    // Submitted without waiting, because in the hanging case this thread must first move the
    // clock.
    auto pending = f.client->submit("router.health", object());
    if (c.hang) {
      f.await_armed();
      // Carries the clock past the limit of router.health.
      f.clock->advance(13s);
    }
    auto r = ManagerClient::wait(pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().stage(), c.stage);
    EXPECT_EQ(r.error().recoverable(), c.recoverable);
    auto last = f.client->diagnostics().last();
    ASSERT_TRUE(last);
    EXPECT_EQ(std::make_pair(last->stage, last->code), *c.ring);
    EXPECT_EQ(f.factory->spawned(), 2);  // no second restart
  }
}

// The session's events queue holds 16: with 16 events unread the session waits to say more
// until the client reads.
TEST(ManagerClient, SixteenUnreadEventsHoldTheSessionBack) {
  Fixture f;
  f.start();
  // Uses up desktop-1. The sixteen lines below carry that id and so count as late answers, and the
  // next request will be desktop-2.
  ASSERT_TRUE(f.call("router.status"));
  f.factory->script = [](const Seen& r, FakeFactory::Out& out) {
    if (r.method != "router.version") FakeFactory::standard(r, out);  // answered below
  };
  std::atomic<int> sent{0};
  // Sends from its own thread because the seventeenth send blocks until the client reads. That
  // line already answers desktop-2, a request not yet made when the thread starts.
  std::thread session([&] {
    for (int i = 0; i < 16; ++i) {  // late answers of the earlier request
      f.factory->send_latest({TransportEvent::Kind::StdoutLine, R"({"id":"desktop-1","result":{}})"});
      ++sent;
    }
    f.factory->send_latest({TransportEvent::Kind::StdoutLine, R"({"id":"desktop-2","result":{"n":17}})"});
    ++sent;
  });
  ASSERT_TRUE(testing::eventually([&] { return sent.load() >= 16; }));
  std::this_thread::sleep_for(200ms);  // room to send the seventeenth, were there any
  EXPECT_EQ(sent.load(), 16);
  // Reading for this request drops the sixteen late lines, which makes room for the seventeenth,
  // its own answer.
  auto r = f.call("router.version");
  // Joined before the next assertion: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  session.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value, parsed(R"({"n":17})"));
  EXPECT_EQ(sent.load(), 17);
}

TEST(ManagerClient, DeadlinesRunOnTheInjectedClockFromTheWrite) {
  Fixture f;
  f.start();
  // With a restart still to spend, the timeout would lead to a new session and a replay instead of
  // reaching the caller.
  f.use_up_the_restart();
  f.factory->script = [](const Seen& r, FakeFactory::Out& out) {
    if (r.method == "router.status" || r.method == "apikey.usage") return;  // hangs
    FakeFactory::standard(r, out);
  };
  for (auto [method, seconds] : {std::pair{"router.status", 2}, std::pair{"apikey.usage", 61}}) {
    SCOPED_TRACE(method);
    auto pending = f.client->submit(method, object());
    f.await_armed();
    // One millisecond short of the limit: 1999 ms for router.status and 60999 ms for apikey.usage.
    // The millisecond after the check makes it full.
    f.clock->advance(std::chrono::seconds(seconds) - 1ms);
    // Real time in which the actor could answer too early, since the fake clock stands still
    // meanwhile.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pending->take()) << "answered before its deadline";
    f.clock->advance(1ms);
    auto r = ManagerClient::wait(pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "OPERATION_TIMEOUT");
    EXPECT_EQ(r.error().stage(), "watchdog_timeout");
    // The old deadline must be gone before the next round, or await_armed would return on it and
    // the clock would move before the new one is armed.
    ASSERT_TRUE(testing::eventually([&] { return f.clock->armed() == 0; }));
  }
}

// A request that timed out leaves its answer queued; the next requests drop it and read their
// own answers.
TEST(ManagerClient, ALateAnswerIsDroppedAfterTheRestart) {
  Fixture f;
  f.start();
  f.use_up_the_restart();
  // Kept from the script so that the late line can carry the id of the request that timed out.
  std::string late_id;
  f.factory->script = [&](const Seen& r, FakeFactory::Out& out) {
    if (r.method == "agent.write") {
      late_id = r.id;
      return;
    }
    FakeFactory::standard(r, out);
  };
  auto pending = f.client->submit("agent.write", object());
  f.await_armed();
  f.clock->advance(31s);
  auto timed_out = ManagerClient::wait(pending);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), "OPERATION_TIMEOUT");
  // Counted after the timeout has made its own entry, so the comparison at the end shows that
  // dropping a late answer adds none.
  const std::size_t ring_before = f.client->diagnostics().entries().size();
  // The manager finishes the write late.
  json::Object late;
  late.push_back({"id", json::Value(late_id)});
  late.push_back({"result", json::Value("late")});
  f.factory->send_latest({TransportEvent::Kind::StdoutLine, json::write(json::Value(std::move(late)))});
  // The first call meets the late line. The others show that the answers have not slipped by one,
  // as each echo must name the id of the request just sent.
  for (int i = 0; i < 21; ++i) {
    auto r = f.call("router.version");
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(r->value, parsed(R"({"echo":")" + f.factory->seen().back().id + R"("})"));
  }
  EXPECT_EQ(f.client->diagnostics().entries().size(), ring_before);
  EXPECT_EQ(f.factory->spawned(), 2);
}

// A session that ends during a call: the seven methods that are never sent twice fail, the
// others are replayed under a new id on the restarted session, after its handshake and probe.
TEST(ManagerClient, TheOneRestartReplaysOnlyWhatIsSafe) {
  // True marks a method that is sent again after the restart. All nine end their first session in
  // the same way.
  const std::pair<std::string_view, bool> methods[] = {
      {"agent.write", false},         {"router.stop", false},
      {"agent.models", false},        {"apikey.usage", false},
      {"agent.cleanup.write", false}, {"router.migrate_legacy", false},
      {"router.force_terminate_occupant", false},
      {"router.logs", true},          {"agent.preview", true}};
  for (auto [method, replayed] : methods) {
    SCOPED_TRACE(method);
    Fixture f;
    f.start();
    f.factory->script = [m = std::string(method)](const Seen& r, FakeFactory::Out& out) {
      if (r.session == 1 && r.method == m) {
        out.send({TransportEvent::Kind::Exited, {}});
        return;
      }
      FakeFactory::standard(r, out);
    };
    auto r = f.call(method);
    // Each entry reads session, id, method. The handshake is desktop-0 on both sessions, while the
    // other ids go on counting across the restart: 1 for the call, 2 for the probe, 3 for a
    // replay.
    std::vector<std::string> expected = {"1:desktop-0:manager.info", "1:desktop-1:" + std::string(method),
                                         "2:desktop-0:manager.info", "2:desktop-2:router.status"};
    if (replayed) {
      expected.push_back("2:desktop-3:" + std::string(method));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value, parsed(R"({"echo":"desktop-3"})"));
      EXPECT_EQ(r->epoch, 1u);
    } else {
      // The caller gets the failure, yet the session is still replaced: the epoch checked below is
      // 1 in both branches.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "MANAGER_FAILED");
      EXPECT_EQ(r.error().stage(), "unexpected_exit");
    }
    EXPECT_EQ(f.factory->trace(), expected);
    EXPECT_EQ(f.client->session_epoch(), 1u);
    EXPECT_EQ(f.factory->kills(), 1);
    // The next request goes on numbering on the new session.
    ASSERT_TRUE(f.call("router.version"));
    // A replay has used desktop-3, so the next request is desktop-4; without one, desktop-3 is
    // still free.
    EXPECT_EQ(f.factory->seen().back().id, replayed ? "desktop-4" : "desktop-3");
  }
}

TEST(ManagerClient, TheRestartProbesTheRouter) {
  struct Case {
    std::string_view state;
    std::vector<std::string> trace;
    bool ok;
  };
  // The probe's answer decides what follows. On "stale" or "degraded" the router is started as
  // desktop-3 and the call replayed as desktop-4. On "unknown_occupant" or "start_failed" nothing
  // more is sent and the call fails.
  const Case cases[] = {
      {"stale",
       {"1:desktop-0:manager.info", "1:desktop-1:router.logs", "2:desktop-0:manager.info",
        "2:desktop-2:router.status", "2:desktop-3:router.start", "2:desktop-4:router.logs"},
       true},
      {"degraded",
       {"1:desktop-0:manager.info", "1:desktop-1:router.logs", "2:desktop-0:manager.info",
        "2:desktop-2:router.status", "2:desktop-3:router.start", "2:desktop-4:router.logs"},
       true},
      {"unknown_occupant",
       {"1:desktop-0:manager.info", "1:desktop-1:router.logs", "2:desktop-0:manager.info",
        "2:desktop-2:router.status"},
       false},
      {"start_failed",
       {"1:desktop-0:manager.info", "1:desktop-1:router.logs", "2:desktop-0:manager.info",
        "2:desktop-2:router.status"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Fixture f;
    f.start();
    f.factory->script = [&c](const Seen& r, FakeFactory::Out& out) {
      if (r.session == 1 && r.method == "router.logs") {
        out.send({TransportEvent::Kind::Closed, {}});
        return;
      }
      // Only the probe on the second session gets the case's state.
      if (r.session == 2 && r.method == "router.status") {
        return FakeFactory::answer(out, r.id, parsed(R"({"state":")" + std::string(c.state) + R"("})"));
      }
      if (r.method == "router.start") {
        EXPECT_EQ(r.params, parsed(R"({"owner":"desktop"})"));
      }
      FakeFactory::standard(r, out);
    };
    auto r = f.call("router.logs");
    EXPECT_EQ(f.factory->trace(), c.trace);
    if (c.ok) {
      EXPECT_TRUE(r);
      continue;
    }
    // The first pass checks the failed call, and the second checks the answer of the router.status
    // call made at the end of the first.
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), "MANAGER_FAILED");
      EXPECT_EQ(r.error().stage(), "unexpected_exit");
      r = f.call("router.status");  // every later call: the stored failure, nothing sent
    }
    // An unchanged trace shows that the later calls were answered without a request or another
    // spawn.
    EXPECT_EQ(f.factory->trace().size(), c.trace.size());
    EXPECT_EQ(f.factory->spawned(), 2);
  }
}

TEST(ManagerClient, AHandshakeOfAnotherBuildIsRefusedForGood) {
  // A wrong version, then the right version with a wrong target, then an answer that holds a
  // version alone. The first two are mismatches and the last is malformed.
  const std::pair<json::Value, std::string_view> infos[] = {
      {FakeFactory::info("0.6.2"), "manager version or target does not match the desktop build"},
      {FakeFactory::info(build::kVersion, "darwin/arm64"),
       "manager version or target does not match the desktop build"},
      {parsed(R"({"version":"0.6.1"})"), "manager handshake is malformed"},
  };
  for (const auto& [info, message] : infos) {
    Fixture f;
    // Set before start(), since the handshake is the first request a session gets. The script
    // keeps its own copy of the answer.
    f.factory->script = [info = info](const Seen& r, FakeFactory::Out& out) {
      if (r.method == "manager.info") return FakeFactory::answer(out, r.id, info);
      FakeFactory::standard(r, out);
    };
    f.start();
    for (int i = 0; i < 2; ++i) {
      auto r = f.call("router.status");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CommandError("SIDECAR_INVALID", std::string(message)).with_stage("handshake"));
    }
    // One spawn and one request after two calls: a refused handshake spends no restart, and the
    // error is kept for later calls.
    EXPECT_EQ(f.factory->spawned(), 1);
    EXPECT_EQ(f.factory->seen_count(), 1u);
    EXPECT_EQ(f.client->diagnostics().last()->stage, "handshake");
  }
}

TEST(ManagerClient, ARestartWhoseHandshakeFailsKeepsThatError) {
  Fixture f;
  f.factory->script = [](const Seen& r, FakeFactory::Out& out) {
    if (r.session == 1 && r.method == "router.logs") {
      out.send({TransportEvent::Kind::Exited, {}});
      return;
    }
    // The restarted session reports another version, so its handshake is refused.
    if (r.session == 2 && r.method == "manager.info") return FakeFactory::answer(out, r.id, FakeFactory::info("9"));
    FakeFactory::standard(r, out);
  };
  f.start();
  auto r = f.call("router.logs");
  ASSERT_FALSE(r);
  // The error of the second handshake wins over the exit that caused the restart, and the next
  // call gets it again without a third session.
  EXPECT_EQ(r.error().code(), "SIDECAR_INVALID");
  auto again = f.call("router.logs");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "SIDECAR_INVALID");
  EXPECT_EQ(f.factory->spawned(), 2);
}

TEST(ManagerClient, ACallForAnOlderSessionIsRefusedUnsent) {
  Fixture f;
  f.start();
  f.use_up_the_restart();
  const std::size_t before = f.factory->seen_count();
  // Names epoch 0 while the current one is 1. Such a call is refused before anything is written,
  // so a token from the old session does not reach the new one.
  auto r = ManagerClient::wait(f.client->submit_for_session("router.force_terminate_occupant",
                                                            parsed(R"({"token":"t"})"), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CommandError("OCCUPANT_CHANGED", "port occupant changed; inspect again"));
  EXPECT_EQ(f.factory->seen_count(), before);
  // With the current epoch the same kind of call goes through.
  auto current = f.client->call_for_session<json::Value>("router.inspect_occupant", object(), 1);
  EXPECT_TRUE(current);
}

TEST(ManagerClient, PollsNeverWaitBehindAUsersCall) {
  Fixture f;
  f.start();
  // A call in flight: the poll is skipped and nothing is queued.
  // The fake counts a request as seen before its script runs: the held id comes through a promise.
  std::promise<std::string> held;
  auto held_id = held.get_future();
  f.factory->script = [&](const Seen& r, FakeFactory::Out& out) {
    // A promise can be set only once, so the test may submit agent.preview a single time.
    if (r.method == "agent.preview") return held.set_value(r.id);
    FakeFactory::standard(r, out);
  };
  ASSERT_TRUE(f.call("router.version"));
  // A call raises the sequence number when it starts and again when it ends, so one finished call
  // gives 0 active and number 2. The end may come a moment after the answer, hence the wait.
  ASSERT_TRUE(testing::eventually([&] { return f.client->activity() == ManagerActivity{0, 2}; }));
  // Asked for before the submit, so that the change the submit makes is the one delivered.
  auto change = f.client->watch_activity().next_change();
  auto preview = f.client->submit("agent.preview", object());
  // Already counted when submit returns, without waiting for the actor.
  EXPECT_EQ(f.client->activity().active, 1u);
  EXPECT_EQ(change->take(), std::optional<ManagerActivity>(ManagerActivity{1, 3}));
  ASSERT_EQ(held_id.wait_for(testing::scaled(10s)), std::future_status::ready);
  const std::string id = held_id.get();
  const std::size_t seen = f.factory->seen_count();
  // The number passed is the current one, so the call in flight is the only reason to skip this
  // poll.
  EXPECT_FALSE(f.client->poll_with_session_epoch<RouterStatus>("router.status", object(), f.client->activity().seq));
  EXPECT_EQ(f.factory->seen_count(), seen);
  f.factory->send_latest({TransportEvent::Kind::StdoutLine, R"({"id":")" + id + R"(","result":{}})"});
  ASSERT_TRUE(ManagerClient::wait(preview));
  ASSERT_TRUE(testing::eventually([&] { return f.client->activity().active == 0; }));
  EXPECT_EQ(f.client->activity().seq, 4u);
  // A stale sequence number: skipped.
  EXPECT_FALSE(f.client->poll_with_session_epoch<RouterStatus>("router.status", object(), 3));
  // Up to date: sent, not counted as activity.
  auto polled = f.client->poll_with_session_epoch<RouterStatus>("router.status", object(), 4);
  // The outer value tells that the poll was sent and the inner one that it succeeded.
  ASSERT_TRUE(polled && *polled);
  EXPECT_EQ((*polled)->value.state, "absent");
  EXPECT_EQ(f.client->activity(), (ManagerActivity{0, 4}));
}

TEST(ManagerClient, ThirtyTwoQueuedSkipAPollWhileACallWaitsForRoom) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.call("router.version"));
  // Written by the test's thread while the script reads it on another, hence the atomic.
  std::atomic<bool> hold{true};
  f.factory->script = [&](const Seen& r, FakeFactory::Out& out) {
    if (r.method == "router.health" && hold) return;  // the first poll hangs
    FakeFactory::standard(r, out);
  };
  // The call's activity ends just after its answer.
  ASSERT_TRUE(testing::eventually([&] { return f.client->activity() == ManagerActivity{0, 2}; }));
  const std::uint64_t seq = f.client->activity().seq;
  std::vector<PendingReply> polls;
  auto first = f.client->submit_poll("router.health", object(), seq, nullptr);
  ASSERT_TRUE(first);
  // Once its deadline is armed, the first poll has left the queue and is being read. The queue is
  // then empty, and the 32 polls below fill it exactly.
  f.await_armed();
  // Cleared before the timeout, so that the replay of router.health on the new session is
  // answered.
  hold = false;
  for (int i = 0; i < 32; ++i) {
    auto p = f.client->submit_poll("router.status", object(), seq, nullptr);
    ASSERT_TRUE(p) << i;
    polls.push_back(*p);
  }
  // A poll that finds the queue full is refused at once, while the call below waits for room.
  EXPECT_FALSE(f.client->submit_poll("router.status", object(), seq, nullptr)) << "a 33rd poll";
  auto waiting = f.client->submit("router.logs", object());  // waits for room
  EXPECT_FALSE(waiting->take());
  f.clock->advance(13s);  // the hung poll times out: restart, replay, then the queue drains
  // The poll succeeds although it timed out, because the one restart was unused and router.health
  // is replayed.
  ASSERT_TRUE(ManagerClient::wait(*first));
  for (auto& p : polls) EXPECT_TRUE(ManagerClient::wait(p));
  auto last = ManagerClient::wait(waiting);
  ASSERT_TRUE(last);
  // The waiting call is sent after the 32 polls that were queued before it.
  EXPECT_EQ(f.factory->seen().back().method, "router.logs");
}

TEST(ManagerClient, CallWithKeyAddsTheKeyToAnObjectOnly) {
  Fixture f;
  f.start();
  auto refused = ManagerClient::wait(
      f.client->submit_with_key("apikey.usage", secret::SecretString("sk-1"), parsed("[1]")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError("INVALID_PARAMS", "manager params must be an object"));
  // The key replaces the api_key already in the params, so "old" never reaches the transport and
  // "period" stays as it was.
  ASSERT_TRUE(ManagerClient::wait(f.client->submit_with_key(
      "apikey.usage", secret::SecretString("sk-2"), parsed(R"({"api_key":"old","period":"7d"})"))));
  auto seen = f.factory->seen();
  ASSERT_EQ(seen.size(), 2u);  // the handshake and the one sent
  EXPECT_EQ(seen[1].params, parsed(R"({"api_key":"sk-2","period":"7d"})"));
}

TEST(ManagerClient, DecodingAndTheStartUpError) {
  Fixture f;
  f.start();
  auto status = f.client->call<RouterStatus>("router.status", object());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "absent");
  // The answer arrives in order but does not fit RouterVersion, so the error comes from decoding
  // it.
  auto bad = f.client->call<RouterVersion>("router.version", object());  // {"echo":...}
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), invalid_result());

  // A client without a factory or runtime. Each call gets the given error, with the stage
  // sidecar_resolution added.
  auto failed = ManagerClient::failed(CommandError("INSTALLATION_INVALID", "installation record is invalid"));
  for (int i = 0; i < 2; ++i) {
    auto r = failed.call<json::Value>("router.status", object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "INSTALLATION_INVALID");
    EXPECT_EQ(r.error().stage(), "sidecar_resolution");
  }
  EXPECT_EQ(failed.diagnostics().last(),
            (contract::manager_diagnostics::ManagerDiagnostic{"sidecar_resolution", "INSTALLATION_INVALID"}));
  // value() shows that the poll is answered with the failure and not skipped as a busy client
  // would do.
  EXPECT_FALSE(failed.poll_with_session_epoch<RouterStatus>("router.status", object(), 0).value());
}

TEST(ManagerClient, ASpawnFailureIsAnsweredAndRestartedOnce) {
  Fixture f;
  f.factory->spawn_error = CommandError::manager_failed();
  f.start();
  auto r = f.call("router.status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "MANAGER_FAILED");
  EXPECT_EQ(r.error().stage(), "unexpected_exit");
  // The first spawn and the one restart both fail. The second call below gets an error without a
  // third try.
  EXPECT_EQ(f.factory->spawned(), 2);
  EXPECT_EQ(f.client->session_epoch(), 0u);  // no session was current
  ASSERT_FALSE(f.call("router.status"));
  EXPECT_EQ(f.factory->spawned(), 2);
}

// The actor may take an answer before the session's event thread has told it one is there; the
// wake-up that follows then finds nothing. An answer that comes while the actor sleeps after that
// must still wake it, or the call waits for its deadline with its answer unread.
TEST(ManagerClient, AnAnswerAfterOneTakenUnannouncedStillWakesTheActor) {
  Fixture f;
  f.start();
  std::mutex mutex;
  // Notified by the script on its own thread once held is filled; the mutex guards held on both
  // sides.
  std::condition_variable seen;
  std::optional<std::string> held;
  f.factory->script = [&](const Seen& r, FakeFactory::Out& out) {
    if (r.method != "agent.preview") return FakeFactory::standard(r, out);
    std::lock_guard lock(mutex);
    held = r.id;
    seen.notify_all();
  };
  // The order of the two threads is a matter of chance, so the pattern is repeated many times to
  // meet the bad one.
  for (int round = 0; round < 3000; ++round) {
    ASSERT_TRUE(f.call("router.version")) << round;  // answered within the write
    auto preview = f.client->submit("agent.preview", object());
    std::string id;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(seen.wait_for(lock, testing::scaled(10s), [&] { return held.has_value(); })) << round;
      // Emptied for the next round, or the wait above would return at once with the old id.
      id = *std::exchange(held, std::nullopt);
    }
    f.factory->send_latest({TransportEvent::Kind::StdoutLine, R"({"id":")" + id + R"(","result":{}})"});
    // Waits on real time. The fake clock never advances here, so after a lost wake-up no deadline
    // would end a plain wait, and this bound turns the hang into a failure.
    ASSERT_TRUE(preview->wait_until(std::chrono::steady_clock::now() + testing::scaled(10s)))
        << "the answer of round " << round << " was left unread";
  }
}

TEST(ManagerClient, ACoroutineAwaitsItsAnswer) {
  Fixture f;
  f.start();
  // On the multi-threaded runtime itself, not on a strand.
  auto done = boost::asio::co_spawn(
      f.runtime.io(),
      [&]() -> boost::asio::awaitable<std::expected<Answer<RouterStatus>, CommandError>> {
        auto pending = f.client->submit("router.status", object());
        auto reply = await_reply<RouterStatus>(std::move(pending));
        co_return co_await std::move(reply);
      },
      boost::asio::use_future);
  // Blocks until the coroutine has ended, which keeps the fixture it refers to alive throughout.
  auto r = done.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.state, "absent");
}

TEST(ManagerClient, TheActorEndsWithTheLastCopy) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.call("router.status"));
  // Taken before the reset, as it must outlast the client to see the activity close.
  auto watch = f.client->watch_activity();
  f.client.reset();
  ASSERT_TRUE(testing::eventually([&] { return f.factory->kills() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return !watch.current(); }));
  // On a closed watch the next change is there at once: the outer value says that the wait is
  // over, and the empty inner one that no activity will follow.
  auto closed = watch.next_change()->take();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

}  // namespace
}  // namespace quorlane::desktop
