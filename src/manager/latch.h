#pragma once
// The start-failure latch: the last failed desktop start, kept for the status and log methods
// until a desktop start or migration succeeds. It lives as long as one manager session.

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/protocol_records.h"
#include "manager/errors.h"

namespace quorlane::manager::latch {

struct LatchedFailure {
  std::string message;             // the start-up diagnostic line
  std::vector<std::string> logs;   // that line, then the redacted output's last 199 lines
  bool absent_start_allowed = false;  // the failure was at "state_reconcile"
  friend bool operator==(const LatchedFailure&, const LatchedFailure&) = default;
};

inline constexpr std::size_t kLatchedLines = 200;

class FailureLatch {
 public:
  // Latches an error that carries a start-up stage, replacing any earlier one.
  void latch(const errors::LifecycleError& error);
  void clear();
  std::optional<LatchedFailure> get() const;
  // A start from "absent" is allowed: nothing is latched, or the latched failure allows it.
  bool absent_start_ok() const;

 private:
  mutable std::mutex mutex_;  // "failure lock"
  std::optional<LatchedFailure> failure_;
};

inline constexpr std::size_t kAllLines = std::numeric_limits<std::size_t>::max();

// Trailing line ends dropped, split at line feeds, each line's trailing carriage returns
// dropped; the last `limit` lines.
std::vector<std::string> last_lines(std::string_view text, std::size_t limit);
// The latched lines bounded to `limit`, keeping the diagnostic first line when it is there.
std::vector<std::string> bound_failure_logs(const std::vector<std::string>& lines,
                                            std::string_view message, std::size_t limit);

// "start_failed" with owner "desktop", the message and every latched line.
contract::protocol::RouterStatusResult failed_status(const LatchedFailure& failure);

}  // namespace quorlane::manager::latch
