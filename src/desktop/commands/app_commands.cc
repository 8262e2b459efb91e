// Bodies still to come: each answers INTERNAL until its file is filled in.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome app_logs(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome diagnostics_snapshot(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome open_github_releases(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome open_log_location(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome autostart_get(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome autostart_set(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome prepare_for_uninstall(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome desktop_paths(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome window_visibility(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome set_native_language(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome set_agent_draft_dirty(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome resolve_app_quit(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }

}  // namespace quorlane::desktop::commands
