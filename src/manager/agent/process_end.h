#pragma once
// The end of a process this system asked to end (Codex's background service, an agent's session):
// the signal goes under the operation lock, its end is awaited after the locks, through the handle
// pinned to the process, for as long as a process asked to end may take.

#include <chrono>

#include "contract/process_system.h"
#include "manager/agent/lock.h"

namespace quorlane::agent {

// The longest the end of the processes a write or clean-up signals is awaited, never past the
// operation's deadline: three times the resolver's default time-out a process may wait on.
inline constexpr std::chrono::milliseconds kProcessEndWait{15000};

// When a wait for ends that begins now runs out: `kProcessEndWait` from now, or the deadline.
std::chrono::steady_clock::time_point end_wait_until(Deadline deadline);

// Whether the process behind `handle` has ended by `until` (its end awaited until then).
bool ended_by(contract::process::ProcessHandle& handle, std::chrono::steady_clock::time_point until);

}  // namespace quorlane::agent
