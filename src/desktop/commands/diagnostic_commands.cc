// Bodies still to come: each answers INTERNAL until its file is filled in.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome component_versions(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome diagnostics_collect(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome export_support_bundle(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }

}  // namespace quorlane::desktop::commands
