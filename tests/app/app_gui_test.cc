// The real desktop executable on Xvfb inside its own D-Bus session, with no StatusNotifierWatcher:
// launch (window, page, "app.ready", the absent router started), the second launch handed to the
// first, a window-manager close that only hides the window, the quit by SIGTERM that stops the
// router and exits 0, and a new launch after the first was killed. With the tests' watcher: the
// tray item, its menu over dbusmenu, and its registration when the tray's own bus answer comes
// late, when the watcher comes after the launch or again after a restart, when the watcher holds
// its answer back, when the session bus itself comes after the launch, and when it goes away and
// comes back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// How many "app.tray_changed" records name `result` (what the shell does next).
std::size_t tray_changes(const AppHome& home, std::string_view result) {
  const std::string wanted = "\"result\":\"" + std::string(result) + "\"";
  std::istringstream lines(read_text(home.log()));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"app.tray_changed\"") != std::string::npos && line.find(wanted) != std::string::npos) ++n;
  }
  return n;
}

// An item the tests' watcher took: its bus name and object path.
struct SeenItem {
  std::string name;
  std::string path;
};

// The next item the watcher reports ("registered NAME PATH") within a minute, or nothing.
std::optional<SeenItem> registered_item(SpawnedProcess& watcher) {
  const auto line = watcher.read_line(60s);
  if (!line || !line->starts_with("registered ")) return std::nullopt;
  const std::string item = line->substr(std::string("registered ").size());
  return SeenItem{item.substr(0, item.find(' ')), item.substr(item.find(' ') + 1)};
}

// The item's menu as the tests' watcher prints it, one entry a line, or the error.
std::string item_menu(const SeenItem& item) {
  const ProcessResult menu = run_process({QUORLANE_SNI_WATCHER, "menu", item.name, item.path});
  return menu.exit_code == 0 ? menu.out : "cannot read the menu: " + menu.err;
}

// Ends the application with SIGTERM; what it wrote on standard error.
std::string ended_stderr(SpawnedProcess& app) {
  app.stop(SIGTERM);
  return app.finish().err;
}

// Sets an environment variable for the processes started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
  const auto item = registered_item(watcher);
  ASSERT_TRUE(item) << "no item registered; the application's standard error:\n" << ended_stderr(app);
  const std::string& name = item->name;
  const std::string& path = item->path;
  ASSERT_TRUE(wait_until([&] { return logged(home, "app.ready") == 1; }))
      << read_text(home.log()) << "\nthe application's standard error:\n" << ended_stderr(app);
  ASSERT_TRUE(wait_until([&] { return health_answers(home); }));
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 1; }, 10s)) << read_text(home.log());

  // The menu: the status line (never clickable), the entries in their groups, "start" disabled
  // and "stop" enabled once the router this desktop started runs.
  const std::string entries = "-\n打开控制台\n启动路由 (disabled)\n停止路由\n查看日志\n-\n退出\n";
  std::string menu;
  EXPECT_TRUE(wait_until([&] {
    menu = item_menu(*item);
    const std::size_t status_end = menu.find('\n');
    return status_end != std::string::npos && menu.substr(0, status_end).ends_with(" (disabled)") &&
           menu.substr(status_end + 1) == entries;
  }, 10s)) << menu;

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
  EXPECT_EQ(rest.err.find("CRITICAL"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("AddressSanitizer"), std::string::npos) << rest.err;
  EXPECT_EQ(rest.err.find("runtime error"), std::string::npos) << rest.err;
  watcher.stop(SIGTERM);
}

// The tray's own answer from the session bus is held back for 2 s (as a busy machine can hold
// it) while the watcher is already there: the item is still registered, and GIO has nothing to
// refuse.
TEST(AppGui, TheTrayRegistersWhenItsBusAnswerComesLate) {
  SpawnedProcess watcher({QUORLANE_SNI_WATCHER}, capture());
  ASSERT_TRUE(watcher.started()) << watcher.error();
  ASSERT_EQ(watcher.read_line(10s), "ready");
  AppHome home;
  std::optional<SpawnedProcess> app;
  {
    ScopedEnv preload("LD_PRELOAD", QUORLANE_SLOW_TRAY_BUS);
    // The preloaded library comes before the sanitizers' runtime, which is told to allow it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ScopedEnv link_order("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    app.emplace(std::vector<std::string>{kApp}, capture());
  }
  ASSERT_TRUE(app->started()) << app->error();
  const auto item = registered_item(watcher);
  ASSERT_TRUE(item) << "no item registered; the application's standard error:\n" << ended_stderr(*app);
  EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 1; }, 10s)) << read_text(home.log());
  const std::string err = ended_stderr(*app);
  EXPECT_NE(err.find("holding the tray's bus answer"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  watcher.stop(SIGTERM);
}

// The watcher holds back its answer to the item's offer: meanwhile the application answers on
// the bus at once (a panel reads the item and its menu), and the item counts as registered only
// once the watcher has answered.
TEST(AppGui, TheTrayAnswersOnTheBusWhileTheWatcherHoldsItsAnswer) {
  SpawnedProcess watcher({QUORLANE_SNI_WATCHER, "hold"}, capture());
  ASSERT_TRUE(watcher.started()) << watcher.error();
  ASSERT_EQ(watcher.read_line(10s), "ready");
  AppHome home;
  SpawnedProcess app({kApp}, capture());
  ASSERT_TRUE(app.started()) << app.error();
  const auto held = watcher.read_line(60s);
  ASSERT_TRUE(held && held->starts_with("holding ")) << held.value_or("") << ended_stderr(app);
  const std::string seen = held->substr(std::string("holding ").size());
  const SeenItem item{seen.substr(0, seen.find(' ')), seen.substr(seen.find(' ') + 1)};

  // Each call waits 5 s at most for its answer; the watcher answers only when told below.
  const ProcessResult icon = run_process({QUORLANE_SNI_WATCHER, "icon", item.name, item.path});
  EXPECT_EQ(icon.exit_code, 0) << icon.err;
  EXPECT_EQ(icon.out, "quorlane-tray-symbolic\n" + (home.data() / "tray-icon").string() + "\n");
  EXPECT_TRUE(item_menu(item).ends_with("\n退出\n")) << item_menu(item);
  EXPECT_EQ(tray_changes(home, "registered"), 0u) << read_text(home.log());

  ASSERT_EQ(::kill(watcher.pid(), SIGUSR1), 0);
  EXPECT_EQ(watcher.read_line(10s), "registered " + seen);
  EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 1; }, 10s)) << read_text(home.log());
  const std::string err = ended_stderr(app);
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  watcher.stop(SIGTERM);
}

// Launched before any watcher: the log says why there is no tray item; a watcher that comes
// later takes the item, with the glyph's folder as its icon theme path, and so does the next one
// after the first has gone.
TEST(AppGui, TheTrayIsOfferedToAWatcherThatComesLaterAndAgainAfterItRestarts) {
  AppHome home;
  SpawnedProcess app({kApp}, capture());
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(wait_until([&] { return tray_changes(home, "waiting_for_watcher") == 1; })) << read_text(home.log());
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    SpawnedProcess watcher({QUORLANE_SNI_WATCHER}, capture());
    ASSERT_TRUE(watcher.started()) << watcher.error();
    ASSERT_EQ(watcher.read_line(10s), "ready");
    const auto item = registered_item(watcher);
    ASSERT_TRUE(item) << "no item registered; the application's standard error:\n" << ended_stderr(app);
    const ProcessResult icon = run_process({QUORLANE_SNI_WATCHER, "icon", item->name, item->path});
    ASSERT_EQ(icon.exit_code, 0) << icon.err;
    EXPECT_EQ(icon.out, "quorlane-tray-symbolic\n" + (home.data() / "tray-icon").string() + "\n");
    EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == round; }, 10s)) << read_text(home.log());
    watcher.stop(SIGTERM);
    EXPECT_TRUE(wait_until([&] { return tray_changes(home, "waiting_for_watcher") == round + 1; }, 10s))
        << read_text(home.log());
  }
  const std::string err = ended_stderr(app);
  EXPECT_NE(err.find("no StatusNotifierWatcher"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

// Launched without a session bus: the launch goes on and the log says why there is no tray item;
// once a bus answers at the address, the item is registered with the watcher there.
TEST(AppGui, WithoutASessionBusTheTrayWaitsForOne) {
  AppHome home;
  const std::string address = "unix:path=" + (home.dir() / "bus").string();
  std::optional<SpawnedProcess> app;
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    app.emplace(std::vector<std::string>{kApp}, capture());
  }
  ASSERT_TRUE(app->started()) << app->error();
  ASSERT_TRUE(wait_until([&] { return tray_changes(home, "waiting_for_bus") == 1; })) << read_text(home.log());

  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  SpawnedProcess daemon({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                        {.capture_error = true, .search_path = true});
  ASSERT_TRUE(daemon.started()) << daemon.error();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(home.dir() / "bus"); }, 10s));
  SpawnedProcess watcher({QUORLANE_SNI_WATCHER}, capture());
  ASSERT_TRUE(watcher.started()) << watcher.error();
  ASSERT_EQ(watcher.read_line(10s), "ready");
  const auto item = registered_item(watcher);
  ASSERT_TRUE(item) << "no item registered; the application's standard error:\n" << ended_stderr(*app);
  EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 1; }, 10s)) << read_text(home.log());
  EXPECT_EQ(logged(home, "app.ready"), 1u);
  const std::string err = ended_stderr(*app);
  EXPECT_NE(err.find("no session bus"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  watcher.stop(SIGTERM);
  daemon.stop(SIGTERM);
}

// The session bus goes away under the running application and a new one comes at the same
// address: the application lives on, the log says the bus is missing, and the item is registered
// with the watcher on the new bus.
TEST(AppGui, WhenTheSessionBusComesBackSoDoesTheTray) {
  AppHome home;
  const std::filesystem::path socket = home.dir() / "bus";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
  const auto start_bus = [&] {
    std::filesystem::remove(socket);
    auto daemon = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
        SpawnedProcess::Options{.capture_error = true, .search_path = true});
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 10s));
    return daemon;
  };
  auto daemon = start_bus();
  std::optional<SpawnedProcess> watcher(std::in_place, std::vector<std::string>{QUORLANE_SNI_WATCHER}, capture());
  ASSERT_EQ(watcher->read_line(10s), "ready");
  SpawnedProcess app({kApp}, capture());
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(registered_item(*watcher)) << "no item registered; the application's standard error:\n"
                                         << ended_stderr(app);
  ASSERT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 1; }, 10s)) << read_text(home.log());

  daemon->stop(SIGTERM);
  watcher.reset();
  ASSERT_TRUE(wait_until([&] { return tray_changes(home, "waiting_for_bus") == 1; }, 10s)) << read_text(home.log());
  EXPECT_FALSE(app.wait_for_exit(500).has_value());

  daemon = start_bus();
  watcher.emplace(std::vector<std::string>{QUORLANE_SNI_WATCHER}, capture());
  ASSERT_EQ(watcher->read_line(10s), "ready");
  const auto item = registered_item(*watcher);
  ASSERT_TRUE(item) << "no item registered again; the application's standard error:\n" << ended_stderr(app);
  EXPECT_TRUE(wait_until([&] { return tray_changes(home, "registered") == 2; }, 10s)) << read_text(home.log());
  // The item on the new bus works: its menu is there, and a middle click on it brings back the
  // hidden window.
  EXPECT_TRUE(item_menu(*item).ends_with("\n退出\n")) << item_menu(*item);
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }));
  ASSERT_EQ(run_process({QUORLANE_X11_CLOSE, window_id(window_info())}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return window_info().find("Map State: IsUnMapped") != std::string::npos; }, 10s));
  const ProcessResult middle = run_process({QUORLANE_SNI_WATCHER, "middle", item->name, item->path});
  ASSERT_EQ(middle.exit_code, 0) << middle.err;
  EXPECT_TRUE(wait_until([&] { return window_info().find("Map State: IsViewable") != std::string::npos; }, 10s));
  EXPECT_EQ(logged(home, "app.quit"), 0u);
  const std::string err = ended_stderr(app);
  EXPECT_NE(err.find("no session bus"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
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
