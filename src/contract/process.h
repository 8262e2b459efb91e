#pragma once
// Process identity: is the process that now has a pid still the very process that was
// recorded? Pids are reused, so a process is known by its pid, the instant it started and the
// path of its executable. Nothing is trusted or signalled before this check.
//
// Start instants are written as RFC 3339 in UTC with nine fractional digits and "Z"; a recorded
// start may also be in the C library's local-time form "%a %b %e %H:%M:%S %Y".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contract/process_system.h"

namespace quorlane::contract::process {

struct Identity {
  std::int32_t pid = 0;     // values below 1 never identify a process
  std::string started_at;   // the start instant (see above)
  std::string executable;   // absolute, normalised path of the executable

  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class ProcessError : std::uint8_t {
  NotFound = 0,          // no process has this pid (or the pid is below 1)
  IdentityChanged = 1,   // only from `signal`: the pid is no longer the recorded process
  PermissionDenied = 2,  // the system refused to tell or to signal
  Unavailable = 3,       // the information cannot be read or made sense of
};

enum class Status : std::uint8_t {
  Same = 0,     // alive and the recorded process
  Gone = 1,     // no process has this pid any more
  Changed = 2,  // alive but not (or not provably) the recorded process
};

using contract::process::ProcessSystem;

// The identity of the live process `pid`.
std::expected<Identity, ProcessError> inspect(std::int32_t pid,
                                              const ProcessSystem& system = process_system());

// Is the recorded process still alive as itself, running `executable`? Never NotFound: a pid
// without a process is Gone, and so is one whose process has ended but is not yet reaped.
std::expected<Status, ProcessError> validate(const Identity& identity, std::string_view executable,
                                             const ProcessSystem& system = process_system());

// Validates, then sends SIGKILL when `force` is set and SIGINT otherwise. The process is pinned
// before it is validated, so the process checked is the process signalled. A process that is
// not the recorded one gets nothing: IdentityChanged.
std::expected<void, ProcessError> signal(const Identity& identity, std::string_view executable,
                                         bool force,
                                         const ProcessSystem& system = process_system());

// `signal` with the identity's own executable, forced.
std::expected<void, ProcessError> signal_identity(
    const Identity& identity, const ProcessSystem& system = process_system());

// Do a recorded and an observed identity name the same process? False when either is
// incomplete; the error is that of normalising an executable.
std::expected<bool, ProcessError> same_identity(
    const Identity& recorded, const Identity& observed,
    const ProcessSystem& system = process_system());

// Do the two start texts name the same start? The observed text must be RFC 3339; a recorded
// local-time text that falls in a daylight-saving gap or overlap names nothing.
bool same_start_identity(std::string_view recorded, std::string_view observed);

// Are the two start texts provably different starts? Unreadable texts prove nothing.
bool start_identities_distinct(std::string_view recorded, std::string_view observed);

// The effective user id of the process, in decimal.
std::expected<std::string, ProcessError> process_uid(
    std::int32_t pid, const ProcessSystem& system = process_system());

// Trimmed, made absolute against the working directory, cleaned, with the directories above the
// last component resolved (the last component itself is kept, even when it is a link).
// The only error is Unavailable.
std::expected<std::string, ProcessError> normalize_executable(
    std::string_view path, const ProcessSystem& system = process_system());

// Purely lexical: repeated separators, "." and a trailing separator go, ".." removes the
// component before it (never climbing above "/"); an empty result is ".".
std::string clean_path(std::string_view path);

}  // namespace quorlane::contract::process
