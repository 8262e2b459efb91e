// The manager session over its line protocol: exact response bytes for hostile lines, the
// session's queues and thread, method deadlines, the start-failure latch and the router methods
// against a substitute router thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "contract/process.h"
#include "manager/coordinator.h"
#include "manager/embedded.h"
#include "manager/latch.h"
#include "manager/metadata.h"
#include "manager/own_lineage.h"
#include "manager/raw_server.h"
#include "manager/session.h"
#include "support/line_client.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::manager {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using embedded::EmbeddedBackend;
using embedded::RouterControl;
using testing::LineClient;

constexpr std::string_view kInfo =
    R"({"id":"a","result":{"build_date":"2026-10-26T17:06:54Z","commit":"7cfbe72",)"
    R"("deployment_id":"halverine-production","management_protocol_version":"4",)"
    R"("target":"linux/amd64","version":"0.6.1"}})";
constexpr std::string_view kInfoLine = R"({"id":"a","method":"manager.info"})";
constexpr std::string_view kInvalidRequest =
    R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"invalid request"}})";

std::string error_line(std::string_view id, std::string_view code, std::string_view message) {
  return std::string(R"({"id":)") + std::string(id) + R"(,"error":{"code":")" + std::string(code) +
         R"(","message":")" + std::string(message) + R"("}})";
}

// A router thread whose start waits for the test, then fails or serves.
class FakeRouter final : public RouterControl {
 public:
  std::shared_future<void> release;
  std::optional<router::SupervisorError> failure;
  std::string address;
  std::atomic<bool> accepting{false};

  std::expected<std::string, router::SupervisorError> start() override {
    if (release.valid()) release.wait();
    if (failure) return std::unexpected(*failure);
    accepting = true;
    return address;
  }
  std::expected<void, router::SupervisorError> stop() override {
    accepting = false;
    return {};
  }
  router::RuntimeStatus status() const override {
    router::RuntimeStatus s;
    s.accepting = accepting;
    s.phase = accepting ? router::Phase::Running : router::Phase::Stopped;
    return s;
  }
};

using testing::own_lineage;

class SessionTest : public ::testing::Test {
 protected:
  // A backend over `router_` in a temporary data directory, on a free port.
  std::shared_ptr<EmbeddedBackend> make_backend() {
    embedded::EmbeddedConfig c;
    c.lineage = own_lineage();
    c.listen_addr = "127.0.0.1:" + std::to_string(testing::free_port());
    c.router_url = "http://" + c.listen_addr;
    c.api_url = c.router_url + "/v1";
    c.state_path = dir_ / "desktop-state.json";
    c.cli_state_path = dir_ / "router-state.json";
    c.log_path = dir_ / "logs" / "quorlane.log";
    c.version = "0.6.1";
    auto router = std::make_unique<FakeRouter>();
    router_ = router.get();
    router_->address = c.listen_addr;
    EmbeddedBackend::Parts parts;
    parts.router = std::move(router);
    parts.host = std::make_shared<discovery::SystemHost>();
    parts.access_log = std::make_shared<sessionlog::AccessLogTarget>();
    parts.expected_version = {"0.6.1", "halverine-production", "4"};
    return EmbeddedBackend::with_parts(c, std::move(parts));
  }

  session::InProcessFactory factory(std::shared_ptr<EmbeddedBackend> backend = nullptr,
                                    std::function<void(ManagerParts&)> adjust = nullptr) {
    return session::InProcessFactory([backend, adjust] {
      ManagerParts parts;
      parts.info = metadata::info();
      parts.backend = backend;
      if (adjust) adjust(parts);
      return Manager(std::move(parts));
    });
  }

  testing::TempDir dir_;
  FakeRouter* router_ = nullptr;
};

TEST_F(SessionTest, AnswersManagerInfoWithTheBuildInformation) {
  auto f = factory();
  LineClient client(f);
  EXPECT_EQ(client.call(R"({"id":"a","method":"manager.info","params":{}})" "\r"), kInfo);
  EXPECT_EQ(client.call(R"({"id":"a","method":"manager.info","params":null,"extra":[1]})"), kInfo);
  EXPECT_EQ(client.call(R"({"id":"a","method":"manager.info","params":[]})"), kInfo);
  // A repeated member takes its last value, as the line is read into one JSON value.
  EXPECT_EQ(client.call(R"({"id":"a","method":"manager.info","x":1,"x":{"y":1,"y":2}})"), kInfo);
  EXPECT_EQ(client.call(R"({"id":"b","method":"router.stop","id":"a","method":"manager.info"})"), kInfo);
  EXPECT_EQ(client.call(R"({"id":"a","method":"router.logs","params":{"limit":2000,"limit":3}})"),
            error_line(R"("a")", "INVALID_REQUEST", "method is unavailable"));  // past the limit check
}

// Each hostile line gets its exact answer, and the session still serves the next request.
TEST_F(SessionTest, HostileLinesAreAnsweredAndTheSessionGoesOn) {
  auto f = factory();
  LineClient client(f);
  const std::string invalid_params = R"("invalid method parameters")";
  struct Case {
    std::string line;
    std::string response;
  };
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::vector<Case> cases = {
      {"", std::string(kInvalidRequest)},
      {"    ", std::string(kInvalidRequest)},
      {"not json", std::string(kInvalidRequest)},
      {R"({"id":7,"method":"manager.info"})", std::string(kInvalidRequest)},
      {R"({"id":"x","method":"router.bogus"})", error_line(R"("x")", "UNKNOWN_METHOD", "unknown method")},
      {R"({"id":"x","method":""})", error_line(R"("x")", "INVALID_REQUEST", "invalid request")},
      {R"({"id":"x","method":5})", error_line(R"("x")", "INVALID_REQUEST", "invalid request")},
      {R"({"id":"x"})", error_line(R"("x")", "INVALID_REQUEST", "invalid request")},
      {R"({"method":"router.status"})", std::string(kInvalidRequest)},
      {R"({"id":"a","method":"manager.info"}{"id":"b"})", std::string(kInvalidRequest)},
      {R"({"id":"a","method":"manager.info"} x)", std::string(kInvalidRequest)},
      {R"(["manager.info"])", std::string(kInvalidRequest)},
      {R"(["x","manager.info"])", std::string(kInvalidRequest)},
      {R"({"id":"x","method":{"manager.info":null}})", error_line(R"("x")", "INVALID_REQUEST", "invalid request")},
      {R"({"id":"a","method":"manager.info","params":)" + deep + "}", std::string(kInvalidRequest)},
      {R"({"id":"a","method":"manager.info","params":{"verbose":true}})",
       error_line(R"("a")", "INVALID_PARAMS", "invalid method parameters")},
      {R"({"id":"a","method":"manager.info","params":"x"})",
       error_line(R"("a")", "INVALID_PARAMS", "invalid method parameters")},
      {R"({"id":"a","method":"manager.info","params":[1]})",
       error_line(R"("a")", "INVALID_PARAMS", "invalid method parameters")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.call(c.line), c.response) << c.line;
    EXPECT_EQ(client.call(kInfoLine), kInfo) << "after " << c.line;
  }
  EXPECT_EQ(client.call(R"({"id":"","method":"manager.info"})"),
            R"({"id":"")" + std::string(kInfo.substr(9)));

  std::string huge = R"({"id":"a","method":"manager.info","params":")";
  huge += std::string(session::kMaxLineBytes + 1 - huge.size() - 2, 'a') + "\"}";
  ASSERT_EQ(huge.size(), session::kMaxLineBytes + 1);
  EXPECT_EQ(client.call(huge), kInvalidRequest);
  EXPECT_EQ(client.call(kInfoLine), kInfo);
}

// Parameters of the wrong shape are refused with one message that names no member; the
// method's own checks follow.
TEST_F(SessionTest, RefusesWrongParametersWithoutNamingThem) {
  auto f = factory(make_backend());
  LineClient client(f);
  auto params_error = [](std::string_view code, std::string_view message) {
    return error_line(R"("p")", code, message);
  };
  const std::string generic = params_error("INVALID_PARAMS", "invalid method parameters");
  struct Case {
    std::string method;
    std::string params;
    std::string response;
  };
  std::vector<Case> cases = {
      {"router.status", R"({"verbose":true})", generic},
      {"router.start", R"({})", generic},
      {"router.start", R"({"owner":1})", generic},
      {"router.start", R"({"owner":"admin"})", generic},
      {"router.start", R"({"owner":"desktop","extra":1})", generic},
      {"router.start", R"({"owner":{"desktop":null}})", generic},
      {"router.logs", R"({"limit":"5"})", generic},
      {"router.logs", R"({"limit":1.5})", generic},
      {"router.logs", R"({"lines":5})", generic},
      {"router.logs", R"({"limit":1001})",
       params_error("INVALID_PARAMS", "limit must be between 1 and 1000")},
      {"router.logs", R"({"limit":-1})",
       params_error("INVALID_PARAMS", "limit must be between 1 and 1000")},
      {"router.force_terminate_occupant", R"({"confirmation_token":5})", generic},
      {"router.force_terminate_occupant", R"({"confirmation_token":" \t "})",
       params_error("INVALID_PARAMS", "confirmation_token is required")},
      {"router.force_terminate_occupant", R"({"confirmation_token":"\u00a0\u3000"})",
       params_error("INVALID_PARAMS", "confirmation_token is required")},
      {"apikey.usage", R"({"owner":"desktop","period":5,"api_key":"k"})", generic},
      {"apikey.usage", R"({"owner":"desktop","period":"7d","api_key":"k","x":1})", generic},
      {"apikey.usage", R"({"owner":"desktop","period":"7D","api_key":"k"})",
       params_error("INVALID_PARAMS", "usage period is invalid")},
      {"apikey.usage", R"({"owner":"desktop","period":" 30d ","api_key":""})",
       params_error("INVALID_PARAMS", "bounded api_key is required")},
      {"apikey.usage", R"({"owner":"desktop","period":"","api_key":"sk-abc"})",
       params_error("USAGE_UNAVAILABLE", "usage is unavailable")},
      {"apikey.usage", R"({"owner":"desktop","period":"\u3000today\u00a0","api_key":"sk-abc"})",
       params_error("USAGE_UNAVAILABLE", "usage is unavailable")},
      {"agent.detect", R"({"x":1})", generic},
      {"agent.models", R"({"owner":"desktop","agents":"claude","api_key":"k"})", generic},
      {"agent.models", R"({"owner":"desktop","agents":[],"api_key":"k"})",
       params_error("INVALID_PARAMS", "at least one Agent must be selected")},
      {"agent.models", R"({"owner":"desktop","agents":["claude","vim"],"api_key":"k"})",
       params_error("INVALID_PARAMS", "unsupported Agent selection")},
      {"agent.models", R"({"owner":"desktop","agents":["codex","codex"],"api_key":""})",
       params_error("INVALID_PARAMS", "duplicate Agent selection")},
      {"agent.models", R"({"owner":"desktop","agents":["codex"],"api_key":""})",
       params_error("INVALID_PARAMS", "bounded api_key is required")},
      {"agent.models", R"({"owner":"cli","agents":["codex"],"api_key":"k"})",
       params_error("MODEL_DISCOVERY_FAILED", "model discovery is unavailable")},
      {"agent.render", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"x":1})", generic},
      {"agent.render", R"({"agents":["claude"],"modes":{"claude":"merge"},"catalog_token":"t","model_config":{}})",
       params_error("INVALID_PARAMS", "modes are supported only by Agent preview and write")},
      {"agent.render", R"({"agents":["claude"],"catalog_token":" ","model_config":{}})",
       params_error("INVALID_PARAMS", "catalog_token is required")},
      {"agent.preview", R"({"agents":["claude"],"catalog_token":"t","model_config":[]})",
       params_error("INVALID_PARAMS", "model_config must be a bounded JSON object")},
      {"agent.preview", R"({"agents":["claude"],"modes":{"claude":"replace"},"catalog_token":"t","model_config":{}})",
       params_error("INVALID_PARAMS", "unsupported Agent mode")},
      {"agent.write", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r","api_key":"k","approve_managed_overwrite":true})",
       params_error("INVALID_PARAMS", "write approval fields are required")},
      {"agent.write", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":" ","api_key":"k","approve_managed_overwrite":true,"approve_codex_auth_change":false})",
       params_error("INVALID_PARAMS", "revision_token and bounded api_key are required")},
      {"agent.write", R"({"agents":["claude"],"catalog_token":"t","model_config":{},"revision_token":"r","api_key":"k","approve_managed_overwrite":true,"approve_codex_auth_change":false})",
       params_error("MODEL_CATALOG_STALE", "model catalog validation is unavailable")},
      {"agent.cleanup.preview", R"({"agent":1})", generic},
      {"agent.cleanup.preview", R"({"agent":"vim"})", params_error("INVALID_PARAMS", "unsupported Agent selection")},
      {"agent.cleanup.write", R"({"agent":"claude","revision_token":"r"})",
       params_error("INVALID_PARAMS", "approve_managed_overwrite is required")},
      {"agent.cleanup.write", R"({"agent":"claude","revision_token":"\t","approve_managed_overwrite":false})",
       params_error("INVALID_PARAMS", "revision_token is required")},
      {"agent.cleanup.write", R"({"agent":"vim","revision_token":"r","approve_managed_overwrite":false})",
       params_error("INVALID_PARAMS", "unsupported Agent selection")},
  };
  for (const Case& c : cases) {
    std::string line = R"({"id":"p","method":")" + c.method + R"(","params":)" + c.params + "}";
    EXPECT_EQ(client.call(line), c.response) << line;
    EXPECT_EQ(client.call(kInfoLine), kInfo);
  }
  EXPECT_EQ(client.call(R"({"id":"s","method":"router.logs","params":{"limit":1000}})"),
            R"({"id":"s","result":{"lines":[]}})");
}

TEST_F(SessionTest, ServesTheLinesWrittenBeforeKill) {
  auto f = factory();
  LineClient client(f);
  ASSERT_TRUE(client.write(std::string(kInfoLine) + "\n"));
  client.session().child->kill();
  EXPECT_EQ(client.read(), kInfo);
  EXPECT_EQ(client.read(5s), std::nullopt);  // the session ended
  EXPECT_FALSE(client.write(std::string(kInfoLine) + "\n"));
}

TEST_F(SessionTest, EndsOnceItsResponsesCannotBeDelivered) {
  auto f = factory();
  LineClient client(f);
  client.session().events.reset();
  EXPECT_TRUE(client.write(std::string(kInfoLine) + "\n"));  // accepted and served, then lost
  auto until = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto written = client.session().child->write(std::string(kInfoLine) + "\n");
    refused = !written;
    if (refused) {
      EXPECT_EQ(written.error().code(), "MANAGER_FAILED");
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(SessionTest, SixteenUnreadResponsesHoldTheSeventeenth) {
  auto f = factory();
  LineClient client(f);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.write(std::string(kInfoLine) + "\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.session().events.pending(), 16u);
  ASSERT_EQ(client.read(), kInfo);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.session().events.pending(), 16u);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(client.read(), kInfo) << i;
  EXPECT_EQ(client.read(200ms), std::nullopt);
}

TEST_F(SessionTest, RunsOnANamedThread) {
  auto f = factory();
  LineClient client(f);
  ASSERT_EQ(client.call(kInfoLine), kInfo);
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == session::kThreadShortName;
  }
  EXPECT_TRUE(found);
}

TEST_F(SessionTest, AStartThatNeverCompletesTimesOutAtItsDeadline) {
  std::weak_ptr<void> watched;
  {
    auto backend = make_backend();
    watched = backend;
    std::promise<void> release;
    router_->release = release.get_future().share();
    auto f = factory(backend, [](ManagerParts& p) {
      p.deadlines[static_cast<std::size_t>(Method::RouterStart)] = 300ms;
    });
    LineClient client(f);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(client.call(R"({"id":"s","method":"router.start","params":{"owner":"desktop"}})"),
              error_line(R"("s")", "OPERATION_TIMEOUT", "operation timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 300ms + scaled(5s));
    EXPECT_EQ(client.call(kInfoLine), kInfo);
    // The abandoned start goes on to its end on its own thread.
    release.set_value();
    for (int i = 0; i < 500 && !backend->serving(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(backend->serving());
    EXPECT_EQ(client.call(R"({"id":"x","method":"router.stop"})"),
              R"({"id":"x","result":{"state":"absent"}})");
    client.session().child->kill();
    EXPECT_EQ(client.read(5s), std::nullopt);
  }
  // The start and stop helpers hold the backend until their threads end; let them end before
  // the process does, so nothing they own is still alive at exit.
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
}

// A desktop start that fails at a stage latches; "router.status" reports it while nothing
// serves; a desktop start clears it; a new session starts without it.
TEST_F(SessionTest, LatchesAFailedDesktopStartUntilOneSucceeds) {
  auto backend = make_backend();
  router_->failure = router::SupervisorError{
      router::SupervisorError::Startup{{router::StartupKind::UpstreamProbeFailed, std::nullopt}}};
  auto f = factory(backend);
  LineClient client(f);
  std::string failed = client.call(R"({"id":"s","method":"router.start","params":{"owner":"desktop"}})");
  EXPECT_EQ(failed.find(R"({"id":"s","error":{"code":"ROUTER_START_FAILED")"), 0u) << failed;
  std::string status = client.call(R"({"id":"t","method":"router.status"})");
  EXPECT_NE(status.find(R"("state":"start_failed")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("recent_logs":["stage=)"), std::string::npos) << status;
  EXPECT_NE(status.find("reason=upstream_probe_failed"), std::string::npos) << status;
  std::string logs = client.call(R"({"id":"l","method":"router.logs"})");
  EXPECT_NE(logs.find("reason=upstream_probe_failed"), std::string::npos) << logs;

  LineClient fresh(f);
  const std::string absent = R"({"id":"t","result":{"listen_addr":")" + backend->config().router_url +
                             R"(","state":"absent"}})";
  EXPECT_EQ(fresh.call(R"({"id":"t","method":"router.status"})"), absent);

  router_->failure.reset();
  std::string started = client.call(R"({"id":"s","method":"router.start","params":{"owner":"desktop"}})");
  EXPECT_NE(started.find(R"("state":"desktop_owned")"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("pid":)" + std::to_string(::getpid())), std::string::npos) << started;
  std::string serving = client.call(R"({"id":"t","method":"router.status"})");
  EXPECT_NE(serving.find(R"("state":"desktop_owned")"), std::string::npos) << serving;
  std::string version = client.call(R"({"id":"v","method":"router.version"})");
  EXPECT_EQ(version, R"({"id":"v","result":{"deployment_id":"halverine-production",)"
                     R"("management_protocol_version":"4","version":"0.6.1"}})");
  std::string diagnostics = client.call(R"({"id":"d","method":"diagnostics.collect"})");
  EXPECT_NE(diagnostics.find(R"(manager version=0.6.1 commit=7cfbe72 )"), std::string::npos);
  EXPECT_NE(diagnostics.find(R"(\nrouter state=desktop_owned owner=desktop )"), std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(R"("router_state":"desktop_owned")"), std::string::npos);
  EXPECT_EQ(client.call(R"({"id":"x","method":"router.stop"})"),
            R"({"id":"x","result":{"state":"absent"}})");
  EXPECT_FALSE(std::filesystem::exists(backend->config().state_path));
  EXPECT_EQ(client.call(R"({"id":"t","method":"router.status"})"), absent);
  EXPECT_EQ(client.call(R"({"id":"x","method":"router.stop"})"),
            error_line(R"("x")", "ROUTER_NOT_FOUND", "router was not found"));
}

TEST(LatchTest, KeepsTheDiagnosticAndTheRedactedTail) {
  latch::FailureLatch l;
  EXPECT_TRUE(l.absent_start_ok());
  errors::LifecycleError e;
  e.stage = errors::StartupStage::Readiness;
  e.code = contract::protocol::ErrorCode::RouterNotReady;
  for (int i = 0; i < 500; ++i) e.output += "line " + std::to_string(i) + "\n";
  e.output += "Authorization: Bearer sk-live-0123456789abcdef0123456789\n";
  l.latch(e);
  auto got = l.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->logs.size(), 200u);
  EXPECT_EQ(got->logs.front(), "stage=readiness code=ROUTER_NOT_READY");
  EXPECT_EQ(got->logs[1], "line 302");
  EXPECT_EQ(got->logs.back().find("sk-live"), std::string::npos) << got->logs.back();
  EXPECT_FALSE(l.absent_start_ok());
  e.stage = errors::StartupStage::StateReconcile;
  l.latch(e);
  EXPECT_TRUE(l.absent_start_ok());
  l.clear();
  EXPECT_FALSE(l.get());
}

TEST(LatchTest, LineFunctions) {
  EXPECT_EQ(latch::last_lines("a\r\nb\r\n\r\nc\r\n\r\n", latch::kAllLines),
            (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(latch::last_lines("a\nb\nc", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(latch::last_lines("a\nb", 0).empty());
  std::vector<std::string> lines{"D"};
  for (int i = 1; i <= 150; ++i) lines.push_back("l" + std::to_string(i));
  auto bounded = latch::bound_failure_logs(lines, "D", 10);
  ASSERT_EQ(bounded.size(), 10u);
  EXPECT_EQ(bounded[0], "D");
  EXPECT_EQ(bounded[1], "l142");
  EXPECT_EQ(bounded[9], "l150");
}

TEST(CoordinatorTest, UsageWindows) {
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 10 / 28} + 17h + 6min + 54s;
  using apikeyusage::Period;
  EXPECT_EQ(coordinator::usage_path(Period::Today, at),
            "/v1/usage?period=today&start=2026-10-28T00:00:00Z&end=2026-10-28T17:06:54Z");
  EXPECT_EQ(coordinator::usage_path(Period::ThisWeek, at),
            "/v1/usage?period=this_week&start=2026-10-26T00:00:00Z&end=2026-10-28T17:06:54Z");
  EXPECT_EQ(coordinator::usage_path(Period::ThisMonth, at),
            "/v1/usage?period=this_month&start=2026-10-01T00:00:00Z&end=2026-10-28T17:06:54Z");
  EXPECT_EQ(coordinator::usage_path(Period::H24, at),
            "/v1/usage?period=24h&start=2026-10-27T17:06:54Z&end=2026-10-28T17:06:54Z");
  EXPECT_EQ(coordinator::usage_path(Period::H1, at),
            "/v1/usage?period=1h&start=2026-10-28T16:06:54Z&end=2026-10-28T17:06:54Z");
}

}  // namespace
}  // namespace quorlane::manager
