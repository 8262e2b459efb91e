#pragma once
// How failures leave the manager: every one becomes a protocol error with a fixed English
// message chosen by its code. Internal detail (paths, process output, system messages) travels
// only in a lifecycle error's output and in the start-failure diagnostic line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/protocol.h"
#include "contract/protocol_records.h"
#include "manager/agent/types.h"
#include "manager/types.h"
#include "router/supervisor.h"

namespace quorlane::manager::errors {

using contract::protocol::ErrorCode;
using contract::protocol::ProtocolError;

// The step of a router start, stop or migration that failed, as diagnostic text names it.
enum class StartupStage : std::uint8_t {
  LogDirectory = 0,     // "log_directory"
  LogOpen = 1,          // "log_open"
  ProcessLaunch = 2,    // "process_launch"
  ProcessInspect = 3,   // "process_inspect"
  Readiness = 4,        // "readiness"
  IdentityValidate = 5, // "identity_validate"
  StateReconcile = 6,   // "state_reconcile"
  StatePersist = 7,     // "state_persist"
  ProcessExit = 8,      // "process_exit"
};

// The stage's name; "unknown" for none.
std::string_view stage_name(std::optional<StartupStage> stage);

// The error of router start, stop and migration. Only the code reaches the wire.
struct LifecycleError {
  std::optional<std::int64_t> os_error;
  std::string output;  // diagnostic text; for supervisor failures it starts with "reason="
  std::optional<StartupStage> stage;
  ErrorCode code = ErrorCode::RouterStartFailed;

  // The same error with `output` replaced.
  [[nodiscard]] LifecycleError with_output(std::string_view text) const;
  friend bool operator==(const LifecycleError&, const LifecycleError&) = default;
};

// A protocol error with this code and fixed message, no details.
ProtocolError closed_error(ErrorCode code, std::string_view message);

// A failure with a fixed code and message, as readers report it before it becomes a protocol
// error.
struct FixedError {
  ErrorCode code;
  std::string_view message;
  ProtocolError protocol() const { return closed_error(code, message); }
  friend bool operator==(const FixedError&, const FixedError&) = default;
};
ProtocolError timeout_error();       // OPERATION_TIMEOUT "operation timed out"
ProtocolError unknown_method();      // UNKNOWN_METHOD "unknown method"
ProtocolError method_unavailable();  // INVALID_REQUEST "method is unavailable"

// The error a caller reports for a discovery state, or none when the state serves its purpose.
// A health or version text counts only when present and not empty.
std::optional<ProtocolError> discovery_error(DiscoveryState state, bool health_required,
                                             std::optional<std::string_view> health,
                                             std::optional<std::string_view> version);

// An agent failure with its code's fixed message; its path and rule become details only when
// both are present.
ProtocolError map_agent_error(const agent::OperationError& error);

// The port-occupant codes keep their code with a fixed message; any other code gives
// OCCUPANT_IDENTITY_UNAVAILABLE. The step that gave up, when one is named (a fixed snake_case
// word of the occupant service's), goes with it as the details {"/occupant", step}.
ProtocolError map_occupant_code(ErrorCode code, std::string_view step = {});

// Only the code is used; codes outside the lifecycle's own give ROUTER_START_FAILED
// "router operation failed".
ProtocolError map_lifecycle_error(const LifecycleError& error);

LifecycleError lifecycle_error_from_supervisor(const router::SupervisorError& error);

// "stage=<name> code=<CODE>" and " os_error=<n>" when a number other than 0 is recorded.
std::string startup_diagnostic(const LifecycleError& error);

}  // namespace quorlane::manager::errors
