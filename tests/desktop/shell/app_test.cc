// The set-up hook against the recording shell with a real embedded manager in a temporary data
// directory: a credential file of a later format is set aside byte for byte (never deleted),
// and the workbench's exit hook runs only when an exit proceeds, never for a prevented one.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/app_fixture.h"
#include "desktop/client/manager_fake.h"
#include "desktop/shell/app.h"
#include "desktop/workbench/image.h"
#include "desktop/workbench/testing.h"
#include "fake_shell.h"
#include "platform/autostart.h"

namespace quorlane::desktop::shell {
namespace {

using testing::FakeShell;
using testing::eventually;
using testing::read_text;

// Runs the application's set-up hook on a recording shell and checks what it leaves behind: files,
// log lines, tray, exits and served images. Home holds the temporary directory, certificates and
// port that a test's configuration is built from, so it has to outlive the App made from it. Tests
// that need a special start change the files or the configuration after config() and before
// setup(). The last test calls the set-aside step directly, without an App.
struct Home {
  testing::TempDir dir;
  testing::TestPki pki;
  std::uint16_t port = testing::free_port();

  // Writes the listen override as well as building the configuration, so a test that wants another
  // override must write it after this call.
  AppConfig config() {
    std::filesystem::create_directories(dir / "data");
    std::ofstream(dir / "data/listen-override.json")
        << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port << "\"}";
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
                                            {"QUORLANE_DESKTOP_DATA_DIR", (dir / "data").string()}};
    // The lookup keeps its own copy of the map, because it can be called after this function has
    // returned and `vars` is gone. A name outside the map reads as unset, whatever the real
    // environment holds.
    auto built = build_app(dir / "quorlane-desktop", [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_TRUE(built.has_value());
    AppConfig c = std::move(*built);
    c.endpoints = {"https://127.0.0.1:9", "https://127.0.0.1:9", pki.root_pem(), pki.server().root_pem, "", "", 0};
    c.autostart = platform::xdg_autostart;
    return c;
  }
};

std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("credentials.json.malformed-")) found.push_back(e.path());
  }
  return found;
}

TEST(AppSetUp, ALaterFormatsCredentialFileIsSetAsideAndTheExitHookWaitsForAnApprovedExit) {
  Home home;
  AppConfig config = home.config();
  const std::string later = R"({"version":2,"api_key":"sk-later-format","saved_at":"2027-01-01T00:00:00Z"})";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // set-up reads it.
  std::ofstream(home.dir / "data/credentials.json") << later;

  FakeShell shell;
  App app(std::move(config));
  ASSERT_TRUE(app.setup(shell).has_value());
  ASSERT_NE(app.state(), nullptr);

  // Kept aside byte for byte; the application runs without a key.
  EXPECT_FALSE(std::filesystem::exists(home.dir / "data/credentials.json"));
  // Exactly one file is set aside, and comparing its bytes shows that it was moved and not
  // rewritten.
  auto aside = set_aside_files(home.dir / "data");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), later);
  auto summary = app.state()->credentials->read_summary();
  EXPECT_FALSE(summary.has_value());
  const std::string log = read_text(home.dir / "data/quorlane-logs/app.log");
  EXPECT_NE(log.find("\"app.starting\""), std::string::npos);
  EXPECT_NE(log.find("\"app.ready\""), std::string::npos);

  std::atomic<int> interrupted = 0;
  // Replaces the real hook with a counter, so the test sees how often it runs and not what it
  // does.
  app.state()->workbench->interrupt_on_exit = [&] { ++interrupted; };

  // With an unsaved draft the exit is prevented and the page asked: the workbench is left alone.
  app.state()->lifecycle->set_draft_pending(true);
  shell.request_exit(0);
  shell.run_posted();
  EXPECT_TRUE(shell.exits().empty());
  EXPECT_EQ(interrupted.load(), 0);
  EXPECT_EQ(app.state()->lifecycle->quit(), QuitState::AwaitingConfirmation);

  // The page confirms: the quit runs, the exit proceeds and the hook runs once.
  tray::resolve_quit(app.state()->tray, true);
  // The exit arrives through work posted to the shell, so each poll has to run that work before it
  // looks.
  ASSERT_TRUE(eventually([&] {
    shell.run_posted();
    return !shell.exits().empty();
  }));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(interrupted.load(), 1);
}

TEST(AppSetUp, WithoutADataDirectoryTheLaunchEndsBeforeTheTray) {
  Home home;
  AppConfig config = home.config();
  // Swapped in after config() has used the full environment, so the build succeeds and the missing
  // directory shows only in setup().
  config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  FakeShell shell;
  App app(std::move(config));
  auto ready = app.setup(shell);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error(), "INVALID_PATH: user data directory is unavailable");
  EXPECT_FALSE(shell.tray().has_value());
  EXPECT_EQ(app.state(), nullptr);
}

TEST(AppSetUp, AManagerThatCannotComeUpLeavesTheWindowAndTrayAndFailsEveryCall) {
  Home home;
  AppConfig config = home.config();
  // Opening the file again truncates it, so this replaces the override that config() wrote.
  std::ofstream(home.dir / "data/listen-override.json") << R"({"schema_version":1,"listen_addr":"0.0.0.0:1"})";
  FakeShell shell;
  App app(std::move(config));
  ASSERT_TRUE(app.setup(shell).has_value());
  EXPECT_TRUE(shell.tray().has_value());
  const auto& startup = app.state()->manager.startup_error();
  ASSERT_TRUE(startup.has_value());
  EXPECT_EQ(startup->code(), "LISTEN_OVERRIDE_INVALID");
  // A copy of the client gives the same start-up error, so a caller holding its own copy learns
  // the cause too.
  ManagerClient manager = app.state()->manager;
  auto status = manager.call<json::Value>("router.status", json::Value(json::Object{}));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().code(), "LISTEN_OVERRIDE_INVALID");
}

TEST(AppSetUp, StoredImagesReachThePageThroughTheAssetScheme) {
  Home home;
  FakeShell shell;
  App app(home.config());
  ASSERT_TRUE(app.setup(shell).has_value());
  ASSERT_TRUE(shell.asset_handler);
  const std::string png = workbench::fixture("small-3x2.png");
  auto asset = app.state()->workbench->store->persist_asset(*workbench::validate_image(png), "import");
  ASSERT_TRUE(asset.has_value());
  auto found = shell.asset_handler("image-asset://localhost/" + asset->id);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, png);
  // Sixty-four zeros have the length of a SHA-256 in hex but name no stored image, so the answer
  // is 404.
  EXPECT_EQ(shell.asset_handler("image-asset://localhost/" + std::string(64, '0')).status, 404);
}

TEST(AppSetUp, OnlyAMalformedFileIsSetAside) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    bool aside;
  };
  // A file that does not parse and one of another version are treated alike; a missing file is not
  // an error and leaves nothing behind.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not json", std::string("{"), true},
      {"later format", std::string(R"({"version":7})"), true},
  };
  for (const Case& c : cases) {
    const auto folder = dir / c.name;
    std::filesystem::create_directories(folder);
    if (c.bytes) std::ofstream(folder / "credentials.json") << *c.bytes;
    CredentialStore store(folder / "credentials.json");
    // The step gets a temporary file as its error stream, which keeps its message out of the
    // test's output.
    std::FILE* err = std::tmpfile();
    const std::string line = set_aside_malformed_credentials(store, err);
    std::fclose(err);
    EXPECT_EQ(set_aside_files(folder).size(), c.aside ? 1u : 0u) << c.name;
    EXPECT_EQ(line.starts_with("HalverineRouter: malformed credential file set aside as "), c.aside) << c.name << line;
    // Holds for all three cases: the file was never there, or it now has its set-aside name.
    EXPECT_FALSE(std::filesystem::exists(folder / "credentials.json")) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::desktop::shell
