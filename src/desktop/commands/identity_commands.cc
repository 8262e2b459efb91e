// Bodies still to come: each answers INTERNAL until its file is filled in.
#include "desktop/commands/bodies.h"

namespace quorlane::desktop::commands {

Outcome identity_status(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome identity_connect(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome identity_renew(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }
Outcome identity_disconnect(Context&, const Args&) { return std::unexpected(contract::CommandError("INTERNAL", "command is not built yet")); }

}  // namespace quorlane::desktop::commands
