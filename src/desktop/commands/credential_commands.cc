// Bodies still to come: each answers INTERNAL until its file is filled in.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome get_credential(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome save_credential(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome delete_credential(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome apikey_usage(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }

}  // namespace quorlane::desktop::commands
