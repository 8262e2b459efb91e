// The application, window and settings commands through the dispatcher against a running
// application: the language relabels the tray and the title, logs and paths are read back,
// the opener is asked, launch at login changes the XDG entry, and the page's draft and quit
// answers reach the lifecycle state.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_fixture.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSession;

json::Value error(std::string_view code, std::string_view message) {
  return json::Object{{"code", json::Value(code)}, {"message", json::Value(message)}};
}

bool called(const testing::FakeShell& shell, const std::string& call) {
  auto calls = shell.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(AppCommands, LanguageRelabelsTheTrayAndTitleAndRefusesAnythingButTheTwoTags) {
  CommandSession s;
  for (const char* bad : {"zh", "en-US", "ZH-CN", "EN", ""}) {
    auto refused = s.call("set_native_language", json::Object{{"language", bad}});
    EXPECT_EQ(refused.value, error("INVALID_PARAMS", "language must be zh-CN or en")) << bad;
  }
  EXPECT_FALSE(called(s.shell, "set_window_title HalverineRouter Console"));

  auto english = s.call("set_native_language", json::Object{{"language", "en"}});
  ASSERT_TRUE(english.ok) << json::write(english.value);
  EXPECT_TRUE(english.value.is_null());
  EXPECT_TRUE(called(s.shell, "set_window_title HalverineRouter Console"));
  // So do the file dialogs' titles and buttons, and the workbench's default texts.
  EXPECT_TRUE(called(s.shell, "set_dialog_language en"));
  EXPECT_TRUE(s.state().workbench->service->english());
  auto tray = s.shell.tray();
  ASSERT_TRUE(tray.has_value());
  for (const auto& item : tray->items) {
    if (item.id == "quit") {
      EXPECT_EQ(item.label, shell::tray::item_label("quit", shell::tray::Language::English));
    }
  }
  EXPECT_TRUE(s.call("set_native_language", json::Object{{"language", "zh-CN"}}).ok);
  EXPECT_TRUE(called(s.shell, "set_window_title HalverineRouter 控制台"));
  EXPECT_TRUE(called(s.shell, "set_dialog_language zh-CN"));
  EXPECT_FALSE(s.state().workbench->service->english());
  EXPECT_NE(s.log().find(R"("language":"en")"), std::string::npos);
}

// Every file dialog has its own title and labels both buttons in each language, each with one
// access key; the Chinese words are Chinese, and only the reference picture's dialog opens.
TEST(AppCommands, FileDialogsHaveTheirOwnWordsInBothLanguages) {
  using shell::tray::FileDialog;
  using shell::tray::Language;
  auto chinese = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  auto one_key = [](std::string_view label) { return std::count(label.begin(), label.end(), '_') == 1; };
  std::set<std::string_view> titles;
  for (FileDialog dialog : {FileDialog::SupportBundle, FileDialog::Picture, FileDialog::ModelConfiguration,
                            FileDialog::ReferencePicture}) {
    const auto zh = shell::tray::file_dialog_words(dialog, Language::Chinese);
    const auto en = shell::tray::file_dialog_words(dialog, Language::English);
    SCOPED_TRACE(en.title);
    EXPECT_TRUE(chinese(zh.title) && chinese(zh.accept) && chinese(zh.cancel));
    EXPECT_FALSE(chinese(en.title) || chinese(en.accept) || chinese(en.cancel));
    EXPECT_TRUE(one_key(zh.accept) && one_key(zh.cancel) && one_key(en.accept) && one_key(en.cancel));
    EXPECT_EQ(en.accept, dialog == FileDialog::ReferencePicture ? "_Open" : "_Save");
    EXPECT_EQ(en.cancel, "_Cancel");
    EXPECT_TRUE(titles.insert(zh.title).second && titles.insert(en.title).second);
  }
}

TEST(AppCommands, LogsPathsAndSnapshotAreReadBack) {
  CommandSession s;
  for (int limit : {0, 201}) {
    EXPECT_EQ(s.call("app_logs", json::Object{{"limit", limit}}).value,
              error("INVALID_PARAMS", "log limit must be between 1 and 200"));
  }
  auto logs = s.call("app_logs", json::Object{{"limit", 200}});
  ASSERT_TRUE(logs.ok);
  const auto& records = logs.value.find("records")->as_array();
  EXPECT_FALSE(records.empty());
  EXPECT_LE(records.size(), 200u);
  auto one = s.call("app_logs", json::Object{{"limit", 1}});
  EXPECT_EQ(one.value.find("records")->as_array().size(), 1u);

  auto paths = s.call("desktop_paths");
  ASSERT_TRUE(paths.ok);
  EXPECT_EQ(*paths.value.find("data_dir"), json::Value(s.data().string()));
  EXPECT_EQ(*paths.value.find("can_prepare_for_uninstall"), json::Value(true));
  EXPECT_EQ(paths.value.as_object().back().key, "can_prepare_for_uninstall");

  auto snapshot = s.call("diagnostics_snapshot");
  ASSERT_TRUE(snapshot.ok);
  ASSERT_TRUE(snapshot.value.is_object());
  EXPECT_EQ(snapshot.value.as_object().back().key, "summary");
  EXPECT_TRUE(snapshot.value.find("summary")->is_string());
}

TEST(AppCommands, OpenersReachTheShellAndTheirFailuresAreCommandErrors) {
  CommandSession s;
  EXPECT_TRUE(s.call("open_log_location").ok);
  EXPECT_TRUE(called(s.shell, "open " + (s.data() / "quorlane-logs").string()));
  EXPECT_TRUE(s.call("open_github_releases").ok);
  auto calls = s.shell.calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("open https://"); }));

  s.shell.fail_open("no handler");
  EXPECT_EQ(s.call("open_github_releases").value, error("OPEN_FAILED", "cannot open the release page"));
  EXPECT_EQ(s.call("open_log_location").value, error("OPEN_FAILED", "cannot open the log location"));
}

TEST(AppCommands, LaunchAtLoginChangesTheEntryAndAnswersWithPlainValues) {
  CommandSession s;
  const auto entry = s.dir / "home/.config/autostart" / platform::kAutostartEntryName;
  auto off = s.call("autostart_set", json::Object{{"enabled", false}});
  ASSERT_TRUE(off.ok) << json::write(off.value);
  EXPECT_EQ(off.value, json::Value(false));
  auto got = s.call("autostart_get");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, json::parse(R"({"enabled":false,"diagnostic":null})").value());
  auto on = s.call("autostart_set", json::Object{{"enabled", true}});
  EXPECT_EQ(on.value, json::Value(true));
  EXPECT_TRUE(std::filesystem::exists(entry));

  // Preparing for uninstall turns it off and quits through the ordinary exit path.
  auto prepared = s.call("prepare_for_uninstall");
  ASSERT_TRUE(prepared.ok) << json::write(prepared.value);
  EXPECT_TRUE(prepared.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(testing::wait_until([&] {
    s.shell.run_posted();
    return !s.shell.exits().empty();
  }));
}

TEST(AppCommands, LaunchAtLoginFailuresAreAnsweredAsPlainMessages) {
  CommandSession s;

  // A failure is a plain message: the entry's directory cannot be written.
  std::filesystem::remove_all(s.dir / "home/.config/autostart");
  std::ofstream(s.dir / "home/.config/autostart") << "not a directory";
  auto failed = s.call("autostart_set", json::Object{{"enabled", true}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json::Value("could not enable current-user autostart"));
  // Recorded once, by launch at login itself.
  const std::string log = s.log();
  EXPECT_NE(log.find("AUTOSTART_ENABLE_FAILED"), std::string::npos);
  EXPECT_EQ(log.find(R"("component":"command")"), std::string::npos);
}

TEST(AppCommands, DraftVisibilityAndQuitAnswersReachTheLifecycleAndScheduler) {
  CommandSession s;
  auto& lifecycle = *s.app->state()->lifecycle;
  EXPECT_TRUE(s.call("set_agent_draft_dirty", json::parse(R"({"request":{"dirty":true}})").value()).ok);
  EXPECT_TRUE(lifecycle.draft_pending());
  EXPECT_TRUE(s.call("set_agent_draft_dirty", json::parse(R"({"request":{"dirty":false}})").value()).ok);
  EXPECT_FALSE(lifecycle.draft_pending());

  EXPECT_TRUE(s.call("window_visibility", json::Object{{"visible", false}}).ok);
  EXPECT_FALSE(s.app->state()->scheduler.window_visible());
  EXPECT_TRUE(s.call("window_visibility", json::Object{{"visible", true}}).ok);
  EXPECT_TRUE(s.app->state()->scheduler.window_visible());

  // No quit pending: the refusal is noted and nothing else changes.
  EXPECT_TRUE(s.call("resolve_app_quit", json::parse(R"({"request":{"confirmed":false}})").value()).ok);
  EXPECT_EQ(lifecycle.quit(), shell::QuitState::None);
  // Noted once, as the quit's stage.
  const auto cancelled = s.records("app.quit_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].stage, "quit");

  // With a draft the quit waits for the page; its confirmation ends the application.
  ASSERT_TRUE(s.call("set_agent_draft_dirty", json::parse(R"({"request":{"dirty":true}})").value()).ok);
  s.shell.request_exit(0);
  s.shell.run_posted();
  EXPECT_EQ(lifecycle.quit(), shell::QuitState::AwaitingConfirmation);
  EXPECT_TRUE(s.call("resolve_app_quit", json::parse(R"({"request":{"confirmed":true}})").value()).ok);
  EXPECT_TRUE(testing::wait_until([&] {
    s.shell.run_posted();
    return !s.shell.exits().empty();
  }));
}

}  // namespace
}  // namespace quorlane::desktop::commands
