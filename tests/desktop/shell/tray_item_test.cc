// What the shell records and says as the tray's item changes on the session bus.

#include "desktop/shell/tray_item.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/state/app_log.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::shell::tray {
namespace {

// Each change is one "app.tray_changed" record: a failure names its cause and what the shell
// does next, and standard error gets the same in words (nothing for the success).
TEST(TrayItemChanged, EachChangeIsRecordedWithItsCauseAndNextStep) {
  // One call to tray_item_changed with what it must leave behind: the fields of its log record,
  // and in said the text it returns.
  struct Case {
    TrayItemState state;
    unsigned attempts;
    std::string_view level;
    std::string_view outcome;
    std::optional<std::string> code;
    std::map<std::string, std::string> detail;
    std::string said;
  };
  // The same bus error text is passed in for all five cases, yet only the NoSessionBus sentence
  // may quote it. The count shows up for NotRegistered alone, with "1 time" against "3 times".
  const std::vector<Case> cases = {
      {TrayItemState::Registered, 0, "info", "success", std::nullopt, {{"result", "registered"}}, ""},
      {TrayItemState::NoSessionBus, 0, "warn", "failure", "TRAY_NO_SESSION_BUS", {{"result", "waiting_for_bus"}},
       "no session bus, so the tray icon is not shown (Could not connect: No such file or directory); asking "
       "for one again"},
      {TrayItemState::NoWatcher, 0, "warn", "failure", "TRAY_NO_WATCHER", {{"result", "waiting_for_watcher"}},
       "no StatusNotifierWatcher on the session bus, so the tray icon is not shown until one is there"},
      {TrayItemState::NotRegistered, 1, "warn", "failure", "TRAY_NOT_REGISTERED",
       {{"result", "made_again"}, {"count", "1"}},
       "the StatusNotifierWatcher has not taken the tray icon (1 time); making it again"},
      {TrayItemState::NotRegistered, 3, "warn", "failure", "TRAY_NOT_REGISTERED",
       {{"result", "made_again"}, {"count", "3"}},
       "the StatusNotifierWatcher has not taken the tray icon (3 times); making it again"},
  };
  testing::TempDir dir;
  auto log = app_log::AppLog::create(dir.path());
  ASSERT_TRUE(log.has_value());
  // The log is installed process-wide, so this must precede the first change or its record would
  // be lost to this test.
  app_log::install(*log);
  std::vector<std::string> said;
  for (const Case& c : cases) {
    said.push_back(tray_item_changed(c.state, c.attempts, "Could not connect: No such file or directory"));
  }
  app_log::flush();
  // Reading after the flush makes the pending records visible. Asking for ten when five are due
  // lets a surplus record show up in the size check below.
  const auto records = app_log::recent(10);
  // Uninstalled before the first assertion on the records, because a failing ASSERT returns at
  // once and would leave this log installed for later tests.
  app_log::install(nullptr);

  // Fatal on purpose: the loop indexes records by case number, which relies on equal sizes and on
  // records coming oldest first.
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const app_log::AppLogRecord& r = records[i];
    EXPECT_EQ(r.event, "app.tray_changed");
    EXPECT_EQ(r.component, "lifecycle");
    EXPECT_EQ(r.stage, "tray");
    EXPECT_EQ(r.level, cases[i].level);
    EXPECT_EQ(r.outcome, cases[i].outcome);
    EXPECT_EQ(r.code, cases[i].code);
    EXPECT_EQ(r.detail, cases[i].detail);
    EXPECT_EQ(said[i], cases[i].said);
  }
}

}  // namespace
}  // namespace quorlane::desktop::shell::tray
