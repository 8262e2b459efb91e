// The application, its window and its settings: the application log and the diagnostic
// snapshot, the opener, launch at login, the paths, the window's visibility, the language, and
// the page's part in the quit negotiation.
#include <string>

#include "desktop/client/records.h"
#include "desktop/commands/bodies.h"
#include "desktop/shell/tray.h"
#include "desktop/state/app_log.h"
#include "desktop/state/autostart.h"
#include "desktop/state/diagnostic_snapshot.h"
#include "desktop/state/diagnostic_store.h"

namespace quorlane::desktop::commands {

namespace {

constexpr std::string_view kReleasePage = QUORLANE_RELEASE_PAGE;

CommandError invalid_limit() { return CommandError("INVALID_PARAMS", "log limit must be between 1 and 200"); }

std::unexpected<CommandError> no_backend() {
  // Without a configuration directory there is nothing to register launch at login with.
  return std::unexpected(CommandError("AUTOSTART_READ_FAILED", "could not read current-user autostart state"));
}

}  // namespace

Outcome app_logs(Context&, const Args& args) {
  const std::uint16_t limit = args.u16("limit");
  if (static_cast<std::uint16_t>(limit - 1) >= 200) return std::unexpected(invalid_limit());
  json::Array records;
  for (const app_log::AppLogRecord& record : app_log::recent(limit)) {
    records.push_back(app_log::AppLogRecord::json_schema().write(record));
  }
  return json::Value(json::Object{{"records", json::Value(std::move(records))}});
}

Outcome diagnostics_snapshot(Context& ctx, const Args&) {
  const DiagnosticSnapshot snapshot = ctx.state->diagnostics->current();
  json::Value value = DiagnosticSnapshot::json_schema().write(snapshot);
  if (!value.is_object()) return std::unexpected(CommandError("SNAPSHOT_FAILED", "cannot encode diagnostic snapshot"));
  value.set("summary", snapshot.summary());
  return value;
}

Outcome open_github_releases(Context& ctx, const Args&) {
  if (kReleasePage.empty() || !ctx.shell.open(kReleasePage).empty()) {
    return std::unexpected(CommandError("OPEN_FAILED", "cannot open the release page"));
  }
  return nullptr;
}

Outcome open_log_location(Context& ctx, const Args&) {
  const std::string error = shell::tray::open_logs(ctx.shell, ctx.state->paths.log_directory);
  if (error.empty()) return nullptr;
  if (error == "log location is unavailable") return std::unexpected(CommandError("INVALID_PATH", error));
  return std::unexpected(CommandError("OPEN_FAILED", "cannot open the log location"));
}

// The launch-at-login bodies fail with their message only (the dispatcher answers it as a
// string); the messages are recorded by the autostart module.
Outcome autostart_get(Context& ctx, const Args&) {
  auto backend = ctx.app.autostart_backend();
  if (!backend) return no_backend();
  auto state = autostart::autostart_get(*backend, ctx.app.autostart_diagnostic());
  if (!state) return std::unexpected(CommandError("AUTOSTART_READ_FAILED", state.error()));
  return json::Value(json::Object{
      {"enabled", state->enabled},
      {"diagnostic", state->diagnostic ? json::Value(*state->diagnostic) : json::Value(nullptr)}});
}

Outcome autostart_set(Context& ctx, const Args& args) {
  auto backend = ctx.app.autostart_backend();
  if (!backend) return no_backend();
  auto on = autostart::autostart_set_immediate(*backend, ctx.app.autostart_diagnostic(), ctx.app.autostart_marker(),
                                               args.boolean("enabled"), *ctx.state->os);
  if (!on) return std::unexpected(CommandError("AUTOSTART_SET_FAILED", on.error()));
  return *on;
}

Outcome prepare_for_uninstall(Context& ctx, const Args&) {
  auto backend = ctx.app.autostart_backend();
  if (!backend) return no_backend();
  auto off = autostart::prepare_for_uninstall(*backend);
  if (!off) return std::unexpected(CommandError("AUTOSTART_DISABLE_FAILED", off.error()));
  // The ordinary exit path: the quit negotiation may still ask the page about a draft.
  ctx.shell.request_exit(0);
  return nullptr;
}

Outcome desktop_paths(Context& ctx, const Args&) { return DesktopPaths::json_schema().write(ctx.state->paths); }

Outcome window_visibility(Context& ctx, const Args& args) {
  ctx.state->scheduler.set_window_visible(args.boolean("visible"));
  return nullptr;
}

Outcome set_native_language(Context& ctx, const Args& args) {
  const std::string& language = args.text("language");
  if (language != "zh-CN" && language != "en") {
    return std::unexpected(CommandError("INVALID_PARAMS", "language must be zh-CN or en"));
  }
  // The workbench's default texts follow the interface language.
  if (ctx.state->workbench && ctx.state->workbench->service) ctx.state->workbench->service->set_language(language);
  const auto chosen = language == "en" ? shell::tray::Language::English : shell::tray::Language::Chinese;
  if (!shell::tray::set_language(ctx.state->tray.get(), chosen).empty()) {
    return std::unexpected(CommandError("NATIVE_UI_UPDATE_FAILED", "could not update native interface language"));
  }
  app_log::record({.level = "info",
                   .event = "settings.changed",
                   .component = "settings",
                   .outcome = "success",
                   .detail = {{"language", language}}});
  return nullptr;
}

Outcome set_agent_draft_dirty(Context& ctx, const Args& args) {
  ctx.state->lifecycle->set_draft_pending(args.record("request").find("dirty")->as_bool());
  return nullptr;
}

Outcome resolve_app_quit(Context& ctx, const Args& args) {
  // The quit negotiation records the answer ("app.quit_cancelled" for a refusal).
  shell::tray::resolve_quit(ctx.state->tray, args.record("request").find("confirmed")->as_bool());
  return nullptr;
}

}  // namespace quorlane::desktop::commands
