#pragma once
// Session logs: every start of the embedded router opens a new, empty log file in a per-day
// directory beside the router log, the router's access log writes one line per request into
// the newest one, and ".latest-session" names it.
//
//   quorlane.log
//   quorlane-logs/2026-12-10/12-21-16.log      (then 12-21-16-2.log within the same second)
//   quorlane-logs/.latest-session              "2026-12-10/12-21-16.log"

#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "router/proxy.h"

namespace quorlane::manager::sessionlog {

struct Parts {
  std::filesystem::path directory;  // "<parent>/<stem>-logs"
  std::string extension;            // ".log" unless the log path has a UTF-8 extension
};

Parts session_log_parts(const std::filesystem::path& log_path);

// Creates the day directory (0700) and a new empty session log (0600) named after the local
// time `start`, counting up from "-2" when the name is taken.
std::expected<std::filesystem::path, std::error_code> prepare_session_log(
    const std::filesystem::path& log_path, const std::tm& start);

// Points ".latest-session" (0600) at `session_log`, which must be "<day>/<file>" under the
// session-log directory. Errors: the file system's, or invalid_argument with `what`.
struct PointerError {
  std::error_code code;
  std::string what;
};
std::expected<void, PointerError> record_latest_session(const std::filesystem::path& log_path,
                                                        const std::filesystem::path& session_log);

// The session log the access log writes to; empty until the first start.
class AccessLogTarget {
 public:
  void set(std::filesystem::path path);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;  // "log target lock"
  std::optional<std::filesystem::path> path_;
};

// The line written for one access event, with its line feed; `now` in UTC with milliseconds.
std::string access_line(const router::ProxyLog& event, std::chrono::system_clock::time_point now);

// The router's access logger bound to `target`: each event becomes one line appended in a
// single write. Nothing is reported: without a target, or on any error, the line is dropped.
router::AccessLog desktop_access_logger(std::shared_ptr<AccessLogTarget> target);

}  // namespace quorlane::manager::sessionlog
