/*
 * Turns application events into single JSON lines in app.log and reads the latest ones back.
 * Callers format and filter an event on their own thread, then queue the line for one detached
 * writer thread that owns the file and its rotation. Jobs run in queue order, so a flush or close
 * job completes only after the lines queued before it. The same closed vocabularies guard both
 * directions: what may be written and what is accepted when read. A process-wide log and a
 * process-wide operation id sit on top, each behind its own lock.
 */
#include "desktop/state/app_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/never_destroyed.h"
#include "common/random.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "contract/redaction.h"
#include "desktop/state/build.h"

namespace quorlane::desktop::app_log {

namespace {

using namespace std::chrono_literals;

// These lists are closed: `AppLog::format` drops an event whose level, outcome, component or name
// is not listed, and `read_recent` rejects such a line. Removing an entry therefore also hides
// older lines that carry it.
constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 4> kOutcomes = {"success", "failure", "denied", "cancelled"};
constexpr std::array<std::string_view, 9> kComponents = {
    "agent", "router", "updater", "command", "settings", "identity", "lifecycle", "workbench",
    "credential"};
// The array size must match the entries exactly. Too few entries would leave empty views at the
// end, and an empty event name would then count as known.
constexpr std::array<std::string_view, 33> kEvents = {
    "app.starting",          "app.ready",
    "app.window_shown",      "app.window_hidden",
    "app.instance_activated", "app.quit_requested",
    "app.quit",              "app.quit_cancelled",
    "app.page_process_ended", "app.tray_changed",
    "router.start_requested", "router.start_finished",
    "router.stop_requested", "router.stop_finished",
    "update.check_started",  "update.check_finished",
    "update.available",      "update.preflight",
    "update.install_requested", "update.download_started",
    "update.download_milestone", "update.download_finished",
    "update.verify_failed",  "update.install_failed",
    "update.restart_blocked", "update.succeeded",
    "usage.fetched",         "credential.changed",
    "command.failed",        "settings.changed",
    "identity.changed",      "agent.finished",
    "workbench.finished"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 127 never match.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

bool all_digits(std::string_view v, std::size_t min, std::size_t max) {
  return v.size() >= min && v.size() <= max && std::all_of(v.begin(), v.end(), digit);
}

// Unlike `closed_stage`, this lets a word begin with a digit or an underscore, and the limit is 32
// characters instead of 64.
bool snake_word(std::string_view v) {
  return !v.empty() && v.size() <= 32 &&
         std::all_of(v.begin(), v.end(), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

// Accepts exactly three non-empty runs of digits separated by dots. "0.6.2" gives three runs and
// passes; "1.2" ends with two, and "1..2" fails at the second dot because the run there is empty.
bool version_text(std::string_view v) {
  int runs = 0;
  std::size_t start = 0;
  // The loop goes one step past the end so that the last run is closed by the same branch as a
  // dot. This also rejects "" and "1.2.3.", where the final run is empty.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (i == start) return false;
      ++runs;
      start = i + 1;
    } else if (!digit(v[i])) {
      return false;
    }
  }
  return runs == 3;
}

// --- The writer ------------------------------------------------------------------------------

struct Job {
  enum class Kind { Line, Flush, Close };
  Kind kind = Kind::Line;
  std::string bytes;
  // Null when nobody waits. Shared between sender and writer, so the promise still exists when the
  // writer completes it after the sender has given up.
  std::shared_ptr<std::promise<void>> ack;
  // Read for `Line` jobs only: asks for an fsync after the write. `Flush` and `Close` sync in any
  // case.
  bool sync = false;
};

}  // namespace

// Bounded queue of jobs with one consumer.
class JobQueue {
 public:
  explicit JobQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits for room: a full or closed queue refuses the job, and the caller loses it.
  bool try_push(Job job) {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  // Waits for room as long as the queue is full and open. False means the consumer has ended, so
  // no acknowledgement will come and the caller must not wait for one.
  bool push(Job job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || jobs_.size() < capacity_; });
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  // Does not look at `closed_`: the consumer itself closes the queue, and only after its last pop.
  Job pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // One pop frees one slot, so waking one waiting sender is enough. `close` has to wake all of
    // them, since each must give up.
    room_.notify_one();
    return job;
  }
  // The consumer has gone: senders stop waiting.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
};

namespace {

// Opens app.log for appending, created 0600, and narrows an existing file to 0600. A symbolic
// link in its place is refused, never written through.
fs::Result<fs::Fd> open_log(const fs::Path& p, fs::Os& os) {
  auto file = fs::open(p, O_WRONLY | O_APPEND | O_CREAT, 0600, os);
  if (!file) return file;
  // The mode given to open applies only when the file is created, so a file that already exists
  // with wider permissions has to be narrowed separately.
  if (::fchmod(file->get(), 0600) != 0) {
    return std::unexpected(fs::Error{fs::Fault::System, errno, "fchmod", p.string()});
  }
  return file;
}

// Owned by the writer thread alone.
//
// Rotation removes app.log.2 and moves app.log.1 onto it, then moves app.log to app.log.1, then
// opens a new app.log. The first step is done once and its errors are ignored (an app.log.2 that
// cannot be replaced must not end logging); a failure of a later step ends the attempt with the
// log closed, and the next line resumes at that step, so a retry never shifts or removes a file
// twice and older lines survive failures.
class LogWriter {
 public:
  // `size` must be the file's present length, since rotation is decided from this running count
  // and not from a new stat. `os` is kept as a pointer and must outlive the writer thread.
  LogWriter(fs::Path directory, std::uint64_t size, fs::Fd file, fs::Os& os)
      : directory_(std::move(directory)), size_(size), file_(std::move(file)), os_(&os) {}

  // Bytes that are empty, longer than `kMaxLineBytes` or without a final newline are skipped, but
  // a requested sync still takes place.
  void line(std::string_view bytes, bool sync) {
    if (!bytes.empty() && bytes.size() <= kMaxLineBytes && bytes.back() == '\n') {
      // An unsigned sum that wraps comes out smaller than `size_`; it is then taken as the largest
      // value, so it counts as over the limit.
      const std::uint64_t after = size_ + bytes.size() < size_
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : size_ + bytes.size();
      // An unfinished rotation is resumed before anything else. Otherwise the file rotates only if
      // this line would take it past the limit: landing exactly on `kSizeLimit` still fits, and an
      // empty file is never rotated, as that would gain no room. If the rotation fails, `file_` is
      // empty and this line is lost.
      if (step_ != Step::None || (size_ > 0 && after > kSizeLimit)) rotate();
      // A failed write is not retried; what did reach the file counts toward the size.
      if (file_) write_all(bytes);
    }
    if (sync) flush();
  }

  void flush() {
    if (file_) os_->fsync(file_.get());
  }

 private:
  // The next rotation step still to be done; `None` means no rotation is under way. The value
  // outlives a failed attempt, which is how the next line knows where to resume.
  enum class Step { None, ShiftOlder, ShiftCurrent, Open };

  fs::Path path(std::string_view suffix) const {
    return directory_ / (std::string(kFileName) + std::string(suffix));
  }

  // Uses lstat, so a symbolic link counts as present even when its target is missing, and the link
  // itself is what gets moved.
  static bool exists(const fs::Path& p) {
    struct stat meta{};
    return ::lstat(p.c_str(), &meta) == 0;
  }

  // The steps are consecutive ifs, not a switch, so one call runs from the saved step through to
  // the end. For example, if moving app.log fails, `step_` stays at `ShiftCurrent`; the next call
  // skips the first two blocks and tries that move again without touching app.log.2.
  void rotate() {
    if (step_ == Step::None) {
      // Syncs before closing, because later flushes reach only the new file.
      flush();
      file_.reset();
      step_ = Step::ShiftOlder;
    }
    if (step_ == Step::ShiftOlder) {
      const fs::Path older = path(".1");
      const fs::Path oldest = path(".2");
      os_->unlink(oldest.c_str());
      if (exists(older)) os_->rename(older.c_str(), oldest.c_str());
      // Advances whether or not the rename worked, so a retry cannot unlink app.log.2 a second
      // time after app.log.1 has been moved there.
      step_ = Step::ShiftCurrent;
    }
    if (step_ == Step::ShiftCurrent) {
      const fs::Path current = path("");
      // A missing app.log is no error: there is nothing to move, and the next step creates it.
      // Without the check the rename would fail on every attempt and the log would stay closed.
      if (exists(current) && os_->rename(current.c_str(), path(".1").c_str()) != 0) return;
      step_ = Step::Open;
    }
    auto opened = open_log(path(""), *os_);
    if (!opened) return;
    file_ = std::move(*opened);
    // The count and the step are reset only once the new file is open; until then `step_` keeps
    // each new line coming back to `rotate`.
    size_ = 0;
    step_ = Step::None;
  }

  // Continues after short writes and interrupted calls and stops at any other error. If 60 of 100
  // bytes are written before a failure, `size_` grows by 60 and the other 40 are dropped.
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = os_->write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  fs::Path directory_;
  std::uint64_t size_;
  fs::Fd file_;
  // Not owned.
  fs::Os* os_;
  Step step_ = Step::None;
};

// Holds its own reference to the queue, so the queue stays valid even if the `AppLog` is gone
// before this thread has finished.
void worker(std::shared_ptr<JobQueue> queue, LogWriter writer) {
  for (;;) {
    Job job = queue->pop();
    switch (job.kind) {
      case Job::Kind::Line: writer.line(job.bytes, job.sync); break;
      case Job::Kind::Flush:
      case Job::Kind::Close: writer.flush(); break;
    }
    // Completed after the job's work, so a sender that sees it knows the write and sync were
    // attempted, though not that they succeeded.
    if (job.ack) job.ack->set_value();
    if (job.kind == Job::Kind::Close) break;
  }
  // Releases senders blocked in `push` and makes later ones fail at once, since nobody will empty
  // the queue any more.
  queue->close();
}

// Waits for the writer's acknowledgement at most `limit`; a late one is ignored.
void await(const std::shared_ptr<std::promise<void>>& ack, std::chrono::milliseconds limit) {
  ack->get_future().wait_for(limit);
}

// --- Process-wide state ----------------------------------------------------------------------

struct Global {
  std::shared_mutex lock;
  // Null while no log is installed. Readers copy the pointer under the shared lock and use it
  // after releasing the lock.
  std::shared_ptr<AppLog> log;
};
Global& global() {
  static Global& g = never_destroyed<Global>();  // records may come from detached threads
  return g;
}

struct Operation {
  std::mutex lock;
  std::optional<std::string> id;
};
Operation& operation() {
  static Operation& o = never_destroyed<Operation>();
  return o;
}

// Changes A to Z only; other bytes, including those of multi-byte UTF-8 characters, pass through
// unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> read_text(const fs::Path& p, fs::Os& os) {
  // `O_NONBLOCK` keeps the open from hanging when a FIFO stands at the path; the check for a
  // regular file then turns it away.
  auto file = fs::open(p, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) return std::nullopt;
  struct stat meta{};
  if (::fstat(file->get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return std::nullopt;
  auto bytes = fs::read_all(file->get(), std::size_t{64} << 20,
                            static_cast<std::size_t>(meta.st_size), p, os);
  // Validity is judged for the file as a whole, so one malformed sequence leaves out all of its
  // lines.
  if (!bytes || !utf8::valid(bytes->view())) return std::nullopt;
  return std::string(bytes->view());
}

}  // namespace

// --- Vocabularies ----------------------------------------------------------------------------

bool known_level(std::string_view level) { return one_of(kLevels, level); }
bool known_outcome(std::string_view outcome) { return one_of(kOutcomes, outcome); }
bool known_event(std::string_view event) { return one_of(kEvents, event); }
bool known_component(std::string_view component) { return one_of(kComponents, component); }

// An upper-case letter followed by upper-case letters, digits or underscores, 64 characters at
// most: "IO_5" passes, "5_IO" and "Io" do not.
bool closed_code(std::string_view code) {
  return !code.empty() && code.size() <= 64 && upper(code.front()) &&
         std::all_of(code.begin(), code.end(), [](char c) { return upper(c) || digit(c) || c == '_'; });
}

bool closed_stage(std::string_view stage) {
  return !stage.empty() && stage.size() <= 64 && lower(stage.front()) &&
         std::all_of(stage.begin(), stage.end(), [](char c) { return lower(c) || digit(c) || c == '_'; });
}

// Each key has its own closed form of value, and an unknown key is refused. Free text thus has no
// way into a record's detail; a new key needs a rule here before it is written or read back.
bool detail_allowed(std::string_view key, std::string_view value) {
  if (key == "agent") return value == "codex" || value == "claude" || value == "opencode";
  if (key == "total" || key == "count" || key == "bytes" || key == "os_error" ||
      key == "downloaded") {
    // Twenty digits hold the largest 64-bit unsigned number, 18446744073709551615. Only the length
    // is checked, not the numeric range.
    return all_digits(value, 1, 20);
  }
  if (key == "period") {
    static constexpr std::array<std::string_view, 8> periods = {
        "1h", "12h", "24h", "7d", "30d", "today", "this_week", "this_month"};
    return one_of(periods, value);
  }
  if (key == "enabled") return value == "true" || value == "false";
  if (key == "version") return version_text(value);
  if (key == "language") return value == "en" || value == "zh-CN";
  if (key == "state" || key == "owner" || key == "phase" || key == "result" ||
      key == "listen_refusal") {
    return snake_word(value);
  }
  return false;
}

// Looks for the markers anywhere in the text and in any letter case, without regard to word
// boundaries: "disk-full" matches through "sk-". The markers must be written in lower case, as
// they are compared with the lowered text.
bool contains_secret_marker(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  for (std::string_view marker : {"sk-", "begin private", "begin certificate", "bearer "}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

// --- Clock -----------------------------------------------------------------------------------

std::chrono::system_clock::time_point Clock::wall() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point Clock::monotonic() const {
  return std::chrono::steady_clock::now();
}
const Clock& Clock::system() {
  // Never destroyed: records may come from detached threads.
  static const Clock& clock = never_destroyed<Clock>();
  return clock;
}

// --- AppLog ----------------------------------------------------------------------------------

struct AppLog::Suppression {
  std::mutex lock;
  // Keys admitted lately with the time of admission: "code|CODE|stage" for events with a code, the
  // event's name for window events. The "code|" prefix keeps the two kinds apart.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> recent;
};

// Only `create` builds the object, after the writer thread is running on the same queue. `clock`
// and `os` are stored as plain pointers and must outlive it.
AppLog::AppLog(fs::Path directory, std::string session_id, std::shared_ptr<JobQueue> queue,
               const Clock* clock, fs::Os& os)
    : directory_(std::move(directory)),
      session_id_(std::move(session_id)),
      queue_(std::move(queue)),
      clock_(clock),
      os_(&os),
      suppression_(std::make_unique<Suppression>()) {}

// The close job goes behind all queued lines, so they are written first. The thread is detached
// and cannot be joined, so the acknowledgement stands in for the join; after a second without it,
// destruction goes on while the writer may still be working.
AppLog::~AppLog() {
  auto ack = std::make_shared<std::promise<void>>();
  if (queue_->push(Job{Job::Kind::Close, {}, ack, false})) await(ack, 1s);
}

std::expected<std::shared_ptr<AppLog>, fs::Error> AppLog::create(const fs::Path& directory,
                                                                 Options options) {
  if (auto made = fs::create_directories(directory, 0777, *options.os); !made) {
    return std::unexpected(made.error());
  }
  auto file = open_log(directory / kFileName, *options.os);
  if (!file) return std::unexpected(file.error());
  struct stat meta{};
  // Starts from the existing length so that the size limit also holds across restarts. If fstat
  // fails, counting starts at zero.
  const std::uint64_t size =
      ::fstat(file->get(), &meta) == 0 ? static_cast<std::uint64_t>(meta.st_size) : 0;
  auto session = random::uuid_v4();
  if (!session) {
    return std::unexpected(fs::Error{fs::Fault::Random, 0, "session id", directory.string()});
  }

  auto queue = std::make_shared<JobQueue>(kQueueCapacity);
  std::thread thread;
  // Starting a thread reports failure by exception; it is turned into this function's error value
  // here. The writer, and with it the open file, is destroyed as the exception unwinds.
  try {
    thread = std::thread(worker, queue, LogWriter(directory, size, std::move(*file), *options.os));
  } catch (const std::system_error& e) {
    return std::unexpected(fs::Error{fs::Fault::System, e.code().value(), "thread", directory.string()});
  }
  ::pthread_setname_np(thread.native_handle(), std::string(kThreadName).c_str());
  thread.detach();
  return std::shared_ptr<AppLog>(new AppLog(directory, std::move(*session), std::move(queue),
                                            options.clock, *options.os));
}

// An unlisted level, outcome, event or component rejects the whole event, while a bad optional
// field costs only itself: an unusable code becomes "UNCLASSIFIED", and a malformed stage, an
// excessive duration or a refused detail pair is left out.
std::optional<std::string> AppLog::format(const AppLogEvent& e) const {
  if (!known_level(e.level) || !known_outcome(e.outcome) || !known_event(e.event) ||
      !known_component(e.component)) {
    return std::nullopt;
  }
  json::Value object{json::Object{}};
  object.set("ts", time::format_rfc3339(clock_->wall(), 3));
  object.set("level", e.level);
  object.set("event", e.event);
  object.set("component", e.component);
  object.set("outcome", e.outcome);
  if (e.code) object.set("code", closed_code(*e.code) ? *e.code : "UNCLASSIFIED");
  if (e.stage && closed_stage(*e.stage)) object.set("stage", *e.stage);
  object.set("session_id", session_id_);
  if (auto id = current_operation(); id && uuid::parse(*id)) object.set("operation_id", *id);
  object.set("app_version", build::kVersion);
  object.set("os", build::kOs);
  object.set("arch", build::kArch);
  if (e.duration_ms && *e.duration_ms <= kMaxDurationMs) object.set("duration_ms", *e.duration_ms);
  // The views point into `e`, which outlives the map. Keys come out sorted, and for a repeated key
  // the last accepted value wins.
  std::map<std::string_view, std::string_view> detail;
  for (const DetailPair& pair : e.detail) {
    // A value that redaction would alter is dropped entirely, not stored in its altered form.
    if (detail_allowed(pair.key, pair.value) &&
        contract::redaction::sanitize_text(pair.value) == pair.value &&
        !contains_secret_marker(pair.value)) {
      detail.insert_or_assign(pair.key, pair.value);
    }
  }
  if (!detail.empty()) {
    json::Object members;
    for (const auto& [key, value] : detail) members.push_back({std::string(key), value});
    object.set("detail", json::Value(std::move(members)));
  }
  // The finished line is redacted and checked once more, because the code and stage went in after
  // a check of their form alone.
  std::string line = contract::redaction::sanitize_text(json::write(object, {.sort_keys = true}));
  // A line break inside would split the record in two. Using `>=` leaves a byte for the newline
  // added below, so the result is at most `kMaxLineBytes`, which `LogWriter::line` demands.
  if (line.find_first_of("\r\n") != std::string::npos || line.size() >= kMaxLineBytes ||
      contains_secret_marker(line)) {
    return std::nullopt;
  }
  line += '\n';
  return line;
}

// Decides whether a repeated event is still worth a line, and remembers those it lets through. A
// suppressed event is not remembered, so a steady stream of repeats does not prolong its own
// suppression.
bool AppLog::admit(const AppLogEvent& e) {
  const auto now = clock_->monotonic();
  // Held over both the lookup and the insertion, so two threads reporting the same failure at once
  // cannot both be admitted.
  std::lock_guard lock(suppression_->lock);
  auto& recent = suppression_->recent;
  std::erase_if(recent, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
           kCommandFailedWindow;
  });
  auto younger_than = [&](std::string_view key, std::chrono::seconds window) {
    return std::any_of(recent.begin(), recent.end(), [&](const auto& entry) {
      return entry.first == key && now - entry.second < window;
    });
  };
  if (e.code && closed_code(*e.code)) {
    std::string key = "code|" + std::string(*e.code) + "|" +
                      std::string(e.stage && closed_stage(*e.stage) ? *e.stage : "");
    // Only "command.failed" is held back, yet every event with a valid code leaves its key. So if
    // "update.install_failed" reports a code and stage, a "command.failed" with the same pair
    // within the window is dropped as a repeat.
    if (e.event == "command.failed" && younger_than(key, kCommandFailedWindow)) return false;
    recent.emplace_back(std::move(key), now);
  }
  if (e.event.starts_with("app.window_")) {
    // The key is the full name, so "app.window_hidden" directly after "app.window_shown" is still
    // admitted; only the same event again is held back.
    if (younger_than(e.event, kWindowEventWindow)) return false;
    recent.emplace_back(std::string(e.event), now);
  }
  return true;
}

void AppLog::record(const AppLogEvent& event) {
  auto line = format(event);
  // Formatting comes first: an event that yields no line must not enter the suppression list and
  // hold back a later one.
  if (!line || !admit(event)) return;
  write_line(std::move(*line), event.flush);
}

void AppLog::write_line(std::string line, bool sync) {
  // Ordinary lines never delay the caller; when the queue is full the line is dropped.
  if (!sync) {
    queue_->try_push(Job{Job::Kind::Line, std::move(line), nullptr, false});
    return;
  }
  auto ack = std::make_shared<std::promise<void>>();
  // The limit covers only the wait for the acknowledgement, not the wait for room in the queue.
  if (queue_->push(Job{Job::Kind::Line, std::move(line), ack, true})) await(ack, 2s);
}

void AppLog::flush() {
  auto ack = std::make_shared<std::promise<void>>();
  if (queue_->push(Job{Job::Kind::Flush, {}, ack, false})) await(ack, 2s);
}

std::vector<AppLogRecord> AppLog::recent(std::size_t limit) {
  // Lets the writer finish what was queued earlier, so that records made just before this call can
  // be read. It happens even for a limit of zero.
  flush();
  if (limit == 0) return {};
  std::vector<std::string> lines;
  // Oldest file first, so that `lines` runs in the order of writing and its end holds the newest.
  for (std::string_view suffix : {".2", ".1", ""}) {
    auto text = read_text(directory_ / (std::string(kFileName) + std::string(suffix)), *os_);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      // A last piece without a newline is still taken; `read_recent` then decides whether it is a
      // full record.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      if (!piece.empty()) lines.emplace_back(piece);
    }
  }
  // The limit counts lines, not records. With 10 lines and a limit of 3, reading starts at index
  // 7, and if one of those three is rejected, two records come back; older lines do not fill the
  // gap.
  const std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
  std::vector<AppLogRecord> records;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (auto r = read_recent(lines[i])) records.push_back(std::move(*r));
  }
  return records;
}

// --- The process's log -----------------------------------------------------------------------

void install(std::shared_ptr<AppLog> log) {
  std::shared_ptr<AppLog> previous;
  {
    std::unique_lock lock(global().lock);
    // Destroying the old log can wait on its writer. Done under this lock, that would block every
    // thread that calls `current`.
    previous = std::exchange(global().log, std::move(log));
  }
  // `previous` closes here, outside the lock.
}

void open(const fs::Path& directory, AppLog::Options options) {
  auto log = AppLog::create(directory, options);
  // On failure an empty pointer is installed, replacing any earlier log: recording then does
  // nothing and `recent` returns an empty list.
  install(log ? std::move(*log) : nullptr);
}

// Returns a shared reference, so a log replaced by `install` stays alive until callers already
// using it are done.
std::shared_ptr<AppLog> current() {
  std::shared_lock lock(global().lock);
  return global().log;
}

void record(const AppLogEvent& event) {
  if (auto log = current()) log->record(event);
}

void flush() {
  if (auto log = current()) log->flush();
}

std::vector<AppLogRecord> recent(std::size_t limit) {
  auto log = current();
  if (!log) return {};
  return log->recent(limit);
}

// --- Reading ---------------------------------------------------------------------------------

const json::Schema<AppLogRecord>& AppLogRecord::json_schema() {
  // The session id, operation id, version, system and architecture are written to the file but
  // have no place in this record.
  static const auto& s = never_destroyed(json::Schema<AppLogRecord>("AppLogRecord", {
      json::required("ts", &AppLogRecord::ts),
      json::required("level", &AppLogRecord::level),
      json::required("event", &AppLogRecord::event),
      json::required("component", &AppLogRecord::component),
      json::optional("code", &AppLogRecord::code),
      json::optional("stage", &AppLogRecord::stage),
      json::required("outcome", &AppLogRecord::outcome),
      json::optional("duration_ms", &AppLogRecord::duration_ms),
      json::omit_empty("detail", &AppLogRecord::detail),
  }));
  return s;
}

// Applies the writing rules again, since the file may hold anything by the time it is read. A
// missing or unlisted required field, or an optional one present in the wrong form, rejects the
// line.
std::optional<AppLogRecord> read_recent(std::string_view line) {
  auto value = json::parse(line, {.max_bytes = kMaxLineBytes * 4,
                                  .duplicates = json::Duplicates::LastWins});
  if (!value || !value->is_object()) return std::nullopt;
  auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* v = value->find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  AppLogRecord r;
  const std::string* ts = text("ts");
  const std::string* level = text("level");
  const std::string* event = text("event");
  const std::string* component = text("component");
  const std::string* outcome = text("outcome");
  if (ts == nullptr || !time::parse_rfc3339(*ts) || level == nullptr || !known_level(*level) ||
      event == nullptr || !known_event(*event) || component == nullptr ||
      !known_component(*component) || outcome == nullptr || !known_outcome(*outcome)) {
    return std::nullopt;
  }
  r.ts = *ts;
  r.level = *level;
  r.event = *event;
  r.component = *component;
  r.outcome = *outcome;
  if (const json::Value* code = value->find("code")) {
    if (!code->is_string() || !closed_code(code->as_string())) return std::nullopt;
    r.code = code->as_string();
  }
  if (const json::Value* stage = value->find("stage")) {
    if (!stage->is_string() || !closed_stage(stage->as_string())) return std::nullopt;
    r.stage = stage->as_string();
  }
  if (const json::Value* duration = value->find("duration_ms")) {
    auto ms = duration->is_number() ? duration->to_u64() : std::nullopt;
    if (!ms) return std::nullopt;
    r.duration_ms = *ms;
  }
  if (const json::Value* detail = value->find("detail")) {
    if (!detail->is_object()) return std::nullopt;
    // A detail value that is not a string rejects the record; a string pair that the rules refuse
    // is merely left out below.
    for (const json::Member& m : detail->as_object()) {
      if (!m.value.is_string()) return std::nullopt;
    }
    for (const json::Member& m : detail->as_object()) {
      if (detail_allowed(m.key, m.value.as_string())) r.detail[m.key] = m.value.as_string();
    }
  }
  return r;
}

// --- Operation id ----------------------------------------------------------------------------

OperationGuard::~OperationGuard() {
  // Only a guard marked active by `begin_operation` clears the id.
  if (!active_) return;
  std::lock_guard lock(operation().lock);
  operation().id.reset();
}

// There is one id for the whole process, not one per thread: records from any thread carry it
// while it is set, and a second call replaces the first id.
OperationGuard begin_operation() {
  OperationGuard guard;
  if (auto id = random::uuid_v4()) {
    std::lock_guard lock(operation().lock);
    operation().id = std::move(*id);
  }
  guard.active_ = true;
  return guard;
}

// Returns a copy, so the caller can use the id after the lock is released.
std::optional<std::string> current_operation() {
  std::lock_guard lock(operation().lock);
  return operation().id;
}

}  // namespace quorlane::desktop::app_log
