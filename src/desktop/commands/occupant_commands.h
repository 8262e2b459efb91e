#pragma once
// The port occupant commands: who holds the router's listen port, terminating it with the
// one-time confirmation of the inspection the user saw (same manager session, before its
// expiry), and ending the watch on the port that follows a termination. The manager decides
// whether a process may be terminated; the desktop ties the termination to the inspection.
//
// The bodies block on the manager: they run on the blocking pool.

#include <chrono>
#include <expected>
#include <string>

#include "contract/error.h"
#include "desktop/client/types.h"
#include "desktop/shell/app.h"

namespace quorlane::desktop::commands {

using contract::CommandError;

inline constexpr std::size_t kMaxConfirmationTokenBytes = 4096;

std::expected<OccupantInspection, CommandError> inspect_occupant_command(shell::AppState& state);

// The termination itself; its callers hold the lifecycle gate.
std::expected<OccupantTerminationResult, CommandError> force_terminate_occupant_command(
    shell::AppState& state, secret::SecretString token);
// The same at `now` (every expiry check uses this one instant).
std::expected<OccupantTerminationResult, CommandError> force_terminate_occupant_command_at(
    shell::AppState& state, secret::SecretString token, std::chrono::system_clock::time_point now);

void cancel_release_observation_command(shell::AppState& state);

}  // namespace quorlane::desktop::commands
