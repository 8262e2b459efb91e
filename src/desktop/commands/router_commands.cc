// Bodies still to come: each answers INTERNAL until its file is filled in.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome router_status(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome router_health(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome router_logs(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome poll_snapshot(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome router_start(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome router_stop(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }

}  // namespace quorlane::desktop::commands
