// The update installed and restarted into, end to end: a copy of the application in an install
// directory of its own, the sandbox's update feed serving the test build's next release
// (0.6.2), the install asked for by the real page through WebDriver. A feed with a bad signature
// is refused first, the installed file unchanged. The process restarts in
// place (same pid) into the new file, whose bytes are the package's and whose mode is 0755, and
// the new image serves the router's port. The test build's executables are several hundred
// megabytes; `make update-restart` runs this test alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/app_fixture.h"
#include "common/minisign.h"
#include "sandbox/https_server.h"
#include "sandbox/update_feed.h"
#include "support/process.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program without its symbols and debug information, as a release ships it.
std::string stripped(const std::string& program, const std::filesystem::path& out) {
  const ProcessResult r = run_process({"strip", "--strip-all", "-o", out.string(), program});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_text(out);
}

TEST(AppUpdate, AGoodReleaseIsInstalledAndRestartedInto) {
  AppHome home;
  const std::filesystem::path install = home.dir() / "install";
  std::filesystem::create_directories(install);
  const std::filesystem::path app = install / "quorlane-desktop";
  stripped(QUORLANE_DESKTOP_APP, app);
  const std::string package = stripped(QUORLANE_DESKTOP_NEXT, home.dir() / "next");
  ASSERT_GT(package.size(), 0u);

  // The feeds, over TLS with a root the application trusts through SSL_CERT_FILE: one serving
  // the next release, and one whose package is a few bytes for the refused install, so that only
  // one install moves the large package.
  TestPki pki;
  std::filesystem::create_directories(home.dir() / "pki");
  const auto files = pki.write_files(home.dir() / "pki");
  ::setenv("SSL_CERT_FILE", files.server_root.c_str(), 1);
  sandbox::HttpsServerConfig config;
  config.server_chain = sandbox::PemInput::text(pki.server().certificate_pem);
  config.server_key = sandbox::PemInput::text(pki.server().key_pem);
  config.client_certificates = false;
  struct Served {
    std::shared_ptr<sandbox::UpdateFeed> feed;
    std::unique_ptr<sandbox::HttpsServer> server;
    std::string url;
  };
  auto serve = [&](std::string next_package) -> Served {
    auto key = minisign::generate();
    EXPECT_TRUE(key);
    if (!key) return {};
    auto feed = sandbox::UpdateFeed::create({.current = {.version = "0.6.2",
                                                         .package = std::move(next_package),
                                                         .notes = "The next release.",
                                                         .pub_date = "2026-11-02T09:30:00Z"},
                                             .older = {.version = "0.6.0",
                                                       .package = "older",
                                                       .notes = "",
                                                       .pub_date = "2026-09-01T00:00:00Z"},
                                             .key = std::move(*key)});
    EXPECT_TRUE(feed) << feed.error().message;
    if (!feed) return {};
    auto server = sandbox::HttpsServer::start(config, sandbox::update_feed_handler(*feed));
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return {};
    const std::string url = "https://127.0.0.1:" + std::to_string((*server)->port()) + "/latest.json";
    return {std::move(*feed), std::move(*server), url};
  };
  const Served next = serve(package);
  const Served small = serve("not an application");
  ASSERT_TRUE(next.server && small.server);
  auto endpoints = json::parse(read_text(home.dir() / "endpoints.json"));
  ASSERT_TRUE(endpoints);
  endpoints->set("update_max_package_bytes", std::uint64_t{4} << 30);

  // First the feed signs badly: the install is refused, the installed file stays as it was and
  // the application runs on.
  {
    endpoints->set("update_feed", small.url + "?fault=bad-signature");
    endpoints->set("update_public_key", small.feed->public_key());
    std::ofstream(home.dir() / "endpoints.json", std::ios::trunc) << json::write(*endpoints);
    const std::string installed = read_text(app);
    auto driver = drive_app(app.string());
    ASSERT_TRUE(driver.has_value()) << driver.error();
    const pid_t pid = (*driver)->browser_pid();
    ASSERT_TRUE(wait_until([&] { return count(read_text(home.log()), "\"router.start_finished\"") == 1; }, 60s))
        << read_text(home.log());
    const std::string refused = (*driver)->invoke("update_install", "{version: '0.6.2'}", 240s);
    EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
    EXPECT_NE(refused.find("UPDATE_SIGNATURE_FAILED"), std::string::npos) << refused;
    EXPECT_EQ(read_text(app), installed);
    EXPECT_EQ(::kill(pid, 0), 0);
    ASSERT_TRUE(quit_driven_app(**driver));
    driver->reset();
  }

  endpoints->set("update_feed", next.url);
  endpoints->set("update_public_key", next.feed->public_key());
  std::ofstream(home.dir() / "endpoints.json", std::ios::trunc) << json::write(*endpoints);

  auto driver = drive_app(app.string());
  ASSERT_TRUE(driver.has_value()) << driver.error();
  const pid_t pid = (*driver)->browser_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until([&] { return count(read_text(home.log()), "\"router.start_finished\"") == 2; }, 60s))
      << read_text(home.log());

  ASSERT_TRUE((*driver)
                  ->execute("window.quorlane.invoke('update_install', {version: '0.6.2'}).catch("
                            "(e) => { document.title = 'failed ' + JSON.stringify(e); }); return 0;")
                  .has_value());
  // Until the new image runs, or the install says it failed (a full disk, say): no use waiting on.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = read_text(home.log());
        return count(text, "\"app_version\":\"0.6.2\"") > 0 || count(text, "\"update.install_failed\"") > 0;
      },
      240s))
      << read_text(home.log());
  const std::string log = read_text(home.log());
  ASSERT_EQ(count(log, "\"update.install_failed\""), 0u) << log;
  const auto succeeded = log.find("\"event\":\"update.succeeded\"");
  ASSERT_NE(succeeded, std::string::npos) << log;
  const auto restarted = log.find("\"app_version\":\"0.6.2\"");
  EXPECT_LT(succeeded, restarted);
  EXPECT_NE(log.substr(log.rfind('\n', restarted) + 1).find("\"event\":\"app.starting\""), std::string::npos) << log;

  // The same process runs the new file: the package's bytes, mode 0755.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(read_text(app), package);
  struct stat meta {};
  ASSERT_EQ(::stat(app.c_str(), &meta), 0);
  EXPECT_EQ(meta.st_mode & 07777, 0755u);
  // The router stopped for the install is started by the new image.
  EXPECT_TRUE(wait_until(
      [&] {
        return run_process({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", home.health_url()}).exit_code == 0;
      },
      60s));

  ::kill(pid, SIGTERM);
  wait_until([&] { return ::kill(pid, 0) != 0; }, 20s);
  next.server->stop();
  small.server->stop();
  driver->reset();
}

}  // namespace
}  // namespace quorlane::testing
