/*
 * Finds out which process holds the router's listen port and terminates it under a single-use
 * confirmation. An inspection that offers termination leaves the token, the manager session epoch
 * and the expiry in the shared pending slot; a termination is checked against all three, empties
 * the slot and only then calls the manager. Both paths hold the slot's mutex across their manager
 * calls, so an inspection cannot replace the confirmation while a termination is using it. The
 * router_* bodies at the end adapt these functions to the dispatcher.
 */
#include "desktop/commands/occupant_commands.h"

#include <algorithm>
#include <utility>

#include "common/time.h"
#include "desktop/commands/bodies.h"
#include "desktop/commands/lifecycle_command.h"
#include "desktop/state/listen_override.h"

namespace quorlane::desktop::commands {
namespace {

json::Value no_params() { return json::Value(json::Object{}); }

CommandError invalid_params(std::string message) { return CommandError("INVALID_PARAMS", std::move(message)); }

// An empty text counts as blank too, because all_of holds for an empty range.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The instant of an RFC 3339 text, to the nanosecond.
std::optional<std::chrono::system_clock::time_point> instant(std::string_view text) {
  auto parsed = time::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  std::int64_t nanos = 0;
  std::int64_t scale = 100000000;
  // Each digit is weighted by its place, starting at 100,000,000 ns: "25" gives 200,000,000 +
  // 50,000,000 ns, a quarter of a second. Digits past the ninth are cut off, and an empty fraction
  // adds nothing.
  for (char c : parsed->fraction.substr(0, 9)) {
    nanos += (c - '0') * scale;
    scale /= 10;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(parsed->seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::expected<OccupantTerminationResult, CommandError> terminate(
    shell::AppState& state, secret::SecretString token, std::chrono::system_clock::time_point now) {
  // Held until the function returns, so a second attempt waits and then finds the slot empty.
  std::lock_guard lock(state.pending_occupant->mutex);
  auto& slot = state.pending_occupant->pending;
  if (!slot) return std::unexpected(invalid_params("confirmation token does not match the inspected occupant"));
  // Expiry comes before the token comparison, so a stale confirmation is dropped even when the
  // token is wrong. The bound is exclusive: at now == expires_at it has already expired.
  if (slot->session_epoch != state.manager.session_epoch() || now >= slot->expires_at) {
    slot.reset();
    return std::unexpected(invalid_params("inspected occupant confirmation has expired"));
  }
  // A wrong token leaves the slot filled; the right one still works until the expiry.
  if (slot->confirmation_token.view() != token.view()) {
    return std::unexpected(invalid_params("confirmation token does not match the inspected occupant"));
  }
  // One confirmation serves one attempt.
  const std::uint64_t epoch = slot->session_epoch;
  // Emptied before the manager is called, so a failed call uses up the confirmation as well and a
  // new inspection is needed.
  slot.reset();

  state.scheduler.request_immediate_poll();
  if (state.manager.session_epoch() != epoch) {
    return std::unexpected(invalid_params("inspected occupant belongs to an expired manager session"));
  }
  json::Object params;
  params.push_back({"confirmation_token", json::Value(std::move(token).str())});
  auto result = state.manager.call_for_session<OccupantTerminationResult>(
      "router.force_terminate_occupant", json::Value(std::move(params)), epoch);
  if (!result) return std::unexpected(std::move(result.error()));
  // The port release observation belongs to the session that terminated the occupant.
  if (state.manager.session_epoch() == epoch) {
    state.scheduler.begin_release_observation(epoch);
    state.scheduler.request_immediate_poll();
  }
  return result;
}

}  // namespace

std::expected<OccupantInspection, CommandError> inspect_occupant_command(shell::AppState& state) {
  auto config = listen_override::load_configured(state.paths.data_dir, *state.os);
  if (!config) return std::unexpected(std::move(config.error()));
  std::lock_guard lock(state.pending_occupant->mutex);
  // Emptied before the call, so a failed or mismatched inspection leaves no older confirmation
  // usable. A configuration that fails to load returns earlier and leaves the slot as it was.
  state.pending_occupant->pending.reset();
  auto answer = state.manager.call_with_session_epoch<OccupantInspection>("router.inspect_occupant", no_params());
  if (!answer) return std::unexpected(std::move(answer.error()));
  OccupantInspection& inspection = answer->value;
  if (inspection.listen_addr != config->listen_addr) {
    return std::unexpected(
        CommandError("INVALID_RESPONSE", "occupant inspection listen address must match the configured listener"));
  }
  // Without a token, or with an expiry that is missing or does not parse, the slot stays empty:
  // the inspection is still returned, but a termination after it is refused.
  if (inspection.recovery.action == RecoveryAction::ForceTerminate && inspection.confirmation_token &&
      inspection.expires_at) {
    if (auto expires = instant(*inspection.expires_at)) {
      state.pending_occupant->pending =
          shell::PendingOccupant{secret::SecretString(*inspection.confirmation_token), answer->epoch, *expires};
    }
  }
  return std::move(inspection);
}

std::expected<OccupantTerminationResult, CommandError> force_terminate_occupant_command_at(
    shell::AppState& state, secret::SecretString token, std::chrono::system_clock::time_point now) {
  // A token of exactly 4096 bytes passes. This runs before the slot is looked at, so a malformed
  // token does not disturb a pending confirmation.
  if (token.size() > kMaxConfirmationTokenBytes || blank(token.view())) {
    return std::unexpected(invalid_params("confirmation token is invalid"));
  }
  return terminate(state, std::move(token), now);
}

std::expected<OccupantTerminationResult, CommandError> force_terminate_occupant_command(
    shell::AppState& state, secret::SecretString token) {
  return force_terminate_occupant_command_at(state, std::move(token), std::chrono::system_clock::now());
}

void cancel_release_observation_command(shell::AppState& state) { state.scheduler.cancel_release_observation(); }

// --- The dispatcher's bodies ---------------------------------------------------------------

Outcome router_inspect_occupant(Context& ctx, const Args&) {
  auto inspection = inspect_occupant_command(*ctx.state);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  return json::Codec<OccupantInspection>::write(*inspection);
}

Outcome router_force_terminate_occupant(Context& ctx, const Args& args) {
  const json::Value* given = args.record("request").find("confirmation_token");
  // A missing or non-string token becomes an empty one, which the blank check then refuses as
  // INVALID_PARAMS.
  secret::SecretString token(given != nullptr && given->is_string() ? given->as_string() : std::string());
  return run_lifecycle_command(ctx, [&]() -> Outcome {
    auto result = force_terminate_occupant_command(*ctx.state, std::move(token));
    if (!result) return std::unexpected(std::move(result.error()));
    return OccupantTerminationResult::json_schema().write(*result);
  });
}

Outcome router_cancel_release_observation(Context& ctx, const Args&) {
  // Does not go through run_lifecycle_command, so a running lifecycle operation does not cause a
  // refusal here.
  cancel_release_observation_command(*ctx.state);
  return nullptr;
}

}  // namespace quorlane::desktop::commands
