/*
 * Turns failures from discovery, agent operations, the port occupant and the router supervisor
 * into errors with fixed English messages. Each protocol mapper looks the code up in its own small
 * table or switch and builds the result through `sanitize_protocol_error`, directly or by way of
 * `closed_error`. Supervisor failures take two steps: `lifecycle_error_from_supervisor` first
 * builds a `LifecycleError` with stage, number and diagnostic text, then `map_lifecycle_error`
 * keeps only its code. `startup_diagnostic` reads the stage and number from that same intermediate
 * error, so it has to be given the `LifecycleError` and not the protocol error. The functions keep
 * no state between calls.
 */
#include "manager/errors.h"

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "contract/redaction.h"
#include "manager/agent/located.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan_cleanup.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/sidecar_plan.h"
#include "manager/agent/trust.h"

namespace quorlane::manager::errors {
namespace {

using contract::redaction::sanitize_protocol_error;
using router::StartupKind;

// One row of a mapper's table. The message is a view, so rows must be built from string literals:
// the table itself is a temporary that is gone once the lookup ends, while the returned view is
// used after it.
struct Fixed {
  ErrorCode code;
  std::string_view message;
};

// Scans in order and returns the first match. An empty result means the code is not one this
// mapper knows, and each caller then picks its own fallback.
std::optional<std::string_view> message_for(ErrorCode code, std::initializer_list<Fixed> table) {
  for (const Fixed& f : table) {
    if (f.code == code) return f.message;
  }
  return std::nullopt;
}

// An empty text counts as missing, just like no text at all.
bool present(std::optional<std::string_view> text) { return text && !text->empty(); }

// Agent failures whose details name a file and the rule it breaks: what is wrong with that file,
// and what to do where the user can mend it.
struct RuleMessage {
  ErrorCode code;
  std::string_view rule;
  std::string_view message;
};
// Rows match on code and rule together, so a rule reported under another code keeps that code's
// general message. A new row takes effect only if its code is also in the table inside
// `map_agent_error`, because unknown codes return before these rows are read.
constexpr RuleMessage kRuleMessages[] = {
    {ErrorCode::ConfigInvalid, agent::kOwnDirsRule, agent::kOwnDirsMessage},
    {ErrorCode::ConfigInvalid, agent::kSameLocationRule, agent::kMovedMessage},
    {ErrorCode::ConfigInvalid, agent::kValidFileRule,
     "Agent configuration file cannot be used for the clean-up; mend it or move it aside, then "
     "clean up again"},
    {ErrorCode::ConfigNotWritable, agent::kWritableFileRule,
     "Agent configuration file is not writable; make it and its folder writable, then clean up "
     "again"},
    {ErrorCode::ConfigInvalid, agent::kValueWithinLimitRule, agent::kValueTooLongMessage},
    {ErrorCode::ConfigInvalid, agent::kFollowablePathRule,
     "Agent configuration path cannot be followed: its links form a loop; mend or remove the link "
     "that loops, then try again"},
    {ErrorCode::ConfigInvalid, agent::kAbsoluteVariableRule, agent::kRelativeVariableMessage},
    {ErrorCode::ConfigInvalid, agent::kPresentFolderRule,
     "Agent configuration folder is away: a link on its way leads to nothing; bring the folder "
     "back, or remove the link if the folder is gone for good, then try again"},
    {ErrorCode::ConfigInvalid, agent::kMountedStorageRule, agent::kStorageAwayMessage},
    {ErrorCode::ConfigInvalid, agent::kCoveredStorageRule, agent::kStorageCoveredMessage},
    {ErrorCode::ConfigInvalid, agent::kIdentifiableStorageRule, agent::kStorageUntoldMessage},
    {ErrorCode::ConfigInvalid, agent::kIdentifiableMountRule, agent::kMountUntoldMessage},
    {ErrorCode::ConfigInvalid, agent::kSwitchedProviderRule, agent::kSwitchedProviderMessage},
    {ErrorCode::ConfigInvalid, agent::kLayerAboveRule,
     "Agent configuration is overridden by an administrator's file that sends the agent "
     "elsewhere or gives it another key; ask whoever manages this computer to change it, then try "
     "again"},
    {ErrorCode::ModelStateInvalid, agent::kValidStateRule,
     "Agent model state file is invalid; move it aside, then try again"},
    {ErrorCode::ModelStateInvalid, agent::kUnchangedSinceDiscoveryRule,
     agent::kUnchangedSinceDiscoveryMessage},
};

// Sorts each startup kind under the step a reader of the diagnostic line should look at. Bad
// arguments and a bad configuration count as process launch, since they stop the router before it
// serves.
StartupStage stage_of(StartupKind kind) {
  switch (kind) {
    case StartupKind::ArgumentsInvalid:
    case StartupKind::ConfigInvalid:
    case StartupKind::BackendStartFailed:
    case StartupKind::ListenFailed: return StartupStage::ProcessLaunch;
    case StartupKind::LogOpenFailed: return StartupStage::LogOpen;
    case StartupKind::TlsMaterialInvalid: return StartupStage::IdentityValidate;
    case StartupKind::ProbeSetupFailed:
    case StartupKind::UpstreamProbeFailed: return StartupStage::Readiness;
    case StartupKind::ShutdownFailed:
    case StartupKind::RouterFailure: return StartupStage::ProcessExit;
  }
  // Reached only by a value that none of the cases names.
  return StartupStage::IdentityValidate;
}

// The same refusal has a different number on each system, so the numbers are listed side by side:
// an address in use is 48 on macOS, 98 on Linux and 10048 on Windows. A missing or unlisted number
// gives the plain "failed".
std::string_view listen_refusal(std::optional<int> os_error) {
  if (!os_error) return "failed";
  switch (*os_error) {
    case 13:
    case 10013: return "access_denied";
    case 48:
    case 98:
    case 10048: return "address_in_use";
    default: return "failed";
  }
}

}  // namespace

std::string_view stage_name(std::optional<StartupStage> stage) {
  // Indexed by the numeric value of `StartupStage`, so the order here must follow the enum:
  // `Readiness` is 4 and picks the fifth name. A new stage needs its name at the same position and
  // a larger array size.
  static constexpr std::array<std::string_view, 9> kNames = {
      "log_directory",     "log_open",        "process_launch",
      "process_inspect",   "readiness",       "identity_validate",
      "state_reconcile",   "state_persist",   "process_exit"};
  if (!stage) return "unknown";
  return kNames[static_cast<std::size_t>(*stage)];
}

// Works on a copy, so the code, stage and system number carry over and the original error stays as
// it was.
LifecycleError LifecycleError::with_output(std::string_view text) const {
  LifecycleError copy = *this;
  copy.output = std::string(text);
  return copy;
}

ProtocolError closed_error(ErrorCode code, std::string_view message) {
  return sanitize_protocol_error(code, message, std::nullopt);
}

ProtocolError timeout_error() { return closed_error(ErrorCode::OperationTimeout, "operation timed out"); }
ProtocolError unknown_method() { return closed_error(ErrorCode::UnknownMethod, "unknown method"); }
ProtocolError method_unavailable() {
  return closed_error(ErrorCode::InvalidRequest, "method is unavailable");
}

// `health_required` decides which text proves the router usable. A degraded router with version
// "0.6.1" and no health text passes when health is not required, and gives `RouterDegraded` when
// it is.
std::optional<ProtocolError> discovery_error(DiscoveryState state, bool health_required,
                                             std::optional<std::string_view> health,
                                             std::optional<std::string_view> version) {
  switch (state) {
    case DiscoveryState::DesktopOwned:
    case DiscoveryState::ExternalCompatible:
      // The version is not consulted for these two states: without the health requirement they
      // pass even when both texts are missing.
      if (health_required && !present(health)) {
        return closed_error(ErrorCode::RouterDegraded, "router health is unavailable");
      }
      return std::nullopt;
    case DiscoveryState::Degraded:
      if (health_required ? present(health) : present(version)) return std::nullopt;
      return closed_error(ErrorCode::RouterDegraded, "router endpoint is unavailable");
    case DiscoveryState::Stale:
      return closed_error(ErrorCode::RouterStateStale, "router state is stale");
    case DiscoveryState::LegacyManaged:
      return closed_error(ErrorCode::RouterLegacyManaged, "a legacy desktop router is still running");
    case DiscoveryState::Absent:
      return closed_error(ErrorCode::RouterNotFound, "router was not found");
    case DiscoveryState::UnknownOccupant:
      return closed_error(ErrorCode::PortOccupied, "router port is occupied by an unknown process");
  }
  return std::nullopt;
}

ProtocolError map_agent_error(const agent::OperationError& error) {
  auto message = message_for(
      error.code,
      {
          {ErrorCode::InvalidParams, "invalid Agent parameters"},
          {ErrorCode::AgentNotFound, "selected Agent was not found"},
          {ErrorCode::ConfigInvalid, "Agent configuration is invalid"},
          {ErrorCode::ConfigNotWritable, "Agent configuration is not writable"},
          {ErrorCode::PreviewStale, "Agent preview is stale"},
          {ErrorCode::BackupFailed, "Agent configuration backup failed"},
          {ErrorCode::WriteFailed, "Agent configuration write failed"},
          {ErrorCode::RollbackFailed, "Agent configuration rollback failed"},
          {ErrorCode::OperationTimeout, "Agent operation timed out"},
          {ErrorCode::ModelCatalogStale, "Agent model catalog is stale"},
          {ErrorCode::ModelConfigInvalid, "Agent model configuration is invalid"},
          {ErrorCode::ModelNotAvailable, "A selected model is no longer available"},
          {ErrorCode::ManagedConfigDrift, "Managed Agent configuration drift requires approval"},
          {ErrorCode::ModelStateInvalid, "Agent model state is invalid"},
          {ErrorCode::AgentOperationBusy, "Another Agent operation is in progress"},
          {ErrorCode::CodexAuthUnsupported, "Codex authentication policy is unsupported"},
          {ErrorCode::AgentNotManaged, "Agent is not managed by HalverineRouter"},
      });
  std::optional<contract::protocol::ErrorDetails> details;
  // A path without its rule, or a rule without its path, is dropped, and `other` goes with it.
  if (error.path && error.rule) {
    details = contract::protocol::ErrorDetails{*error.path, *error.rule, error.other};
  }
  // An unknown code is reported as a failed write under a general message. The details still
  // travel, but no rule message is looked up.
  if (!message) return sanitize_protocol_error(ErrorCode::WriteFailed, "Agent operation failed", details);
  // A row for the broken rule replaces the general message while the code stays the same. For
  // example, `ConfigInvalid` with `kFollowablePathRule` tells the user about the looping link
  // instead of "Agent configuration is invalid". Without details no row can match.
  for (const RuleMessage& r : kRuleMessages) {
    if (details && r.code == error.code && r.rule == details->rule) message = r.message;
  }
  return sanitize_protocol_error(error.code, *message, std::move(details));
}

ProtocolError map_occupant_code(ErrorCode code, std::string_view step) {
  auto message = message_for(
      code, {
                {ErrorCode::OccupantNotFound, "port occupant was not found"},
                {ErrorCode::OccupantNotOwned, "port occupant belongs to another user"},
                {ErrorCode::OccupantIdentityUnavailable, "port occupant identity is unavailable"},
                {ErrorCode::OccupantChanged, "port occupant changed"},
                {ErrorCode::OccupantProtected, "port occupant is protected"},
                {ErrorCode::OccupantPermissionDenied, "permission to terminate port occupant was denied"},
                {ErrorCode::OccupantTerminationFailed, "port occupant could not be terminated"},
                {ErrorCode::PortReleaseTimeout, "router port was not released"},
                {ErrorCode::ConfirmationExpired, "occupant confirmation expired"},
            });
  ProtocolError out = message ? closed_error(code, *message)
                              : closed_error(ErrorCode::OccupantIdentityUnavailable,
                                             "port occupant identity is unavailable");
  // The step is added after `closed_error` has run, so it does not pass through the sanitizer.
  // Callers must pass a fixed word, not text taken from the system or a process.
  if (!step.empty()) out.details = contract::protocol::ErrorDetails{"/occupant", std::string(step)};
  return out;
}

ProtocolError map_lifecycle_error(const LifecycleError& error) {
  auto message = message_for(
      error.code, {
                      {ErrorCode::InvalidParams, "invalid router lifecycle parameters"},
                      {ErrorCode::RouterNotFound, "router was not found"},
                      {ErrorCode::RouterAlreadyRunning, "router is already running"},
                      {ErrorCode::RouterStartFailed, "router could not be started"},
                      {ErrorCode::RouterNotReady, "router did not become ready"},
                      {ErrorCode::RouterDegraded, "router upstream is unavailable"},
                      {ErrorCode::RouterNotOwned, "router is not owned by this desktop session"},
                      {ErrorCode::RouterStateStale, "router state is stale"},
                      {ErrorCode::RouterLegacyManaged, "a legacy desktop router requires verified migration"},
                      {ErrorCode::PortOccupied, "router port is occupied"},
                      {ErrorCode::OperationTimeout, "router operation timed out"},
                  });
  // The fallback shares its code with a failed start but not its message, so "router operation
  // failed" shows that the code was outside this table.
  if (!message) return closed_error(ErrorCode::RouterStartFailed, "router operation failed");
  return closed_error(error.code, *message);
}

LifecycleError lifecycle_error_from_supervisor(const router::SupervisorError& error) {
  using E = router::SupervisorError;
  LifecycleError out;
  if (const auto* startup = std::get_if<E::Startup>(&error.error)) {
    const StartupKind kind = startup->error.kind;
    // Only these two kinds blame the caller's input; the other startup kinds become a failed
    // start, and the stage tells them apart.
    out.code = kind == StartupKind::ArgumentsInvalid || kind == StartupKind::ConfigInvalid
                   ? ErrorCode::InvalidParams
                   : ErrorCode::RouterStartFailed;
    out.stage = stage_of(kind);
    if (startup->error.os_error) out.os_error = *startup->error.os_error;
    out.output = fmt::format("reason={}", router::startup_kind_name(kind));
    // A refused listen gets a second word in the output. With system number 98 the error has stage
    // `ProcessLaunch`, code `RouterStartFailed` and output ending in "
    // listen_refusal=address_in_use".
    if (kind == StartupKind::ListenFailed) {
      out.output += fmt::format(" listen_refusal={}", listen_refusal(startup->error.os_error));
    }
    return out;
  }
  // From here on only the code is set. Stage, number and output stay empty, so
  // `startup_diagnostic` prints "stage=unknown" for these errors.
  if (const auto* failure = std::get_if<E::Failure>(&error.error)) {
    out.code = failure->code;
  } else if (std::holds_alternative<E::AlreadyRunning>(error.error)) {
    out.code = ErrorCode::RouterAlreadyRunning;
  } else if (std::holds_alternative<E::TimedOut>(error.error)) {
    out.code = ErrorCode::OperationTimeout;
  } else {
    // Takes whatever alternatives are not tested above, so one newly added to the supervisor's
    // error would also be reported as degraded until it gets its own branch.
    out.code = ErrorCode::RouterDegraded;
  }
  return out;
}

// Leaves `output` out, so a caller that wants the reason text must write it separately. A listen
// refused with number 98 gives "stage=process_launch code=ROUTER_START_FAILED os_error=98".
std::string startup_diagnostic(const LifecycleError& error) {
  std::string line = fmt::format("stage={} code={}", stage_name(error.stage),
                                 contract::protocol::wire_name(error.code));
  if (error.os_error && *error.os_error != 0) line += fmt::format(" os_error={}", *error.os_error);
  return line;
}

}  // namespace quorlane::manager::errors
