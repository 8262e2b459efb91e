/*
 * Turns each poll into a snapshot, keeps the latest in memory and passes it through a queue to one
 * background thread that writes it to disk. Two mutexes split the shared state: current_lock_
 * guards the in-memory snapshot, queue_lock_ guards the queue and the closing flag. They are not
 * held together, and neither is held during file work, so a slow disk does not block readers of
 * the current snapshot. Closing sets the flag, wakes the thread and joins it.
 */
#include "desktop/state/diagnostic_store.h"

#include <fcntl.h>
#include <pthread.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/never_destroyed.h"
#include "common/utf8.h"
#include "contract/redaction.h"

namespace quorlane::desktop {

namespace {

// 1 MiB. A larger file fails the read with a fault other than System and is therefore reported as
// "unreadable".
constexpr std::size_t kRecordedStateLimit = std::size_t{1} << 20;

// Zero and empty text stand for "not recorded"; read_recorded_router turns them into absent
// values.
struct RecordedIdentity {
  std::int32_t pid = 0;
  std::string process_started_at;
  std::string process_executable;
  static const json::Schema<RecordedIdentity>& json_schema() {
    static const auto& s = never_destroyed(json::Schema<RecordedIdentity>(
        "RecordedIdentity",
        {
            json::defaulted("pid", &RecordedIdentity::pid),
            json::defaulted("process_started_at", &RecordedIdentity::process_started_at),
            json::defaulted("process_executable", &RecordedIdentity::process_executable),
        },
        {json::Unknown::Skip, json::Positional::Refuse}));
    return s;
  }
};

// The last component of a path split at '/' and '\', trimmed; nothing for "", "." or "..".
std::optional<std::string> executable_name(std::string_view path) {
  // Both separators count on any platform: "C:\bin\router.exe" gives "router.exe", and a path
  // ending in a separator gives nothing.
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = utf8::trim_white_space(
      slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::string clean = contract::redaction::sanitize_text(name);
  // Tested after sanitizing, so a name that ends up empty there is dropped as well.
  if (clean.empty() || clean == "." || clean == "..") return std::nullopt;
  return clean;
}

// A write cut short by a crash or a kill leaves its ".last-diagnostics-<uuid>.tmp" behind, and no
// later write reuses the name. Nothing else writes those names, and no write runs before the
// store exists, so the ones found now are removed. Failures change nothing else.
void remove_interrupted_writes(const std::filesystem::path& target, fs::Os& os) {
  // The error-code overloads keep a missing or unreadable directory from throwing out of the
  // constructor; the loop then simply does not run.
  std::error_code error;
  const std::filesystem::path dir = target.parent_path();
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".last-diagnostics-") || !name.ends_with(".tmp")) continue;
    std::error_code kind;
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // passed over.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    (void)os.unlink(it->path().c_str());
  }
}

}  // namespace

// A missing file leaves every field absent, state included, which sets "nothing recorded" apart
// from the three failure states.
RecordedRouter read_recorded_router(const std::filesystem::path& path, fs::Os& os) {
  RecordedRouter out;
  // Without O_NONBLOCK, opening a FIFO at this path would block until a writer appeared.
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file && file.error().not_found()) return out;
  auto bytes = file ? fs::read_all(file->get(), kRecordedStateLimit, 1024, path, os)
                    : fs::Result<secret::Bytes>(std::unexpected(file.error()));
  if (!bytes) {
    // The open and the read share this path. The code is compared with errno values only when the
    // fault is a System one.
    const int code = bytes.error().code;
    out.state = bytes.error().fault == fs::Fault::System && (code == EACCES || code == EPERM)
                    ? "permission_denied"
                    : "unreadable";
    return out;
  }
  auto recorded = json::read(bytes->view(), RecordedIdentity::json_schema(),
                             {.max_depth = 64, .bom = json::Bom::Skip});
  if (!recorded) {
    out.state = "corrupt";
    return out;
  }
  out.state = "readable";
  // Checked before the cast, because -1 would otherwise turn into 4294967295.
  if (recorded->pid > 0) out.pid = static_cast<std::uint32_t>(recorded->pid);
  if (!recorded->process_started_at.empty()) {
    out.started_at = contract::redaction::sanitize_text(recorded->process_started_at);
  }
  out.executable = executable_name(recorded->process_executable);
  return out;
}

DiagnosticStore::DiagnosticStore(std::filesystem::path last_diagnostics,
                                 std::optional<std::filesystem::path> recorded_state,
                                 Options options)
    : last_diagnostics_(std::move(last_diagnostics)),
      recorded_state_(std::move(recorded_state)),
      options_(std::move(options)) {
  // Must come before the thread starts: afterwards a matching name could be the temporary file of
  // a write in progress.
  remove_interrupted_writes(last_diagnostics_, *options_.os);
  try {
    thread_ = std::thread([this] { persist_loop(); });
    // Stays false when the thread constructor throws, so captures skip a queue that nobody would
    // drain. The thread itself never reads this flag.
    writing_ = true;
    ::pthread_setname_np(thread_.native_handle(),
                         std::string(kDiagnosticsThreadShortName).c_str());
  } catch (const std::system_error&) {
    // Snapshots stay in memory only.
  }
}

DiagnosticStore::~DiagnosticStore() { close(); }

void DiagnosticStore::close() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(queue_lock_);
    closing_ = true;
  }
  queue_ready_.notify_all();
  // After a first close the thread is no longer joinable, so the destructor's second call does
  // nothing here.
  if (thread_.joinable()) thread_.join();
}

void DiagnosticStore::capture_and_persist(
    const PollSnapshot& poll,
    const std::optional<contract::manager_diagnostics::ManagerDiagnostic>& last_failure) {
  DiagnosticSnapshot snapshot = diagnostic_snapshot::from_poll(poll, last_failure, options_.now());
  if (recorded_state_) {
    RecordedRouter recorded = read_recorded_router(*recorded_state_, *options_.os);
    snapshot.recorded_state = std::move(recorded.state);
    snapshot.recorded_pid = recorded.pid;
    snapshot.recorded_started_at = std::move(recorded.started_at);
    snapshot.recorded_executable = std::move(recorded.executable);
  }
  {
    std::lock_guard lock(current_lock_);
    // Copied, not moved, since the same snapshot goes into the queue below. Memory is updated
    // first, so current() does not depend on the write.
    current_ = snapshot;
  }
  if (!writing_) return;
  {
    std::lock_guard lock(queue_lock_);
    // Once closing has begun the thread may already have ended, and a snapshot queued now might
    // never be written.
    if (closing_) return;
    queue_.push_back(std::move(snapshot));
  }
  queue_ready_.notify_one();
}

DiagnosticSnapshot DiagnosticStore::current() const {
  {
    std::lock_guard lock(current_lock_);
    if (current_) return *current_;
  }
  // The loaded snapshot is not stored in current_, so each call before the first capture reads the
  // file again.
  if (auto loaded = DiagnosticSnapshot::load(last_diagnostics_, *options_.os)) {
    return std::move(*loaded);
  }
  return diagnostic_snapshot::from_poll(PollSnapshot{}, std::nullopt, options_.now());
}

void DiagnosticStore::persist_loop() {
  for (;;) {
    std::optional<DiagnosticSnapshot> newest;
    {
      std::unique_lock lock(queue_lock_);
      queue_ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Emptiness decides, not closing_: a snapshot queued before close() is still written, and
      // the next round ends the thread.
      if (queue_.empty()) return;  // closing, nothing left
      // Only the newest of a burst is written.
      newest = std::move(queue_.back());
      // If A, B and C arrive during one write, C is taken and A and B are dropped here.
      queue_.clear();
    }
    (void)newest->write_atomic(last_diagnostics_, *options_.os);
  }
}

}  // namespace quorlane::desktop
