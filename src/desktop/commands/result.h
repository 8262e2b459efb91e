#pragma once
// What a command body gives back: its result as JSON, or the command error the dispatcher
// converts (and logs) on the way to the page.

#include <expected>

#include "common/json.h"
#include "contract/error.h"

namespace quorlane::desktop::commands {

using contract::CommandError;
using CommandResult = std::expected<json::Value, CommandError>;

}  // namespace quorlane::desktop::commands
