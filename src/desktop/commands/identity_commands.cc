/*
 * Serves the four device identity commands. Each typed function runs one client operation through
 * with_client, records a success and builds the JSON answer; the overloads taking a Context only
 * supply state, endpoints and, for a login, the shell. The last phase seen by a status query is
 * kept between calls behind a mutex, so status queries are recorded on a change, while connect,
 * renew and logout record each success.
 */
#include "desktop/commands/identity_commands.h"

#include "desktop/commands/bodies.h"

#include <mutex>
#include <optional>
#include <string>

#include "common/never_destroyed.h"
#include "desktop/shell/app.h"
#include "desktop/shell/embedded_manager.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::commands {
namespace {

// Only the error's code tells one failure from another, since the message is fixed.
CommandError failure(identity::IdentityError error) {
  return CommandError(std::string(error.code()), std::string(kIdentityFailureMessage));
}

void record_changed(std::string_view stage, std::optional<std::string_view> phase) {
  app_log::AppLogEvent event{.level = "info",
                             .event = "identity.changed",
                             .component = "identity",
                             .outcome = "success",
                             .stage = stage,
                             .flush = true};
  // A login that has just started has no phase to report, so its entry goes out without this
  // detail.
  if (phase) event.detail.push_back({"phase", *phase});
  app_log::record(event);
}

json::Value summary_json(const identity::ConnectionSummary& summary) {
  auto value = json::parse(summary.body());
  // A body that does not parse becomes JSON null, and the command still succeeds.
  return value ? std::move(*value) : json::Value();
}

// Builds a client, runs `operation` on it and drops the client before returning.
template <class Operation>
auto with_client(const shell::AppState& state, const shell::Endpoints& endpoints, Operation operation)
    -> std::expected<typename std::invoke_result_t<Operation, identity::NativeClient&>::value_type, CommandError> {
  auto client = runtime::identity_client(state.paths.data_dir, endpoints, *state.os);
  // A failed build already yields a CommandError and passes through unchanged; only the
  // operation's own error goes through failure().
  if (!client) return std::unexpected(std::move(client.error()));
  auto result = operation(*client);
  if (!result) return std::unexpected(failure(result.error()));
  return std::move(*result);
}

// Runs an operation that ends in a summary, records its stage and replies with the summary.
template <class Operation>
CommandResult summary_command(const shell::AppState& state, const shell::Endpoints& endpoints, std::string_view stage,
                              Operation operation) {
  auto summary = with_client(state, endpoints, operation);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // This leaves the phase remembered by note_status alone, so a status query after a renewal that
  // changed the phase records once more.
  record_changed(stage, summary->phase);
  return summary_json(*summary);
}

}  // namespace

void note_status(const identity::ConnectionSummary& summary) {
  static std::mutex mutex;
  static auto& last = never_destroyed<std::optional<std::string>>();
  {
    // Comparison and update share one lock, so of two threads noting the same new phase only one
    // records it. Phases a, a, b, a give three entries, for the first, third and fourth call. The
    // lock is released before the entry is written.
    std::lock_guard lock(mutex);
    if (last == summary.phase) return;
    last = summary.phase;
  }
  record_changed("status", summary.phase);
}

CommandResult identity_status(const shell::AppState& state, const shell::Endpoints& endpoints) {
  auto summary = with_client(state, endpoints, [](identity::NativeClient& c) { return c.status(); });
  if (!summary) return std::unexpected(std::move(summary.error()));
  note_status(*summary);
  return summary_json(*summary);
}

CommandResult identity_connect(const shell::AppState& state, const shell::Endpoints& endpoints,
                               shell::Shell& shell) {
  auto started = with_client(state, endpoints, [](identity::NativeClient& c) { return c.connect(); });
  if (!started) return std::unexpected(std::move(started.error()));
  // An empty text from open counts as opened. Any other text does not fail the command: the page
  // still gets the address and the code, with browser_opened false.
  const bool opened = shell.open(started->verification_uri).empty();
  record_changed("connect", std::nullopt);
  return json::Object{{"verification_uri", json::Value(started->verification_uri)},
                      {"short_code", json::Value(started->short_code)},
                      {"browser_opened", json::Value(opened)}};
}

CommandResult identity_renew(const shell::AppState& state, const shell::Endpoints& endpoints) {
  return summary_command(state, endpoints, "renew", [](identity::NativeClient& c) { return c.renew(); });
}

CommandResult identity_disconnect(const shell::AppState& state, const shell::Endpoints& endpoints) {
  return summary_command(state, endpoints, "logout", [](identity::NativeClient& c) { return c.logout(); });
}

// --- The dispatcher's rows -------------------------------------------------------------------

Outcome identity_status(Context& ctx, const Args&) {
  // The argument types select the AppState overload above, so this does not recurse.
  return identity_status(*ctx.state, ctx.app.config().endpoints);
}

Outcome identity_connect(Context& ctx, const Args&) {
  return identity_connect(*ctx.state, ctx.app.config().endpoints, ctx.shell);
}

Outcome identity_renew(Context& ctx, const Args&) {
  return identity_renew(*ctx.state, ctx.app.config().endpoints);
}

Outcome identity_disconnect(Context& ctx, const Args&) {
  return identity_disconnect(*ctx.state, ctx.app.config().endpoints);
}

}  // namespace quorlane::desktop::commands
