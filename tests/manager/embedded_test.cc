/*
 * Runs the embedded backend on real sockets and files, with a sandbox relay as upstream, and
 * checks what a start leaves behind: a serving router, a state record and a session log. Keys,
 * certificate and relay are built once for the suite, while directory, port and configuration are
 * new for each test. A test takes its backend from the fixture or assembles the parts by hand to
 * swap in a silent router, failing renames or a fixed clock. The router lives inside the test
 * process, so its records carry the test's own pid, and other fields must tell a current record
 * from an old one.
 */
#include "manager/embedded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/cli_state.h"
#include "manager/completion_await.h"
#include "manager/listener.h"
#include "manager/own_lineage.h"
#include "router/fake_identity_source.h"
#include "sandbox/relay.h"
#include "support/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/sandbox_relay.h"
#include "support/time_factor.h"

namespace quorlane::manager::embedded {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using errors::ErrorCode;
using errors::StartupStage;
using quorlane::testing::SpawnedProcess;
using quorlane::testing::TempDir;
using quorlane::testing::file_mode;
using quorlane::testing::file_text;
using quorlane::testing::put_file;
using std::chrono::milliseconds;
using quorlane::testing::scaled;

// Every session log under the log directory.
std::vector<stdfs::path> session_logs(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  // Returns an empty list when no start has made the directory yet; iterating over a missing
  // directory would throw.
  if (!stdfs::exists(dir)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    // The pointer file lies in the same tree and would otherwise be counted as a log.
    if (entry.is_regular_file() && entry.path().filename() != ".latest-session") {
      out.push_back(entry.path());
    }
  }
  return out;
}

// The relay's account list and the curl request both use this key; if they differed, the request
// would not get its 200.
constexpr char kApiKey[] = "sk-sandbox-embedded-backend-test";

using testing::own_lineage;

// A router thread that answers nothing until released.
class SilentRouter final : public RouterControl {
 public:
  explicit SilentRouter(std::shared_future<void> release) : release_(std::move(release)) {}
  std::expected<std::string, router::SupervisorError> start() override {
    // Blocks the calling thread until the test sets the promise. The error returned afterwards
    // makes a released start end as a failure, so it cannot be mistaken for a running router.
    release_.wait();
    return std::unexpected(router::SupervisorError{router::SupervisorError::TimedOut{}});
  }
  std::expected<void, router::SupervisorError> stop() override { return {}; }
  router::RuntimeStatus status() const override { return {}; }

 private:
  std::shared_future<void> release_;
};

// A file system whose renames fail: no state record can be written.
class NoRename final : public fs::Os {
 public:
  // Only the rename is replaced; other calls keep the behaviour of the base class. errno is set as
  // the system call would set it, so a caller that reads it after -1 finds EIO and not a leftover
  // value.
  int rename(const char*, const char*) override {
    errno = EIO;
    return -1;
  }
};

// The static members are shared by the tests of this suite and must be treated as read-only. The
// others are built anew, because the framework creates a fixture object for each test.
class EmbeddedBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Order matters: the certificate is issued by the PKI for the key, and the relay is started
    // with the same PKI.
    pki_ = new testing::TestPki();
    key_ = new identity::DeviceKey(testing::make_key());
    device_ = new identity::IssuedCertificate(pki_->issue(*key_));
    auto started = testing::start_test_relay(
        *pki_, std::make_shared<sandbox::ModelAccounts>(std::vector<std::string>{kApiKey}));
    ASSERT_TRUE(started) << started.error().message;
    // Ownership passes to the raw pointer here and ends in TearDownTestSuite(). If the assertion
    // above fails, the pointer stays null and deleting it does nothing.
    relay_ = started->release();
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order, so the relay is gone before the PKI it was started with.
    delete relay_;
    delete device_;
    delete key_;
    delete pki_;
  }

  void SetUp() override {
    identity_ = std::make_shared<testing::FakeIdentitySource>();
    // Gives the router the suite's device certificate and key as its identity. The key is copied
    // out of its view into a string.
    identity_->set_identity({7, "0A1B", device_->certificate_pem, device_->chain_pem,
                             std::string(key_->private_key_pem.view())});
    config_.lineage = own_lineage();
    // The port was chosen when the fixture object was built, before SetUp() runs. The addresses
    // below derive from this one.
    config_.listen_addr = "127.0.0.1:" + std::to_string(port_);
    config_.router_url = "http://" + config_.listen_addr;
    config_.api_url = config_.router_url + "/v1";
    config_.state_path = dir_ / "desktop-state.json";
    // This directory is not created here; the test that places a command-line record makes it.
    config_.cli_state_path = dir_ / "cli" / "router-state.json";
    config_.log_path = dir_ / "quorlane.log";
    config_.version = "0.6.1";
  }

  router::SupervisorConfig supervisor(std::string listen) {
    router::SupervisorConfig c;
    c.defaults.listen = std::move(listen);
    // The relay picks its own port, so the upstream can be written only after the suite set-up has
    // run.
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay_->port());
    c.defaults.tls_min = "tls1.2";
    c.defaults.probe_timeout = std::chrono::seconds(10);
    // The root certificate of the test PKI lets the router accept the relay's server certificate.
    c.tls = router::TlsMaterials::from_identity(identity_, pki_->server().root_pem);
    // Version and deployment match config_.version and the values that the discovery checks
    // expect. Changing one side alone would make the router look foreign.
    c.build = router::BuildInfo::make("0.6.1", "abc1234", "2026-05-01T08:30:00Z",
                                      "halverine-production");
    c.build.per_user_mtls = true;
    // Keeps each stop() short even if a connection is still open.
    c.drain_timeout = milliseconds(200);
    return c;
  }
  router::SupervisorConfig supervisor() { return supervisor(config_.listen_addr); }

  // Each call makes a separate backend over the same paths and port, so a later one meets whatever
  // an earlier one left there.
  std::shared_ptr<EmbeddedBackend> backend() {
    return EmbeddedBackend::create(config_, supervisor());
  }

  // Follows from log_path: "quorlane.log" leads to a directory "quorlane-logs" beside it.
  stdfs::path log_dir() const { return dir_ / "quorlane-logs"; }

  static testing::TestPki* pki_;
  static identity::DeviceKey* key_;
  static identity::IssuedCertificate* device_;
  static sandbox::HttpsServer* relay_;
  std::shared_ptr<testing::FakeIdentitySource> identity_;
  TempDir dir_;
  std::uint16_t port_ = quorlane::testing::free_port();
  EmbeddedConfig config_;
};

testing::TestPki* EmbeddedBackendTest::pki_ = nullptr;
identity::DeviceKey* EmbeddedBackendTest::key_ = nullptr;
identity::IssuedCertificate* EmbeddedBackendTest::device_ = nullptr;
sandbox::HttpsServer* EmbeddedBackendTest::relay_ = nullptr;

TEST_F(EmbeddedBackendTest, StartsServesLogsAndRecordsTheRouter) {
  auto b = backend();
  auto started = b->start("desktop");
  ASSERT_TRUE(started) << contract::protocol::wire_name(started.error().code);
  // The pid is that of the test, as the router runs on a thread here. The last field tells whether
  // an existing router was adopted.
  EXPECT_EQ(*started, (StartedRouter{config_.router_url, static_cast<std::uint32_t>(::getpid()),
                                     false}));
  EXPECT_TRUE(b->serving());

  // The record: eighteen keys, private.
  EXPECT_EQ(file_mode(config_.state_path), 0600u);
  // Parsed as plain JSON so that keys are counted as written, whatever the record reader makes of
  // them. Adding a field to the record means raising this count.
  auto value = json::parse(file_text(config_.state_path));
  ASSERT_TRUE(value && value->is_object());
  EXPECT_EQ(value->as_object().size(), 18u);
  auto record = state::read(config_.state_path, quorlane::fs::Os::system());
  ASSERT_TRUE(record);
  EXPECT_TRUE(b->written_by_self(*record));
  EXPECT_EQ(record->listen_addr, config_.router_url);

  // One empty session log in a private day directory, named by the pointer.
  auto logs = session_logs(log_dir());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(file_text(logs[0]), "");
  EXPECT_EQ(file_mode(logs[0]), 0600u);
  EXPECT_EQ(file_mode(logs[0].parent_path()), 0700u);
  // The pointer holds a path relative to the log directory, day and file name, while the record
  // holds the full path.
  EXPECT_EQ(file_text(log_dir() / ".latest-session"),
            logs[0].parent_path().filename().string() + "/" + logs[0].filename().string());
  EXPECT_EQ(record->log_path, logs[0].string());

  // Each request through the router adds one line.
  for (int i = 0; i < 2; ++i) {
    // The body is thrown away and `-w` prints the status, so curl's output is exactly "200".
    auto curl = quorlane::testing::run_process(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
         std::string("Authorization: Bearer ") + kApiKey, config_.router_url + "/v1/models"});
    EXPECT_EQ(curl.out, "200") << curl.err;
  }
  // The router writes a line once the body is out, which may be just after curl has it all.
  std::string lines;
  // Reads at most 200 times with 10 ms between reads, so it gives up after about two seconds. The
  // first read comes without a pause.
  for (int i = 0; i < 200 && std::count(lines.begin(), lines.end(), '\n') < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(10));
    lines = file_text(logs[0]);
  }
  // The pattern must match the whole file: exactly two lines, with no further text such as a
  // header value.
  EXPECT_THAT(lines, ::testing::MatchesRegex(
                         "(time=[0-9T:.-]+Z level=INFO msg=access method=GET path=/v1/models "
                         "status=200 bytes=[1-9][0-9]* latency=[0-9]+ms\n){2}"));

  // Serving already: nothing is reconciled, logged or written.
  stdfs::remove(config_.state_path);
  // The record was deleted just before, so a start that wrote anything would bring it back. The
  // equal result shows that the running router is reported again.
  EXPECT_EQ(b->start("desktop"), started);
  EXPECT_FALSE(stdfs::exists(config_.state_path));
  EXPECT_EQ(session_logs(log_dir()).size(), 1u);

  // The owner is checked even while the router serves. A refused argument has no startup stage,
  // because no start was begun.
  auto cli = b->start("cli");
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().code, ErrorCode::InvalidParams);
  EXPECT_EQ(cli.error().stage, std::nullopt);

  ASSERT_TRUE(b->stop());
  // The record is already gone at this point, so the call also has to cope with a missing file.
  b->remove_own_state();
  EXPECT_FALSE(stdfs::exists(config_.state_path));
}

TEST_F(EmbeddedBackendTest, NamesASecondStartWithinTheSameSecondApart) {
  EmbeddedBackend::Parts parts;
  router::SupervisorConfig c = supervisor();
  // Must come before `c` is moved into the router thread, so that the router is built from the
  // configuration the access log was installed in.
  parts.access_log = EmbeddedBackend::install_access_log(c);
  parts.router = std::make_unique<RouterThread>(std::move(c));
  parts.host = std::make_shared<discovery::SystemHost>();
  // A clock that stands still at 2026-12-10 12:21:16. tm_year counts from 1900 and tm_mon from 0,
  // so 11 is December.
  parts.local_time = [] {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 10;
    t.tm_hour = 12;
    t.tm_min = 21;
    t.tm_sec = 16;
    return t;
  };
  auto b = EmbeddedBackend::with_parts(config_, std::move(parts));
  // The first start takes the plain name; the second finds it in use and gets "-2".
  for (const char* name : {"12-21-16.log", "12-21-16-2.log"}) {
    ASSERT_TRUE(b->start("desktop"));
    EXPECT_EQ(file_text(log_dir() / ".latest-session"), std::string("2026-12-10/") + name);
    // Without the stop, the second pass would just be told about the router already serving and
    // would open no log.
    ASSERT_TRUE(b->stop());
    b->remove_own_state();
  }
  // Two files remain, so the second start did not reuse the first log.
  EXPECT_EQ(session_logs(log_dir()).size(), 2u);
}

TEST_F(EmbeddedBackendTest, LeavesThePortToWhatAlreadyHoldsIt) {
  {
    // A listener that does not answer "/version".
    quorlane::testing::ListenerOptions options;
    // Takes the very port the backend is configured for. The listener goes away with this block,
    // which frees the port for the command-line router below.
    options.port = port_;
    quorlane::testing::Listener other(options);
    ASSERT_EQ(other.port(), port_);
    auto refused = backend()->start("desktop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::PortOccupied);
    // The refusal comes before anything is written, so neither record nor log appears.
    EXPECT_FALSE(stdfs::exists(config_.state_path));
    EXPECT_TRUE(session_logs(log_dir()).empty());
  }

  // A compatible command-line router: adopted, nothing written.
  router::RouterSupervisor cli_router = router::RouterSupervisor::spawn(supervisor());
  ASSERT_TRUE(cli_router.start());
  // The command-line router also runs in this process, so its record needs this process's pid,
  // start time and executable to be believed.
  auto self = contract::process::inspect(::getpid());
  contract::cli_state::ProcessRecord cli{1,
                                         ::getpid(),
                                         config_.listen_addr,
                                         self->started_at,
                                         self->executable,
                                         "cli",
                                         "0.6.1",
                                         "halverine-production",
                                         "4",
                                         "per_user_mtls",
                                         "1"};
  stdfs::create_directories(config_.cli_state_path.parent_path());
  stdfs::permissions(config_.cli_state_path.parent_path(), stdfs::perms::owner_all);
  // Written through the contract's own schema, so the keys are those the reader looks for.
  put_file(config_.cli_state_path,
             json::write(contract::cli_state::ProcessRecord::json_schema().write(cli)));
  stdfs::permissions(config_.cli_state_path, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto b = backend();
  auto adopted = b->start("desktop");
  ASSERT_TRUE(adopted) << contract::protocol::wire_name(adopted.error().code);
  // True this time: the router was adopted. The URL and pid are those of the router found.
  EXPECT_EQ(*adopted, (StartedRouter{config_.router_url, static_cast<std::uint32_t>(::getpid()),
                                     true}));
  // An adopted router is reported but not run by this backend.
  EXPECT_FALSE(b->serving());
  EXPECT_FALSE(stdfs::exists(config_.state_path));
  EXPECT_TRUE(session_logs(log_dir()).empty());
  (void)cli_router.stop();
}

TEST_F(EmbeddedBackendTest, StopsTheRouterAgainWhenItCannotBeRecorded) {
  // Declared before the backend, and so destroyed after it; the backend holds a plain pointer to
  // it.
  NoRename os;
  EmbeddedBackend::Parts parts;
  router::SupervisorConfig c = supervisor();
  parts.access_log = EmbeddedBackend::install_access_log(c);
  parts.router = std::make_unique<RouterThread>(std::move(c));
  parts.host = std::make_shared<discovery::SystemHost>();
  parts.os = &os;
  auto b = EmbeddedBackend::with_parts(config_, std::move(parts));
  auto failed = b->start("desktop");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::RouterStartFailed);
  // The stage shows how far the start got: the router was up and the record failed. The next check
  // proves it was stopped again and not left running without a record.
  EXPECT_EQ(failed.error().stage, StartupStage::StatePersist);
  EXPECT_FALSE(b->serving());
  EXPECT_FALSE(stdfs::exists(config_.state_path));
}

TEST_F(EmbeddedBackendTest, ClearsRecordsThatNameNoRunningRouter) {
  auto b = backend();
  // own_state() gives the record this backend would write, so each variant below differs from a
  // genuine one just in the fields changed.
  state::RouterState mine = b->own_state(dir_ / "old.log");
  mine.manager_pid = 1;  // not written by this run, but naming this very process
  SpawnedProcess child({"/bin/sleep", "30"});
  // Read before the kill, while the process still exists.
  auto id = contract::process::inspect(child.pid());
  child.stop(SIGKILL);  // reaped
  state::RouterState reaped = mine;
  // Replaces the router's identity with that of the dead child; the rest of the record stays as in
  // `mine`.
  reaped.pid = id->pid;
  reaped.process_started_at = id->started_at;
  reaped.process_executable = reaped.binary_path = id->executable;

  // After an in-place restart the record of the earlier image (another desktop session) names
  // this very process: a router that no longer exists.
  state::RouterState earlier_image = b->own_state(dir_ / "old.log");
  // A different session id is enough to make a record with this live pid Stale.
  earlier_image.desktop_session_id = "0c9d3b1e-7a52-4f8e-b6d1-2e4a5c7f9b03";
  ASSERT_TRUE(state::write(config_.state_path, earlier_image, quorlane::fs::Os::system()));
  EXPECT_EQ(b->discover_status().state, DiscoveryState::Stale);
  // The record of this session while its router is not serving (the router thread failed, or a
  // stop ended after its deadline): this desktop's router, degraded, for status and health alike.
  ASSERT_TRUE(state::write(config_.state_path, b->own_state(dir_ / "old.log"), quorlane::fs::Os::system()));
  // Status goes through discover_status() and health through classify() with the probe turned on.
  // Both must agree, so a change to one path needs the same change in the other.
  for (const discovery::DiscoverySnapshot& own :
       {b->discover_status(), discovery::classify(b->discovery_config(), b->host(), true, false).snapshot()}) {
    EXPECT_EQ(own.state, DiscoveryState::Degraded);
    EXPECT_EQ(own.owner, std::optional<std::string>("desktop"));
    EXPECT_EQ(own.pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(::getpid())));
  }

  // `mine` names a live process that is not a router, `reaped` a process that is gone. Both are
  // replaced by a fresh record.
  for (const state::RouterState& record : {mine, reaped}) {
    ASSERT_TRUE(state::write(config_.state_path, record, quorlane::fs::Os::system()));
    auto started = b->start("desktop");
    ASSERT_TRUE(started) << contract::protocol::wire_name(started.error().code);
    auto now = state::read(config_.state_path, quorlane::fs::Os::system());
    ASSERT_TRUE(now);
    EXPECT_TRUE(b->written_by_self(*now));
    // Each pass must end with no router and no record, or the next start would report the one
    // still serving instead of dealing with the record under test.
    ASSERT_TRUE(b->stop());
    b->remove_own_state();
  }

  // A record that cannot be read for another reason still refuses the start.
  stdfs::create_directories(config_.state_path);
  auto refused = b->start("desktop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::RouterStateStale);
  EXPECT_EQ(refused.error().stage, StartupStage::StateReconcile);
  // What stood at the path is left untouched by the refusal.
  EXPECT_TRUE(stdfs::is_directory(config_.state_path));
  EXPECT_FALSE(b->serving());
  // Clears the way for the plain files written next.
  stdfs::remove(config_.state_path);

  // A record cut short by a crash is kept aside as it was, and the start goes on.
  for (std::string text : {std::string(), std::string("{\"pid\": 12")}) {
    // The first text is an empty file, the second an object that breaks off in the middle of a
    // member.
    put_file(config_.state_path, text);
    ASSERT_TRUE(b->start("desktop")) << text;
    // The copy is byte for byte, and the second pass finds its own text there, so a newer copy
    // replaces an older one of the same name.
    EXPECT_EQ(file_text(dir_ / "desktop-state.json.invalid"), text);
    ASSERT_TRUE(b->stop());
    b->remove_own_state();
  }
}

TEST_F(EmbeddedBackendTest, StartsOneRouterForTwoStartsAtOnce) {
  auto b = backend();
  // begin_start() returns without waiting, so the second request is made before the first has been
  // awaited.
  auto first = b->begin_start("desktop");
  auto second = b->begin_start("desktop");
  // One fixed point in time for both waits, so together they take no more than twenty seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto a = first->wait_until(deadline);
  auto c = second->wait_until(deadline);
  // Two levels are checked: first that an answer came in time, then, below, that the answer was a
  // success.
  ASSERT_TRUE(a && c);
  ASSERT_TRUE(*a && *c);
  EXPECT_EQ(**a, **c);
  // One log for two requests: the second joined the start under way instead of running its own.
  EXPECT_EQ(session_logs(log_dir()).size(), 1u);
  auto record = state::read(config_.state_path, quorlane::fs::Os::system());
  ASSERT_TRUE(record);
  EXPECT_TRUE(b->written_by_self(*record));
  ASSERT_TRUE(b->stop());
}

TEST_F(EmbeddedBackendTest, GivesUpOnAStartThatDoesNotAnswerInTime) {
  std::promise<void> release;
  EmbeddedBackend::Parts parts;
  parts.router = std::make_unique<SilentRouter>(release.get_future().share());
  parts.host = std::make_shared<discovery::SystemHost>();
  parts.expected_version = {"0.6.1", "halverine-production", "4"};
  auto b = EmbeddedBackend::with_parts(config_, std::move(parts));

  // Awaited on a session's executor under a method deadline: the deadline wins and the start
  // is left to finish on its own.
  asio::io_context io;
  // Written by the coroutine and read after io.run() has returned, on the same thread, so it needs
  // no lock.
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(io, milliseconds(200));
        // The operator ends with whichever side finishes first and cancels the other. The result
        // is a variant in operand order, so index 1 means the timer won.
        auto raced = await_completion(b->begin_start("desktop")) ||
                     deadline.async_wait(asio::use_awaitable);
        auto which = co_await std::move(raced);
        timed_out = which.index() == 1;
      },
      asio::detached);
  // Returns only when no work is left. It therefore also shows that the wait can be cancelled
  // while the start itself is still blocked.
  io.run();
  EXPECT_TRUE(timed_out);

  EmbeddedLifecycle lifecycle(b);
  auto began = std::chrono::steady_clock::now();
  auto [identity, error] = lifecycle.start(false, began + milliseconds(300));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::OperationTimeout);
  EXPECT_EQ(error->message, "router start timed out");
  // The 300 ms are the deadline itself; the added allowance is scaled for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(300) + scaled(std::chrono::seconds(2)));

  // A deadline already in the past gives the same error as one that runs out.
  auto [past, past_error] = lifecycle.start(false, began - std::chrono::seconds(1));
  ASSERT_TRUE(past_error);
  EXPECT_EQ(past_error->message, "router start timed out");
  // The deadline has passed here too, yet the answer is InvalidParams: the command-line flag is
  // checked before the time.
  auto [cli, cli_error] = lifecycle.start(true, began - std::chrono::seconds(1));
  ASSERT_TRUE(cli_error);
  EXPECT_EQ(cli_error->code, ErrorCode::InvalidParams);

  // Without this, start() would still be waiting when the locals of the test are destroyed.
  release.set_value();  // the abandoned starts end; nobody is waiting for them
}

TEST_F(EmbeddedBackendTest, TrustedStartReportsTheOwnRouter) {
  auto b = backend();
  EmbeddedLifecycle lifecycle(b);
  // The first argument is false for a desktop start; true is the command-line form refused in the
  // test before.
  auto [identity, error] = lifecycle.start(false, std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(20));
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(identity.owner, "desktop");
  EXPECT_EQ(identity.listen_addr, config_.router_url);
  EXPECT_EQ(identity.deployment_id, "halverine-production");
  EXPECT_EQ(identity.management_protocol_version, "4");
  EXPECT_EQ(identity.pid, ::getpid());
  // Serving now: answered at once, even with no time left.
  auto [again, again_error] = lifecycle.start(false, std::chrono::steady_clock::now());
  // The deadline given was the current moment, so a start that had to wait for anything would have
  // timed out.
  EXPECT_FALSE(again_error);
  discovery::DiscoverySnapshot snapshot = b->discover_status();
  // Discovery sees the router from outside, through its record and port, and must reach the same
  // owner as the start reported.
  EXPECT_EQ(snapshot.state, DiscoveryState::DesktopOwned);
  EXPECT_EQ(snapshot.owner, "desktop");
  ASSERT_TRUE(b->stop());
}

}  // namespace
}  // namespace quorlane::manager::embedded
