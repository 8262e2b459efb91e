// The page in the real window (WebKitGTK under Xvfb, driven through WebKitWebDriver), for what
// only the real engine shows: the form controls of the default warm theme drawn readable; a long
// session of language switches, failing commands and view changes that the process survives; and
// a page whose web process dies comes back by itself, and the application log says so.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kApp = QUORLANE_DESKTOP_APP;

// Whether the process is there and not a zombie.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0 &&
         read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// The pids of `root`'s descendants whose command name is `name` (as /proc cuts it, 15 bytes).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // {pid, parent}
  std::vector<std::pair<pid_t, std::string>> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string base = entry.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    // After ") " come the state and the parent's pid.
    const pid_t pid = std::stoi(base);
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    parent_of.emplace_back(pid, parent);
    names.emplace_back(pid, stat.substr(open + 1, close - open - 1));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : names) {
    if (comm != name) continue;
    for (pid_t up = pid; up > 1;) {
      pid_t next = 0;
      for (const auto& [p, parent] : parent_of) {
        if (p == up) next = parent;
      }
      if (next == root) {
        found.push_back(pid);
        break;
      }
      up = next;
    }
  }
  return found;
}

class DrivenApp {
 public:
  DrivenApp() {
    auto driver = drive_app(kApp);
    if (!driver) {
      error_ = driver.error();
      return;
    }
    driver_ = std::move(*driver);
  }
  ~DrivenApp() {
    if (driver_) {
      quit_driven_app(*driver_);
      driver_.reset();
    }
  }
  DrivenApp(const DrivenApp&) = delete;
  DrivenApp& operator=(const DrivenApp&) = delete;

  bool started() const { return driver_ != nullptr; }
  const std::string& error() const { return error_; }
  WebDriver& driver() { return *driver_; }
  pid_t pid() const { return driver_ ? driver_->browser_pid() : 0; }

  std::string text(const std::string& script) { return page_text(*driver_, script); }
  bool holds(const std::string& script) { return page_holds(*driver_, script); }
  bool run(const std::string& script) { return driver_->execute(script + " return 0;").has_value(); }
  bool open_view(const std::string& view) {
    return run("document.querySelector('.nav-item[data-view=\"" + view + "\"]').click();") &&
           wait_until([&] { return holds("return !!document.querySelector('.view[data-view=\"" + view + "\"]');"); }, 15s);
  }
  bool page_shown() { return holds("return document.querySelector('.page-title') !== null;"); }

 private:
  std::unique_ptr<WebDriver> driver_;
  std::string error_;
};

// For every select, text field and box under `scope`: a line naming the control when its colours
// are not legible. Text needs an opaque background with a contrast of at least 4.5 to its text,
// and on a dark surface a dark colour scheme for the parts the engine draws itself; a box is
// drawn by the page (not natively) with an edge of contrast at least 3 to the surface it sits on.
// Empty when every control is legible.
const std::string kIllegibleControls = R"JS(
  const rgb = (text) => { const m = text.match(/[\d.]+/g) || []; return { c: m.slice(0, 3).map(Number), a: m.length > 3 ? Number(m[3]) : 1 }; };
  const lum = ({ c }) => { const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const contrast = (x, y) => { const [hi, lo] = [lum(x), lum(y)].sort((a, b) => b - a); return (hi + 0.05) / (lo + 0.05); };
  const surface = (el) => { for (let e = el.parentElement; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor); if (c.a === 1) return c; } return rgb(getComputedStyle(document.body).backgroundColor); };
  const name = (el) => el.tagName.toLowerCase() + (el.type ? '[' + el.type + ']' : '') + (el.id ? '#' + el.id : '');
  const out = [];
  for (const el of document.querySelectorAll(SCOPE + ' select, ' + SCOPE + ' textarea, ' + SCOPE + ' input')) {
    const s = getComputedStyle(el);
    if (el.type === 'checkbox' || el.type === 'radio') {
      const look = s.appearance || s.webkitAppearance;
      const edge = rgb(s.borderTopColor);
      const k = contrast(edge, surface(el));
      if (look !== 'none' || parseFloat(s.borderTopWidth) < 1 || k < 3) out.push(name(el) + ' appearance=' + look + ' edge contrast=' + k.toFixed(2));
      continue;
    }
    const bg = rgb(s.backgroundColor);
    const k = contrast(rgb(s.color), bg);
    if (bg.a < 1 || k < 4.5) out.push(name(el) + ' ' + s.color + ' on ' + s.backgroundColor + ' contrast=' + k.toFixed(2));
    // What the engine draws itself (a list's face and arrow) follows the control's colour scheme:
    // on dark surfaces a light one draws a light face under the theme's light text.
    if (lum(surface(el)) < 0.2 && !/\bdark\b/.test(s.colorScheme)) out.push(name(el) + ' on a dark surface with colour scheme "' + s.colorScheme + '"');
  }
  return out.join('\n');
)JS";

std::string illegible_controls(DrivenApp& app, const std::string& scope) {
  return app.text("const SCOPE = " + json::write(json::Value(scope)) + ";" + kIllegibleControls);
}

TEST(AppPage, TheWarmThemesFormControlsAreLegible) {
  AppHome home;
  DrivenApp app;
  ASSERT_TRUE(app.started()) << app.error();
  ASSERT_TRUE(wait_until([&] { return app.page_shown(); }));
  ASSERT_EQ(app.text("return document.documentElement.dataset.theme;"), "warm");
  // The views whose controls show without a sign-in or a key: the settings' language, the logs'
  // source and filters; and boxes as the agents and usage views show them, ticked and not.
  const std::string kBoxes =
      "const card = document.createElement('div'); card.className = 'card probe';"
      " card.innerHTML = '<label><input type=\"checkbox\"> a</label><label><input type=\"checkbox\" checked> b</label>';"
      " document.querySelector('.view').prepend(card);";
  for (const std::string view : {"settings", "logs"}) {
    SCOPED_TRACE(view);
    ASSERT_TRUE(app.open_view(view));
    ASSERT_TRUE(wait_until([&] { return app.holds("return document.querySelectorAll('.view select').length > 0;"); }, 15s));
    ASSERT_TRUE(app.run(kBoxes));
    EXPECT_EQ(illegible_controls(app, ".view"), "");
  }
}

TEST(AppPage, ALongDrivenSessionAndAWebProcessThatDiesLeaveAWorkingPage) {
  AppHome home;
  DrivenApp app;
  ASSERT_TRUE(app.started()) << app.error();
  const pid_t pid = app.pid();
  ASSERT_TRUE(wait_until([&] { return app.page_shown(); }));

  // Language switches, commands that fail (no key, no sign-in, no relay, unknown, malformed) and
  // view changes, round after round, as a user who keeps trying would make them.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"apikey_usage", R"({"request":{"period":"24h"}})"},
      {"agent_models", R"({"request":{"agents":["codex"]}})"},
      {"workbench_send", R"({"request":{"conversation_id":"none","text":"hi","force_image":false}})"},
      {"no_such_command", "{}"},
      {"save_credential", R"({"apiKey":""})"},
  };
  const std::vector<std::string> views = {"settings", "usage", "agents", "images", "logs", "api-keys", "router"};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(app.open_view("settings"));
    const std::string language = round % 2 == 0 ? "en" : "zh-CN";
    ASSERT_TRUE(app.run("const s = document.getElementById('settings-language'); s.value = '" + language +
                        "'; s.dispatchEvent(new Event('change', { bubbles: true }));"));
    ASSERT_TRUE(wait_until([&] { return app.text("return document.documentElement.lang;") == language; }, 15s));
    for (const auto& [command, args] : failing) {
      const std::string answer = app.driver().invoke(command, args, 30s);
      ASSERT_NE(answer, "") << command;
      EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << command << ": " << answer;
    }
    for (const std::string& view : views) ASSERT_TRUE(app.open_view(view)) << view;
    ASSERT_TRUE(alive(pid));
  }
  const std::string status = app.driver().invoke("identity_status");
  EXPECT_NE(status.find(R"("ok":true)"), std::string::npos) << status;

  // The page's web process dies: the window loads the page again in a new one, whose start-up
  // asks for an update check as every start of the page does (the driver's session ends with
  // the old page, so the back end's log tells).
  const auto before = descendants_named(pid, "WebKitWebProces");
  ASSERT_EQ(before.size(), 1u);
  const auto checks = [&] { return count(read_text(home.log()), "\"update.check_started\""); };
  const std::size_t checks_before = checks();
  ASSERT_GE(checks_before, 1u);
  ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = descendants_named(pid, "WebKitWebProces");
        return now.size() == 1 && now.front() != before.front();
      },
      30s));
  EXPECT_TRUE(wait_until([&] { return checks() > checks_before; }, 60s)) << read_text(home.log());
  EXPECT_TRUE(alive(pid));

  // The application log, and so a support bundle, tells of the crash and of the page loaded again.
  std::vector<json::Value> ended;
  std::istringstream lines(read_text(home.log()));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line);
    const json::Value* event = record ? record->find("event") : nullptr;
    if (event != nullptr && event->is_string() && event->as_string() == "app.page_process_ended") ended.push_back(*record);
  }
  ASSERT_EQ(ended.size(), 1u) << read_text(home.log());
  const json::Value& record = ended.front();
  const auto text = [&](std::string_view key) {
    const json::Value* v = record.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  EXPECT_EQ(text("component"), "lifecycle");
  EXPECT_EQ(text("stage"), "window");
  EXPECT_EQ(text("level"), "error");
  EXPECT_EQ(text("code"), "WEB_PROCESS_CRASHED");
  const json::Value* detail = record.find("detail");
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(json::write(*detail), R"({"result":"reloaded"})");
}

}  // namespace
}  // namespace quorlane::testing
