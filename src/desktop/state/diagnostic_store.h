#pragma once
// Keeps the newest diagnostic snapshot in memory and on disk. Each published poll becomes a
// snapshot (with the router process the manager recorded in "desktop-state.json"); a dedicated
// thread, "quorlane-diagnostics-persist", writes only the newest of whatever is queued, so a
// burst of polls costs one write and the file always holds one whole snapshot.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/fs.h"
#include "contract/manager_diagnostics.h"
#include "desktop/client/records.h"
#include "desktop/state/diagnostic_snapshot.h"

namespace quorlane::desktop {

inline constexpr std::string_view kDiagnosticsThreadName = "quorlane-diagnostics-persist";
// What Linux shows of it (at most 15 bytes).
inline constexpr std::string_view kDiagnosticsThreadShortName = "ql-diag-persist";

// How reading "desktop-state.json" went, and what it held.
struct RecordedRouter {
  std::optional<std::string> state;  // "readable", "corrupt", "permission_denied", "unreadable"
  std::optional<std::uint32_t> pid;
  std::optional<std::string> started_at;
  std::optional<std::string> executable;  // the file name only
};
RecordedRouter read_recorded_router(const std::filesystem::path& path, fs::Os& os);

class DiagnosticStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    Now now = [] { return std::chrono::system_clock::now(); };
    fs::Os* os = &fs::Os::system();
  };

  // Starts the persist thread; when it cannot start, snapshots are kept in memory only.
  DiagnosticStore(std::filesystem::path last_diagnostics,
                  std::optional<std::filesystem::path> recorded_state, Options options);
  DiagnosticStore(std::filesystem::path last_diagnostics,
                  std::optional<std::filesystem::path> recorded_state)
      : DiagnosticStore(std::move(last_diagnostics), std::move(recorded_state), Options{}) {}
  DiagnosticStore(const DiagnosticStore&) = delete;
  DiagnosticStore& operator=(const DiagnosticStore&) = delete;
  // Lets the thread write the newest queued snapshot, then ends it.
  ~DiagnosticStore();
  // The same, for a process that ends without destroying the store (the application's exit):
  // after it, no write is under way and later snapshots stay in memory. Called on one thread.
  void close();

  void capture_and_persist(const PollSnapshot& poll,
                           const std::optional<contract::manager_diagnostics::ManagerDiagnostic>& last_failure);
  // The newest snapshot; before the first poll, the one on disk, else a fresh "not_started".
  DiagnosticSnapshot current() const;

 private:
  void persist_loop();

  std::filesystem::path last_diagnostics_;
  std::optional<std::filesystem::path> recorded_state_;
  Options options_;

  mutable std::mutex current_lock_;
  std::optional<DiagnosticSnapshot> current_;

  std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<DiagnosticSnapshot> queue_;
  bool closing_ = false;
  bool writing_ = false;  // the thread started; set once, by the constructor
  std::thread thread_;
};

}  // namespace quorlane::desktop
