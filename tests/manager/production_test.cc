// The production assembly through the line protocol: a runtime in a temporary data directory,
// the lineage and identity of the test process, the real router thread on a free port facing the
// sandbox relay, and curl as a client of the router.

#include "manager/production.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "manager/coordinator.h"
#include "manager/agent/lock.h"
#include "manager/agent/service.h"
#include "manager/embedded.h"
#include "manager/listener.h"
#include "manager/own_lineage.h"
#include "router/fake_identity_source.h"
#include "sandbox/relay.h"
#include "support/files.h"
#include "support/line_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/sandbox_relay.h"

namespace quorlane::manager {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::LineClient;

// The key the sandbox accounts accept. Tests also search files and responses for it, so it must
// not occur in them for another reason.
constexpr char kApiKey[] = "sk-sandbox-production-fixture-0123456789";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The certificates, the model accounts and the relay are made once for the suite; the directories,
// the port, the runtime and the backend are new for each test. A test that needs other settings
// changes runtime_ before it calls factory() or production_parts(), since the sessions work from
// what they were given then.
class ProductionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    key_ = new identity::DeviceKey(testing::make_key());
    device_ = new identity::IssuedCertificate(pki_->issue(*key_));
    accounts_ = new std::shared_ptr<sandbox::ModelAccounts>(
        std::make_shared<sandbox::ModelAccounts>(std::vector<std::string>{kApiKey}));
    // The relay presents a certificate from this suite's PKI, which is why SetUp passes the same
    // root to the router. If the start fails, ASSERT_TRUE returns and relay_ stays null.
    auto started = testing::start_test_relay(*pki_, *accounts_);
    ASSERT_TRUE(started) << started.error().message;
    relay_ = started->release();
  }
  static void TearDownTestSuite() {
    // The relay goes first, because it was started with the accounts and the PKI that are deleted
    // after it. Deleting a null relay_ after a failed start does nothing.
    delete relay_;
    delete accounts_;
    delete device_;
    delete key_;
    delete pki_;
  }

  void SetUp() override {
    auto identity = std::make_shared<testing::FakeIdentitySource>();
    identity->set_identity({7, "0A1B", device_->certificate_pem, device_->chain_pem,
                            std::string(key_->private_key_pem.view())});
    auto paths = Paths::resolve_for_desktop_dir((dir_ / "data").string());
    ASSERT_TRUE(paths);
    runtime_.paths = *paths;
    runtime_.listen = "127.0.0.1:" + std::to_string(port_);
    // The test process plays the desktop: its own pid, start time and executable go into the
    // lineage here and into both identities below, so checks against the live process succeed.
    runtime_.lineage = testing::own_lineage();
    runtime_.desktop_session_id = runtime_.lineage.desktop_session_id;
    auto self = contract::process::inspect(::getpid());
    ASSERT_TRUE(self);
    runtime_.desktop_identity = *self;
    runtime_.occupant_identity = *self;
    // The fixture home: one configuration file of each agent.
    const stdfs::path data = QUORLANE_TEST_DATA_DIR "/agent";
    const stdfs::path home = dir_ / "home";
    // Source name and target below the home. The directories are made first, because copy_file
    // does not create them.
    for (auto [from, to] : {std::pair{"claude-settings.json", ".claude/settings.json"},
                            std::pair{"opencode.json", ".config/opencode/opencode.json"},
                            std::pair{"codex-config.toml", ".codex/config.toml"}}) {
      stdfs::create_directories((home / to).parent_path());
      stdfs::copy_file(data / from, home / to);
    }
    runtime_.agent_home = home;

    // Derived from runtime_, so the paths, the address, the lineage and the identities have to be
    // set before this line.
    embedded::EmbeddedConfig c = embedded_config(runtime_);
    router::SupervisorConfig s;
    s.defaults.listen = c.listen_addr;
    // The router's upstream is the suite's relay on its own port, so a request of a test goes from
    // client to router to relay without leaving the machine.
    s.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay_->port());
    s.defaults.tls_min = "tls1.2";
    s.defaults.probe_timeout = std::chrono::seconds(10);
    s.tls = router::TlsMaterials::from_identity(identity, pki_->server().root_pem);
    // The version and the deployment given here come back in router.version and the diagnostics,
    // where the tests compare them literally.
    s.build = router::BuildInfo::make("0.6.1", "abc1234", "2026-05-01T08:30:00Z", "halverine-production");
    s.build.per_user_mtls = true;
    // A short drain keeps the stop in each TearDown quick.
    s.drain_timeout = std::chrono::milliseconds(200);
    // Created last, from the finished settings. The accounts are shared by the suite, so requests
    // recorded by earlier tests are cleared right after.
    runtime_.backend = embedded::EmbeddedBackend::create(c, std::move(s));
    (*accounts_)->clear_received();
  }

  void TearDown() override {
    // SetUp can return early from a failed assertion, and then there is no backend to stop.
    if (!runtime_.backend) return;
    if (runtime_.backend->serving()) (void)runtime_.backend->stop();
    // The router thread ends with the backend. Were the last hold a session's thread, the
    // process could exit while that thread still tears the router down, after OpenSSL's exit
    // handlers; so the backend ends here.
    EXPECT_TRUE(testing::await_sole_owner(runtime_.backend)) << "the backend is still held";
    runtime_.backend.reset();
  }

  session::InProcessFactory factory() {
    // Copies runtime_ into a constant shared object, so later changes to its fields do not reach
    // these sessions. The backend is held by pointer: the copy and runtime_ share one, which is
    // why tests can ask runtime_.backend whether it serves.
    return production_factory(std::make_shared<const ProductionRuntime>(runtime_));
  }

  std::string router_url() const { return "http://" + runtime_.listen; }

  // The method and the parameters are pasted in as they are, so `params` must be valid JSON
  // already. The fixed id explains the "id":"a" in the expected responses.
  static std::string call(LineClient& client, std::string_view method, std::string_view params = "{}") {
    return client.call(R"({"id":"a","method":")" + std::string(method) + R"(","params":)" +
                       std::string(params) + "}");
  }

  static testing::TestPki* pki_;
  static identity::DeviceKey* key_;
  static identity::IssuedCertificate* device_;
  static std::shared_ptr<sandbox::ModelAccounts>* accounts_;
  static sandbox::HttpsServer* relay_;
  testing::TempDir dir_;
  // Chosen before the router starts, because the expected responses contain the address. The port
  // stays unbound until the test has the router or another listener take it.
  std::uint16_t port_ = testing::free_port();
  ProductionRuntime runtime_;
};

testing::TestPki* ProductionTest::pki_ = nullptr;
identity::DeviceKey* ProductionTest::key_ = nullptr;
identity::IssuedCertificate* ProductionTest::device_ = nullptr;
std::shared_ptr<sandbox::ModelAccounts>* ProductionTest::accounts_ = nullptr;
sandbox::HttpsServer* ProductionTest::relay_ = nullptr;

TEST_F(ProductionTest, TheRoutersOwnRoad) {
  auto f = factory();
  LineClient client(f);
  // Whole responses are compared, so an added, missing or reordered field fails the test too.
  EXPECT_EQ(call(client, "router.status"),
            R"({"id":"a","result":{"listen_addr":")" + router_url() + R"(","state":"absent"}})");
  // The pid is the test's own because the router runs as a thread of this process.
  EXPECT_EQ(call(client, "router.start", R"({"owner":"desktop"})"),
            R"({"id":"a","result":{"listen_addr":")" + router_url() + R"(","owner":"desktop","pid":)" +
                std::to_string(::getpid()) + R"(,"state":"desktop_owned"}})");
  EXPECT_EQ(call(client, "router.version"),
            R"({"id":"a","result":{"deployment_id":"halverine-production",)"
            R"("management_protocol_version":"4","version":"0.6.1"}})");
  std::string health = call(client, "router.health");
  // checked_at is the real time, so a pattern fixes its form, whole seconds in UTC, where the
  // other responses are compared literally.
  EXPECT_TRUE(std::regex_match(
      health, std::regex(R"(\{"id":"a","result":\{"checked_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","status":"ok"\}\})")))
      << health;

  // The body is thrown away and -w prints the status code, so curl's whole output is that code.
  auto curl = testing::run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    std::string("Authorization: Bearer ") + kApiKey,
                                    router_url() + "/v1/models"});
  EXPECT_EQ(curl.out, "200") << curl.err;
  std::string logs;
  // The log line may land after curl has its answer, so the test asks up to 50 times with pauses
  // of 20 ms, about a second in all, and stops at the first hit.
  for (int i = 0; i < 50 && !contains(logs, "/v1/models"); ++i) {
    logs = call(client, "router.logs", R"({"limit":10})");
    if (!contains(logs, "/v1/models")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(contains(logs, R"(/v1/models)")) << logs;

  std::string diagnostics = call(client, "diagnostics.collect");
  // Inside these raw strings \n is two characters, the JSON escape of a line break, as it stands
  // in the undecoded response.
  EXPECT_TRUE(contains(diagnostics,
                       R"("summary":"manager version=0.6.1 commit=7cfbe72 build_date=2026-10-26T17:06:54Z )"
                       R"(target=linux/amd64 deployment_id=halverine-production protocol=4\nrouter state=desktop_owned owner=desktop listen=)" +
                           router_url() + " pid=" + std::to_string(::getpid()) + R"( version=0.6.1 health=\n)"))
      << diagnostics;

  // Stopping must also remove the desktop state file, or a later manager would find a record of a
  // router that is gone.
  EXPECT_EQ(call(client, "router.stop"), R"({"id":"a","result":{"state":"absent"}})");
  EXPECT_FALSE(stdfs::exists(runtime_.paths.desktop_state_file));

  // The key went through the router, yet shows nowhere the manager writes.
  for (const auto& entry : stdfs::recursive_directory_iterator(runtime_.paths.desktop_dir)) {
    if (entry.is_regular_file()) {
      EXPECT_FALSE(contains(testing::file_text(entry.path()), kApiKey)) << entry.path();
    }
  }
}

// Both sessions come from one factory and so from one backend: what the first starts the second
// sees and may stop, and the first then learns of it.
TEST_F(ProductionTest, TwoSessionsShareOneRouter) {
  auto f = factory();
  LineClient first(f);
  LineClient second(f);
  ASSERT_TRUE(contains(call(first, "router.start", R"({"owner":"desktop"})"), "desktop_owned"));
  EXPECT_TRUE(contains(call(second, "router.status"), R"("state":"desktop_owned")"));
  EXPECT_EQ(call(second, "router.stop"), R"({"id":"a","result":{"state":"absent"}})");
  EXPECT_TRUE(contains(call(first, "router.status"), R"("state":"absent")"));
}

TEST_F(ProductionTest, ReadsUsageThroughTheTrustedRouter) {
  // Set before factory(), which copies runtime_. With a fixed time the start and end in the usage
  // query can be compared literally.
  runtime_.clock = [] {
    return std::chrono::sys_days{std::chrono::year{2026} / 10 / 28} + 17h + 6min + 54s;
  };
  auto f = factory();
  LineClient client(f);
  auto usage = [&](std::string_view key, std::string_view period) {
    return call(client, "apikey.usage",
                R"({"owner":"desktop","period":")" + std::string(period) + R"(","api_key":")" +
                    std::string(key) + R"("})");
  };
  // Nothing serves yet: the coordinator starts the router itself.
  std::string today = usage(kApiKey, "today");
  EXPECT_TRUE(contains(today, R"({"id":"a","result":{)")) << today;
  EXPECT_TRUE(contains(today, R"("period":"today")")) << today;
  auto received = (*accounts_)->received();
  // Guards the call to back() below, which has no defined result on an empty vector.
  ASSERT_FALSE(received.empty());
  // today runs from midnight UTC to the fixed time. The query is read from what the relay
  // received, so it shows what really left the router.
  EXPECT_EQ(received.back().target,
            "/v1/usage?period=today&start=2026-10-28T00:00:00Z&end=2026-10-28T17:06:54Z");
  // The blanks around the period are trimmed both in the answer and in the query. The fixed day,
  // the 28th, is a Wednesday, so this_week starts on Monday the 26th.
  EXPECT_TRUE(contains(usage(kApiKey, " this_week "), R"("period":"this_week")"));
  EXPECT_EQ((*accounts_)->received().back().target,
            "/v1/usage?period=this_week&start=2026-10-26T00:00:00Z&end=2026-10-28T17:06:54Z");

  struct Fault {
    std::string key;
    std::string error;
  };
  std::string status = std::string(sandbox::fault_key::kStatusPrefix);
  // The API key itself tells the sandbox which fault to play, so one running router serves the
  // whole list. 401 and 403 give the same code, while 404 and 500 each have their own.
  std::vector<Fault> faults = {
      {status + "401", R"({"code":"USAGE_AUTH_FAILED","message":"usage authentication failed"})"},
      {status + "403", R"({"code":"USAGE_AUTH_FAILED","message":"usage authentication failed"})"},
      {status + "404", R"({"code":"USAGE_UNAVAILABLE","message":"usage is unavailable"})"},
      {status + "500", R"({"code":"USAGE_REQUEST_FAILED","message":"usage request failed"})"},
      {std::string(sandbox::fault_key::kBody1MiBPlus1),
       R"({"code":"USAGE_RESPONSE_INVALID","message":"usage response is invalid"})"},
  };
  // The kinds come from the sandbox's own list, so a kind added there is tested here without a
  // change. They all share one code.
  for (const std::string& kind : sandbox::malformed_usage_kinds()) {
    faults.push_back({std::string(sandbox::fault_key::kMalformedPrefix) + kind,
                      R"({"code":"USAGE_RESPONSE_INVALID","message":"usage response is invalid"})"});
  }
  for (const Fault& fault : faults) {
    // The response is compared whole, so the status number or text of the upstream would show up
    // if it were passed on to the caller.
    EXPECT_EQ(usage(fault.key, "7d"), R"({"id":"a","error":)" + fault.error + "}") << fault.key;
  }
  EXPECT_FALSE(contains(today, kApiKey));
}

TEST_F(ProductionTest, AnUnverifiableDesktopGetsNoTrustedCatalog) {
  // No longer the start time of this process, so the desktop's identity fails its check. The
  // methods that send a key through the router then answer with their own unavailable codes, while
  // manager.info and router.status work on.
  runtime_.desktop_identity.started_at = "0";
  auto f = factory();
  LineClient client(f);
  EXPECT_EQ(call(client, "apikey.usage", R"({"owner":"desktop","api_key":"k","period":"7d"})"),
            R"({"id":"a","error":{"code":"USAGE_UNAVAILABLE","message":"usage is unavailable"}})");
  EXPECT_EQ(call(client, "agent.models", R"({"owner":"desktop","agents":["claude"],"api_key":"k"})"),
            R"({"id":"a","error":{"code":"MODEL_DISCOVERY_FAILED","message":"model discovery is unavailable"}})");
  EXPECT_TRUE(contains(call(client, "manager.info"), R"("target":"linux/amd64")"));
  EXPECT_TRUE(contains(call(client, "router.status"), R"("state":"absent")"));
}

TEST_F(ProductionTest, AForeignOccupantIsInspectedAndReleased) {
  testing::ListenerOptions options;
  options.port = port_;
  testing::Listener foreign(options);
  // The listener must really hold the router's port, or the state below would not be
  // unknown_occupant.
  ASSERT_EQ(foreign.port(), port_);
  auto f = factory();
  LineClient client(f);
  EXPECT_TRUE(contains(call(client, "router.status"), R"("state":"unknown_occupant")"));
  // The termination re-inspects within one second of its three (the rest is the release wait):
  // on a loaded machine the scan of every process's descriptors can take longer, and the answer
  // is then "identity unavailable", which the user meets with a new inspection.
  std::string released;
  // Each attempt starts with a fresh inspection, because a confirmation token is good for one use,
  // even if that attempt fails.
  for (int attempt = 0; attempt < 3 && !contains(released, "released"); ++attempt) {
    std::string inspection = call(client, "router.inspect_occupant");
    std::smatch token;
    // The matches point into `inspection`, so that string has to stay alive until token[1] has
    // been used. The raw string has the delimiter re because the pattern itself contains a bracket
    // followed by a quote.
    ASSERT_TRUE(std::regex_search(inspection, token, std::regex(R"re("confirmation_token":"([^"]+)")re")))
        << inspection;
    released = call(client, "router.force_terminate_occupant", R"({"confirmation_token":")" + token[1].str() + R"("})");
    // Identity unavailable is the one failure that may be tried again; another error fails the
    // test here instead of being lost in the loop.
    if (!contains(released, "released")) {
      EXPECT_TRUE(contains(released, "OCCUPANT_IDENTITY_UNAVAILABLE")) << released;
    }
  }
  EXPECT_TRUE(contains(released, "released")) << released;
  // The start proves that the port is free in fact and not just reported as released.
  EXPECT_TRUE(contains(call(client, "router.start", R"({"owner":"desktop"})"), "desktop_owned"));
}

// A router an earlier desktop left behind: recorded with generation 0 and protocol "3", its
// manager gone, still answering on the port. It is stopped with SIGINT and replaced.
TEST_F(ProductionTest, ALegacyRouterIsMigrated) {
  testing::SpawnedProcess gone({"/bin/sleep", "30"});
  // Read while the process still runs, then it is killed: the record below names a manager with a
  // real identity that no longer exists. A made-up pid might belong to some live process.
  auto manager = contract::process::inspect(gone.pid()).value();
  gone.stop(SIGKILL);
  const std::string record =
      R"({"owner":"desktop","listen_addr":")" + router_url() +
      R"(","management_protocol_version":"3","deployment_id":"halverine-production","router_version":"0.5.0",)"
      R"("manager_pid":)" + std::to_string(manager.pid) + R"(,"manager_process_started_at":")" + manager.started_at +
      R"(","manager_process_executable":")" + manager.executable + R"("})";
  // @pid is handed over as plain text, because the pid of the process that will report this
  // version is not known before it has been started.
  const std::string version =
      R"({"version":"0.5.0","pid":@pid,"deployment_id":"halverine-production","management_protocol_version":"3",)"
      R"("upstream_auth":"per_user_mtls","auth_protocol_version":"1"})";
  testing::SpawnedProcess legacy({QUORLANE_ROUTER_STANDIN, "--listen", runtime_.listen, "--version", version,
                                  "--record", runtime_.paths.desktop_state_file.string(), "--record-json", record},
                                 {.capture_output = true});
  // Waits until the child says it is ready, so the status calls below find both a listener and a
  // record.
  ASSERT_EQ(legacy.read_line(10s), "ready");

  auto f = factory();
  LineClient client(f);
  EXPECT_TRUE(contains(call(client, "router.status"), R"("owner":"desktop")"));
  EXPECT_TRUE(contains(call(client, "router.status"), R"("state":"legacy_managed")"));
  // A plain start must not take the place of a router that an older manager recorded. It is
  // refused, and the state read afterwards is still legacy_managed.
  EXPECT_EQ(call(client, "router.start", R"({"owner":"desktop"})"),
            R"({"id":"a","error":{"code":"ROUTER_LEGACY_MANAGED",)"
            R"("message":"a legacy desktop router requires verified migration"}})");
  EXPECT_TRUE(contains(call(client, "router.status"), R"("state":"legacy_managed")"));

  // The migration returns what a start would: the pid is now the test's own, so the old process
  // has been replaced by the embedded router on the same address.
  EXPECT_EQ(call(client, "router.migrate_legacy"),
            R"({"id":"a","result":{"listen_addr":")" + router_url() + R"(","owner":"desktop","pid":)" +
                std::to_string(::getpid()) + R"(,"state":"desktop_owned"}})");
  auto status = legacy.wait_for_exit(5000);
  ASSERT_TRUE(status);
  // WIFSIGNALED is true only if the signal itself ended the process, so this tells a death by
  // SIGINT from a normal exit.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
  EXPECT_TRUE(contains(testing::file_text(runtime_.paths.desktop_dir / "legacy-migration.json"), "interrupt"));
}

// Coordinator decisions the protocol cannot reach.
TEST_F(ProductionTest, CoordinatorRefusals) {
  // The parts are built without a session, so the test can set the failure latch itself and read
  // errors that have no path through the line protocol.
  ManagerParts parts = production_parts(runtime_);
  ASSERT_TRUE(parts.trusted);
  auto& trusted = *parts.trusted;
  EXPECT_EQ(trusted.fetch("admin", kApiKey).error().message, "owner must be cli or desktop");

  errors::LifecycleError failed;
  // A latched readiness failure keeps fetch from starting the router behind the user's back: it
  // refuses, and the backend is still not serving.
  failed.stage = errors::StartupStage::Readiness;
  parts.latch->latch(failed);
  auto refused = trusted.fetch("desktop", kApiKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "router restart requires explicit lifecycle recovery");
  EXPECT_FALSE(runtime_.backend->serving());

  // A failure at this stage does not block. The same call now starts the router on its own and
  // returns the catalog.
  failed.stage = errors::StartupStage::StateReconcile;
  parts.latch->latch(failed);
  auto fetched = trusted.fetch("desktop", kApiKey);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_TRUE(runtime_.backend->serving());
  EXPECT_FALSE(fetched->models.empty());
  // The relay's catalog may hold ids with a slash; the trusted list must not contain them.
  for (const auto& id : fetched->models) EXPECT_FALSE(contains(id, "/")) << id;
  // The usage period may come with Unicode white space around it.
  auto usage = trusted.fetch_usage("desktop", "\u3000today\u00a0", kApiKey);
  EXPECT_TRUE(usage) << usage.error().message;
  // The binding says which router a catalog came from: base address, API address, deployment and
  // protocol version. It is compared as a whole.
  const agent::TrustedBinding binding{router_url(), router_url() + "/v1", "halverine-production", "4"};
  EXPECT_EQ(fetched->binding, binding);

  (*accounts_)->clear_received();
  agent::TrustedBinding other = binding;
  // One changed field is enough for a refusal. The record cleared above stays empty, so the key
  // was not sent to the relay before the binding had been compared.
  other.router_base_url = "http://127.0.0.1:1";
  EXPECT_EQ(trusted.revalidate("desktop", kApiKey, other).error().message,
            "trusted router identity changed");
  EXPECT_TRUE((*accounts_)->received().empty());
  // The binding was fetched for desktop and still holds for cli, because it describes the router
  // and not the owner.
  auto same = trusted.revalidate("cli", kApiKey, binding);
  EXPECT_TRUE(same) << same.error().message;

  runtime_.desktop_identity.started_at = "0";
  // Verified when built, no longer verified now.
  ManagerParts later = production_parts(runtime_);
  // No trusted part is built for an identity that fails its check, while the rest of the parts are
  // still made.
  EXPECT_FALSE(later.trusted);
}

TEST_F(ProductionTest, AgentsAreDetectedInTheFixtureHome) {
  auto f = factory();
  LineClient client(f);
  std::string detected = call(client, "agent.detect");
  auto value = json::parse(detected);
  ASSERT_TRUE(value) << detected;
  // find may return null at each level, so an error response ends in the assertion below with its
  // text and not in a null dereference.
  const json::Value* agents = value->find("result") ? value->find("result")->find("agents") : nullptr;
  ASSERT_TRUE(agents && agents->is_array()) << detected;
  ASSERT_EQ(agents->as_array().size(), 3u);
  for (const json::Value& a : agents->as_array()) {
    EXPECT_EQ(*a.find("exists"), json::Value(true)) << detected;
  }
  std::string diagnostics = call(client, "diagnostics.collect");
  for (std::string_view name : {"claude", "opencode", "codex"}) {
    // The backslash is doubled because the response is raw JSON: the search is for the escape of a
    // line break, so each agent must begin a line of its own.
    EXPECT_TRUE(contains(diagnostics, "\\nagent name=" + std::string(name) + " detected=")) << diagnostics;
  }
}

TEST_F(ProductionTest, AnUnopenableTransactionDirectoryGivesTheIsolatedService) {
  stdfs::create_directories(runtime_.paths.desktop_dir);
  // A plain file sits where the directory belongs, so the service cannot open it there. The
  // desktop directory has to exist first for the file to be put in it.
  testing::put_file(runtime_.paths.desktop_dir / "agent-transactions", "not a directory");
  ManagerParts parts = production_parts(runtime_);
  ASSERT_TRUE(parts.agents);
  // The state directory has moved away from the desktop directory to one with a recognisable name,
  // and the session below still answers, including agent.detect.
  EXPECT_NE(parts.agents->state_dir().parent_path().parent_path(), runtime_.paths.desktop_dir);
  EXPECT_TRUE(contains(parts.agents->state_dir().string(), "quorlane-manager-agent-"));
  auto f = factory();
  LineClient client(f);
  EXPECT_TRUE(contains(call(client, "manager.info"), R"("version":"0.6.1")"));
  EXPECT_TRUE(contains(call(client, "agent.detect"), R"({"id":"a","result":{"agents":[)"));
}

// --- Agent methods over the fixture home ------------------------------------------------------

// The result of a response line; null when it is an error (or no JSON).
json::Value result_of(const std::string& response) {
  auto value = json::parse(response);
  const json::Value* result = value ? value->find("result") : nullptr;
  // Returned as a copy, because `result` points into `value`, which ends with this function.
  return result ? *result : json::Value(nullptr);
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  // A missing key and a value that is not text both give an empty string, so callers that need the
  // text check that it is not empty.
  return m && m->is_string() ? m->as_string() : std::string();
}

// A configuration of the sandbox's models for the three agents.
json::Value sandbox_config(std::string_view claude_model = "claude-sandbox-sonnet") {
  // The model name is pasted into the JSON unescaped and the parse result is used unchecked, so
  // pass plain names. Sonnet and opus inherit the primary model, so they follow the argument;
  // haiku and the other two agents stay as written.
  return *json::parse(
      R"({"version":1,"claude":{"primary":{"model":")" + std::string(claude_model) +
      R"("},"haiku":{"model":"gpt-sandbox-mini"},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("opencode":{"default_model":"gpt-sandbox-mini","models":{"gpt-sandbox-mini":{"name":"Mini"}}},)"
      R"("codex":{"model":"gpt-sandbox-large"}})");
}

// Adds what the agent tests share: the walk from models to preview, snapshots of the home, and the
// search for a leaked key. Its call hides the fixture's, takes parameters as JSON values and keeps
// each response, so agent tests should go through it.
class AgentRoad : public ProductionTest {
 protected:
  // Every response the test saw, to prove the key in none of them.
  std::string call(LineClient& client, std::string_view method, const json::Value& params) {
    std::string response = client.call(R"({"id":"a","method":")" + std::string(method) + R"(","params":)" +
                                       json::write(params) + "}");
    responses_ += response + "\n";
    return response;
  }

  // "agent.models", then "agent.preview": the write the user would confirm, for `key`.
  json::Value previewed(LineClient& client, std::string_view key, const json::Value& config) {
    const json::Value agents = json::Array{"claude", "opencode", "codex"};
    std::string models = call(client, "agent.models",
                              json::Object{{"owner", "desktop"}, {"agents", agents}, {"api_key", key}});
    // The catalog token links the steps: agent.models issues it, and the preview and later the
    // write present it together with the chosen configuration.
    const std::string token = text_of(result_of(models), "catalog_token");
    EXPECT_FALSE(token.empty()) << models;
    json::Value preview = result_of(call(client, "agent.preview",
                                         json::Object{{"agents", agents},
                                                      {"catalog_token", token},
                                                      {"model_config", config},
                                                      {"modes", json::Object{{"claude", "merge"}, {"opencode", "merge"}, {"codex", "merge"}}}}));
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and null is returned. Callers assert is_object() before they go on.
    EXPECT_TRUE(preview.is_object());
    if (!preview.is_object()) return json::Value(nullptr);
    // The write repeats the previewed agents, modes, token and configuration and adds the
    // preview's revision token. Both approvals copy what the preview reported, as a user who
    // agrees to everything shown would do.
    return json::Object{{"agents", agents},
                        {"modes", json::Object{{"claude", "merge"}, {"opencode", "merge"}, {"codex", "merge"}}},
                        {"catalog_token", token},
                        {"model_config", config},
                        {"revision_token", *preview.find("revision_token")},
                        {"approve_managed_overwrite", *preview.find("managed_config_drift")},
                        {"approve_codex_auth_change", *preview.find("requires_codex_auth_approval")},
                        {"api_key", key}};
  }

  // The fixture home's files by path.
  std::map<std::string, std::string> home_files() const {
    // Paths with full contents, so comparing two snapshots finds files that were changed, added or
    // removed.
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(*runtime_.agent_home)) {
      if (entry.is_regular_file()) out[entry.path().string()] = testing::file_text(entry.path());
    }
    return out;
  }

  // Nothing the manager wrote or answered holds `key`.
  void expect_key_nowhere(std::string_view key) {
    EXPECT_FALSE(contains(responses_, key));
    // The agent home is not searched: agent.write puts the key into the agents' own files on
    // purpose.
    for (const auto& entry : stdfs::recursive_directory_iterator(runtime_.paths.desktop_dir)) {
      if (entry.is_regular_file()) {
        EXPECT_FALSE(contains(testing::file_text(entry.path()), key)) << entry.path();
      }
    }
  }

  std::string responses_;
};

TEST_F(AgentRoad, ModelsRenderPreviewWriteAndCleanUp) {
  auto f = factory();
  LineClient client(f);
  const json::Value agents = json::Array{"claude", "opencode", "codex"};
  json::Value models = result_of(call(client, "agent.models",
                                      json::Object{{"owner", "desktop"}, {"agents", agents}, {"api_key", kApiKey}}));
  ASSERT_TRUE(models.is_object()) << responses_;
  std::vector<std::string> ids;
  for (const json::Value& id : models.find("models")->as_array()) ids.push_back(id.as_string());
  // The ids arrive sorted and without a slash, so the session gives the same filtered list as the
  // coordinator.
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  EXPECT_TRUE(std::ranges::none_of(ids, [](const std::string& id) { return contains(id, "/"); }));
  EXPECT_TRUE(std::ranges::find(ids, "claude-sandbox-sonnet") != ids.end());
  EXPECT_EQ(text_of(models, "router_base_url"), router_url());
  EXPECT_EQ(text_of(models, "api_base_url"), router_url() + "/v1");
  EXPECT_TRUE(models.find("existing")->find("model_config")) << responses_;
  EXPECT_TRUE(models.find("preset")->find("unavailable_agents")) << responses_;
  const std::string token = text_of(models, "catalog_token");

  json::Value rendered = result_of(call(
      client, "agent.render",
      json::Object{{"agents", agents}, {"catalog_token", token}, {"model_config", sandbox_config()}}));
  ASSERT_TRUE(rendered.is_object()) << responses_;
  EXPECT_GE(rendered.find("fragments")->as_array().size(), 3u);
  EXPECT_EQ(*rendered.find("model_config")->find("claude")->find("primary")->find("model"),
            json::Value("claude-sandbox-sonnet"));

  // Taken before the first preview and used twice: to show that the preview wrote nothing, and
  // later to check the backups against the original contents.
  const auto before = home_files();
  // Fetches the catalog again and works with a new token; the one above has served the render
  // call.
  json::Value write = previewed(client, kApiKey, sandbox_config());
  ASSERT_TRUE(write.is_object()) << responses_;
  EXPECT_FALSE(text_of(write, "revision_token").empty());
  EXPECT_EQ(home_files(), before) << "a preview wrote";

  json::Value written = result_of(call(client, "agent.write", write));
  ASSERT_TRUE(written.is_object()) << responses_;
  ASSERT_EQ(written.find("agents")->as_array().size(), 3u);
  // Success is reported per agent, so each status is checked. error_code must be there as null,
  // and a file that was really written must be listed under changed.
  for (const json::Value& status : written.find("agents")->as_array()) {
    EXPECT_EQ(*status.find("success"), json::Value(true)) << json::write(status);
    EXPECT_EQ(*status.find("error_code"), json::Value(nullptr));
    EXPECT_FALSE(status.find("changed")->as_array().empty());
  }
  const stdfs::path settings = *runtime_.agent_home / ".claude/settings.json";
  EXPECT_TRUE(contains(testing::file_text(settings), kApiKey));
  EXPECT_TRUE(contains(testing::file_text(settings), "claude-sandbox-sonnet"));
  EXPECT_TRUE(contains(testing::file_text(settings), "\"MY_PROJECT_ROOT\""));  // the user's own stays
  std::size_t backups = 0;
  for (const auto& [path, text] : home_files()) {
    if (contains(path, ".bak-")) {
      ++backups;
      // The path up to .bak- is that of the original. Its text from before the write must match
      // the backup exactly; at() throws if a backup belongs to a file that did not exist then.
      const std::string original = path.substr(0, path.find(".bak-"));
      EXPECT_EQ(text, before.at(original)) << path;
    }
  }
  EXPECT_GE(backups, 3u);

  // One agent at a time, in two steps like the write: the preview gives a revision token, and the
  // cleanup returns it with the drift flag as approval.
  for (std::string_view agent : {"claude", "opencode", "codex"}) {
    json::Value cleanup = result_of(call(client, "agent.cleanup.preview", json::Object{{"agent", agent}}));
    ASSERT_TRUE(cleanup.is_object()) << responses_;
    EXPECT_EQ(text_of(cleanup, "agent"), agent);
    json::Value cleaned =
        result_of(call(client, "agent.cleanup.write",
                       json::Object{{"agent", agent},
                                    {"revision_token", *cleanup.find("revision_token")},
                                    {"approve_managed_overwrite", *cleanup.find("managed_config_drift")}}));
    ASSERT_TRUE(cleaned.is_object()) << responses_;
    EXPECT_EQ(*cleaned.find("agents")->as_array().at(0).find("success"), json::Value(true));
  }
  for (const auto& [path, text] : home_files()) {
    // Backups are left out here; the claim is that the live configuration files no longer hold the
    // key. The user's own setting, checked below, must survive the cleanup.
    if (!contains(path, ".bak-")) {
      EXPECT_FALSE(contains(text, kApiKey)) << path;
    }
  }
  EXPECT_FALSE(contains(testing::file_text(settings), "claude-sandbox-sonnet"));
  EXPECT_TRUE(contains(testing::file_text(settings), "\"MY_PROJECT_ROOT\""));
  EXPECT_TRUE(contains(call(client, "agent.cleanup.preview", json::Object{{"agent", "claude"}}),
                       R"("code":"AGENT_NOT_MANAGED")"));
  // Called for its response alone: it joins responses_, so the search that follows covers the
  // diagnostics text too.
  call(client, "diagnostics.collect", json::Object{});
  expect_key_nowhere(kApiKey);
}

TEST_F(AgentRoad, AModelTheRouterNoLongerOffersIsNotWritten) {
  auto f = factory();
  LineClient client(f);
  // This key's catalog offers the vanishing model in its first answer only.
  const std::string key(sandbox::fault_key::kCatalogShrinks);
  // The preview uses up the first answer and still finds the model. The write reads the catalog
  // again and gets a list without it.
  json::Value write = previewed(client, key, sandbox_config(sandbox::fault_key::kVanishingModel));
  ASSERT_TRUE(write.is_object()) << responses_;
  // Taken after the preview, so a difference below could come from the write alone.
  const auto before = home_files();
  EXPECT_EQ(call(client, "agent.write", write),
            R"({"id":"a","error":{"code":"MODEL_NOT_AVAILABLE","message":"A selected model is no longer available"}})");
  EXPECT_EQ(home_files(), before);
  expect_key_nowhere(key);
}

TEST_F(AgentRoad, CatalogFaultsReachTheCaller) {
  auto f = factory();
  LineClient client(f);
  // The relay's 401 reaches the caller as a code of the model catalog, not as the usage code that
  // the same status gives for apikey.usage.
  const std::string key = std::string(sandbox::fault_key::kStatusPrefix) + "401";
  EXPECT_EQ(call(client, "agent.models",
                 json::Object{{"owner", "desktop"}, {"agents", json::Array{"claude"}}, {"api_key", key}}),
            R"({"id":"a","error":{"code":"MODEL_AUTH_FAILED","message":"model catalog authentication failed"}})");
}

// The router answers the write's fresh catalog read after the method's deadline: the desktop has
// been told OPERATION_TIMEOUT, so nothing may be written.
TEST_F(AgentRoad, AWriteWhoseDeadlinePassedWritesNothing) {
  auto f = production_factory(std::make_shared<const ProductionRuntime>(runtime_), [](ManagerParts& parts) {
    // The hook changes the parts before a session uses them. The table is indexed by method, so
    // only agent.write gets one second and the calls of the preview keep their limits.
    parts.deadlines[static_cast<std::size_t>(Method::AgentWrite)] = std::chrono::milliseconds(1000);
  });
  LineClient client(f);
  json::Value write = previewed(client, kApiKey, sandbox_config());
  ASSERT_TRUE(write.is_object()) << responses_;
  // Swapped in after the preview, so the slow answer hits the catalog read of the write and not
  // the steps before it.
  write.set("api_key", json::Value(sandbox::fault_key::kSlowHead));
  const auto before = home_files();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call(client, "agent.write", write),
            R"({"id":"a","error":{"code":"OPERATION_TIMEOUT","message":"operation timed out"}})");
  // The response comes no earlier than the router's slow answer. So the read had ended, and the
  // write had its chance to go on, before the files are compared.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(sandbox::fault_key::kSlowHeadMs));
  EXPECT_EQ(home_files(), before);
  // The session goes on.
  EXPECT_TRUE(contains(call(client, "manager.info", json::Object{}), R"("version":"0.6.1")"));
}

// The production catalog, except that right after the write's fresh catalog read another holder
// takes the agent operation lock and keeps it for `hold`.
class LockAfterRevalidate final : public agent::TrustedCatalog {
 public:
  LockAfterRevalidate(std::shared_ptr<const agent::TrustedCatalog> inner, stdfs::path state_dir,
                      std::chrono::milliseconds hold)
      : inner_(std::move(inner)), state_dir_(std::move(state_dir)), hold_(hold) {}
  ~LockAfterRevalidate() override {
    // A std::thread that is still joinable when destroyed ends the program, so the holder is
    // waited for. This can take up to `hold`.
    if (holder_.joinable()) holder_.join();
  }

  std::expected<agent::TrustedModels, contract::protocol::ProtocolError> fetch(
      std::string_view owner, std::string_view api_key) const override {
    return inner_->fetch(owner, api_key);
  }
  std::expected<agent::UsageSnapshot, contract::protocol::ProtocolError> fetch_usage(
      std::string_view owner, std::string_view period, std::string_view api_key) const override {
    return inner_->fetch_usage(owner, period, api_key);
  }
  std::expected<std::vector<std::string>, contract::protocol::ProtocolError> revalidate(
      std::string_view owner, std::string_view api_key,
      const agent::TrustedBinding& expected) const override {
    // The real check runs first and its result is returned unchanged; the lock is taken after it,
    // just before the write would want it.
    auto models = inner_->revalidate(owner, api_key, expected);
    auto lock = agent::acquire_transaction_lock(state_dir_, std::nullopt, quorlane::fs::Os::system());
    EXPECT_TRUE(lock);
    // One holder thread per object. On a later call a lock that was obtained is dropped again on
    // return.
    if (lock && !holder_.joinable()) {
      // The lock moves into the thread, so it stays held after revalidate has returned and is
      // released by reset() once `hold` has passed.
      holder_ = std::thread([held = std::make_shared<agent::TransactionLock>(std::move(*lock)),
                             hold = hold_]() mutable {
        std::this_thread::sleep_for(hold);
        held.reset();
      });
    }
    return models;
  }

 private:
  std::shared_ptr<const agent::TrustedCatalog> inner_;
  stdfs::path state_dir_;
  std::chrono::milliseconds hold_;
  // Mutable because revalidate is const in the interface and has to start the thread.
  mutable std::thread holder_;
};

// Another holder keeps the operation lock past the method's deadline: the write must give up on
// the lock in time rather than wait for it and commit after the desktop reported a timeout.
TEST_F(AgentRoad, AWriteWaitingForTheLockPastItsDeadlineWritesNothing) {
  const auto deadline = std::chrono::milliseconds(1000);
  // Declared before the factory and the client, so it is destroyed after them. At the latest then
  // its destructor joins the lock holder, before TearDown ends the backend.
  std::shared_ptr<LockAfterRevalidate> catalog;
  auto f = production_factory(std::make_shared<const ProductionRuntime>(runtime_), [&](ManagerParts& parts) {
    parts.deadlines[static_cast<std::size_t>(Method::AgentWrite)] = deadline;
    // The directory must be the one the agent service locks, or the two would not compete. The
    // hold of 2 * 1000 ms outlasts the method's deadline of 1000 ms.
    catalog = std::make_shared<LockAfterRevalidate>(
        parts.trusted, runtime_.paths.desktop_dir / "agent-transactions", deadline * 2);
    parts.trusted = catalog;
  });
  LineClient client(f);
  json::Value write = previewed(client, kApiKey, sandbox_config());
  ASSERT_TRUE(write.is_object()) << responses_;
  const auto before = home_files();
  const std::string answer = call(client, "agent.write", write);
  // Either code is right, depending on whether the wait for the lock or the method's deadline is
  // noticed first. What counts is that the files stay as they were.
  EXPECT_TRUE(contains(answer, R"("code":"AGENT_OPERATION_BUSY")") ||
              contains(answer, R"("code":"OPERATION_TIMEOUT")"))
      << answer;
  EXPECT_EQ(home_files(), before);
}

TEST(PresetTest, LoadsOnlyStrictBase64OfAConfiguration) {
  EXPECT_EQ(load_embedded_preset(""), std::nullopt);
  EXPECT_FALSE(load_embedded_preset("e30=\n"));
  // White space is refused wherever it stands, inside the text here and as a trailing line break
  // above. A lenient decoder would skip both.
  EXPECT_FALSE(load_embedded_preset("e3 0="));
  EXPECT_FALSE(load_embedded_preset("e30"));       // padding required
  EXPECT_FALSE(load_embedded_preset("e31="));      // stray bits
  EXPECT_FALSE(load_embedded_preset("not base64!"));
  // 2 MiB is 2,097,152 bytes, so this input is one byte longer.
  EXPECT_FALSE(load_embedded_preset(base64::encode(std::string(2'097'153, ' '))));
  // The encoding and the JSON are both in order; an array is refused because it is not a
  // configuration.
  EXPECT_FALSE(load_embedded_preset(base64::encode("[]")));
}

}  // namespace
}  // namespace quorlane::manager
