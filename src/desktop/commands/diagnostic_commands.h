#pragma once
// The diagnostics and version commands: the manager's diagnostic summary (always one, with a
// local fallback when the manager cannot answer), the component versions, and the support
// bundle written where the user chooses. The bodies block on the manager and the dialog: they
// run on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "desktop/client/types.h"
#include "desktop/shell/app.h"
#include "desktop/state/save_dialog.h"

namespace quorlane::desktop::commands {

using contract::CommandError;

inline constexpr std::size_t kSummaryLimit = 16384;

// Appends "manager recent_failure stage=<stage> code=<code>\n" unless that line is in the
// summary already, cutting the summary (at a UTF-8 character start) so the result stays within
// kSummaryLimit; the new line is never what is cut.
std::string append_manager_failure(std::string summary, const ManagerFailure& failure);

// The router another owner runs, when the status names one in a serving state.
std::optional<ExternalRouterVersion> external_router_version(ManagerClient& manager);

Diagnostics diagnostics_collect(shell::AppState& state);
std::expected<ComponentVersions, CommandError> component_versions(shell::AppState& state);
// Refreshes "last-diagnostics.json" (a failure is ignored), then asks `dialog` for the
// destination and writes the archive there; the path written, which the page shows the user.
std::expected<std::filesystem::path, CommandError> export_support_bundle(shell::AppState& state,
                                                                         desktop::SaveDialog& dialog);

}  // namespace quorlane::desktop::commands
