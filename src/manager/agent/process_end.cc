#include "manager/agent/process_end.h"

#include <algorithm>

namespace quorlane::agent {

std::chrono::steady_clock::time_point end_wait_until(Deadline deadline) {
  const auto until = std::chrono::steady_clock::now() + kProcessEndWait;
  return deadline ? std::min(until, *deadline) : until;
}

bool ended_by(contract::process::ProcessHandle& handle, std::chrono::steady_clock::time_point until) {
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 until - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  auto ended = handle.wait_for_exit(left);
  // Signalled and not seen to end: still ending, whatever kept the wait from telling.
  return ended && *ended;
}

}  // namespace quorlane::agent
