// The real desktop executable on Xvfb inside its own D-Bus session, with no StatusNotifierWatcher:
// launch (window, page, "app.ready", the absent router started), the second launch handed to the
// first, a window-manager close that only hides the window, the quit by SIGTERM that stops the
// router and exits 0, and a new launch after the first was killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "support/process.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kApp = QUORLANE_DESKTOP_APP;
const std::string kTitle = "HalverineRouter 控制台";

std::size_t logged(const AppHome& home, std::string_view event) {
  return count(read_text(home.log()), "\"event\":\"" + std::string(event) + "\"");
}

bool health_answers(const AppHome& home) {
  return run_process({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", home.health_url()}).exit_code == 0;
}

// xwininfo's report of the main window, or empty.
std::string window_info() {
  const ProcessResult info = run_process({"xwininfo", "-name", kTitle});
  return info.exit_code == 0 ? info.out : std::string();
}

std::string window_id(const std::string& info) {
  std::smatch m;
  return std::regex_search(info, m, std::regex("Window id: (0x[0-9a-f]+)")) ? m[1].str() : std::string();
}

SpawnedProcess::Options capture() { return {.capture_output = true, .capture_error = true}; }

TEST(AppGui, LaunchSecondLaunchWindowCloseAndQuit) {
  AppHome home;
  SpawnedProcess app({kApp}, capture());
  ASSERT_TRUE(app.started()) << app.error();

  // Launch: "app.ready", the absent router started on the overridden port, the window shown.
  ASSERT_TRUE(wait_until([&] { return logged(home, "app.ready") == 1; })) << read_text(home.log());
  ASSERT_TRUE(wait_until([&] { return health_answers(home); })) << read_text(home.log());
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }));
  const std::string info = window_info();
  EXPECT_NE(info.find("Width: 1120\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 760\n"), std::string::npos) << info;
  const std::string id = window_id(info);
  ASSERT_FALSE(id.empty()) << info;
  std::this_thread::sleep_for(1s);  // the page paints
  const std::string shot = (home.dir() / "window.png").string();
  ASSERT_EQ(run_process({"import", "-window", "root", shot}).exit_code, 0);
  const ProcessResult colours = run_process({"identify", "-format", "%k", shot});
  ASSERT_EQ(colours.exit_code, 0) << colours.err;
  EXPECT_GT(std::stoi(colours.out), 1) << "the screenshot is one colour";

  // A window-manager close hides the window; the process and its router live on.
  ASSERT_EQ(run_process({QUORLANE_X11_CLOSE, id}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsUnMapped") != std::string::npos; }, 10s))
      << window_info();
  EXPECT_TRUE(wait_until([&] { return logged(home, "app.window_hidden") == 1; }, 10s));
  EXPECT_FALSE(app.wait_for_exit(500).has_value());
  EXPECT_TRUE(health_answers(home));

  // A second launch ends at once with 0; the first records it and maps its window again.
  const ProcessResult second = run_process({kApp});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_until([&] { return logged(home, "app.instance_activated") == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }, 10s));

  // SIGTERM asks to exit: the quit stops the router this desktop started and ends with 0.
  EXPECT_EQ(app.stop(SIGTERM), 0);
  const ProcessResult rest = app.finish();
  EXPECT_EQ(logged(home, "app.quit"), 1u) << read_text(home.log());
  EXPECT_EQ(logged(home, "router.stop_finished"), 1u);
  EXPECT_FALSE(health_answers(home));
  EXPECT_NE(rest.err.find("no StatusNotifierWatcher"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("AddressSanitizer"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("runtime error"), std::string::npos) << rest.err;
}

TEST(AppGui, ANewLaunchRunsAfterTheFirstWasKilled) {
  AppHome home;
  {
    SpawnedProcess first({kApp}, capture());
    ASSERT_TRUE(first.started()) << first.error();
    ASSERT_TRUE(wait_until([&] { return logged(home, "app.ready") == 1; })) << read_text(home.log());
    ASSERT_TRUE(wait_until([&] { return health_answers(home); }));
    first.stop(SIGKILL);
  }
  SpawnedProcess next({kApp}, capture());
  ASSERT_TRUE(next.started()) << next.error();
  ASSERT_TRUE(wait_until([&] { return logged(home, "app.ready") == 2; })) << read_text(home.log());
  // The killed image's router went with it; the new one starts its own on the same port.
  EXPECT_TRUE(wait_until([&] { return health_answers(home); })) << read_text(home.log());
  EXPECT_EQ(next.stop(SIGTERM), 0);
}

TEST(AppGui, TheTrayOpensTheWindowAndQuitsOverDbusmenu) {
  SpawnedProcess watcher({QUORLANE_SNI_WATCHER}, capture());
  ASSERT_TRUE(watcher.started()) << watcher.error();
  ASSERT_EQ(watcher.read_line(10s), "ready");
  AppHome home;
  SpawnedProcess app({kApp}, capture());
  ASSERT_TRUE(app.started()) << app.error();
  auto registered = watcher.read_line(60s);
  ASSERT_TRUE(registered && registered->starts_with("registered ")) << registered.value_or("<nothing>");
  const std::string item = registered->substr(std::string("registered ").size());
  const std::string name = item.substr(0, item.find(' '));
  const std::string path = item.substr(item.find(' ') + 1);
  ASSERT_TRUE(wait_until([&] { return logged(home, "app.ready") == 1; })) << read_text(home.log());
  ASSERT_TRUE(wait_until([&] { return health_answers(home); }));
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }));

  // The item shows the application's own glyph: an SVG in the icon theme path it names.
  const ProcessResult icon = run_process({QUORLANE_SNI_WATCHER, "icon", name, path});
  ASSERT_EQ(icon.exit_code, 0) << icon.err;
  const std::string icon_name = icon.out.substr(0, icon.out.find('\n'));
  const std::string theme_path = icon.out.substr(icon.out.find('\n') + 1, icon.out.size() - icon.out.find('\n') - 2);
  EXPECT_EQ(icon_name, "quorlane-tray-symbolic");
  ASSERT_FALSE(theme_path.empty()) << icon.out;
  const std::string glyph = read_text(std::filesystem::path(theme_path) / (icon_name + ".svg"));
  EXPECT_TRUE(glyph.starts_with("<svg ")) << glyph;
  EXPECT_NE(glyph.find("viewBox=\"0 0 40 40\""), std::string::npos) << glyph;

  // Hidden by a close, brought back by "open".
  ASSERT_EQ(run_process({QUORLANE_X11_CLOSE, window_id(window_info())}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsUnMapped") != std::string::npos; }, 10s));
  const ProcessResult open = run_process({QUORLANE_SNI_WATCHER, "click", name, path, "打开控制台"});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }, 10s));

  // "quit": the router stops and the process ends with 0.
  const ProcessResult quit = run_process({QUORLANE_SNI_WATCHER, "click", name, path, "退出"});
  ASSERT_EQ(quit.exit_code, 0) << quit.err;
  const auto status = app.wait_for_exit(30'000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
  const ProcessResult rest = app.finish();
  EXPECT_EQ(logged(home, "app.quit"), 1u) << read_text(home.log());
  EXPECT_FALSE(health_answers(home));
  EXPECT_EQ(rest.err.find("no StatusNotifierWatcher"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("AddressSanitizer"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("runtime error"), std::string::npos) << rest.err;
  watcher.stop(SIGTERM);
}

TEST(AppGui, ThroughWebDriverThePageSeesRisingSnapshotsAndStaysOnItsOrigin) {
  AppHome home;
  auto driver = drive_app(kApp);
  ASSERT_TRUE(driver.has_value()) << driver.error();

  // The page's bridge records every snapshot it is sent from here on.
  ASSERT_TRUE(wait_until([&] {
    auto v = (*driver)->execute(
        "if (!window.quorlane) return false; window.__snapshots = [];"
        " window.quorlane.listen('router-poll-snapshot', ({ payload }) => window.__snapshots.push(payload));"
        " return true;");
    return v && v->is_bool() && v->as_bool();
  }));
  auto revision = [&]() -> long {
    auto v = (*driver)->execute("const s = window.__snapshots; return s.length ? s[s.length - 1].revision : 0;");
    return v && v->to_i64() ? *v->to_i64() : -1;
  };
  auto shown = [&]() -> std::string {
    auto v = (*driver)->execute(
        "const s = window.__snapshots; if (!s.length) return '';"
        " const last = s[s.length - 1]; return `${last.status && last.status.state} (revision ${last.revision})`;");
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // The router the start-up task started reaches the page, and the revisions keep rising.
  ASSERT_TRUE(wait_until([&] { return shown().starts_with("desktop_owned (revision "); })) << shown();
  const long first = revision();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_until([&] { return revision() > first; }, 15s)) << first;

  // Commands from the page's own `invoke`, answered through the bridge: the result, or what was
  // thrown.
  auto invoke = [&](const std::string& command) { return (*driver)->invoke(command); };
  const std::string addr = "127.0.0.1:" + std::to_string(home.port());
  EXPECT_EQ(invoke("router_listen_config"),
            R"({"ok":true,"value":{"listen_addr":")" + addr + R"(","factory_default":"127.0.0.1:19099","overridden":true}})");
  EXPECT_EQ(invoke("desktop_paths"),
            R"({"ok":true,"value":{"data_dir":")" + home.data().string() + R"(","log_directory":")" +
                (home.data() / "quorlane-logs").string() + R"(","credentials_path":")" +
                (home.data() / "credentials.json").string() + R"(","can_prepare_for_uninstall":true}})");
  EXPECT_EQ(invoke("router_explode"), R"({"ok":false,"value":"unknown command: router_explode"})");

  // The page's attempt to go to another origin is refused: it stays where it is.
  ASSERT_TRUE((*driver)->execute("location.href = 'https://example.com/'; return 0;").has_value());
  std::this_thread::sleep_for(1s);
  auto url = (*driver)->current_url();
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(*url, "quorlane://app/index.html");

  // The application outlives the session: it is asked to quit like any other.
  EXPECT_TRUE(quit_driven_app(**driver));
  EXPECT_FALSE(health_answers(home));
  driver->reset();
}

}  // namespace
}  // namespace quorlane::testing
