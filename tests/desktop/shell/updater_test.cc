// The update commands against the sandbox's update feed over real TLS: a good release is
// installed; every fault of the feed ends with its exact error, stage and record while the
// installed executable stays byte for byte as it was and no temporary is left.

#include "desktop/shell/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "common/minisign.h"
#include "desktop/state/app_log.h"
#include "sandbox/update_feed.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorlane::desktop::updater {
namespace {

using app_log::AppLogRecord;
using testing::file_mode;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// Both feed packages, 200,000 and 300,000 bytes, fit under this 1,048,576 byte cap; the oversized
// faults ask for one byte more.
constexpr std::uint64_t kMaxPackage = 1024 * 1024;
constexpr char kExecutableName[] = "quorlane-desktop";
// The script prints 0.6.1, the version that settings() reports as current. At 5,021 bytes it
// differs from the packages in both length and content, so a partial or mixed write cannot pass
// for it.
const std::string kOldImage = "#!/bin/sh\necho 0.6.1\n" + std::string(5000, '1');

std::string image(std::string_view version, std::size_t size) {
  std::string out = "#!/bin/sh\necho " + std::string(version) + "\n";
  // Padding runs until the image has exactly the requested size. The letters step by seven modulo
  // 26, giving a, h, o, v, c and so on, so the content is the same on each run and a shifted or
  // missing piece shows in a comparison. A size below the script's own length adds nothing.
  for (std::size_t i = 0; out.size() < size; ++i) out += static_cast<char>('a' + i * 7 % 26);
  return out;
}

// The application around an install, recording what the updater asked of it.
struct FakeHost final : InstallHost {
  // Answers for router_status in order, with the last one repeating. It must not be empty, since
  // router_status calls front() unconditionally.
  std::deque<RouterStatus> statuses{RouterStatus{.state = "absent"}};
  bool gate_free = true;
  // Returned by finish_operation: true tells the updater that a quit was waiting for the gate, and
  // the install then ends in execute_quit instead of a restart.
  bool quit_deferred = false;
  bool restart_allowed = true;
  std::vector<std::string> calls;
  // Kept apart from calls, because the number of progress reports depends on how the download is
  // split and would make the exact call sequences unpredictable.
  std::vector<UpdateProgress> progress;

  std::expected<RouterStatus, CommandError> router_status() override {
    calls.push_back("status");
    RouterStatus status = statuses.front();
    // The final status stays in the queue. With desktop_owned then absent, the first query sees
    // desktop_owned and later ones see absent.
    if (statuses.size() > 1) statuses.pop_front();
    return status;
  }
  std::expected<void, CommandError> stop_router() override {
    calls.push_back("stop");
    return {};
  }
  void start_router() override { calls.push_back("start"); }
  bool try_begin_operation() override {
    calls.push_back("begin");
    return gate_free;
  }
  bool finish_operation() override {
    calls.push_back("finish");
    return quit_deferred;
  }
  bool prepare_restart() override {
    calls.push_back("prepare_restart");
    return restart_allowed;
  }
  void execute_quit() override { calls.push_back("quit"); }
  void restart() override { calls.push_back("restart"); }
  void emit_progress(const UpdateProgress& p) override { progress.push_back(p); }
};

class Updater : public ::testing::Test {
 protected:
  // The order matters: the feed must exist before the server that serves it, and the server must
  // run before settings() can ask for its port. A failing ASSERT here skips the test body but
  // still runs TearDown.
  void SetUp() override {
    const auto files = pki_.write_files(dir_.path());
    // OpenSSL reads its default trust roots from this variable, so it has to be set before the
    // updater's first connection for the sandbox certificate to verify.
    ASSERT_EQ(setenv("SSL_CERT_FILE", files.server_root.c_str(), 1), 0);
    auto key = minisign::generate();
    ASSERT_TRUE(key);
    // The installed 0.6.1 lies between the two releases, so one feed can offer both an update and
    // a release that is none. The current date has a fraction and an offset to exercise the
    // reformatting in published_at.
    auto feed = sandbox::UpdateFeed::create(
        {.current = {.version = "0.6.2",
                     .package = package_,
                     .notes = "Faster start.\n",
                     .pub_date = "2026-11-02T09:30:05.250+08:00"},
         .older = {.version = "0.6.0",
                   .package = image("0.6.0", 200'000),
                   .notes = "",
                   .pub_date = "2026-09-01T00:00:00Z"},
         .key = std::move(*key)});
    ASSERT_TRUE(feed) << feed.error().message;
    feed_ = *feed;
    sandbox::HttpsServerConfig config;
    config.server_chain = sandbox::PemInput::text(pki_.server().certificate_pem);
    config.server_key = sandbox::PemInput::text(pki_.server().key_pem);
    // The settings built by this fixture hold no client certificate, so the server must not ask
    // for one.
    config.client_certificates = false;
    auto server = sandbox::HttpsServer::start(config, sandbox::update_feed_handler(feed_));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);

    auto log = app_log::AppLog::create(dir_ / "logs");
    ASSERT_TRUE(log);
    app_log::install(*log);
    // The executable gets a directory of its own, away from certificates and logs, so that listing
    // it reveals a leftover temporary file.
    ASSERT_EQ(::mkdir((dir_ / "bin").c_str(), 0755), 0);
    put_file(executable(), kOldImage, 0755);
  }

  void TearDown() override {
    app_log::install(nullptr);
    // server_ is still null when SetUp stopped before starting it.
    if (server_) server_->stop();
  }

  fs::Path executable() const { return dir_ / "bin" / kExecutableName; }

  // The query travels on the feed URL, and the sandbox feed reads the fault to play from it. Needs
  // a running server and a created feed, so it is usable only after SetUp.
  Settings settings(std::string_view query = "") const {
    return Settings{.feed = "https://127.0.0.1:" + std::to_string(server_->port()) +
                            "/latest.json" + std::string(query),
                    .public_key = feed_->public_key(),
                    .max_package_bytes = kMaxPackage,
                    .current_version = "0.6.1",
                    .executable = executable()};
  }

  // Records of the updater, oldest first.
  static std::vector<AppLogRecord> records() {
    // Without the flush, a record still on its way could be missing from recent(). The result
    // holds what this log gathered since it was installed, so it grows over the steps of one test.
    app_log::flush();
    std::vector<AppLogRecord> out;
    for (auto& r : app_log::recent(200)) {
      if (r.component == "updater") out.push_back(std::move(r));
    }
    return out;
  }
  static std::vector<std::string> events(const std::vector<AppLogRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.event);
    return out;
  }

  // The installed executable is as it was and nothing else is in its directory.
  void expect_untouched() const {
    EXPECT_EQ(file_text(executable()), kOldImage);
    EXPECT_EQ(file_mode(executable()), 0755u);
    EXPECT_EQ(names_in(dir_ / "bin"), std::vector<std::string>{kExecutableName});
  }

  TempDir dir_;
  testing::TestPki pki_;
  const std::string package_ = image("0.6.2", 300'000);
  std::shared_ptr<sandbox::UpdateFeed> feed_;
  // Declared last and so destroyed first, before the feed its handler uses and the directory with
  // the certificates.
  std::unique_ptr<sandbox::HttpsServer> server_;
};

TEST_F(Updater, CheckDescribesANewerStableRelease) {
  auto found = update_check(settings());
  ASSERT_TRUE(found) << found.error().diagnostic();
  // The feed's 2026-11-02T09:30:05.250+08:00 keeps its local time but is rewritten: the hour loses
  // its leading zero, the fraction its trailing one, and the offset gains seconds.
  EXPECT_EQ(*found, (UpdateCheckResult{
                        .available = true,
                        .current_version = "0.6.1",
                        .update = UpdateInfo{.version = "0.6.2",
                                             .notes = "Faster start.\n",
                                             .published_at = "2026-11-02 9:30:05.25 +08:00:00"}}));
  EXPECT_EQ(json::write(found->to_json()),
            R"({"available":true,"current_version":"0.6.1","update":{"version":"0.6.2",)"
            R"("notes":"Faster start.\n","published_at":"2026-11-02 9:30:05.25 +08:00:00"}})");
  auto older = update_check(settings("?fault=older"));
  ASSERT_TRUE(older);
  // With no newer release the update member is left out altogether rather than written as null.
  EXPECT_EQ(json::write(older->to_json()), R"({"available":false,"current_version":"0.6.1"})");

  const auto log = records();
  EXPECT_EQ(events(log), (std::vector<std::string>{"update.check_started", "update.available",
                                                   "update.check_started",
                                                   "update.check_finished"}));
  EXPECT_EQ(log[1].detail.at("version"), "0.6.2");
  // A check reads the manifest alone; the package is fetched only by an install.
  EXPECT_EQ(feed_->requests("/download/quorlane-desktop-0.6.2"), 0u);
}

TEST_F(Updater, UnconfiguredAndUnreachableFeeds) {
  Settings no_feed = settings();
  no_feed.feed.clear();
  Settings no_key = settings();
  no_key.public_key.clear();
  Settings bad_key = settings();
  // A key that is present but unusable counts as missing configuration, the same as an empty one,
  // and is found before the check stage.
  bad_key.public_key = "bm90IGEga2V5";
  Settings closed = settings();
  // Relies on nothing listening on port 1, so the connection itself fails.
  closed.feed = "https://127.0.0.1:1/latest.json";
  Settings missing = settings();  // 404: any answer outside 200 to 299 (a redirect too) fails
  missing.feed = "https://127.0.0.1:" + std::to_string(server_->port()) + "/elsewhere.json";
  struct Case {
    // A reference, so the Settings locals above must outlive the cases.
    const Settings& settings;
    std::string_view code, stage;
  } cases[] = {{no_feed, "UPDATE_NOT_CONFIGURED", "configure"},
               {no_key, "UPDATE_NOT_CONFIGURED", "configure"},
               {bad_key, "UPDATE_NOT_CONFIGURED", "configure"},
               {closed, "UPDATE_CHECK_FAILED", "check"},
               {missing, "UPDATE_CHECK_FAILED", "check"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto result = update_check(c.settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().stage(), std::string(c.stage));
    // Earlier cases left their records in the same log, so only the newest one belongs to this
    // case.
    const auto last = records().back();
    EXPECT_EQ(last.event, "update.check_finished");
    EXPECT_EQ(last.outcome, "failure");
    EXPECT_EQ(last.code, std::string(c.code));
    EXPECT_EQ(last.stage, std::string(c.stage));
  }
  // Without a configuration the install fails the same way, inside the gate.
  FakeHost host;
  // The gate is taken and given back, but the router is not asked for its status, since
  // configuration is checked first.
  auto installed = update_install(no_feed, host, "0.6.2");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), "UPDATE_NOT_CONFIGURED");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"begin", "finish"}));
  expect_untouched();
}

TEST_F(Updater, GoodReleaseIsInstalledAndRestartedInto) {
  // The first run gets a download of announced length; the second, with length=0, gets none and
  // must do without totals and milestones.
  for (const std::string_view query : {"", "?length=0&chunk=1000"}) {
    SCOPED_TRACE(query);
    // The previous round installed the new image, so the old one has to return for this round to
    // prove anything.
    put_file(executable(), kOldImage, 0755);
    FakeHost host;
    // The first status makes the updater stop its own router; the second, asked after the stop,
    // confirms that it is gone before the executable is replaced.
    host.statuses = {RouterStatus{.state = "desktop_owned", .owner = "desktop"},
                     RouterStatus{.state = "absent"}};
    auto result = update_install(settings(query), host, "0.6.2");
    ASSERT_TRUE(result) << result.error().diagnostic();
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(file_text(executable()), package_);
    EXPECT_EQ(file_mode(executable()), 0755u);
    EXPECT_EQ(names_in(dir_ / "bin"), std::vector<std::string>{kExecutableName});
    // The router stopped for the update stays stopped: the new image starts it.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"begin", "status", "stop", "status", "finish",
                                                    "prepare_restart", "restart"}));
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.back().downloaded, package_.size());
    const bool framed = query.empty();
    for (const auto& p : host.progress) {
      EXPECT_EQ(p.total, framed ? std::optional<std::uint64_t>(package_.size()) : std::nullopt);
    }

    auto log = records();
    std::vector<std::string> names = events(log);
    // The number of milestones may vary with how the data arrives, so they are taken out and
    // counted here, leaving a fixed sequence to compare.
    std::size_t milestones = std::erase(names, "update.download_milestone");
    EXPECT_EQ(names, (std::vector<std::string>{"update.install_requested",
                                               "update.download_started",
                                               "update.download_finished", "update.preflight",
                                               "update.preflight", "update.succeeded"}));
    if (framed) {
      EXPECT_GE(milestones, 1u);
      EXPECT_LE(milestones, 3u);
    } else {
      EXPECT_EQ(milestones, 0u);
    }
    std::uint64_t last_quarter = 0;
    for (const auto& r : log) {
      if (r.event != "update.download_milestone") continue;
      // Integer division gives the quarter reached: 150,000 of 300,000 bytes is 2. Each milestone
      // must reach a higher quarter than the one before, and at most 3, because completion has its
      // own record.
      const auto quarter = std::stoull(r.detail.at("downloaded")) * 4 / package_.size();
      EXPECT_GT(quarter, last_quarter);
      EXPECT_LE(quarter, 3u);
      EXPECT_EQ(r.detail.at("total"), std::to_string(package_.size()));
      last_quarter = quarter;
    }
    // Two preflight records exist, one for each status query. This finds the first, which
    // describes the router before it was stopped.
    const auto preflight = std::find_if(log.begin(), log.end(), [](const AppLogRecord& r) {
      return r.event == "update.preflight";
    });
    ASSERT_NE(preflight, log.end());
    EXPECT_EQ(preflight->detail, (std::map<std::string, std::string>{{"state", "desktop_owned"},
                                                                 {"owner", "desktop"}}));
    // A fresh log in its own directory, logs-next1 after the first round, keeps that round's
    // records out of the next exact comparison.
    app_log::install(*app_log::AppLog::create(dir_ / ("logs-next" + std::to_string(framed))));
  }
}

TEST_F(Updater, FeedFaultsLeaveTheExecutableAlone) {
  // 1,048,577 bytes, the smallest size over the cap.
  const std::string too_large = std::to_string(kMaxPackage + 1);
  // Cut and oversized downloads are tried with and without an announced length, so the updater
  // must also notice both faults while reading, when no length gives them away beforehand.
  struct Case {
    std::string query;
    std::string_view code, stage, event;
  } cases[] = {
      {"?fault=bad-signature", "UPDATE_SIGNATURE_FAILED", "verify", "update.verify_failed"},
      {"?fault=old-as-newer", "UPDATE_SIGNATURE_FAILED", "verify", "update.verify_failed"},
      {"?fault=older", "UPDATE_NOT_AVAILABLE", "recheck", "update.check_finished"},
      {"?fault=cut", "UPDATE_DOWNLOAD_FAILED", "download", "update.download_finished"},
      {"?fault=cut&length=0", "UPDATE_DOWNLOAD_FAILED", "download", "update.download_finished"},
      {"?fault=oversized&size=" + too_large, "UPDATE_DOWNLOAD_FAILED", "download",
       "update.download_finished"},
      {"?fault=oversized&length=0&size=" + too_large, "UPDATE_DOWNLOAD_FAILED", "download",
       "update.download_finished"},
  };
  const std::map<std::string_view, std::string_view> messages = {
      {"UPDATE_SIGNATURE_FAILED", "cannot verify the update"},
      {"UPDATE_NOT_AVAILABLE", "the update is no longer available"},
      {"UPDATE_DOWNLOAD_FAILED", "cannot download the update"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeHost host;
    // No image is put back between the cases: each must leave the old one in place, which the next
    // relies on.
    auto result = update_install(settings(c.query), host, "0.6.2");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), messages.at(c.code));
    EXPECT_EQ(result.error().stage(), std::string(c.stage));
    const auto last = records().back();
    EXPECT_EQ(last.event, c.event);
    EXPECT_EQ(last.level, "error");
    EXPECT_EQ(last.outcome, "failure");
    EXPECT_EQ(last.code, std::string(c.code));
    EXPECT_EQ(last.stage, std::string(c.stage));
    // Nothing past the failed step: the router is not even asked about.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"begin", "finish"}));
    expect_untouched();
  }
}

// An executable directory the process cannot write to: as root, through the file calls that
// a read-only file system fails; as anyone else, a directory without write permission.
struct ReadOnlyOs final : fs::Os {
  int open(const char* path, int flags, mode_t mode) override {
    // Refusing only opens that create a file mimics a read-only file system closely enough for an
    // install, while opening existing files still works.
    if (flags & O_CREAT) {
      errno = EROFS;
      return -1;
    }
    return fs::Os::open(path, flags, mode);
  }
};

TEST_F(Updater, ReadOnlyInstallDirectoryStartsTheStoppedRouterAgain) {
  ReadOnlyOs read_only;
  Settings s = settings();
  // Root is not bound by directory permission bits, so mode 0555 would not stop it; the failing
  // file calls stand in for that.
  if (::geteuid() == 0) {
    s.os = &read_only;
  } else {
    ASSERT_EQ(::chmod((dir_ / "bin").c_str(), 0555), 0);
  }
  FakeHost host;
  // A degraded router is stopped too, as its owner is the desktop.
  host.statuses = {RouterStatus{.state = "degraded", .owner = "desktop"},
                   RouterStatus{.state = "absent"}};
  // The directory mode is restored directly after this call, before an ASSERT can return, so that
  // the directory can be cleaned up afterwards.
  auto result = update_install(s, host, "0.6.2");
  ::chmod((dir_ / "bin").c_str(), 0755);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "UPDATE_INSTALL_FAILED");
  EXPECT_EQ(result.error().stage(), std::string("install"));
  // After the failed write the router is started again before finish, so it is back while the gate
  // is still held.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"begin", "status", "stop", "status", "start",
                                                  "finish"}));
  const auto last = records().back();
  EXPECT_EQ(last.event, "update.install_failed");
  EXPECT_EQ(last.outcome, "failure");
  EXPECT_EQ(last.code, std::string("UPDATE_INSTALL_FAILED"));
  expect_untouched();
}

TEST_F(Updater, InstallIntoADirectoryWithoutWritePermission) {
  // The kernel's own refusal, seen by an unprivileged process.
  if (testing::can_switch_user()) {
    // The way to the directory is open to the child; only the directory refuses it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto child = testing::ChildProcess::start(
        [&](testing::ChildChannel&) {
          auto installed = install_executable(executable(), package_, quorlane::fs::Os::system());
          // The child reports through its exit code: 0 needs both a failed install and EACCES, so
          // success or a different error fails the test.
          return !installed && installed.error().code == EACCES ? 0 : 1;
        },
        {.uid = testing::kNobodyUid, .gid = testing::kNobodyGid});
    EXPECT_TRUE(child.wait().ok());
  } else {
    ASSERT_EQ(::chmod((dir_ / "bin").c_str(), 0555), 0);
    EXPECT_FALSE(install_executable(executable(), package_, quorlane::fs::Os::system()));
    ::chmod((dir_ / "bin").c_str(), 0755);
  }
  expect_untouched();
}

TEST_F(Updater, RouterPreflightAroundTheInstall) {
  // The external router is left running and does not block the install. An unknown occupant blocks
  // it at the first status. A legacy router seen after the stop blocks it at the second, and there
  // no start follows, unlike after a failed write.
  struct Case {
    std::vector<RouterStatus> statuses;
    std::string_view code;  // empty: installed
    std::vector<std::string> calls;
  } cases[] = {
      {{{.state = "external_compatible", .owner = "cli"}},
       "",
       {"begin", "status", "finish", "prepare_restart", "restart"}},
      {{{.state = "unknown_occupant"}},
       "UPDATE_BLOCKED_ROUTER_STATE",
       {"begin", "status", "finish"}},
      {{{.state = "desktop_owned", .owner = "desktop"},
        {.state = "legacy_managed", .owner = "desktop"}},
       "UPDATE_BLOCKED_LEGACY_ROUTER",
       {"begin", "status", "stop", "status", "finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The first case replaces the executable, and expect_untouched in the later ones needs the old
    // image.
    put_file(executable(), kOldImage, 0755);
    FakeHost host;
    host.statuses.assign(c.statuses.begin(), c.statuses.end());
    auto result = update_install(settings(), host, "0.6.2");
    EXPECT_EQ(host.calls, c.calls);
    if (c.code.empty()) {
      EXPECT_TRUE(result);
      EXPECT_EQ(file_text(executable()), package_);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().stage(), std::string("preflight"));
    // The log spans all cases of this test. Counting one record for a code works because no two
    // cases share one; a new case with a repeated code would break that count.
    const auto log = records();
    const auto& last = log.back();
    EXPECT_EQ(last.event, "update.preflight");
    EXPECT_EQ(last.code, std::string(c.code));
    // The blocked preflight is its own failure record: exactly one record carries the code.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const AppLogRecord& r) { return r.code == std::string(c.code); }),
              1);
    expect_untouched();
  }
}

TEST_F(Updater, GateQuitAndRestartDecideTheEnd) {
  {
    FakeHost busy;
    busy.gate_free = false;
    auto result = update_install(settings(), busy, "0.6.2");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "UPDATE_BUSY");
    EXPECT_EQ(result.error().stage(), std::string("lifecycle"));
    EXPECT_EQ(records().back().outcome, "denied");
    // No finish follows a refused begin, because the gate was not obtained and is not the
    // updater's to release.
    EXPECT_EQ(busy.calls, std::vector<std::string>{"begin"});
    // The request counter runs over the whole test, so this zero holds only while the busy case
    // comes before those that reach the feed.
    EXPECT_EQ(feed_->requests("/latest.json"), 0u);
  }
  {
    FakeHost changed;
    // The feed offers 0.6.2 while 0.7.0 was asked for, so the install stops at the recheck instead
    // of taking a version nobody confirmed. The zero downloads below need this block to stay ahead
    // of the installing ones.
    auto result = update_install(settings(), changed, "0.7.0");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "UPDATE_CHANGED");
    EXPECT_EQ(result.error().stage(), std::string("recheck"));
    EXPECT_EQ(feed_->requests("/download/quorlane-desktop-0.6.2"), 0u);
  }
  // A malformed version and a prerelease are refused before the gate is touched: no host call is
  // made and the error has no stage.
  for (const auto& [version, message] :
       {std::pair{"0.7", "version must be valid SemVer"},
        std::pair{"0.7.0-rc.1", "version must identify a stable release"}}) {
    FakeHost host;
    auto result = update_install(settings(), host, version);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "INVALID_PARAMS");
    EXPECT_EQ(result.error().message(), message);
    EXPECT_FALSE(result.error().stage());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(records().back().event, "update.install_requested");
  }
  // Must stay ahead of the next block, which does replace the executable.
  expect_untouched();
  {
    FakeHost blocked;
    // The refusal comes after the file was replaced, so the command fails although the new image
    // is already in place.
    blocked.restart_allowed = false;
    auto result = update_install(settings(), blocked, "0.6.2");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "UPDATE_RESTART_BLOCKED");
    EXPECT_EQ(records().back().event, "update.restart_blocked");
    EXPECT_EQ(file_text(executable()), package_);  // installed, not yet running
  }
  {
    // Without the old image back, the final comparison would pass on what the previous block
    // installed.
    put_file(executable(), kOldImage, 0755);
    FakeHost quitting;
    quitting.quit_deferred = true;
    auto result = update_install(settings(), quitting, "0.6.2");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    // The waiting quit takes the place of prepare_restart and restart, and the install still
    // counts as a success.
    EXPECT_EQ(quitting.calls, (std::vector<std::string>{"begin", "status", "finish", "quit"}));
    EXPECT_EQ(records().back().event, "update.succeeded");
    EXPECT_EQ(file_text(executable()), package_);
  }
}

TEST(UpdaterVersions, OnlyNewerStableReleasesCount) {
  // Text that is not strict SemVer, such as "v0.6.2", "0.6.02" or an empty string, gives false
  // rather than an error. Prereleases and versions with build metadata are turned down even when
  // their numbers are higher.
  for (const auto& [release, newer] :
       std::vector<std::pair<std::string, bool>>{{"0.6.2", true},
                                                 {"1.0.0", true},
                                                 {"0.6.10", true},
                                                 {"0.6.1", false},
                                                 {"0.6.0", false},
                                                 {"0.7.0-beta.1", false},
                                                 {"0.6.2+build5", false},
                                                 {"v0.6.2", false},
                                                 {"0.6.02", false},
                                                 {"0.6", false},
                                                 {"", false}}) {
    EXPECT_EQ(is_update("0.6.1", release), newer) << release;
  }
  // Precedence of Semantic Versioning, then build metadata.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.0+b1",    "1.0.0+b2"};
  // Neighbours are compared pairwise. A numeric identifier ranks below a word, so alpha.1 precedes
  // alpha.beta, and numbers compare by value, so beta.2 precedes beta.11 where text order would
  // reverse them. Ranking 1.0.0 below 1.0.0+b1 goes beyond SemVer, which ignores build metadata
  // for precedence.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(to_string(*a), ascending[i]);
  }
  EXPECT_EQ(stable_version_text("0.6.2"), "0.6.2");
  EXPECT_EQ(stable_version_text("0.6.2-rc.1"), std::nullopt);
  // Refused in turn: an empty prerelease, a numeric identifier with a leading zero, empty build
  // metadata, an empty identifier between dots, a trailing space and a major number with a leading
  // zero.
  for (const char* bad : {"1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "1.0.0 ", "01.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(UpdaterRecords, PublishedAtAndTrustedComments) {
  // A missing fraction is written as .0, and Z as a full zero offset.
  EXPECT_EQ(published_at("2026-10-26T17:06:54Z"), "2026-10-26 17:06:54.0 +00:00:00");
  EXPECT_EQ(published_at("2026-10-26T01:02:03.500-05:30"), "2026-10-26 1:02:03.5 -05:30:00");
  // The time stays in its own offset: converting it to UTC would give 22:30.
  EXPECT_EQ(published_at("2026-12-31T23:30:00+01:00"), "2026-12-31 23:30:00.0 +01:00:00");
  EXPECT_EQ(published_at("2026-10-26"), std::nullopt);
  // An unknown total is omitted from the JSON, which is what a download without an announced
  // length reports.
  EXPECT_EQ(json::write(UpdateProgress{.downloaded = 5}.to_json()), R"({"downloaded":5})");
  // Notes made up of white space count as no notes.
  EXPECT_FALSE(update_info({.version = "0.6.2", .notes = " \n\t"}).notes);

  // The query is cut off, so the name can match the one in the signature's trusted comment.
  EXPECT_EQ(file_name_of("https://h/d/quorlane-desktop-0.6.2?fault=x"), "quorlane-desktop-0.6.2");
  const std::string f = "quorlane-desktop-0.6.2";
  EXPECT_TRUE(trusted_comment_names("timestamp:1\tfile:" + f + "\tversion:0.6.2", f, "0.6.2"));
  // Fields are separated by tabs, and both file and version must be present and match. A repeated
  // version is refused even when both values agree, and with a space instead of a tab the last
  // comment holds a single field.
  for (const std::string& comment : std::vector<std::string>{
           "timestamp:1\tfile:" + f + "\tversion:0.6.0", "timestamp:1\tfile:other\tversion:0.6.2",
        "file:" + f, "version:0.6.2", "file:" + f + "\tversion:0.6.2\tversion:0.6.2",
        "file:" + f + " version:0.6.2"}) {
    EXPECT_FALSE(trusted_comment_names(comment, f, "0.6.2")) << comment;
  }
}

TEST(UpdaterManifest, WhatAManifestMayHold) {
  const std::string platform =
      R"("platforms":{"linux-x86_64":{"url":"https://u.example/d/f-0.6.2","signature":"c2ln"}})";
  // is_update is passed in as the rule that decides whether a release matters, and with it whether
  // the manifest must hold a usable package.
  const auto read = [](const std::string& body) { return read_manifest(body, "0.6.1", is_update); };

  auto full = read(R"({"version":"0.6.2","notes":"n","pub_date":"2026-10-26T17:06:54Z",)" +
                   platform + R"(,"extra":[1]})");
  // Two layers are checked: the outer one says the manifest was readable, the inner one that it
  // holds an update. The unknown member "extra" does not disturb either.
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->url, "https://u.example/d/f-0.6.2");
  EXPECT_EQ((*full)->signature, "c2ln");
  // A null for notes or pub_date means the same as leaving it out.
  auto bare = read(R"({"version":"0.6.2","notes":null,"pub_date":null,)" + platform + "}");
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes || (*bare)->pub_date);
  // A release that is no update needs no package for this platform.
  auto same = read(R"({"version":"0.6.1"})");
  ASSERT_TRUE(same);
  // A readable manifest without an update is a success with an empty inner value, not a fault.
  EXPECT_FALSE(*same);

  // Besides malformed bodies and wrong types, this covers an update without a package for
  // linux-x86_64, a plain http URL, a missing signature and a repeated version member, which is
  // refused rather than letting one of the two win.
  for (const std::string& bad : std::vector<std::string>{
           "", "[]", R"({"notes":"n"})", R"({"version":6})",
           R"({"version":"0.6.2","notes":1,)" + platform + "}",
           R"({"version":"0.6.2","pub_date":"yesterday",)" + platform + "}",
           R"({"version":"0.6.2"})",
           R"({"version":"0.6.2","platforms":{"darwin-aarch64":{"url":"https://a/b","signature":"s"}}})",
           R"({"version":"0.6.2","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"s"}}})",
           R"({"version":"0.6.2","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
           R"({"version":"0.6.2","version":"0.6.3",)" + platform + "}"}) {
    auto result = read(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), PluginFault::Manifest) << bad;
  }
}

}  // namespace
}  // namespace quorlane::desktop::updater
