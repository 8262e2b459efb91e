#pragma once
// Stopping a router left behind by an earlier desktop generation: prove that the recorded router
// is the legacy router of this installation and that the desktop that started it is gone,
// record the attempt, interrupt it (then kill it), validating its identity before every signal
// through a pinned process handle, remove its state record and check that the port was
// released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "contract/process.h"
#include "manager/errors.h"
#include "manager/legacy.h"
#include "manager/migration.h"
#include "manager/state.h"
#include "manager/types.h"

namespace quorlane::manager::legacy {

using contract::process::ProcessError;
using contract::process::Status;

// The outcome of a signal: sent, or why not.
enum class SignalOutcome : std::uint8_t {
  Gone = 0,             // no such process
  IdentityChanged = 1,  // the pid is another process now
  Refused = 2,          // no permission
  Failed = 3,
  Sent = 255,
};

// The side effects of the stop.
class MigrationHost {
 public:
  virtual ~MigrationHost() = default;
  virtual std::expected<Identity, ProcessError> inspect(std::int32_t pid) = 0;
  virtual std::expected<Status, ProcessError> validate(const Identity& identity,
                                                       std::string_view expected_executable) = 0;
  // Validates first, then SIGKILL when `force` is set, else SIGINT.
  virtual SignalOutcome signal(const Identity& identity, std::string_view expected_executable,
                               bool force) = 0;
  // Whether a TCP connection to the numeric address succeeds (50 ms).
  virtual bool port_open(std::string_view address) = 0;
  // Whether it slept.
  virtual bool sleep(std::chrono::milliseconds duration) = 0;
};

// The real process table, signals through pidfds, a real connect and a real sleep.
class ProcessHost final : public MigrationHost {
 public:
  std::expected<Identity, ProcessError> inspect(std::int32_t pid) override;
  std::expected<Status, ProcessError> validate(const Identity& identity,
                                               std::string_view expected_executable) override;
  SignalOutcome signal(const Identity& identity, std::string_view expected_executable,
                       bool force) override;
  bool port_open(std::string_view address) override;
  bool sleep(std::chrono::milliseconds duration) override;
};

// `record_allows_migration`, the recorded manager gone and the recorded router running as
// recorded. A validation error gives false.
bool verified_migratable(const CurrentLineage& lineage, const state::RouterState& record,
                         MigrationHost& host);

// The recorded pid now belongs to another process: the validation said changed, the port is
// closed, and the live process at that pid provably started at another time.
bool recorded_pid_reused(const state::RouterState& record, Status outcome, MigrationHost& host,
                         bool port_closed);

struct Waits {
  std::chrono::milliseconds interrupt{5000};
  std::chrono::milliseconds kill{2000};
  std::chrono::milliseconds poll{100};
  // A router counts as gone once it is exiting, a moment before the kernel closes its
  // listener: the port gets this long to be released before it counts as taken again.
  std::chrono::milliseconds release{1000};
};

// Deletes the state record; a missing file is fine.
std::expected<void, errors::LifecycleError> remove_state(const std::filesystem::path& path);

// Gone (true), still there at the end of `wait` (false), or a failure when the identity changed
// or cannot be checked.
std::expected<bool, errors::LifecycleError> wait_absent(const Identity& identity,
                                                        std::string_view expected_executable,
                                                        MigrationHost& host,
                                                        std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds interval);

// Interrupts, then kills, the recorded router; updates `migration`'s signals and outcome.
std::expected<void, errors::LifecycleError> stop_verified(const state::RouterState& record,
                                                          const std::filesystem::path& state_path,
                                                          MigrationHost& host, const Waits& waits,
                                                          MigrationRecord& migration);

// Renames a record that cannot be read to "<name>.invalid" (replacing an older one) and flushes
// the directory, so that it no longer blocks anything and is kept for inspection.
struct SetAsideError {
  int code = 0;  // errno
};
std::expected<void, SetAsideError> set_aside(const std::filesystem::path& path,
                                             fs::Os& os);

struct LegacyRuntime {
  CurrentLineage lineage;
  std::filesystem::path state_path;   // "desktop-state.json"
  std::filesystem::path record_path;  // "legacy-migration.json"
  Waits waits;
  std::shared_ptr<MigrationHost> host = std::make_shared<ProcessHost>();
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  fs::Os* os = &fs::Os::system();

  // The migration record as one line; none without a file.
  std::optional<std::string> diagnostic_line() const;
};

std::expected<void, errors::LifecycleError> prepare_legacy_stop(LegacyRuntime& runtime);

}  // namespace quorlane::manager::legacy
