/*
 * Reads the stored listen address and changes it by writing an override and restarting the
 * application. Setting an address other than the factory one must first pass a gate that questions
 * the manager; setting the factory address or clearing the override skips it. Both changes then
 * take the same path: claim the lifecycle for a restart, write, record, restart, with the claim
 * given back when the write fails. The Context overloads turn the results into JSON.
 */
#include "desktop/commands/listen_commands.h"

#include <utility>

#include "desktop/client/records.h"
#include "desktop/client/types.h"
#include "desktop/commands/bodies.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::commands {
namespace {

json::Value no_params() { return json::Value(json::Object{}); }

CommandError unavailable(std::string message) {
  return CommandError("LISTEN_OVERRIDE_UNAVAILABLE", std::move(message));
}

// Only a failed start counts: a running router with an old access-denied line in its logs gives
// false. The last error is looked at first, then the recent logs, where one matching line is
// enough.
bool status_shows_access_denied(const RouterStatus& status) {
  if (status.state != "start_failed") return false;
  if (listen_override::line_has_access_denied(status.last_error.value_or(""))) return true;
  if (!status.recent_logs) return false;
  for (const std::string& line : *status.recent_logs) {
    if (listen_override::line_has_access_denied(line)) return true;
  }
  return false;
}

// Whether the stored configuration already is what the change asked for.
bool holds(const ListenConfig& config, const std::optional<std::string>& address) {
  // No address means the factory one, and the factory address must not be marked as overridden.
  // Clearing therefore holds only for the factory address with overridden false, and any other
  // address only with overridden true.
  const std::string want = address.value_or(std::string(listen_override::kFactoryListen));
  return config.listen_addr == want && config.overridden == (want != listen_override::kFactoryListen);
}

}  // namespace

std::expected<ListenConfig, CommandError> router_listen_config(const shell::AppState& state) {
  return listen_override::load_configured(state.paths.data_dir, *state.os);
}

std::expected<void, CommandError> require_listen_override_gate(ManagerClient& manager) {
  auto status = manager.call<RouterStatus>("router.status", no_params());
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status_shows_access_denied(*status)) {
    return std::unexpected(unavailable("listen override is only available after a reserved-port listen failure"));
  }
  // Here the error is the passing case: an answer means a process holds the port, and only
  // OCCUPANT_NOT_FOUND proves it free. Any other error is returned, so an inspection that failed
  // never opens the gate.
  auto occupant = manager.call_with_session_epoch<OccupantInspection>("router.inspect_occupant", no_params());
  if (occupant) {
    return std::unexpected(unavailable("listen override is not available while a port occupant exists"));
  }
  if (occupant.error().code() == "OCCUPANT_NOT_FOUND") return {};
  return std::unexpected(std::move(occupant.error()));
}

std::expected<ListenConfig, CommandError> persist_listen_override_and_restart(
    shell::AppState& state, shell::Shell& shell, std::optional<std::string> address, fs::Os& os) {
  // Read before the preparation, so that an abort can hand back the value from before it.
  const bool draft = state.lifecycle->draft_pending();
  // Claimed before anything is written: a refused restart leaves the stored configuration
  // untouched.
  if (!state.lifecycle->prepare_restart()) {
    return std::unexpected(CommandError("LISTEN_OVERRIDE_RESTART_BLOCKED",
                                        "the listen override was not saved because restart is blocked"));
  }
  const std::filesystem::path data_dir = state.paths.data_dir;
  auto stored = address ? listen_override::store_override(data_dir, *address, os)
                        : listen_override::clear_override(data_dir);
  if (!stored) {
    // A store can fail after its rename has put the new file in place (the directory's sync):
    // the next launch would then listen on the new address although the user was told the
    // change failed. Read the file back; when it already holds the change, go on as if the
    // store had succeeded.
    auto now = listen_override::load_configured(data_dir, os);
    // When the file cannot be read back or holds something else, the claim is released and the
    // caller gets the store's error, not that of the second read.
    if (!now || !holds(*now, address)) {
      state.lifecycle->abort_prepared_restart(draft);
      return std::unexpected(std::move(stored.error()));
    }
    stored = std::move(*now);
  }
  // Recorded before the restart, because in the real shell nothing after that call runs.
  app_log::record({.level = "info",
                   .event = "settings.changed",
                   .component = "settings",
                   .outcome = "success",
                   .stage = "listen_override",
                   .detail = {{"result", address ? "set" : "clear"}},
                   .flush = true});
  // The claim is not released on success; it stays in place while the application goes down.
  shell.restart();
  return stored;
}

std::expected<ListenConfig, CommandError> router_set_listen_override(shell::AppState& state, shell::Shell& shell,
                                                                    std::uint16_t port) {
  auto address = listen_override::listen_from_port(port);
  if (!address) return std::unexpected(std::move(address.error()));
  // Returning to the factory address needs no failed start, so the manager is not asked and the
  // change works whatever the router's state.
  if (*address != listen_override::kFactoryListen) {
    auto gate = require_listen_override_gate(state.manager);
    if (!gate) return std::unexpected(std::move(gate.error()));
  }
  return persist_listen_override_and_restart(state, shell, std::move(*address), *state.os);
}

std::expected<ListenConfig, CommandError> router_clear_listen_override(shell::AppState& state,
                                                                      shell::Shell& shell) {
  // No gate here either, but the lifecycle can still refuse the restart.
  return persist_listen_override_and_restart(state, shell, std::nullopt, *state.os);
}

// --- The dispatcher's bodies ---------------------------------------------------------------

Outcome router_listen_config(Context& ctx, const Args&) {
  auto config = router_listen_config(*ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  return ListenConfig::json_schema().write(*config);
}

Outcome router_set_listen_override(Context& ctx, const Args& args) {
  // The dispatcher has already checked that the port is an integer from 0 to 65535;
  // listen_from_port may still refuse it.
  auto config = router_set_listen_override(*ctx.state, ctx.shell, args.u16("port"));
  if (!config) return std::unexpected(std::move(config.error()));
  return ListenConfig::json_schema().write(*config);
}

Outcome router_clear_listen_override(Context& ctx, const Args&) {
  auto config = router_clear_listen_override(*ctx.state, ctx.shell);
  if (!config) return std::unexpected(std::move(config.error()));
  return ListenConfig::json_schema().write(*config);
}

}  // namespace quorlane::desktop::commands
