#pragma once
// The listen address commands: the effective address, and storing or clearing the user's
// override. A change takes effect through a restart of the whole application, which the
// changing commands carry out themselves; they are allowed only after the router was refused
// its listen port (access denied) with no process holding it, and never during a router
// lifecycle operation or a quit.
//
// The changing bodies block on the manager: they run on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/fs.h"
#include "contract/error.h"
#include "desktop/shell/app.h"
#include "desktop/shell/shell.h"
#include "desktop/state/listen_override.h"

namespace quorlane::desktop::commands {

using contract::CommandError;
using listen_override::ListenConfig;

std::expected<ListenConfig, CommandError> router_listen_config(const shell::AppState& state);

// Never returns on success in the real shell (the process restarts); the fake shell records
// the restart and the body returns the stored configuration.
std::expected<ListenConfig, CommandError> router_set_listen_override(shell::AppState& state,
                                                                    shell::Shell& shell,
                                                                    std::uint16_t port);
std::expected<ListenConfig, CommandError> router_clear_listen_override(shell::AppState& state,
                                                                      shell::Shell& shell);

// Passes when the router failed to start with an access-denied listen refusal and no process
// holds the port.
std::expected<void, CommandError> require_listen_override_gate(ManagerClient& manager);

// Stores `address` (clears the override without one), records "settings.changed" and asks the
// shell to restart. Refused while the gate is held or a quit is under way. `os` is the file
// system seam of the store.
std::expected<ListenConfig, CommandError> persist_listen_override_and_restart(
    shell::AppState& state, shell::Shell& shell, std::optional<std::string> address,
    fs::Os& os);

}  // namespace quorlane::desktop::commands
