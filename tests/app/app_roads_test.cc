// Every road by which something leaves the page, taken once in the real window (the test build's
// desktop executable under Xvfb, driven through WebKitWebDriver, before the sandbox's enrollment
// service and relay): the clipboard, the support bundle's save dialog, the model configuration's
// Export and Import, and the workbench's reference picker and picture save. The native dialogs
// are the toolkit's own, worked with the keyboard through XTEST as a user would (a path typed
// into the name or location field); each road is checked where it ends: the clipboard as another
// program pastes it, the file on disk, and what the page tells the user. The one exception is
// the page's own file input (Import): under WebDriver, WebKit never shows its chooser and takes
// the file from the session instead.
//
// The user has no Downloads folder configured, so the save dialogs start at home. Each save
// dialog says what it saves in its title, in the page's language, and a save that fails says why
// in the page's words.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "common/save_failure.h"
#include "support/process.h"
#include "support/sandbox_services.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = QUORLANE_DESKTOP_APP;
const std::string kKey = QUORLANE_X11_KEY;
const std::string kClipboard = QUORLANE_X11_CLIPBOARD;
const fs::path kReferenceImage = fs::path(QUORLANE_TEST_DATA_DIR) / "workbench/small-3x2.png";
constexpr std::string_view kMainTitle = "HalverineRouter";  // the main window's title begins so
// The page's texts in its first language.
constexpr std::string_view kSaved = "已保存：";
constexpr std::string_view kExportCancelled = "已取消导出。";
constexpr std::string_view kImportedSource = "导入的文件";
constexpr std::string_view kExportFailed = "操作失败（EXPORT_FAILED）。";
constexpr std::string_view kPictureFailed = "工作台操作失败。";
// The titles of the three save dialogs.
constexpr std::string_view kBundleTitle = "\"保存日志包\"";
constexpr std::string_view kPictureTitle = "\"保存图片\"";
constexpr std::string_view kModelConfigTitle = "\"保存模型配置\"";

std::string js(std::string_view text) { return json::write(json::Value(std::string(text))); }

std::string text_of(const json::Value* v, std::string_view key) {
  const json::Value* m = v != nullptr ? v->find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// A viewable top-level window of the application other than the main window (a native dialog):
// its id and its title (quoted, as xwininfo shows it; "(has no name)" without one), or an empty id.
struct Window {
  std::string id;
  std::string title;
};
Window dialog_window() {
  const ProcessResult tree = run_process({"xwininfo", "-root", "-children"});
  std::istringstream lines(tree.out);
  const std::regex row(R"(^\s*(0x[0-9a-f]+) (.*?): \("quorlane-desktop" .*\)\s+(\d+)x(\d+)[+-])");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row) || m[2].str().find(kMainTitle) != std::string::npos) continue;
    if (std::stoi(m[3].str()) < 200 || std::stoi(m[4].str()) < 200) continue;
    const ProcessResult info = run_process({"xwininfo", "-id", m[1].str()});
    if (info.out.find("Map State: IsViewable") != std::string::npos) return {m[1].str(), m[2].str()};
  }
  return {};
}

// Why the page says no file can be made at `path`: the cause a save there gives, in the page's
// words; empty when a file can be made there or the page has no words for the cause.
std::string create_failure(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    fs::remove(path);
    return {};
  }
  const std::string cause =
      ::quorlane::fs::save_failure({::quorlane::fs::Fault::System, errno, "open", path.string()}).code;
  const std::map<std::string, std::string> words = {
      {"no_such_folder", "所选文件夹不存在。"},
      {"cannot_create_file", "无法在该位置创建文件。"},
      {"permission_denied", "没有在该位置写入的权限。"},
      {"disk_full", "磁盘空间已满。"},
      {"read_only_file_system", "该位置所在的文件系统为只读。"},
  };
  const auto said = words.find(cause);
  return said == words.end() ? std::string() : said->second;
}
class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_origins(sandbox_.enrollment_origin, sandbox_.relay_origin);
    fs::create_directories(chosen_);
    start();
  }
  void TearDown() override { stop(); }

  void start() {
    auto driver = drive_app(kApp);
    ASSERT_TRUE(driver.has_value()) << driver.error();
    driver_ = std::move(*driver);
  }
  void stop() {
    if (!driver_) return;
    const pid_t app = driver_->browser_pid();
    // A dialog a failed step left open would refuse the quit at once.
    holds("const b = document.querySelector('.dialog .dialog-actions button:first-child'); if (b) b.click(); return true;");
    if (app > 0 && ::kill(app, SIGTERM) == 0) {
      // The agent editor holds an unsaved draft: the quit asks the page, whose dialog lets it go.
      EXPECT_TRUE(wait_until([&] {
        holds("const b = document.querySelector('.dialog .dialog-actions button:last-child'); if (b) b.click(); return true;");
        return ::kill(app, 0) != 0 || read_text("/proc/" + std::to_string(app) + "/stat").find(") Z") != std::string::npos;
      }, 30s));
    }
    driver_.reset();
  }

  std::string text(const std::string& script) { return page_text(*driver_, script); }
  bool holds(const std::string& script) { return page_holds(*driver_, script); }
  bool wait_for(const std::string& script, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return holds(script); }, limit);
  }
  // A click on the first enabled element `selector` finds.
  bool click(const std::string& selector) {
    return wait_for("const e = document.querySelector(" + js(selector) + "); return !!e && !e.disabled;") &&
           holds("document.querySelector(" + js(selector) + ").click(); return true;");
  }
  bool open_view(const std::string& view) {
    return click(".nav-item[data-view=\"" + view + "\"]") &&
           wait_for("return !!document.querySelector('.view[data-view=\"" + view + "\"]');");
  }
  std::string view_text() { return text("const v = document.querySelector('.view'); return v ? v.innerText : '';"); }
  bool shows(std::string_view part) {
    return holds("const v = document.querySelector('.view'); return !!v && v.innerText.includes(" + js(part) + ");");
  }

  // The native dialog that opened, worked with `keys` (each one argument list of the key tool);
  // an error text, or empty. Its title is kept in `dialog_title_`.
  std::string in_dialog(const std::vector<std::vector<std::string>>& keys) {
    Window dialog;
    dialog_title_.clear();
    if (!wait_until([&] { return !(dialog = dialog_window()).id.empty(); }, 30s)) return "no dialog opened";
    dialog_title_ = dialog.title;
    std::this_thread::sleep_for(500ms);  // the dialog takes the focus and fills its fields
    for (const auto& stroke : keys) {
      std::vector<std::string> command = {kKey, dialog.id};
      command.insert(command.end(), stroke.begin(), stroke.end());
      const ProcessResult pressed = run_process(command);
      if (pressed.exit_code != 0) return "the keys did not reach the dialog: " + pressed.err;
    }
    if (!wait_until([] { return dialog_window().id.empty(); }, 30s)) {
      run_process({"import", "-window", "root", "/tmp/i37roads-dialog.png"});
      return "the dialog stays open";
    }
    return {};
  }
  // A save dialog given `path` in its name field (all of the offered name replaced).
  std::string save_as(const fs::path& path) {
    return in_dialog({{"Control_L+a"}, {"--type", path.string()}, {"Return"}});
  }
  // An open dialog given `path` in its location field (opened with Ctrl+L).
  std::string open_file(const fs::path& path) {
    return in_dialog({{"Control_L+l"}, {"Control_L+a"}, {"--type", path.string()}, {"Return"}});
  }

  // How many times the window said its page's web process ended (each time it loads the page again).
  std::size_t page_process_ends() { return count(read_text(home_.log()), "\"app.page_process_ended\""); }

  // One road, its failures its own. WebKit's web process may crash on its own under load; the
  // window then loads the page again and says so (the page tests check that), and what the road
  // was doing is gone. A road that failed while that happened is run once more from its start,
  // with the crash printed; a second crash, or a failure with no crash, stands.
  void road(std::string_view name, const std::function<void()>& steps) {
    for (int attempt = 1;; ++attempt) {
      const std::size_t ends = page_process_ends();
      ::testing::TestPartResultArray failures;
      {
        SCOPED_TRACE(name);
        ::testing::ScopedFakeTestPartResultReporter held(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        steps();
      }
      if (failures.size() > 0 && attempt == 1 && page_process_ends() > ends) {
        // The driver's session ended with the page: the application starts again, still
        // signed in, with its router.
        std::cerr << "the page's web process ended during the road \"" << name << "\"; it runs again\n";
        stop();
        start();
        if (driver_ && signed_in()) continue;
        ADD_FAILURE() << "the application did not come back after its page's web process ended";
      }
      for (int i = 0; i < failures.size(); ++i) {
        const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
        ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : __FILE__, failure.line_number())
            << failure.message();
      }
      return;
    }
  }

  // The device logged in, a router and a key: every view works.
  void sign_in() {
    ASSERT_EQ(sign_in_through_page(*driver_, sandbox_.files.server_root, "sk-roads-0123456789"), "");
    ASSERT_TRUE(signed_in()) << text("return document.body.innerText;");
  }
  bool signed_in() {
    return wait_for("return !!document.querySelector('.page-title') && !document.querySelector('.gate');", 120s) &&
           answered_ok(invoke_in_page(*driver_, "router_start", R"({"owner":"desktop"})"));
  }

  AppHome home_;
  SandboxServices sandbox_{home_.pki(), home_.dir().path()};
  const fs::path chosen_ = home_.dir() / "chosen";
  std::unique_ptr<WebDriver> driver_;
  std::string dialog_title_;  // of the last dialog `in_dialog` worked
};

TEST_F(Roads, EveryRoadLeavesThePageWhereTheUserChose) {
  sign_in();
  if (HasFatalFailure()) return;
  const fs::path home = home_.dir() / "home";

  // Each road in a function of its own: a road that fails ends only itself.
  // --- The clipboard: what the page copied is what another program pastes.
  road("copy diagnostics", [&] {
    ASSERT_TRUE(open_view("logs"));
    const std::string buttons = ".view[data-view=\"logs\"] .diagnostics .actions button";
    // Clicked from a script, which carries no user gesture: the page copies when the command's
    // answer comes, and by then a user's gesture may have lapsed as well (a slow answer).
    ASSERT_TRUE(click(buttons + ":nth-last-child(2)"));
    ASSERT_TRUE(wait_for("return !!document.querySelector('.diagnostics .notice');")) << view_text();
    EXPECT_FALSE(holds("return !!document.querySelector('.diagnostics .notice-error');")) << view_text();
    const ProcessResult pasted = run_process({kClipboard});
    ASSERT_EQ(pasted.exit_code, 0) << pasted.err;
    const json::Value collected = invoke_in_page(*driver_, "diagnostics_collect");
    const std::string summary = text_of(collected.find("value"), "summary");
    ASSERT_FALSE(summary.empty()) << json::write(collected);
    // The summary's first line (later ones may have changed since the copy).
    EXPECT_TRUE(pasted.out.starts_with(summary.substr(0, summary.find('\n')))) << pasted.out << "\n--\n" << summary;
  });

  // --- The support bundle: written where the user typed, and the page says where; a closed
  // dialog is no error.
  road("support bundle", [&] {
    const std::string exporter = ".view[data-view=\"logs\"] .diagnostics .actions button:last-child";
    ASSERT_TRUE(open_view("logs"));
    const fs::path bundle = chosen_ / "bundle.zip";
    fs::remove(bundle);  // a road run again starts without what its first run saved
    ASSERT_TRUE(click(exporter));
    ASSERT_EQ(save_as(bundle), "");
    EXPECT_EQ(dialog_title_, kBundleTitle);
    ASSERT_TRUE(wait_until([&] { return fs::exists(bundle); }, 30s)) << view_text();
    EXPECT_TRUE(wait_for("return !!document.querySelector('.diagnostics .notice') && !document.querySelector('.diagnostics .notice-error');"));
    EXPECT_TRUE(shows(std::string(kSaved) + bundle.string())) << view_text();
    const ProcessResult tested = run_process({"unzip", "-t", bundle.string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;

    ASSERT_TRUE(click(exporter));
    ASSERT_EQ(in_dialog({{"Escape"}}), "");
    EXPECT_TRUE(wait_until([&] { return shows(kExportCancelled); }, 30s)) << view_text();
    EXPECT_FALSE(holds("return !!document.querySelector('.diagnostics .notice-error');")) << view_text();
  });

  // --- The workbench: a reference picked from disk, and a picture saved (at home, where the
  // save dialog starts for a user without a Downloads folder).
  road("workbench", [&] {
    ASSERT_TRUE(open_view("images"));
    ASSERT_TRUE(wait_for("return !!document.querySelector('.wb-selected') && !document.querySelector('.wb-input').disabled;",
                         60s))
        << view_text();
    ASSERT_TRUE(click(".wb-composer button[aria-label=\"上传参考图\"]"));
    ASSERT_EQ(open_file(kReferenceImage), "");
    ASSERT_TRUE(wait_for("return !!document.querySelector('.wb-reference img');")) << view_text();

    sandbox_.accounts->set_chat_script({"好的。\n```image\n", "{\"prompt\":\"一只橘猫\"}\n```"});
    ASSERT_TRUE(holds("const e = document.querySelector('.wb-input'); e.focus(); e.value = '画一只猫';"
                      " e.dispatchEvent(new Event('input', {bubbles: true})); return true;"));
    ASSERT_TRUE(click(".wb-composer .button-primary"));
    ASSERT_TRUE(wait_for("return [...document.querySelectorAll('.wb-assistant .wb-job button')]"
                         ".some(b => b.innerText.includes('保存图片'));",
                         90s))
        << view_text();
    const std::string saver = "[...document.querySelectorAll('.wb-assistant .wb-job button')]"
                              ".find(b => b.innerText.includes('保存图片')).click(); return true;";
    fs::path picture;
    auto saved_at_home = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(home, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".png" || ext == ".webp" || ext == ".jpg") picture = entry.path();
      }
      return !picture.empty();
    };
    for (; saved_at_home(); picture.clear()) fs::remove(picture);  // what a first run saved
    ASSERT_TRUE(holds(saver));
    ASSERT_EQ(in_dialog({{"Return"}}), "");
    EXPECT_EQ(dialog_title_, kPictureTitle);
    ASSERT_TRUE(wait_until(saved_at_home, 30s)) << "no picture in " << home.string();
    // The page says where the picture went; a closed dialog later is no error.
    EXPECT_TRUE(wait_until([&] { return shows(std::string(kSaved) + picture.string()); }, 30s)) << view_text();
    ASSERT_TRUE(holds(saver));
    ASSERT_EQ(in_dialog({{"Escape"}}), "");
    EXPECT_TRUE(wait_until([&] { return !shows(std::string(kSaved)); }, 30s)) << view_text();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(holds("return !!document.querySelector('.view .notice-error');")) << view_text();

    // A place no file can be made, even by root: the workbench's sentence, then why.
    const fs::path unwritable = "/sys/quorlane-picture.png";
    const std::string reason = create_failure(unwritable);
    ASSERT_NE(reason, "") << unwritable;
    ASSERT_TRUE(holds(saver));
    ASSERT_EQ(save_as(unwritable), "") << view_text();
    EXPECT_TRUE(wait_until([&] { return shows(std::string(kPictureFailed) + reason); }, 30s)) << view_text();
  });

  // --- The model configuration: Export saves the file where the user typed and says so; Import
  // reads it back through the page's file chooser.
  road("model configuration", [&] {
    ASSERT_TRUE(open_view("agents"));
    ASSERT_TRUE(click(".agent-card[data-agent=\"codex\"] .actions .button-primary")) << view_text();
    ASSERT_TRUE(wait_for("return !!document.querySelector('.editor-form .actions .button-primary');", 60s)) << view_text();
    if (text("return document.querySelector('.editor-form select').value;").empty()) {
      ASSERT_TRUE(holds("const e = document.querySelector('.editor-form select'); e.value = 'gpt-sandbox-large';"
                        " e.dispatchEvent(new Event('change', {bubbles: true})); return e.value === 'gpt-sandbox-large';"));
    }
    const std::string actions = ".editor-form > .actions > .button";
    // A place no file can be made, even by root: the page says why in its own words.
    const fs::path unwritable = "/sys/quorlane-model-config.json";
    const std::string reason = create_failure(unwritable);
    ASSERT_NE(reason, "") << unwritable;
    const std::string failed = std::string(kExportFailed) + reason;
    ASSERT_TRUE(click(actions + ":last-child"))  // Export
        << view_text();
    ASSERT_EQ(save_as(unwritable), "") << view_text();
    EXPECT_EQ(dialog_title_, kModelConfigTitle);
    EXPECT_TRUE(wait_until([&] { return shows(failed); }, 30s)) << view_text();

    // Saved where typed, and named on the page; the failure before is gone.
    const fs::path exported = chosen_ / "model-config.json";
    fs::remove(exported);
    ASSERT_TRUE(click(actions + ":last-child")) << view_text();
    ASSERT_EQ(save_as(exported), "") << view_text();
    ASSERT_TRUE(wait_until([&] { return fs::exists(exported); }, 30s)) << view_text();
    auto config = json::parse(read_text(exported));
    ASSERT_TRUE(config.has_value()) << read_text(exported);
    EXPECT_EQ(text_of(config->find("codex"), "model"), "gpt-sandbox-large") << read_text(exported);
    EXPECT_TRUE(wait_until([&] { return shows(std::string(kSaved) + exported.string()); }, 30s)) << view_text();
    EXPECT_FALSE(shows(failed)) << view_text();

    // Import: under WebDriver, WebKit answers the page's file chooser from the session instead
    // of showing one, so the file is given to the input through the session.
    const std::string importer = "const e = document.querySelector(" + js(actions + ":nth-child(2)") + "); return !!e && !e.disabled;";
    // The window's focus came back with the dialog's closing: the editor checks the agent's files
    // again, and Import waits for that.
    ASSERT_TRUE(wait_for(importer));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(wait_for(importer));
    auto given = driver_->send_keys(".editor-form input[type=\"file\"]", exported.string());
    ASSERT_TRUE(given.has_value()) << given.error();
    EXPECT_TRUE(wait_until([&] { return shows(kImportedSource); }, 30s)) << view_text();
    EXPECT_FALSE(holds("return !!document.querySelector('.editor .notice-error');")) << view_text();
    // Back to the list, the imported draft given up.
    ASSERT_TRUE(click(".editor > .actions .button"));
    ASSERT_TRUE(click(".dialog .dialog-actions button:last-child"));
    ASSERT_TRUE(wait_for("return !document.querySelector('.editor');")) << view_text();
  });
}

}  // namespace
}  // namespace quorlane::testing
