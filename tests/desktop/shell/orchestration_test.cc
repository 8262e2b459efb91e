// Router start and stop, the start-up router task, the tray and the quit, against a scripted
// manager, the recording shell and a real application log.

#include "desktop/shell/orchestration.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "desktop/shell/fake_router.h"
#include "desktop/shell/fake_shell.h"
#include "desktop/shell/poll_observer.h"
#include "desktop/shell/tray.h"
#include "desktop/state/app_log.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeRouter;
using testing::eventually;

// Exercises router start and stop, the tray and the quit, with a scripted manager at one end and a
// recording shell at the other. A test queues replies or sets a standing state, triggers work
// through launch, a blocking call or a tray click, and then compares the manager's calls, the log
// records, the tray and the exits. The fixture's members share one gate and one scheduler, so an
// operation left running or an approved quit affects the rest of that test. Tests that loop over
// rows build their own objects where rows must not influence each other.
class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override { app_log::open(dir_.path() / "logs"); }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the scheduler is stopped while its client
    // and runtime still exist, and the log is uninstalled before the directory it was opened in
    // goes away.
    scheduler_.stop();
    app_log::install(nullptr);
  }

  // Call this before launch, a tray click or a look at the menu: tray_ is null and the shell has
  // no tray until setup has run.
  std::shared_ptr<tray::TrayState> make_tray() {
    auto made = tray::setup(shell_, runtime_.io(), client_, scheduler_, dir_.path() / "logs", lifecycle_);
    EXPECT_TRUE(made);
    tray_ = *made;
    return tray_;
  }
  // Runs the start-up task and waits for its end.
  void launch() {
    // The task reports its end through the callback, so the test waits on a promise instead of
    // guessing a delay. A task that has not ended after ten seconds fails the test.
    std::promise<void> ended;
    orchestration::spawn_startup_router_task(runtime_.io(), tray_, client_, scheduler_, lifecycle_,
                                             [&] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  }
  // "event outcome stage code state owner" of every router and lifecycle record.
  std::vector<std::string> records() {
    app_log::flush();
    std::vector<std::string> out;
    for (const auto& r : app_log::recent(100)) {
      // A missing stage or code becomes "-", which keeps the columns in place, and details follow
      // as key=value. A successful start reads "router.start_finished info success start -
      // owner=desktop state=desktop_owned".
      std::string line = r.event + " " + r.level + " " + r.outcome + " " + r.stage.value_or("-") + " " +
                         r.code.value_or("-");
      for (const auto& [k, v] : r.detail) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }
  std::string tray_title() { return shell_.tray() ? shell_.tray()->title : ""; }
  tray::Presentation shown() {
    std::lock_guard lock(tray_->presentation_mutex);
    return tray_->presentation;
  }
  bool item_enabled(std::string_view id) {
    // The menu is copied first, so the loop walks one fixed menu even if a background task updates
    // the tray meanwhile. An id that is not in the menu reads as disabled.
    const TrayMenu menu = *shell_.tray();
    for (const auto& item : menu.items) {
      if (item.id == id) return item.enabled;
    }
    return false;
  }

  testing::TempDir dir_;
  testing::TestRuntime runtime_;
  FakeRouter router_;
  // Members are initialised in declaration order and destroyed in reverse. runtime_ and router_
  // must therefore stay above client_, and client_ above scheduler_, because each initialiser uses
  // the ones before it.
  ManagerClient client_ = router_.start(runtime_);
  // No observer is attached, so tray changes in tests that use this scheduler come from the
  // start-up task or the tray code, not from published snapshots.
  PollScheduler scheduler_ = PollScheduler::with_observer(client_, {});
  std::shared_ptr<LifecycleState> lifecycle_ = std::make_shared<LifecycleState>();
  testing::FakeShell shell_;
  std::shared_ptr<tray::TrayState> tray_;
};

TEST_F(OrchestrationTest, LaunchStartsAnAbsentRouterAndReadsVersionAndHealth) {
  make_tray();
  // Two replies are queued because the status is read twice: the task reads it to decide whether
  // to start, and the start reads it again to choose its request.
  router_.push("router.status", FakeRouter::status("absent"));
  router_.push("router.status", FakeRouter::status("absent"));
  router_.push("router.start", FakeRouter::status("desktop_owned", "desktop"));
  launch();
  EXPECT_EQ(router_.calls(), (std::vector<std::string>{"router.status", "router.status", "router.start",
                                                      "router.version", "router.health"}));
  for (const auto& seen : router_.seen()) {
    if (seen.method == "router.start") {
      EXPECT_EQ(json::write(seen.params), R"({"owner":"desktop"})");
    }
  }
  // Only the start itself is recorded. The status, version and health reads around it leave no
  // record.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "router.start_requested info success start -",
                           "router.start_finished info success start - owner=desktop state=desktop_owned"}));
  EXPECT_EQ(tray_title(), "状态：路由正在运行");
  EXPECT_TRUE(item_enabled("stop"));
  EXPECT_FALSE(item_enabled("start"));
  // The test never ticks the scheduler, so the status and health found here were stored by the
  // launch from its own replies.
  const PollSnapshot snapshot = scheduler_.snapshot();
  EXPECT_EQ(snapshot.status->state, "desktop_owned");
  ASSERT_TRUE(snapshot.health);
  EXPECT_EQ(snapshot.health->status, "ok");
}

TEST_F(OrchestrationTest, LaunchLeavesEveryOtherStateAlone) {
  struct Row {
    std::string state;
    std::optional<std::string> owner;
    std::vector<std::string> calls;
    std::string title;
  };
  // Only a router already owned by the desktop is followed by the version and health reads. The
  // other states end after one status read, and that state is what the tray shows.
  const Row rows[] = {
      {"desktop_owned", "desktop", {"router.status", "router.version", "router.health"}, "状态：路由正在运行"},
      {"legacy_managed", "desktop", {"router.status"}, "状态：历史桌面路由待迁移"},
      {"unknown_occupant", std::nullopt, {"router.status"}, "状态：端口已被占用"},
      {"start_failed", std::nullopt, {"router.status"}, "状态：路由启动失败"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    // Router, client, scheduler and shell are new for each row, so calls and title belong to that
    // row alone. The gate is shared, which works because each launch releases it; a launch that
    // kept it would leave the next row without calls.
    FakeRouter router;
    ManagerClient client = router.start(runtime_);
    PollScheduler scheduler = PollScheduler::with_observer(client, {});
    testing::FakeShell shell;
    auto tray = *tray::setup(shell, runtime_.io(), client, scheduler, dir_.path(), lifecycle_);
    router.set_state(row.state, row.owner);
    std::promise<void> ended;
    orchestration::spawn_startup_router_task(runtime_.io(), tray, client, scheduler, lifecycle_,
                                             [&] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(router.calls(), row.calls);
    EXPECT_EQ(shell.tray()->title, row.title);
  }
  EXPECT_TRUE(records().empty());  // no start was attempted
}

TEST_F(OrchestrationTest, ALegacyRouterIsMigratedOnlyByALaterStart) {
  // This is a standing state, not a queued reply, so the launch and the later start both read
  // legacy_managed.
  router_.set_state("legacy_managed", "desktop");
  make_tray();
  launch();
  EXPECT_EQ(router_.calls(), std::vector<std::string>{"router.status"});
  router_.push("router.migrate_legacy", FakeRouter::status("desktop_owned", "desktop"));
  // start_blocking reads the status and picks its request from it: absent leads to router.start,
  // legacy_managed to router.migrate_legacy. The launch stops short of this step, so migration
  // needs an explicit start.
  auto started = orchestration::start_blocking(runtime_.io(), client_, scheduler_);
  ASSERT_TRUE(started);
  EXPECT_EQ(router_.calls(), (std::vector<std::string>{"router.status", "router.status", "router.migrate_legacy"}));
  EXPECT_EQ(scheduler_.snapshot().status->state, "desktop_owned");
}

TEST_F(OrchestrationTest, AHeldGateMakesTheStartUpTaskDoNothing) {
  make_tray();
  ASSERT_TRUE(lifecycle_->try_begin_operation());
  // launch returns only if the task calls its end callback, so this also shows that a refused task
  // still reports its end. The tray keeps the title it was created with.
  launch();
  EXPECT_TRUE(router_.calls().empty());
  EXPECT_EQ(tray_title(), "状态：正在检查");
  EXPECT_TRUE(records().empty());
}

TEST_F(OrchestrationTest, StartFailuresReachTheSchedulerAndTheRecord) {
  struct Row {
    std::string name;
    std::string code;
    std::optional<json::Value> reread;  // nothing: the second status read fails too
    bool ok;
    std::string snapshot_state;
    std::optional<std::string> snapshot_error;
    std::string finished;
  };
  // A failed start is followed by a second status read. If that read works, its state is shown,
  // except after ROUTER_DEGRADED with a router that does not serve: then the start's error is
  // stored beside the old status. Of these rows only the one that reads back as degraded counts as
  // a success, and its record carries the owner and state from that second read.
  const Row rows[] = {
      {"occupied: the status read after it is shown", "PORT_OCCUPIED", FakeRouter::status("unknown_occupant"),
       false, "unknown_occupant", std::nullopt, "router.start_finished error failure start PORT_OCCUPIED"},
      {"occupied, status unreadable: the start's error is shown", "PORT_OCCUPIED", std::nullopt, false, "absent",
       "PORT_OCCUPIED", "router.start_finished error failure start PORT_OCCUPIED"},
      {"degraded but serving: a success", "ROUTER_DEGRADED", FakeRouter::status("degraded", "desktop"), true,
       "degraded", std::nullopt, "router.start_finished info success start - owner=desktop state=degraded"},
      {"degraded and not serving: the error", "ROUTER_DEGRADED", FakeRouter::status("start_failed"), false,
       "absent", "ROUTER_DEGRADED", "router.start_finished error failure start ROUTER_DEGRADED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reopening the log gives each row its own records. The directory is named after the code and
    // the expected state, a pair that differs in all four rows; a new row should keep it distinct.
    app_log::open(dir_.path() / row.code / row.snapshot_state);
    PollScheduler scheduler = PollScheduler::with_observer(client_, {});
    // This seeded status is what the snapshot still shows in the rows that store an error, since
    // an error is kept beside the last status and does not clear it.
    scheduler.set_status(RouterStatus{.state = "absent"});
    // Replies to one method are used in the order they are queued: this one answers the read
    // before the start, and the next status reply the read after it has failed. The pushes must
    // keep this order.
    router_.push("router.status", FakeRouter::status("absent"));
    router_.push_error("router.start", row.code);
    if (row.reread) {
      router_.push("router.status", *row.reread);
    } else {
      router_.push_error("router.status", "INTERNAL");
    }
    auto outcome = orchestration::start_blocking(runtime_.io(), client_, scheduler);
    EXPECT_EQ(outcome.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(outcome.error().code(), row.code);
    }
    const PollSnapshot s = scheduler.snapshot();
    EXPECT_EQ(s.status->state, row.snapshot_state);
    EXPECT_EQ(s.status_error ? std::optional(s.status_error->code) : std::nullopt, row.snapshot_error);
    EXPECT_EQ(records(), (std::vector<std::string>{"router.start_requested info success start -", row.finished}));
  }
}

TEST_F(OrchestrationTest, AFailedStopIsRecordedAndNeverReadsTheStatusFirst) {
  router_.push_error("router.stop", "ROUTER_NOT_OWNED");
  // The stop goes out without a look at the status, which leaves the refusal to the manager. Its
  // error is returned, stored in the scheduler and written to the record.
  auto outcome = orchestration::stop_blocking(runtime_.io(), client_, scheduler_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(router_.calls(), std::vector<std::string>{"router.stop"});
  EXPECT_EQ(json::write(router_.seen().back().params), "{}");
  EXPECT_EQ(scheduler_.snapshot().status_error->code, "ROUTER_NOT_OWNED");
  EXPECT_EQ(records(), (std::vector<std::string>{"router.stop_requested info success stop -",
                                                 "router.stop_finished error failure stop ROUTER_NOT_OWNED"}));
}

TEST_F(OrchestrationTest, AQuitRequestedDuringLaunchIsCarriedOutWhenItEnds) {
  make_tray();
  router_.set_state("desktop_owned", "desktop");
  // The request arrives while the launch still holds the gate, so it is deferred. The launch goes
  // on to read the health, and finishing it turns the deferred quit into an approved one, which is
  // then carried out.
  router_.on("router.version", [&] { tray::request_quit(tray_); });
  launch();
  // The quit may still be running when launch returns, so the test waits for the exit to be
  // recorded.
  EXPECT_TRUE(eventually([&] { return !shell_.exits().empty(); }));
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
  // The first three calls belong to the launch. The last two are the quit's: it reads the status
  // anew and stops the router because the desktop owns it.
  EXPECT_EQ(router_.calls(), (std::vector<std::string>{"router.status", "router.version", "router.health",
                                                      "router.status", "router.stop"}));
  const auto seen = records();
  EXPECT_EQ(seen.front(), "app.quit info success quit -");
  EXPECT_EQ(seen.back(), "router.stop_finished info success stop - state=absent");
}

// --- Tray ------------------------------------------------------------------------------------

TEST(TrayPresentation, EveryRow) {
  using tray::Presentation;
  struct Row {
    std::string state;
    std::optional<std::string> owner;
    Presentation shown;
  };
  // The second and third values of a presentation enable the start and the stop item. Stop is
  // offered only when the owner is "desktop", and start only where nothing runs or a legacy router
  // can be migrated. A state that is not recognised, or one whose owner does not fit it, falls to
  // {11, false, false}; matching is exact, so "Desktop_Owned" ends there too.
  const Row rows[] = {
      {"absent", "cli", {2, true, false}},
      {"starting", std::nullopt, {3, false, false}},
      {"degraded", "desktop", {6, false, true}},
      {"degraded", std::nullopt, {6, false, false}},
      {"stopping", "desktop", {7, false, false}},
      {"start_failed", std::nullopt, {8, true, false}},
      {"desktop_owned", "desktop", {4, false, true}},
      {"desktop_owned", "cli", {11, false, false}},
      {"legacy_managed", "desktop", {10, true, true}},
      {"legacy_managed", "cli", {11, false, false}},
      {"unknown_occupant", std::nullopt, {9, false, false}},
      {"external_compatible", "cli", {5, false, false}},
      {"stale", "desktop", {11, false, false}},
      {"Desktop_Owned", "desktop", {11, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(tray::presentation({row.state, row.owner}), row.shown);
  }
  // Both the state and the owner must match exactly. A legacy router of the desktop counts as its
  // own, while the owner "Desktop" does not.
  EXPECT_FALSE(tray::is_verified_desktop_owned({"desktop_owned", "Desktop"}));
  EXPECT_TRUE(tray::is_verified_desktop_owned({"legacy_managed", "desktop"}));
}

TEST(TrayPresentation, PublishedSnapshotsAsTheObserverShowsThem) {
  struct Row {
    std::string name;
    PollSnapshot snapshot;
    // Empty means that the observer leaves the tray as it is.
    std::optional<tray::Presentation> shown;
  };
  const RouterStatus owned{.state = "desktop_owned", .owner = "desktop"};
  auto snap = [](std::optional<RouterStatus> status, std::optional<PollError> error,
                 std::optional<RouterHealth> health, bool stale) {
    PollSnapshot s;
    s.status = std::move(status);
    s.status_error = std::move(error);
    s.health = std::move(health);
    s.health_stale = stale;
    return s;
  };
  const PollError failed{"MANAGER_FAILED", std::nullopt};
  // A status wins over an error, and an error counts only when no status is known. Health that is
  // stale or not ok then changes a serving router to degraded without changing what may be done:
  // {4, false, true} becomes {6, false, true}, and an external router still gets no stop item.
  const Row rows[] = {
      {"nothing known: untouched", snap({}, {}, {}, false), std::nullopt},
      {"only an error: manager unavailable", snap({}, failed, {}, false), tray::kManagerUnavailablePresentation},
      {"an error beside a status: the status", snap(owned, failed, {}, false), tray::Presentation{4, false, true}},
      {"stale health: degraded", snap(owned, {}, {}, true), tray::Presentation{6, false, true}},
      {"health not ok: degraded", snap(owned, {}, RouterHealth{"upstream_down", "x"}, false), tray::Presentation{6, false, true}},
      {"external, unhealthy: degraded without stop", snap(RouterStatus{.state = "external_compatible"}, {}, {}, true), tray::Presentation{6, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tray_presentation(row.snapshot), row.shown);
  }
}

TEST_F(OrchestrationTest, TheObserverFeedsTrayAndPage) {
  make_tray();
  auto store = std::make_shared<DiagnosticStore>(dir_.path() / "last-diagnostics.json", std::nullopt);
  // The observer receives a function that fetches the tray, not the tray itself, so the tray is
  // looked up when it is needed.
  PollScheduler scheduler = PollScheduler::with_observer(
      client_, poll_observer({.shell = &shell_, .diagnostics = store, .manager = client_, .tray = [this] { return tray_; }}));
  // The checks follow each call without any wait, so they rely on set_status running the observer
  // before it returns.
  scheduler.set_status(RouterStatus{.state = "unknown_occupant"});
  EXPECT_EQ(store->current().router_state, "unknown_occupant");
  scheduler.set_status(RouterStatus{.state = "absent"});
  EXPECT_EQ(store->current().router_state, "absent");
  const auto emitted = shell_.emitted();
  // Each publication emits one event, so the second event carries revision 2.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].event, "router-poll-snapshot");
  EXPECT_EQ(emitted[1].payload.find("revision")->to_u64(), 2u);
  EXPECT_EQ(tray_title(), "状态：路由已停止");
  EXPECT_TRUE(item_enabled("start"));
}

TEST_F(OrchestrationTest, TheMenuAsCreatedAndInEnglish) {
  make_tray();
  const TrayMenu menu = *shell_.tray();
  EXPECT_EQ(menu.title, "状态：正在检查");
  EXPECT_EQ(menu.secondary_target, "open");
  std::vector<std::string> items;
  // Each item is flattened to id:label:on or off. Separators have neither id nor label and
  // therefore appear as "::on".
  for (const auto& i : menu.items) items.push_back(i.id + ":" + i.label + ":" + (i.enabled ? "on" : "off"));
  EXPECT_EQ(items, (std::vector<std::string>{"status:状态：正在检查:off", "::on", "open:打开控制台:on",
                                             "start:启动路由:off", "stop:停止路由:off", "logs:查看日志:on",
                                             "::on", "quit:退出:on"}));

  // The status is changed before the language, so the English menu shows that labels are rebuilt
  // from the current presentation and not from the one the tray was created with.
  tray::apply_presentation(*tray_, tray::presentation({"unknown_occupant", std::nullopt}));
  EXPECT_EQ(tray::set_language(tray_.get(), tray::Language::English), "");
  items.clear();
  const TrayMenu english = *shell_.tray();
  for (const auto& i : english.items) items.push_back(i.id + ":" + i.label + ":" + (i.enabled ? "on" : "off"));
  EXPECT_EQ(items, (std::vector<std::string>{"status:Status: port occupied:off", "::on", "open:Open:on",
                                             "start:Start router:off", "stop:Stop router:off",
                                             "logs:View logs:on", "::on", "quit:Quit:on"}));
  EXPECT_EQ(tray_title(), "Status: port occupied");
  const auto calls = shell_.calls();
  // The size is checked first because size() - 2 is unsigned and would wrap around on a shorter
  // list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "set_window_title HalverineRouter Console");
  EXPECT_EQ(calls.back(), "set_dialog_language en");
  EXPECT_EQ(tray::set_language(nullptr, tray::Language::English), "");

  testing::FakeShell broken;
  broken.fail_tray("cannot create the tray icon");
  auto failed = tray::setup(broken, runtime_.io(), client_, scheduler_, dir_.path(), lifecycle_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot create the tray icon");
}

TEST_F(OrchestrationTest, TrayStopShowsStoppingAtOnceThenTheResult) {
  make_tray();
  std::string during;
  // The handler runs while the manager is serving the stop, so it catches the title shown before
  // any reply has arrived.
  router_.on("router.stop", [&] { during = tray_title(); });
  router_.push("router.stop", FakeRouter::status("absent"));
  shell_.click_tray("stop");
  EXPECT_TRUE(eventually([&] { return tray_title() == "状态：路由已停止"; }));
  EXPECT_EQ(during, "状态：路由正在停止");
  // The title can change before the gate is released. Without this wait, try_begin_operation below
  // could find the tray's own operation still running.
  EXPECT_TRUE(eventually([&] { return !lifecycle_->operation_running(); }));

  // A refused gate drops the click without a trace.
  ASSERT_TRUE(lifecycle_->try_begin_operation());
  const std::size_t calls = router_.calls().size();
  shell_.click_tray("start");
  // A dropped click gives no signal to wait for, so a fixed pause gives an unwanted request time
  // to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(router_.calls().size(), calls);
  EXPECT_EQ(tray_title(), "状态：路由已停止");
  // The gate has to be free again, or the next click would be dropped as well.
  lifecycle_->finish_operation();

  // A failed action shows "manager unavailable", whatever the cause.
  router_.push_error("router.stop", "ROUTER_NOT_OWNED");
  shell_.click_tray("stop");
  EXPECT_TRUE(eventually([&] { return tray_title() == "状态：管理器不可用"; }));
}

TEST_F(OrchestrationTest, AQuitDuringATrayStartIsCarriedOutByItsFinisher) {
  make_tray();
  QuitState during = QuitState::None;
  router_.on("router.start", [&] {
    tray::request_quit(tray_);
    // The stage is read inside the handler because it has moved on from Deferred by the time the
    // exit is recorded.
    during = lifecycle_->quit();
  });
  shell_.click_tray("start");
  ASSERT_TRUE(eventually([&] { return !shell_.exits().empty(); }));
  EXPECT_EQ(during, QuitState::Deferred);
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
  // The start's own outcome was shown first, then the quit stopped the router it had started.
  EXPECT_EQ(router_.calls(), (std::vector<std::string>{"router.status", "router.start", "router.status",
                                                      "router.stop"}));
  // Index 0 is the start request. With the finished start at 1 and the quit at 2, the order shows
  // that the quit waited for the start to end.
  const auto seen = records();
  EXPECT_EQ(seen[1], "router.start_finished info success start - owner=desktop state=desktop_owned");
  EXPECT_EQ(seen[2], "app.quit info success quit -");
}

TEST_F(OrchestrationTest, WindowItemsAndTheLogLocation) {
  make_tray();
  // Closing the window hides it and does not end the application. Losing focus, the status line
  // and an unknown item cause no shell call, so only two calls are recorded.
  tray::handle_window_event(shell_, WindowEvent::CloseRequested);
  tray::handle_window_event(shell_, WindowEvent::Unfocused);
  shell_.click_tray("open");
  shell_.click_tray("status");
  shell_.click_tray("nonsense");
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"hide_window", "show_window"}));

  std::filesystem::create_directories(dir_.path() / "logs");
  EXPECT_EQ(tray::open_logs(shell_, dir_.path() / "logs"), "");
  // A directory that does not exist is replaced by its parent, as the fourth recorded call shows,
  // whereas a relative path is refused outright.
  EXPECT_EQ(tray::open_logs(shell_, dir_.path() / "missing"), "");
  EXPECT_EQ(tray::open_logs(shell_, "relative"), "log location is unavailable");
  // The shell's own error text is not passed on; the caller gets a fixed message.
  shell_.open_error_ = "no handler";
  EXPECT_EQ(tray::open_logs(shell_, dir_.path() / "logs"), "cannot open the log location");
  const auto calls = shell_.calls();
  EXPECT_EQ(calls[2], "open " + (dir_.path() / "logs").string());
  EXPECT_EQ(calls[3], "open " + dir_.path().string());
}

// --- Quit ------------------------------------------------------------------------------------

TEST_F(OrchestrationTest, ADraftIsConfirmedByThePageAndAnUndeliverableQuestionIsAbandoned) {
  make_tray();
  lifecycle_->set_draft_pending(true);
  shell_.click_tray("quit");
  shell_.click_tray("quit");  // asked again, state unchanged
  auto emitted = shell_.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "agent-draft-quit-requested");
  EXPECT_TRUE(emitted[0].payload.is_null());
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"show_window", "show_window"}));
  EXPECT_EQ(lifecycle_->quit(), QuitState::AwaitingConfirmation);

  tray::resolve_quit(tray_, false);
  // Declining leaves the draft flag raised, so the later clicks ask again without setting it anew.
  EXPECT_EQ(lifecycle_->quit(), QuitState::None);
  // Without a page the question cannot be delivered. The gate must then return to None, because a
  // pending question would go on refusing operations and restarts with no one to answer it.
  shell_.page_ = false;
  ::testing::internal::CaptureStderr();
  shell_.click_tray("quit");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "HalverineRouter: cannot deliver draft quit confirmation request\n");
  EXPECT_EQ(lifecycle_->quit(), QuitState::None);
  EXPECT_TRUE(shell_.exits().empty());

  shell_.page_ = true;
  shell_.click_tray("quit");
  tray::resolve_quit(tray_, true);
  EXPECT_TRUE(eventually([&] { return !shell_.exits().empty(); }));
  // The request whose question could not be delivered is recorded like the others, so four
  // requests appear around one cancellation, with the quit itself last.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "app.quit_requested info success quit -", "app.quit_requested info success quit -",
                           "app.quit_cancelled info cancelled quit -", "app.quit_requested info success quit -",
                           "app.quit_requested info success quit -", "app.quit info success quit -"}));
}

TEST_F(OrchestrationTest, QuitStopsOnlyARouterThisDesktopOwns) {
  struct Row {
    std::optional<json::Value> status;  // nothing: the status read fails
    bool stopped;
  };
  // The router is stopped only if its owner is "desktop" and its state is one the desktop can own.
  // An external router fails on its state even with that owner, a missing owner fails as well, and
  // so does an unreadable status. In every case the application still exits with 0.
  const Row rows[] = {
      {FakeRouter::status("desktop_owned", "cli"), false},
      {FakeRouter::status("degraded", "desktop"), true},
      {FakeRouter::status("legacy_managed", "desktop"), true},
      {FakeRouter::status("external_compatible", "desktop"), false},
      {FakeRouter::status("desktop_owned"), false},
      {std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status ? json::write(*row.status) : "failed read");
    FakeRouter router;
    ManagerClient client = router.start(runtime_);
    PollScheduler scheduler = PollScheduler::with_observer(client, {});
    testing::FakeShell shell;
    // An approved quit is never withdrawn once it has claimed the gate, so each row needs a gate
    // of its own.
    auto gate = std::make_shared<LifecycleState>();
    auto tray = *tray::setup(shell, runtime_.io(), client, scheduler, dir_.path(), gate);
    if (row.status) {
      router.push("router.status", *row.status);
    } else {
      router.push_error("router.status", "MANAGER_FAILED");
    }
    shell.click_tray("quit");
    ASSERT_TRUE(eventually([&] { return !shell.exits().empty(); }));
    EXPECT_EQ(shell.exits(), std::vector<int>{0});
    auto calls = router.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "router.stop"), row.stopped ? 1 : 0);
    tray::execute_quit(tray);  // a second call records again and does nothing else
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(router.calls().size(), calls.size());
    EXPECT_EQ(shell.exits().size(), 1u);
  }
  auto seen = records();
  // The log is shared by all rows here. Each of the six rows records the quit twice, once for the
  // click and once for the repeated call, which makes 12.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "app.quit info success quit -"), 12);
}

}  // namespace
}  // namespace quorlane::desktop::shell
