/*
 * Gathers diagnostics and versions from the manager and degrades step by step when it cannot
 * answer. A collect call yields either the manager's record, completed with the client's last
 * recorded failure, or a local summary built from that failure or from the call's own error. A
 * missing external router only leaves its field empty, while a failed manager.info fails the
 * version command. The Context overloads at the end unwrap the state and encode the result.
 */
#include "desktop/commands/diagnostic_commands.h"

#include <utility>

#include "desktop/client/records.h"
#include "desktop/commands/bodies.h"
#include "desktop/state/paths.h"
#include "desktop/state/support_bundle.h"

namespace quorlane::desktop::commands {
namespace {

json::Value no_params() { return json::Value(json::Object{}); }

std::string failure_line(const ManagerFailure& failure) {
  return "manager recent_failure stage=" + failure.stage + " code=" + failure.code + "\n";
}

std::optional<ManagerFailure> ring_failure(const ManagerClient& manager) {
  auto last = manager.diagnostics().last();
  if (!last) return std::nullopt;
  return ManagerFailure{last->stage, last->code};
}

}  // namespace

std::string append_manager_failure(std::string summary, const ManagerFailure& failure) {
  const std::string line = failure_line(failure);
  std::string_view trimmed = line;
  // The search text loses its line end, so a summary that ends in this line without a newline
  // still counts as holding it.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ' || trimmed.back() == '\t' ||
                              trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (summary.find(trimmed) != std::string::npos) return summary;
  const std::string_view separator = !summary.empty() && summary.back() != '\n' ? "\n" : "";
  const std::size_t needed = line.size() + separator.size();
  // Compared before subtracting because size_t would wrap; a room of 0 drops the old summary
  // entirely. With a 50-byte line and a 1-byte separator, room is 16384 - 51 = 16333.
  const std::size_t room = needed >= kSummaryLimit ? 0 : kSummaryLimit - needed;
  if (summary.size() > room) {
    // Steps back over UTF-8 continuation bytes: if a character fills bytes 16332 to 16334 and room
    // is 16333, the cut moves to 16332 and the whole character goes.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(summary[cut]) & 0xC0) == 0x80) --cut;
    summary.resize(cut);
  }
  summary.append(separator);
  summary.append(line);
  return summary;
}

std::optional<ExternalRouterVersion> external_router_version(ManagerClient& manager) {
  auto status = manager.call<RouterStatus>("router.status", no_params());
  if (!status || !status->owner || *status->owner == "desktop") return std::nullopt;
  if (status->state != "degraded" && status->state != "desktop_owned" && status->state != "external_compatible") {
    return std::nullopt;
  }
  auto version = manager.call<RouterVersion>("router.version", no_params());
  if (!version) return std::nullopt;
  return ExternalRouterVersion{*status->owner, version->version};
}

Diagnostics diagnostics_collect(shell::AppState& state) {
  auto answer = state.manager.call<Diagnostics>("diagnostics.collect", no_params());
  if (answer) {
    Diagnostics diagnostics = std::move(*answer);
    // A failure the manager reports itself wins over the client's own record.
    if (!diagnostics.manager_failure) diagnostics.manager_failure = ring_failure(state.manager);
    if (diagnostics.manager_failure) {
      diagnostics.summary = append_manager_failure(std::move(diagnostics.summary), *diagnostics.manager_failure);
    }
    return diagnostics;
  }
  // After a failed call the client's last recorded failure comes first, then the error's own stage
  // if it has one; with neither, the summary is the plain "manager unavailable".
  std::optional<ManagerFailure> failure = ring_failure(state.manager);
  if (!failure && answer.error().stage()) failure = ManagerFailure{*answer.error().stage(), answer.error().code()};
  Diagnostics fallback;
  fallback.summary =
      failure ? "manager bootstrap stage=" + failure->stage + " code=" + failure->code : "manager unavailable";
  // Moved only now, since the summary above still reads it.
  fallback.manager_failure = std::move(failure);
  return fallback;
}

std::expected<ComponentVersions, CommandError> component_versions(shell::AppState& state) {
  auto info = state.manager.call<ManagerInfo>("manager.info", no_params());
  if (!info) return std::unexpected(std::move(info.error()));
  return ComponentVersions{info->version, info->management_protocol_version,
                           external_router_version(state.manager)};
}

std::expected<std::filesystem::path, CommandError> export_support_bundle(shell::AppState& state,
                                                                         desktop::SaveDialog& dialog) {
  // One snapshot serves both the file and the archive, so the two describe the same moment.
  const DiagnosticSnapshot snapshot = state.diagnostics->current();
  (void)snapshot.write_atomic(paths::last_diagnostics_path(state.paths.data_dir), *state.os);
  return support_bundle::export_support_bundle(snapshot, state.paths.log_directory, dialog,
                                               {.os = state.os});
}

// --- The dispatcher's bodies ---------------------------------------------------------------

Outcome diagnostics_collect(Context& ctx, const Args&) {
  // There is no error branch: the fallback record stands in when the manager fails.
  return Diagnostics::json_schema().write(diagnostics_collect(*ctx.state));
}

Outcome component_versions(Context& ctx, const Args&) {
  auto versions = component_versions(*ctx.state);
  if (!versions) return std::unexpected(std::move(versions.error()));
  return ComponentVersions::json_schema().write(*versions);
}

Outcome export_support_bundle(Context& ctx, const Args&) {
  // Without a dialog there is no destination to ask for, so the command fails before the last
  // diagnostics file is rewritten.
  if (!ctx.state->save_dialog) return std::unexpected(CommandError("EXPORT_FAILED", "export task failed"));
  auto exported = export_support_bundle(*ctx.state, *ctx.state->save_dialog);
  if (!exported) return std::unexpected(std::move(exported.error()));
  return json::Value(exported->string());
}

}  // namespace quorlane::desktop::commands
