#pragma once
// The application log: one JSON object per line in "app.log" under the log directory, rotated
// at 5 MiB into "app.log.1" and "app.log.2". Records are built from closed vocabularies only,
// redacted, and a line that could still carry a secret is dropped. A dedicated thread,
// "desktop-app-log", alone touches the files; callers hand lines over through a bounded queue
// and wait for the disk only when they ask to.
//
// Nothing here reports an error to a caller: a log that cannot be opened makes every call a
// no-op, and a record that breaks a rule is dropped without a word.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/json_record.h"

namespace quorlane::desktop::app_log {

inline constexpr std::string_view kThreadName = "desktop-app-log";
inline constexpr std::string_view kFileName = "app.log";
inline constexpr std::uint64_t kSizeLimit = 5'242'880;
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMaxLineBytes = 2048;  // with its line feed
inline constexpr std::uint64_t kMaxDurationMs = 86'400'000;
inline constexpr std::chrono::seconds kCommandFailedWindow{30};
inline constexpr std::chrono::seconds kWindowEventWindow{2};

struct DetailPair {
  std::string_view key;
  std::string_view value;
};

// One record; texts are borrowed from the caller.
struct AppLogEvent {
  std::string_view level = {};
  std::string_view event = {};
  std::string_view component = {};
  std::string_view outcome = {};
  std::optional<std::string_view> code = {};
  std::optional<std::string_view> stage = {};
  std::optional<std::uint64_t> duration_ms = {};
  std::vector<DetailPair> detail = {};
  bool flush = false;  // wait (at most 2 s) until the line is on stable storage
};

// One entry read back.
struct AppLogRecord {
  std::string ts;
  std::string level;
  std::string event;
  std::string component;
  std::optional<std::string> code;
  std::optional<std::string> stage;
  std::string outcome;
  std::optional<std::uint64_t> duration_ms;
  std::map<std::string, std::string> detail;  // left out of the JSON when empty
  static const json::Schema<AppLogRecord>& json_schema();
  friend bool operator==(const AppLogRecord&, const AppLogRecord&) = default;
};

// Wall-clock time for "ts", monotonic time for the suppression windows.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() const;
  virtual std::chrono::steady_clock::time_point monotonic() const;
  static const Clock& system();
};

// --- Vocabularies --------------------------------------------------------------------------

bool known_level(std::string_view level);
bool known_outcome(std::string_view outcome);
bool known_event(std::string_view event);
bool known_component(std::string_view component);
// 1 to 64 bytes: an upper-case ASCII letter, then upper-case letters, digits or '_'.
bool closed_code(std::string_view code);
// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits or '_'.
bool closed_stage(std::string_view stage);
// The key is one of the 15 detail keys and the value meets its rule.
bool detail_allowed(std::string_view key, std::string_view value);
// "sk-", "begin private", "begin certificate" or "bearer ", ASCII letters compared in lower case.
bool contains_secret_marker(std::string_view text);

// --- The open log ----------------------------------------------------------------------------

class JobQueue;

class AppLog {
 public:
  struct Options {
    const Clock* clock = &Clock::system();
    fs::Os* os = &fs::Os::system();
  };

  // Creates the directory (0777 less the umask) and opens "app.log" for appending with mode
  // 0600 (an existing file is narrowed to it, a symbolic link is refused), then starts the
  // writer thread.
  static std::expected<std::shared_ptr<AppLog>, fs::Error> create(const fs::Path& directory,
                                                                  Options options);
  static std::expected<std::shared_ptr<AppLog>, fs::Error> create(const fs::Path& directory) {
    return create(directory, Options{});
  }
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;
  // Asks the writer to close the file and waits for it at most 1 s.
  ~AppLog();

  const fs::Path& directory() const { return directory_; }
  const std::string& session_id() const { return session_id_; }

  // Checks, formats, redacts and suppresses like `app_log::record`, then queues the line.
  void record(const AppLogEvent& event);
  // Hands one finished line (ending in a line feed) to the writer. Without `sync` it is
  // dropped when the queue is full; with it, the call waits for room and then at most 2 s for
  // the line to be written and flushed.
  void write_line(std::string line, bool sync);
  // Waits for room, then at most 2 s for everything queued so far to be on stable storage.
  void flush();
  // The newest `limit` records across "app.log.2", "app.log.1" and "app.log", oldest first.
  std::vector<AppLogRecord> recent(std::size_t limit);

  // The line of a record (steps before suppression), or nothing when the record is dropped.
  std::optional<std::string> format(const AppLogEvent& event) const;

 private:
  AppLog(fs::Path directory, std::string session_id, std::shared_ptr<JobQueue> queue,
         const Clock* clock, fs::Os& os);
  bool admit(const AppLogEvent& event);

  fs::Path directory_;
  std::string session_id_;
  std::shared_ptr<JobQueue> queue_;
  const Clock* clock_;
  fs::Os* os_;
  struct Suppression;
  std::unique_ptr<Suppression> suppression_;
};

// Opens the log and makes it the process's log; on failure the process has no log.
void open(const fs::Path& directory, AppLog::Options options = {});
// The process's log, or nothing.
std::shared_ptr<AppLog> current();
// Replaces the process's log (nothing closes it).
void install(std::shared_ptr<AppLog> log);

// The one call through which desktop code records an event; a no-op without a log.
void record(const AppLogEvent& event);
void flush();
std::vector<AppLogRecord> recent(std::size_t limit);

// Parses one line; nothing unless every rule of a written record holds (detail pairs that
// break a rule are dropped, the rest of the line is kept).
std::optional<AppLogRecord> read_recent(std::string_view line);

// The process-wide current operation id: set by `begin_operation`, cleared when the guard goes.
class OperationGuard {
 public:
  OperationGuard() = default;
  OperationGuard(OperationGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  ~OperationGuard();

 private:
  friend OperationGuard begin_operation();
  bool active_ = false;
};
OperationGuard begin_operation();
std::optional<std::string> current_operation();

}  // namespace quorlane::desktop::app_log
