/*
 * Stops a router that an earlier desktop left running, or tidies up after one that has already
 * ended. prepare_legacy_stop reads the state record, asks the host whether the recorded process
 * still lives, and only for a verified match writes a pending migration record, runs stop_verified
 * and waits for the port. Process checks, signals and sleeps go through MigrationHost, for which
 * ProcessHost uses the real system. The migration record is written before the first signal and
 * again after the attempt, so a later call can tell what an interrupted one has done.
 */
#include "manager/legacy_stop.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "manager/port_probe.h"
#include "manager/trustedrouter.h"

namespace quorlane::manager::legacy {
namespace process = contract::process;
using errors::ErrorCode;
using errors::LifecycleError;
using errors::StartupStage;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPortProbe{50};

// The stage has an effect beyond the text: FailureLatch::latch permits a start from "absent" after
// this one alone.
LifecycleError reconcile_error(ErrorCode code, std::string output = {}) {
  LifecycleError e;
  e.code = code;
  e.stage = StartupStage::StateReconcile;
  e.output = std::move(output);
  return e;
}

LifecycleError stale(std::string output = {}) {
  return reconcile_error(ErrorCode::RouterStateStale, std::move(output));
}

bool is_same(const std::expected<Status, ProcessError>& status) {
  return status && *status == Status::Same;
}

}  // namespace

std::expected<Identity, ProcessError> ProcessHost::inspect(std::int32_t pid) {
  return process::inspect(pid);
}

std::expected<Status, ProcessError> ProcessHost::validate(const Identity& identity,
                                                          std::string_view expected_executable) {
  return process::validate(identity, expected_executable);
}

SignalOutcome ProcessHost::signal(const Identity& identity, std::string_view expected_executable,
                                  bool force) {
  auto sent = process::signal(identity, expected_executable, force);
  if (sent) return SignalOutcome::Sent;
  switch (sent.error()) {
    case ProcessError::IdentityChanged: {
      // Not the recorded process any more, or no process at all (it ended meanwhile).
      auto now = process::validate(identity, expected_executable);
      // The second check splits the two cases. If it fails itself, the answer stays
      // IdentityChanged, which makes stop_verified refuse.
      return now && *now == Status::Gone ? SignalOutcome::Gone : SignalOutcome::IdentityChanged;
    }
    case ProcessError::NotFound:
      return SignalOutcome::Gone;
    case ProcessError::PermissionDenied:
      return SignalOutcome::Refused;
    default:
      return SignalOutcome::Failed;
  }
}

bool ProcessHost::port_open(std::string_view address) {
  ProbeResult probe = probe_port(address, kPortProbe);
  return !probe.parsed || probe.open;  // a text that does not parse counts as open
}

bool ProcessHost::sleep(milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

// Needs proof on both sides: the recorded manager must be gone, and the router must still be the
// recorded process. A check that fails counts as no proof, so an unknown state refuses.
bool verified_migratable(const CurrentLineage& lineage, const state::RouterState& record,
                         MigrationHost& host) {
  if (!record_allows_migration(lineage, record)) return false;
  Identity manager = manager_identity(record);
  if (!complete(manager)) return false;
  auto manager_status = host.validate(manager, record.manager_process_executable);
  if (!manager_status || *manager_status != Status::Gone) return false;
  return is_same(host.validate(router_identity(record), record.binary_path));
}

// True only when the pid demonstrably belongs to another process now: validation saw a change, the
// port is closed, and the live start identity is distinct from the recorded one. Incomplete data
// on either side gives false.
bool recorded_pid_reused(const state::RouterState& record, Status outcome, MigrationHost& host,
                         bool port_closed) {
  if (record.pid < 1 || outcome != Status::Changed || !port_closed ||
      record.process_started_at.empty()) {
    return false;
  }
  auto live = host.inspect(record.pid);
  if (!live || live->pid < 1 || live->started_at.empty() || live->executable.empty()) return false;
  return process::start_identities_distinct(record.process_started_at, live->started_at);
}

std::expected<void, LifecycleError> remove_state(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(stale());
  return {};
}

// Returns true once the process is gone, false if it still runs as the same one when the wait
// ends, and an error when it changed or cannot be checked.
std::expected<bool, LifecycleError> wait_absent(const Identity& identity,
                                                std::string_view expected_executable,
                                                MigrationHost& host, milliseconds wait,
                                                milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto status = host.validate(identity, expected_executable);
    if (!status || *status == Status::Changed) return std::unexpected(stale());
    if (*status == Status::Gone) return true;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero() || !host.sleep(std::min(left, interval))) break;
  }
  auto last = host.validate(identity, expected_executable);
  if (!last || *last == Status::Changed) return std::unexpected(stale());
  return *last == Status::Gone;
}

namespace {

// The port closed within the release wait. Probes back off (10 ms, doubling), so that a
// listener that never accepts sees only a handful of connections, never enough to fill its
// backlog and look closed.
// Whether `earlier` is the record of an attempt of this installation and generation on the
// router that `target` names (its pid and its start).
bool same_attempt(const MigrationRecord& earlier, const CurrentLineage& lineage,
                  const state::RouterState& target) {
  // The pid alone would not do, since the system can give it to a new process after the router
  // ends; the start time tells the two apart.
  return earlier.installation_id == lineage.installation_id &&
         earlier.package_generation == lineage.package_generation &&
         earlier.target_pid == target.pid && earlier.target_started_at == target.process_started_at;
}

bool port_released(MigrationHost& host, std::string_view address, const Waits& waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.release;
  // With a release wait of 100 ms the pauses are 10, 20, 40 and the last 30 ms, so about five
  // probes are made; min(left, pause) keeps the final sleep from being set past the deadline.
  for (milliseconds pause{10};; pause = std::min(pause * 2, waits.release)) {
    if (!host.port_open(address)) return true;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero() || !host.sleep(std::min(left, pause))) return false;
  }
}

}  // namespace

// Sends an interrupt, then a kill if the process outlasts the first wait. migration is filled in
// but not saved here: every return path sets its outcome, and the caller writes it.
std::expected<void, LifecycleError> stop_verified(const state::RouterState& record,
                                                  const std::filesystem::path& state_path,
                                                  MigrationHost& host, const Waits& waits,
                                                  MigrationRecord& migration) {
  const Identity id = router_identity(record);
  const std::string& exe = record.binary_path;
  auto refuse = [&](MigrationOutcome outcome) {
    migration.outcome = outcome;
    return std::unexpected(stale());
  };
  if (!complete(id) || exe.empty()) return refuse(MigrationOutcome::IdentityChanged);

  struct Step {
    bool force;
    IssuedSignal name;
    milliseconds wait;
  };
  for (Step step : {Step{false, IssuedSignal::Interrupt, waits.interrupt},
                    Step{true, IssuedSignal::Kill, waits.kill}}) {
    // Checked again before each signal, as the pid may have passed to another process in the
    // meantime.
    if (!is_same(host.validate(id, exe))) return refuse(MigrationOutcome::IdentityChanged);
    switch (host.signal(id, exe, step.force)) {
      case SignalOutcome::Sent:
        migration.signals.push_back(step.name);
        break;
      case SignalOutcome::Gone:
        break;
      default:
        return refuse(MigrationOutcome::SignalRefused);
    }
    auto gone = wait_absent(id, exe, host, step.wait, waits.poll);
    if (!gone) {
      migration.outcome = MigrationOutcome::IdentityChanged;
      return std::unexpected(gone.error());
    }
    if (*gone) {
      migration.outcome = MigrationOutcome::Stopped;
      // The state file goes only after the process is confirmed gone. Without it
      // prepare_legacy_stop would return success at once and leave a living router behind.
      return remove_state(state_path);
    }
  }
  migration.outcome = MigrationOutcome::StopTimeout;
  return std::unexpected(reconcile_error(ErrorCode::OperationTimeout));
}

// Moves a file out of the way, "m.json" to "m.json.invalid", replacing an earlier one of that
// name. The directory sync is there to make the rename last through a crash; if the sync fails,
// the rename has still happened.
std::expected<void, SetAsideError> set_aside(const std::filesystem::path& path, fs::Os& os) {
  std::filesystem::path aside = path;
  aside += ".invalid";
  if (os.rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(SetAsideError{errno});
  if (auto synced = fs::sync_directory(path.parent_path(), os); !synced) {
    return std::unexpected(SetAsideError{synced.error().code});
  }
  return {};
}

std::optional<std::string> LegacyRuntime::diagnostic_line() const {
  auto record = read_record(record_path, *os);
  if (!record) return std::string(kCorruptLine);
  if (!*record) return std::nullopt;
  return (*record)->diagnostic_line();
}

// Succeeds when there is no state, when the owner is not "desktop", or when the recorded router
// has ended, by itself or through stop_verified. runtime.os and runtime.host must not be null.
std::expected<void, LifecycleError> prepare_legacy_stop(LegacyRuntime& runtime) {
  auto record = state::read(runtime.state_path, *runtime.os);
  if (!record) {
    if (record.error() == state::StateError::Missing) return {};
    return std::unexpected(stale());
  }
  if (record->owner != "desktop") return {};
  MigrationHost& host = *runtime.host;

  auto status = host.validate(router_identity(*record), record->binary_path);
  if (is_same(status)) {
    if (!verified_migratable(runtime.lineage, *record, host)) {
      return std::unexpected(reconcile_error(ErrorCode::RouterAlreadyRunning));
    }
    // While the router runs, an unreadable record of an earlier attempt keeps refusing: it may
    // be the only trace of signals already sent. A readable one refuses only when it is about
    // this very router: a finished attempt on another process must not block this one.
    auto earlier = read_record(runtime.record_path, *runtime.os);
    if (!earlier) return std::unexpected(stale(std::string(kCorruptLine)));
    // An earlier attempt that ended without sending a signal may be repeated; one still pending,
    // or with a signal on record, may not.
    if (*earlier && same_attempt(**earlier, runtime.lineage, *record) &&
        ((*earlier)->outcome == MigrationOutcome::Pending || !(*earlier)->signals.empty())) {
      return std::unexpected(reconcile_error(ErrorCode::RouterAlreadyRunning,
                                             (*earlier)->diagnostic_line() + " retry=refused"));
    }
    MigrationRecord migration =
        MigrationRecord::pending(runtime.lineage, *record, runtime.clock());
    // Must be written before any signal: if this process dies midway, the pending outcome makes
    // the next call refuse while the router still runs. If the write fails, nothing is sent.
    if (!write_record(runtime.record_path, migration, *runtime.os)) {
      return std::unexpected(stale());
    }
    auto stopped = stop_verified(*record, runtime.state_path, host, runtime.waits, migration);
    if (stopped) {
      std::string_view url = record->listen_addr;
      if (url.starts_with("http://")) {
        url.remove_prefix(7);
      } else if (url.starts_with("https://")) {
        url.remove_prefix(8);
      }
      auto listener = trustedrouter::normalize_listener(url);
      // The process may be gone while its port is still taken, so a successful stop turns into
      // PortOccupied if the port is not free in time or the address cannot be read.
      if (!listener || !port_released(host, listener->listen, runtime.waits)) {
        migration.outcome = MigrationOutcome::PortReoccupied;
        stopped = std::unexpected(reconcile_error(ErrorCode::PortOccupied));
      }
    }
    (void)write_record(runtime.record_path, migration, *runtime.os);
    if (!stopped) return std::unexpected(stopped.error().with_output(migration.diagnostic_line()));
    return {};
  }

  bool gone = status && *status == Status::Gone;
  if (!gone) {
    auto live = record->pid >= 1 ? host.inspect(record->pid)
                                 : std::expected<Identity, ProcessError>(
                                       std::unexpected(ProcessError::Unavailable));
    // Only NotFound proves that the process ended. A live pid, even one since reused, or another
    // error leaves the state file in place; a pid below 1 is given Unavailable and ends here too.
    if (live || live.error() != ProcessError::NotFound) return std::unexpected(stale());
  }

  // The router is gone: its record goes, and so does a record of an attempt that can no longer
  // be read (nothing it could tell is still true).
  if (auto removed = remove_state(runtime.state_path); !removed) return removed;
  auto earlier = read_record(runtime.record_path, *runtime.os);
  if (!earlier) {
    (void)set_aside(runtime.record_path, *runtime.os);
    return {};
  }
  if (*earlier) {
    MigrationRecord& m = **earlier;
    if (same_attempt(m, runtime.lineage, *record) && !m.signals.empty() &&
        m.outcome != MigrationOutcome::Stopped) {
      // This very router was signalled and has since ended, so the attempt is closed as Stopped.
      // Attempts without a signal are left as they stand.
      m.outcome = MigrationOutcome::Stopped;
      (void)write_record(runtime.record_path, m, *runtime.os);
    }
  }
  return {};
}

}  // namespace quorlane::manager::legacy
