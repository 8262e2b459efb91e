#pragma once
// The device identity's commands: its state, a login by device authorization (the verification
// page opened in the user's browser), a renewal and a disconnection. Each call builds its own
// identity client for the data directory and drops it before the closing steps, so every
// command reads the identity afresh from the store that the maintenance loop and the router
// share.
//
// Each body blocks (store transactions, network exchanges): run it off the main thread.

#include <string_view>

#include "desktop/commands/result.h"
#include "desktop/shell/endpoints.h"
#include "identity/client.h"

namespace quorlane::desktop::shell {
struct AppState;
class Shell;
}  // namespace quorlane::desktop::shell

namespace quorlane::desktop::commands {

// The message of every failed identity operation; the code is the identity error's.
inline constexpr std::string_view kIdentityFailureMessage = "certificate operation could not complete";

// The clients are built for the state's data directory and the services in `endpoints`.
CommandResult identity_status(const shell::AppState& state, const shell::Endpoints& endpoints);
// {"verification_uri", "short_code", "browser_opened"}; the page is opened through `shell`.
CommandResult identity_connect(const shell::AppState& state, const shell::Endpoints& endpoints,
                               shell::Shell& shell);
CommandResult identity_renew(const shell::AppState& state, const shell::Endpoints& endpoints);
CommandResult identity_disconnect(const shell::AppState& state, const shell::Endpoints& endpoints);

// Records "identity.changed" (stage "status") when the phase differs from the last one noted
// in this process; the first call always records.
void note_status(const identity::ConnectionSummary& summary);

}  // namespace quorlane::desktop::commands
