/*
 * Turns router states into the tray's texts and enabled items, and carries out the menu's actions.
 * handle_menu_event shows the window directly, but leaves router actions, log opening and an
 * approved quit to the runtime. lifecycle_action and quit_task are coroutines that hold the shared
 * TrayState, so it outlives their suspensions, and the lifecycle gate must admit each before it
 * touches the router. The language and the last presentation sit behind separate mutexes, never
 * held together, so a change of either redraws the tray with the stored value of the other.
 */
#include "desktop/shell/tray.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstdio>
#include <system_error>

#include "desktop/client/manager_await.h"
#include "desktop/shell/orchestration_await.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::shell::tray {

namespace asio = boost::asio;

namespace {

struct Texts {
  std::string_view zh;
  std::string_view en;
};

// Indexed by StatusText, so the rows must keep that enum's order: kStopped is 2, and the third row
// reads "router stopped".
constexpr std::array<Texts, 12> kStatusTexts = {{
    {"状态：正在检查", "Status: checking"},
    {"状态：管理器不可用", "Status: manager unavailable"},
    {"状态：路由已停止", "Status: router stopped"},
    {"状态：路由正在启动", "Status: router starting"},
    {"状态：路由正在运行", "Status: router running"},
    {"状态：外部路由正在运行", "Status: external router running"},
    {"状态：上游不可用", "Status: upstream unavailable"},
    {"状态：路由正在停止", "Status: router stopping"},
    {"状态：路由启动失败", "Status: router start failed"},
    {"状态：端口已被占用", "Status: port occupied"},
    {"状态：历史桌面路由待迁移", "Status: historical desktop router needs migration"},
    {"状态：路由状态未知", "Status: router state unknown"},
}};

struct ItemText {
  std::string_view id;
  Texts text;
};

// The same ids appear in initial_menu and handle_menu_event; changing one here alone loses the
// item's label. "status" has no row because its text comes from kStatusTexts.
constexpr std::array<ItemText, 5> kItems = {{
    {"open", {"打开控制台", "Open"}},
    {"start", {"启动路由", "Start router"}},
    {"stop", {"停止路由", "Stop router"}},
    {"logs", {"查看日志", "View logs"}},
    {"quit", {"退出", "Quit"}},
}};

std::string_view pick(const Texts& texts, Language language) {
  return language == Language::English ? texts.en : texts.zh;
}

Language current_language(const TrayState& tray) {
  // Returning a copy lets the lock end here, before the caller makes its shell calls.
  std::lock_guard lock(tray.language_mutex);
  return tray.language;
}

Presentation current_presentation(const TrayState& tray) {
  std::lock_guard lock(tray.presentation_mutex);
  return tray.presentation;
}

void record_quit(std::string_view event, std::string_view outcome) {
  app_log::record({.level = "info",
                   .event = event,
                   .component = "lifecycle",
                   .outcome = outcome,
                   .stage = "quit",
                   .flush = true});
}

asio::awaitable<void> lifecycle_action(std::shared_ptr<TrayState> tray, LifecycleAction action) {
  if (!tray->lifecycle->try_begin_operation()) co_return;
  const bool start = action == LifecycleAction::Start;
  // Applied before the router work begins: both states disable start and stop, whatever the owner.
  apply_presentation(*tray, presentation(start ? RouterSnapshot{"starting", std::nullopt}
                                               : RouterSnapshot{"stopping", "desktop"}));
  orchestration::Outcome outcome;
  if (start) {
    auto run = orchestration::start(tray->manager, tray->scheduler);
    outcome = co_await std::move(run);
  } else {
    auto run = orchestration::stop(tray->manager, tray->scheduler);
    outcome = co_await std::move(run);
  }
  // A quit deferred while the action ran has had no effect yet, since handle_quit_action ignores
  // Deferred. If the state returned here is Approved, the quit starts below, after the final
  // presentation is applied.
  const QuitState quit = tray->lifecycle->finish_operation();
  apply_presentation(*tray, outcome ? presentation(RouterSnapshot::of(*outcome))
                                    : kManagerUnavailablePresentation);
  if (quit == QuitState::Approved) execute_quit(tray);
}

// The quit itself: stops a router this desktop verifiably owns, then exits with code 0.
asio::awaitable<void> quit_task(std::shared_ptr<TrayState> tray) {
  auto read = await_reply<RouterStatus>(tray->manager.submit("router.status", json::Value(json::Object{})));
  auto status = co_await std::move(read);
  // A failed status read skips the stop, as does a router not owned by "desktop"; the exit is
  // requested in each case.
  if (status) {
    tray->scheduler.set_status(status->value);
    if (is_verified_desktop_owned(RouterSnapshot::of(status->value))) {
      auto stop = orchestration::stop(tray->manager, tray->scheduler);
      co_await std::move(stop);  // its outcome changes nothing: the application exits anyway
    }
  }
  app_log::flush();
  tray->shell->request_exit(0);
}

}  // namespace

std::string_view status_text(std::uint8_t text, Language language) {
  // An index out of range falls back to the last row: 12 is not below the size of 12, so it
  // becomes 11, "router state unknown".
  return pick(kStatusTexts[text < kStatusTexts.size() ? text : std::uint8_t{kStateUnknown}], language);
}

std::string_view item_label(std::string_view id, Language language) {
  for (const auto& item : kItems) {
    if (item.id == id) return pick(item.text, language);
  }
  return {};
}

std::string_view window_title(Language language) {
  return pick({"HalverineRouter 控制台", "HalverineRouter Console"}, language);
}

FileDialogWords file_dialog_words(FileDialog dialog, Language language) {
  constexpr std::array<Texts, 4> kTitles = {{
      {"保存日志包", "Save support bundle"},
      {"保存图片", "Save picture"},
      {"保存模型配置", "Save model configuration"},
      {"选择参考图", "Choose a reference picture"},
  }};
  // The titles follow the order of FileDialog. ReferencePicture is 3 and gives "Choose a reference
  // picture" with "_Open"; the other three pair their title with "_Save".
  const auto index = static_cast<std::size_t>(dialog);
  const bool open = dialog == FileDialog::ReferencePicture;
  return {pick(kTitles[index < kTitles.size() ? index : 0], language),
          open ? pick({"打开(_O)", "_Open"}, language) : pick({"保存(_S)", "_Save"}, language),
          pick({"取消(_C)", "_Cancel"}, language)};
}

Presentation presentation(const RouterSnapshot& snapshot) {
  const std::string_view state = snapshot.state;
  // A missing owner counts as not "desktop". So "degraded" without an owner still shows the
  // upstream text but leaves stop disabled, and "desktop_owned" without one falls back to the
  // unknown state.
  const bool desktop = snapshot.owner && *snapshot.owner == "desktop";
  if (state == "absent") return {kStopped, true, false};
  if (state == "starting") return {kStarting, false, false};
  if (state == "degraded") return {kUpstreamUnavailable, false, desktop};
  if (state == "stopping") return {kStopping, false, false};
  if (state == "start_failed") return {kStartFailed, true, false};
  if (state == "desktop_owned") return desktop ? Presentation{kRunning, false, true} : Presentation{kStateUnknown, false, false};
  if (state == "legacy_managed") {
    // The one case in which start and stop are both enabled.
    return desktop ? Presentation{kLegacyNeedsMigration, true, true} : Presentation{kStateUnknown, false, false};
  }
  if (state == "unknown_occupant") return {kPortOccupied, false, false};
  if (state == "external_compatible") return {kExternalRunning, false, false};
  return {kStateUnknown, false, false};
}

bool is_verified_desktop_owned(const RouterSnapshot& snapshot) {
  // With the "desktop" owner, these are exactly the states for which presentation enables stop.
  // Keep the two in step, because quit_task uses this test to decide whether to stop the router.
  return (snapshot.state == "degraded" || snapshot.state == "legacy_managed" ||
          snapshot.state == "desktop_owned") &&
         snapshot.owner && *snapshot.owner == "desktop";
}

TrayMenu initial_menu() {
  // The status text and the enabled flags match kInitialPresentation, so start and stop stay
  // disabled until another presentation is applied.
  TrayMenu menu;
  menu.title = status_text(kChecking, Language::Chinese);
  menu.items = {
      {"status", std::string(status_text(kChecking, Language::Chinese)), false},
      {"", "", true},
      {"open", std::string(item_label("open", Language::Chinese)), true},
      {"start", std::string(item_label("start", Language::Chinese)), false},
      {"stop", std::string(item_label("stop", Language::Chinese)), false},
      {"logs", std::string(item_label("logs", Language::Chinese)), true},
      {"", "", true},
      {"quit", std::string(item_label("quit", Language::Chinese)), true},
  };
  menu.secondary_target = "open";
  return menu;
}

std::expected<std::shared_ptr<TrayState>, std::string> setup(
    Shell& shell, asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
    std::filesystem::path log_directory, std::shared_ptr<LifecycleState> lifecycle) {
  auto tray = std::make_shared<TrayState>(shell, runtime, std::move(manager), std::move(scheduler),
                                          std::move(log_directory), std::move(lifecycle));
  // The handler given to the shell holds a weak pointer, so it does not keep the tray state alive;
  // once the state is gone, menu events do nothing. Locking it keeps the state alive while an
  // event is handled.
  std::weak_ptr<TrayState> weak = tray;
  std::string error = shell.create_tray(initial_menu(), [weak](std::string_view id) {
    if (auto held = weak.lock()) handle_menu_event(held, id);
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return tray;
}

void handle_menu_event(const std::shared_ptr<TrayState>& tray, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(*tray->shell);
  } else if (item_id == "start") {
    run_lifecycle_action(tray, LifecycleAction::Start);
  } else if (item_id == "stop") {
    run_lifecycle_action(tray, LifecycleAction::Stop);
  } else if (item_id == "logs") {
    // The task owns a share of the state until it has run, and the directory lookup stays off the
    // main thread.
    asio::post(*tray->runtime, [tray] { open_logs(*tray->shell, tray->log_directory); });
  } else if (item_id == "quit") {
    request_quit(tray);
  }
}

void show_main_window(Shell& shell) { shell.show_window(); }

void handle_window_event(Shell& shell, WindowEvent event) {
  if (event == WindowEvent::CloseRequested) shell.hide_window();
}

void apply_presentation(TrayState& tray, const Presentation& shown) {
  {
    // Stored as well as drawn, because set_language later redraws from this value.
    std::lock_guard lock(tray.presentation_mutex);
    tray.presentation = shown;
  }
  apply_presentation_text(tray, shown, current_language(tray));
}

std::string apply_presentation_text(TrayState& tray, const Presentation& shown, Language language) {
  const std::string_view text = status_text(shown.text, language);
  tray.shell->set_tray_item("status", text, false);
  tray.shell->set_tray_item("start", item_label("start", language), shown.start_enabled);
  tray.shell->set_tray_item("stop", item_label("stop", language), shown.stop_enabled);
  tray.shell->set_tray_title(text);
  return {};
}

std::string set_language(TrayState* tray, Language language) {
  if (tray == nullptr) return {};
  {
    // Stored before anything is drawn, so an apply_presentation that reads the language after this
    // point already uses the new one.
    std::lock_guard lock(tray->language_mutex);
    tray->language = language;
  }
  for (std::string_view id : {"open", "logs", "quit"}) {
    tray->shell->set_tray_item(id, item_label(id, language), true);
  }
  if (tray->main_window_exists()) tray->shell->set_window_title(window_title(language));
  tray->shell->set_dialog_language(language);
  // Start and stop get their labels with the presentation, which is rendered again.
  return apply_presentation_text(*tray, current_presentation(*tray), language);
}

void run_lifecycle_action(const std::shared_ptr<TrayState>& tray, LifecycleAction action) {
  asio::co_spawn(*tray->runtime, lifecycle_action(tray, action), asio::detached);
}

std::string open_logs(Shell& shell, const std::filesystem::path& log_directory) {
  std::error_code ec;
  std::filesystem::path target = log_directory;
  // With ec, a missing path or a failed lookup counts as no directory instead of throwing. If
  // "/data/logs" is missing, the target becomes "/data"; a bare "logs" has an empty parent and
  // ends in the error text.
  if (!std::filesystem::is_directory(log_directory, ec)) {
    target = log_directory.parent_path();
    if (target.empty()) return "log location is unavailable";
  }
  if (!shell.open(target.string()).empty()) return "cannot open the log location";
  return {};
}

void request_quit(const std::shared_ptr<TrayState>& tray) {
  handle_quit_action(tray, tray->lifecycle->request_quit(tray->main_window_exists()));
}

void resolve_quit(const std::shared_ptr<TrayState>& tray, bool confirmed) {
  // Just the refusal is recorded here; an approved quit is recorded by execute_quit.
  if (!confirmed) record_quit("app.quit_cancelled", "cancelled");
  handle_quit_action(tray, tray->lifecycle->resolve_quit(confirmed));
}

void handle_quit_action(const std::shared_ptr<TrayState>& tray, QuitState result) {
  switch (result) {
    case QuitState::None:
    case QuitState::Deferred:
      return;
    case QuitState::AwaitingConfirmation:
      // The window may be hidden, so it is shown before the page is asked to confirm.
      show_main_window(*tray->shell);
      record_quit("app.quit_requested", "success");
      if (!tray->shell->emit(kDraftQuitEvent, json::Value())) {
        // Without a page no answer would come back through resolve_quit, so the pending
        // confirmation is given up and the application keeps running.
        tray->lifecycle->abandon_confirmation();
        std::fputs("HalverineRouter: cannot deliver draft quit confirmation request\n", stderr);
      }
      return;
    case QuitState::Approved:
      execute_quit(tray);
      return;
  }
}

void execute_quit(const std::shared_ptr<TrayState>& tray) {
  record_quit("app.quit", "success");
  app_log::flush();
  // The gate is claimed before the task is spawned, so a repeated call returns here instead of
  // starting a second quit_task.
  if (!tray->lifecycle->try_begin_quit_operation()) return;
  asio::co_spawn(*tray->runtime, quit_task(tray), asio::detached);
}

}  // namespace quorlane::desktop::shell::tray
