#pragma once
// Runs one router lifecycle operation of a command inside the lifecycle gate: refused with
// OPERATION_IN_PROGRESS while another runs or a quit is negotiated; a quit deferred meanwhile is
// carried out once the gate is released. Shared by the start, stop and occupant commands.

#include <functional>

#include "desktop/commands/dispatcher.h"

namespace quorlane::desktop::commands {

Outcome run_lifecycle_command(Context& ctx, const std::function<Outcome()>& operation);

}  // namespace quorlane::desktop::commands
