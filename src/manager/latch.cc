/*
 * Keeps one failed start behind a mutex and shapes its text for display. latch turns an error into
 * a diagnostic line plus the tail of its sanitized output, cut by last_lines; get hands out a
 * copy, which bound_failure_logs can shorten and failed_status can turn into a status result.
 */
#include "manager/latch.h"

#include "contract/redaction.h"

namespace quorlane::manager::latch {

void FailureLatch::latch(const errors::LifecycleError& error) {
  LatchedFailure failure;
  failure.message = errors::startup_diagnostic(error);
  failure.logs.push_back(failure.message);
  for (std::string& line :
       last_lines(contract::redaction::sanitize_text(error.output), kLatchedLines - 1)) {
    failure.logs.push_back(std::move(line));
  }
  failure.absent_start_allowed = error.stage == errors::StartupStage::StateReconcile;
  // Taken only now, so that building the lines does not hold up readers of the previous failure.
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void FailureLatch::clear() {
  std::lock_guard lock(mutex_);
  failure_.reset();
}

std::optional<LatchedFailure> FailureLatch::get() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool FailureLatch::absent_start_ok() const {
  std::lock_guard lock(mutex_);
  return !failure_ || failure_->absent_start_allowed;
}

std::vector<std::string> last_lines(std::string_view text, std::size_t limit) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string> lines;
  if (limit == 0 || text.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Compared before the cast, so kAllLines is never turned into a long.
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));
  return lines;
}

std::vector<std::string> bound_failure_logs(const std::vector<std::string>& lines,
                                            std::string_view message, std::size_t limit) {
  // Also catches an empty list, so front() below has an element.
  if (limit >= lines.size()) return lines;
  if (limit == 0) return {};
  if (lines.front() == message) {
    std::vector<std::string> out{lines.front()};
    // With m, a, b, c, d and a limit of 3, this adds the last two and gives m, c, d; a limit of 1
    // leaves m alone.
    out.insert(out.end(), lines.end() - static_cast<long>(limit - 1), lines.end());
    return out;
  }
  return {lines.end() - static_cast<long>(limit), lines.end()};
}

contract::protocol::RouterStatusResult failed_status(const LatchedFailure& failure) {
  contract::protocol::RouterStatusResult r;
  r.state = "start_failed";
  r.owner = "desktop";
  r.last_error = failure.message;
  r.recent_logs = failure.logs;
  return r;
}

}  // namespace quorlane::manager::latch
