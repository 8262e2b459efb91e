/*
 * Exercises prepare_legacy_stop and the migration record it leaves behind. The fixture starts a
 * real child process as the router and describes it in a state file; the tests then call the stop
 * and look at the process, the state file, the record and the error. Cases that a real process
 * cannot show, such as one that outlives a kill, use a fake MigrationHost instead. The order
 * within a test matters: start_router fills the record in memory, a test may then alter it, and
 * write_state puts it on disk for the stop to read.
 */
#include "manager/legacy_stop.h"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manager/listener.h"
#include "support/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::manager::legacy {
namespace {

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

// True only when the pid can be inspected and the identity just read still validates as Same; a
// failed inspection counts as not alive.
bool alive(pid_t pid) {
  auto id = contract::process::inspect(pid);
  return id && contract::process::validate(*id, id->executable) == Status::Same;
}

// The identity of a desktop that has ended and been reaped.
Identity reaped_manager() {
  // The identity has to be read while the process still runs; after the kill there would be
  // nothing left to inspect. If the inspection fails, the result is an empty Identity.
  SpawnedProcess manager({"/bin/sleep", "30"});
  auto id = contract::process::inspect(manager.pid());
  manager.stop(SIGKILL);
  return id.value_or(Identity{});
}

// A router left by an old desktop: a sleeping child of the test (so that it turns zombie when
// stopped), recorded with generation 0 and protocol "3".
class LegacyStop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests rely on two of these values: "inst-1" comes back as the record's installation_id
    // and the final 2 as its package_generation.
    runtime_.lineage = {"session-1", "inst-1", "halverine-production", "4", "", "", ::getpid(), 2};
    runtime_.state_path = dir_ / "desktop-state.json";
    runtime_.record_path = dir_ / "legacy-migration.json";
    // A fixed clock makes the attempt time exact: midnight UTC of the day plus ten hours is
    // written as 2031-05-04T10:00:00Z.
    runtime_.clock = [] {
      return std::chrono::sys_days(std::chrono::year(2031) / 5 / 4) + std::chrono::hours(10);
    };
    // A manager that has really ended, so that the router's recorded owner can be shown to be gone
    // and the stop may go ahead.
    manager_ = reaped_manager();
  }

  // Starts the child and describes it in record_, but writes nothing to disk. A test that needs
  // other values changes record_ after this call and before write_state, because each call builds
  // the record afresh.
  std::unique_ptr<SpawnedProcess> start_router(bool ignore_interrupt = false) {
    SpawnedProcess::Options options;
    options.ignore_interrupt = ignore_interrupt;
    auto router = std::make_unique<SpawnedProcess>(std::vector<std::string>{"/bin/sleep", "60"},
                                                   options);
    auto id = contract::process::inspect(router->pid());
    // Drops what an earlier call or test step left, so that fields not set below have their
    // defaults again.
    record_ = {};
    record_.pid = id->pid;
    // The port is copied into the address here, so a test that wants another one must set port_
    // before it calls start_router.
    record_.listen_addr = "http://127.0.0.1:" + std::to_string(port_);
    record_.binary_path = id->executable;
    // Start time and executable go with the pid because a pid alone can be reused; a record with
    // another start time no longer names this process.
    record_.process_started_at = id->started_at;
    record_.process_executable = id->executable;
    record_.owner = "desktop";
    record_.manager_pid = manager_.pid;
    record_.manager_process_started_at = manager_.started_at;
    record_.manager_process_executable = manager_.executable;
    record_.deployment_id = "halverine-production";
    record_.management_protocol_version = "3";
    return router;
  }

  // The ASSERT returns from this helper only. A failed write marks the test as failed, but the
  // test body still runs on.
  void write_state() { ASSERT_TRUE(state::write(runtime_.state_path, record_, quorlane::fs::Os::system())); }

  // A missing or unreadable record yields a default one, so the expectations that follow fail with
  // a plain mismatch instead of dereferencing nothing.
  MigrationRecord migration() {
    auto r = read_record(runtime_.record_path, quorlane::fs::Os::system());
    return r && *r ? **r : MigrationRecord{};
  }

  TempDir dir_;
  LegacyRuntime runtime_;
  Identity manager_;
  state::RouterState record_;
  // Nothing in the fixture listens here, as the router is only a sleeping process; the port
  // therefore counts as released once the router has been stopped.
  std::uint16_t port_ = quorlane::testing::free_port();
};

// The plain path: one interrupt is enough, the state file goes away and the record tells of a
// finished stop.
TEST_F(LegacyStop, InterruptsARouterThatExitsOnInterrupt) {
  auto router = start_router();
  write_state();
  ASSERT_TRUE(prepare_legacy_stop(runtime_));
  EXPECT_FALSE(alive(router->pid()));
  EXPECT_FALSE(stdfs::exists(runtime_.state_path));
  MigrationRecord m = migration();
  EXPECT_EQ(m.signals, std::vector<IssuedSignal>{IssuedSignal::Interrupt});
  EXPECT_EQ(m.outcome, MigrationOutcome::Stopped);
  EXPECT_EQ(m.installation_id, "inst-1");
  // The generation is that of the new installation in the lineage, while the protocol below is the
  // one the old router recorded.
  EXPECT_EQ(m.package_generation, 2);
  EXPECT_EQ(m.source_protocol, "3");
  EXPECT_EQ(m.target_pid, router->pid());
  EXPECT_EQ(m.attempted_at, "2031-05-04T10:00:00Z");
  struct stat st {};
  ASSERT_EQ(::stat(runtime_.record_path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LegacyStop, KillsARouterThatIgnoresInterrupt) {
  auto router = start_router(/*ignore_interrupt=*/true);
  write_state();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(prepare_legacy_stop(runtime_));
  auto took = std::chrono::steady_clock::now() - began;
  // Shows that the interrupt gets its full wait of about five seconds before the kill is sent,
  // with 100 ms allowed for timing. Without the lower bound, a kill sent at once would pass too.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(5000) + scaled(milliseconds(2500)));  // within the interrupt and kill waits
  EXPECT_FALSE(alive(router->pid()));
  EXPECT_EQ(migration().signals,
            (std::vector<IssuedSignal>{IssuedSignal::Interrupt, IssuedSignal::Kill}));
  EXPECT_EQ(migration().outcome, MigrationOutcome::Stopped);
}

// One router lives through all the refusals, and each step changes only the state file or the
// record file. The steps build on each other, so their order matters.
TEST_F(LegacyStop, RefusesWhatItCannotProveAndSignalsNothing) {
  auto router = start_router();

  // Everything else in the record is true here, so the refusal rests on the protocol version
  // alone.
  record_.management_protocol_version = "2";
  write_state();
  auto refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::RouterAlreadyRunning);
  EXPECT_EQ(refused.error().stage, StartupStage::StateReconcile);

  // Another start text: not the recorded process, and its pid is taken.
  record_.management_protocol_version = "3";
  // A copy is altered so that record_ keeps the true start time for the write_state further down.
  state::RouterState other = record_;
  other.process_started_at = "2001-01-01T00:00:00.000000000Z";
  ASSERT_TRUE(state::write(runtime_.state_path, other, quorlane::fs::Os::system()));
  refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::RouterStateStale);

  // An earlier attempt of this installation and generation that got as far as a signal.
  write_state();
  // The record has the same installation, generation and target as the coming attempt, and its
  // outcome is still pending. That is what makes a retry refused, unlike the finished attempts in
  // the next test.
  MigrationRecord earlier = MigrationRecord::pending(runtime_.lineage, record_, runtime_.clock());
  ASSERT_TRUE(write_record(runtime_.record_path, earlier, quorlane::fs::Os::system()));
  refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::RouterAlreadyRunning);
  EXPECT_EQ(refused.error().output, earlier.diagnostic_line() + " retry=refused");

  // A record of an attempt that cannot be read keeps refusing while the router runs ...
  put_file(runtime_.record_path, "{\"outcome\":");
  refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::RouterStateStale);
  EXPECT_EQ(refused.error().output, "legacy_migration record=corrupt");
  // The child was started without ignoring interrupts, so a signal sent in any step above would
  // have ended it.
  EXPECT_TRUE(alive(router->pid()));

  // ... and is set aside, byte for byte, once the router is gone.
  router->stop(SIGKILL);
  // The state file still describes the router, but the process has ended, so there is nothing to
  // signal and the unreadable record no longer blocks the call.
  ASSERT_TRUE(prepare_legacy_stop(runtime_));
  EXPECT_FALSE(stdfs::exists(runtime_.state_path));
  EXPECT_FALSE(stdfs::exists(runtime_.record_path));
  EXPECT_EQ(file_text(dir_ / "legacy-migration.json.invalid"), "{\"outcome\":");
}

// A finished attempt of this installation and generation on another router (another pid, or
// the same pid with another start) is history: it does not keep a later router from migrating.
TEST_F(LegacyStop, AFinishedAttemptOnAnotherRouterDoesNotBlockThisOne) {
  for (const bool same_pid : {false, true}) {
    SCOPED_TRACE(same_pid ? "same pid, other start" : "other pid");
    auto router = start_router();
    write_state();
    state::RouterState finished = record_;
    // Exactly one part of the identity differs per pass: first the pid is 999999 with the true
    // start time, then the pid is the true one with a start time in 2001.
    finished.pid = same_pid ? record_.pid : 999999;
    finished.process_started_at = same_pid ? "2001-01-01T00:00:00.000000000Z" : record_.process_started_at;
    MigrationRecord earlier = MigrationRecord::pending(runtime_.lineage, finished, runtime_.clock());
    earlier.signals = {IssuedSignal::Interrupt};
    earlier.outcome = MigrationOutcome::Stopped;
    ASSERT_TRUE(write_record(runtime_.record_path, earlier, quorlane::fs::Os::system()));
    auto stopped = prepare_legacy_stop(runtime_);
    ASSERT_TRUE(stopped) << stopped.error().output;
    EXPECT_FALSE(alive(router->pid()));
    // In the first pass the earlier record named pid 999999, so this shows that the new attempt
    // has replaced it.
    EXPECT_EQ(migration().target_pid, router->pid());
    EXPECT_EQ(migration().outcome, MigrationOutcome::Stopped);
  }
}

TEST_F(LegacyStop, ReportsAPortTakenAgainAfterTheStop) {
  quorlane::testing::ListenerOptions options;
  // This child holds the port for the whole test. The router never listens, so stopping it cannot
  // free the port, which looks the same as another process taking it.
  quorlane::testing::Listener other(options);
  // Must come before start_router, which copies the port into the recorded address.
  port_ = other.port();
  auto router = start_router();
  write_state();
  auto refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PortOccupied);
  EXPECT_EQ(migration().outcome, MigrationOutcome::PortReoccupied);
  EXPECT_EQ(refused.error().output, migration().diagnostic_line());
  // The router itself was stopped, so its state file goes even though the call reports an error.
  EXPECT_FALSE(stdfs::exists(runtime_.state_path));
}

// A router that nothing stops.
class Immortal final : public MigrationHost {
 public:
  std::expected<Identity, ProcessError> inspect(std::int32_t) override {
    return std::unexpected(ProcessError::Unavailable);
  }
  // Only pid 4242 is ever Same, however many signals were sent; a test has to put that pid into
  // its record.
  std::expected<Status, ProcessError> validate(const Identity& id, std::string_view) override {
    // The recorded manager is gone; the router stays.
    return id.pid == 4242 ? Status::Same : Status::Gone;
  }
  SignalOutcome signal(const Identity&, std::string_view, bool) override {
    ++signals;
    return SignalOutcome::Sent;
  }
  bool port_open(std::string_view) override { return false; }
  // Returns without pausing, so the polling in a test does not cost real sleeps.
  bool sleep(milliseconds) override { return true; }
  int signals = 0;
};

TEST_F(LegacyStop, GivesUpOnARouterThatSurvivesBothSignals) {
  auto host = std::make_shared<Immortal>();
  runtime_.host = host;
  // Replaces the default waits, which would make this test last more than the five seconds that an
  // ignored interrupt alone takes.
  runtime_.waits = {milliseconds(50), milliseconds(50), milliseconds(10)};
  // Called only to fill record_; the child is not kept, since the fake host answers for the
  // process.
  start_router();
  record_.pid = 4242;
  write_state();
  auto failed = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::OperationTimeout);
  EXPECT_EQ(failed.error().stage, StartupStage::StateReconcile);
  // One interrupt and one kill: after the second wait the stop gives up and does not signal again.
  EXPECT_EQ(host->signals, 2);
  EXPECT_EQ(migration().outcome, MigrationOutcome::StopTimeout);
  EXPECT_THAT(failed.error().output, ::testing::HasSubstr("signals=interrupt,kill outcome=stop_timeout"));
  // The router still runs, so the file that describes it has to stay.
  EXPECT_TRUE(stdfs::exists(runtime_.state_path));
}

// A router that is gone (exiting) on the first look after SIGINT while its listener still
// answers a few probes: the kernel closes it a moment later.
class ExitingRouter final : public MigrationHost {
 public:
  std::expected<Identity, ProcessError> inspect(std::int32_t) override {
    return std::unexpected(ProcessError::NotFound);
  }
  // The router is Same until the first signal and Gone from then on; every other pid, such as the
  // recorded manager's, is Gone from the start.
  std::expected<Status, ProcessError> validate(const Identity& id, std::string_view) override {
    return id.pid == 4242 && !interrupted ? Status::Same : Status::Gone;
  }
  SignalOutcome signal(const Identity&, std::string_view, bool) override {
    interrupted = true;
    return SignalOutcome::Sent;
  }
  // The first open_probes calls say open and the next one closed. With 3, calls one to three are
  // true and the fourth is false; the closed answer is counted as well.
  bool port_open(std::string_view) override { return ++probes <= open_probes; }
  bool sleep(milliseconds) override { return true; }
  bool interrupted = false;
  int probes = 0;
  int open_probes = 0;
};

TEST_F(LegacyStop, GivesTheListenerOfAnExitingRouterTimeToClose) {
  for (int open_probes : {0, 3}) {
    auto host = std::make_shared<ExitingRouter>();
    host->open_probes = open_probes;
    runtime_.host = host;
    start_router();
    record_.pid = 4242;
    write_state();
    ASSERT_TRUE(prepare_legacy_stop(runtime_)) << open_probes;
    // Probing stops at the first closed answer: 0 open probes make one call and 3 make four. It
    // also shows that the port is not probed at any other time.
    EXPECT_EQ(host->probes, open_probes + 1);
    EXPECT_EQ(migration().outcome, MigrationOutcome::Stopped);
    // Both passes use the same pid, installation and generation, so the second must not find the
    // record of the first.
    stdfs::remove(runtime_.record_path);
  }
  // One that stays open is taken again, once the release wait is over.
  auto host = std::make_shared<ExitingRouter>();
  // Far more open answers than fit into the short release wait below, so the wait ends first.
  host->open_probes = 1'000'000;
  runtime_.host = host;
  runtime_.waits.release = milliseconds(30);
  start_router();
  record_.pid = 4242;
  write_state();
  auto refused = prepare_legacy_stop(runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PortOccupied);
  EXPECT_EQ(migration().outcome, MigrationOutcome::PortReoccupied);
}

TEST(MigrationRecord, ReadsLenientlyButRefusesWhatItCannotMeanAndWritesDurably) {
  TempDir dir;
  // The directory "sub" does not exist yet; the first write has to make it.
  stdfs::path path = dir / "sub" / "legacy-migration.json";
  MigrationRecord full;
  full.installation_id = "inst-1";
  full.package_generation = 2;
  full.source_protocol = "3";
  full.target_pid = 77;
  full.target_started_at = "2031-05-04T09:00:00.000000000Z";
  full.attempted_at = "2031-05-04T10:00:00Z";
  full.signals = {IssuedSignal::Interrupt, IssuedSignal::Kill};
  full.outcome = MigrationOutcome::Stopped;
  ASSERT_TRUE(write_record(path, full, quorlane::fs::Os::system()));  // creates the directory
  auto back = read_record(path, quorlane::fs::Os::system());
  // Two layers are checked: the read succeeded, and a record was there.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, full);
  EXPECT_EQ(full.diagnostic_line(),
            "legacy_migration generation=2 source_generation=0 source_protocol=3 pid=77 "
            "signals=interrupt,kill outcome=stopped attempted_at=2031-05-04T10:00:00Z");
  // Pins the layout on disk: two spaces of indentation, with installation_id as the first member.
  EXPECT_THAT(file_text(path), ::testing::StartsWith("{\n  \"installation_id\": \"inst-1\",\n"));
  EXPECT_THAT(MigrationRecord{}.diagnostic_line(), ::testing::HasSubstr("signals=none"));

  struct Case {
    std::string text;
    std::optional<MigrationRecord> record;  // nothing: invalid
  };
  // A default record, expected for an empty object: members that are absent keep their defaults.
  MigrationRecord pending_default;
  MigrationRecord killed;
  killed.signals = {IssuedSignal::Kill};
  killed.outcome = MigrationOutcome::SignalRefused;
  // Accepted are a byte order mark, surrounding whitespace, unknown members and an array with the
  // nine values in order. Refused are a name in the wrong case, a repeated member, an unknown
  // signal, a pid of 2147483648 (one above the largest 32-bit signed value), a pid given as text,
  // trailing text and an empty file.
  const Case cases[] = {
      {"{}", pending_default},
      {"\xEF\xBB\xBF {} \n", pending_default},
      {R"({"signals":["kill"],"outcome":"signal_refused","extra":1})", killed},
      {R"(["",0,0,"",0,"","",["kill"],"signal_refused"])", killed},
      {R"({"outcome":"STOPPED"})", std::nullopt},
      {R"({"outcome":"stopped","outcome":"stopped"})", std::nullopt},
      {R"({"signals":["term"]})", std::nullopt},
      {R"({"target_pid":2147483648})", std::nullopt},
      {R"({"target_pid":"1"})", std::nullopt},
      {R"({} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    put_file(path, c.text);
    auto r = read_record(path, quorlane::fs::Os::system());
    if (c.record) {
      ASSERT_TRUE(r && *r) << c.text;
      EXPECT_EQ(**r, *c.record) << c.text;
    } else {
      EXPECT_EQ(r, std::unexpected(RecordError::Invalid)) << c.text;
    }
  }
  // A file that does not exist is no error: the read succeeds and holds no record, which keeps
  // "never tried" apart from "cannot be read".
  auto none = read_record(dir / "none.json", quorlane::fs::Os::system());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quorlane::manager::legacy
