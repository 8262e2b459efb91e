#pragma once
// What holds the router's listen port, as the manager reports it: the inspection record and the
// termination result that cross the manager protocol, the records the occupant service and the
// platform inspection exchange, and the occupant failures.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/process.h"
#include "contract/protocol.h"

namespace quorlane::manager::occupant {

enum class RecoveryAction : std::uint8_t { ForceTerminate, ManualStopRequired, Unavailable };
enum class RecoveryReason : std::uint8_t {
  ServiceManaged,
  InsufficientPrivilege,
  DifferentUser,
  ProtectedProcess,
  IdentityUnavailable,
};
enum class SupervisorKind : std::uint8_t { WindowsService, SystemdUser, SystemdSystem };
enum class SupervisorScope : std::uint8_t { User, System };
enum class VerificationMode : std::uint8_t { VerifiedIdentity, PidOnly };

std::string_view word(RecoveryAction value);
std::string_view word(RecoveryReason value);
std::string_view word(SupervisorKind value);
std::string_view word(SupervisorScope value);
// "verified_identity" or "windows_pid_only".
std::string_view word(VerificationMode value);

struct Supervisor {
  SupervisorKind kind = SupervisorKind::SystemdUser;
  SupervisorScope scope = SupervisorScope::User;
  std::vector<std::string> identifiers;  // the units or services that own the process
  friend bool operator==(const Supervisor&, const Supervisor&) = default;
};

struct Recovery {
  RecoveryAction action = RecoveryAction::Unavailable;
  std::optional<RecoveryReason> reason;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct Inspection {
  std::int32_t pid = 0;
  std::optional<VerificationMode> verification_mode;
  std::optional<std::string> process_name;
  std::optional<std::string> executable;
  std::string listen_addr;
  Recovery recovery;
  std::optional<Supervisor> supervisor;
  std::optional<std::string> confirmation_token;  // 43 characters of base64url
  std::optional<std::string> expires_at;          // RFC 3339, whole seconds, "Z"
};

struct TerminateResult {
  std::string termination;
  std::string port_state;
  friend bool operator==(const TerminateResult&, const TerminateResult&) = default;
};

// {"process_terminated", "released"}: the one result of a termination.
TerminateResult released_result();

// Wire forms. Absent optional members are left out, except `verification_mode`, which is null;
// a recovery without reason has `action` alone.
json::Value to_json(const Supervisor& supervisor);
json::Value to_json(const Inspection& inspection);
json::Value to_json(const TerminateResult& result);

// Is the supervisor one the desktop may show: 1 to 16 identifiers in strictly ascending byte
// order, a kind that fits its scope, well-formed service or unit names, and a compact JSON form
// of at most 4,096 bytes.
bool valid_supervisor(const Supervisor& supervisor);

// The failures of the occupant service and of the platform inspection. The protocol code of
// each is the one at position value + 22 of the manager's error codes.
enum class OccupantError : std::uint8_t {
  NotFound = 0,
  NotOwned = 1,
  IdentityUnavailable = 2,
  Changed = 3,
  Protected = 4,
  PermissionDenied = 5,
  TerminationFailed = 6,
  ReleaseTimeout = 7,
  ConfirmationExpired = 8,
};

// OCCUPANT_NOT_FOUND ... CONFIRMATION_EXPIRED.
contract::protocol::ErrorCode code(OccupantError error);
// The fixed message, e.g. "port occupant was not found".
std::string_view message(OccupantError error);

// One call of the service: a cancellation flag shared with whoever may cancel it, an optional
// deadline, and the step that gave up when the call could not name its occupant.
struct CallContext {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A fixed snake_case word ("descriptor_scan", "several_holders", ...) that names the step and
  // nothing it saw: no process, path or user. Shared, like the flag, by the contexts made for
  // one call's parts; the first step to give up is the one reported.
  std::shared_ptr<std::string_view> gave_up = std::make_shared<std::string_view>();

  bool is_cancelled() const { return cancelled && cancelled->load(); }
  // Cancelled, or its deadline has passed.
  bool stopped() const {
    return is_cancelled() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
  // Notes `step` as the one that gave up, unless an earlier one was noted.
  void give_up(std::string_view step) const {
    if (gave_up && gave_up->empty()) *gave_up = step;
  }
  std::string_view step() const { return gave_up ? *gave_up : std::string_view(); }
};

// Who listens: the listen address, "tcp4", the kernel's handle of the listening socket in
// lowercase hexadecimal, the process and its owner's user id in decimal.
struct Identity {
  std::string listen;
  std::string protocol;
  std::string socket;
  contract::process::Identity process;
  std::string user;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// What a platform inspection found.
struct Target {
  Identity identity;
  std::string listen_addr;
  std::optional<Supervisor> supervisor;
  std::int32_t pid = 0;
  std::optional<VerificationMode> verification_mode;
  std::optional<RecoveryReason> reason;  // decided by the platform inspection already
};

}  // namespace quorlane::manager::occupant
