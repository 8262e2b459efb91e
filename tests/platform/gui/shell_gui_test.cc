// The real GTK shell on Xvfb (the test runs under xvfb-run and dbus-run-session): the window,
// its page and bridge, navigation, the tray without a StatusNotifierWatcher, the exit request of
// SIGTERM and the single-instance hand-off, through the probe program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;

const std::string kProbe = QUORLANE_SHELL_PROBE;

std::vector<std::string> probe(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{kProbe, (dir / "data").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Reads lines until one starts with `prefix`; the line, or nothing after `timeout`.
std::optional<std::string> await_line(SpawnedProcess& process, std::string_view prefix,
                                      std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = process.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

TEST(ShellGui, WindowPageBridgeAndNavigation) {
  TempDir dir;
  SpawnedProcess app(probe(dir), {.capture_output = true, .capture_error = true});
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(await_line(app, "loaded"));

  // The embedded interface shows its frame; the event sent reached the page's bridge and was read
  // back through it; an unknown command was rejected with the shell's text.
  auto report = await_line(app, "report ");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            R"x(report {"state":"desktop_owned (revision 7)","frame":true,"unknown":"unknown command: no_such_command"})x");
  // Navigating to another origin was refused: the page stayed where it was.
  auto location = await_line(app, "location ");
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, "location quorlane://app/index.html");

  const ProcessResult info = run_process({"xwininfo", "-name", "HalverineRouter 控制台"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Width: 1120\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 760\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Map State: IsViewable"), std::string::npos) << info.out;

  const std::string shot = (dir / "window.png").string();
  const ProcessResult grab = run_process({"import", "-window", "root", shot});
  ASSERT_EQ(grab.exit_code, 0) << grab.err;
  const ProcessResult colours = run_process({"identify", "-format", "%k", shot});
  ASSERT_EQ(colours.exit_code, 0) << colours.err;
  EXPECT_GT(std::stoi(colours.out), 1) << "the screenshot is one colour";

  // SIGTERM goes through the exit request, which the probe approves.
  EXPECT_EQ(app.stop(SIGTERM), 0);
  const ProcessResult rest = app.finish();
  EXPECT_NE(rest.err.find("HalverineRouter: no StatusNotifierWatcher on the session bus"), std::string::npos)
      << rest.err;
}

// Stored PNG, JPEG and WebP images show in the page through the "image-asset" scheme; an id
// that is not stored does not.
TEST(ShellGui, PageShowsStoredImages) {
  TempDir dir;
  const std::string data = QUORLANE_TEST_DATA_DIR "/workbench/";
  SpawnedProcess app(probe(dir, {"--assets", data + "small-3x2.png", data + "small-3x2.jpg", data + "lossy-3x2.webp"}),
                     {.capture_output = true, .capture_error = true});
  ASSERT_TRUE(app.started()) << app.error();
  auto assets = await_line(app, "assets ");
  ASSERT_TRUE(assets);
  EXPECT_EQ(*assets, R"(assets {"sizes":["3x2","3x2","3x2","error"]})");
}

// A restart whose executable cannot run (gone, or not executable) does not leave a process that
// has approved its exit and wound down: it ends with status 1, naming the file and the reason.
TEST(ShellGui, RestartThatCannotRunTheExecutableEndsTheProcess) {
  TempDir dir;
  put_file(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {(dir / "not-executable").string(), "Permission denied"},
      {(dir / "removed").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SpawnedProcess app(probe(dir, {"--restart-into", c.file}), {.capture_output = true, .capture_error = true});
    ASSERT_TRUE(app.started()) << app.error();
    EXPECT_TRUE(await_line(app, "exit 0")) << c.file;
    const std::optional<int> status = app.wait_for_exit(60'000);
    ASSERT_TRUE(status) << c.file << " kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.file << ": " << *status;
    const ProcessResult rest = app.finish();
    EXPECT_NE(rest.err.find("HalverineRouter: cannot restart " + c.file + ": " + c.reason), std::string::npos)
        << rest.err;
  }
}

TEST(ShellGui, SecondLaunchHandsOverAndAKilledFirstIsReplaced) {
  TempDir dir;
  auto first = std::make_unique<SpawnedProcess>(probe(dir), SpawnedProcess::Options{.capture_output = true});
  ASSERT_TRUE(first->started()) << first->error();
  ASSERT_TRUE(await_line(*first, "loaded"));

  const ProcessResult second = run_process(probe(dir, {"--open", "caf\xc3\xa9"}));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  auto activated = await_line(*first, "activated ", 5s);
  ASSERT_TRUE(activated);
  EXPECT_NE(activated->find(R"("args":[")" + (dir / "data").string() + R"(","--open","café"])"),
            std::string::npos)
      << *activated;
  EXPECT_NE(activated->find(R"("cwd":")"), std::string::npos) << *activated;

  EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
  first.reset();
  SpawnedProcess next(probe(dir), {.capture_output = true});
  ASSERT_TRUE(next.started()) << next.error();
  EXPECT_TRUE(await_line(next, "primary", 10s));
  EXPECT_TRUE(await_line(next, "loaded"));
}

}  // namespace
}  // namespace quorlane::testing
