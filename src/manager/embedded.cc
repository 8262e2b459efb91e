/*
 * Runs the router inside the desktop process and decides when it may start.
 * `EmbeddedBackend::start` settles the recorded state, then the port, and only then prepares a
 * log, starts the router thread and writes a record naming this process. While the router accepts
 * connections, status and trusted discovery are answered from memory; otherwise both go through
 * `discovery::classify`. `begin_start` and `begin_stop` move the blocking calls to detached
 * threads that answer through a shared completion, and `EmbeddedLifecycle` waits for such a start
 * under a deadline.
 */
#include "manager/embedded.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "common/time.h"
#include "common/utf8.h"
#include "manager/completion_await.h"

namespace quorlane::manager::embedded {
namespace asio = boost::asio;
namespace process = contract::process;
using discovery::DiscoverySnapshot;
using errors::ErrorCode;
using errors::LifecycleError;
using errors::StartupStage;

namespace {

constexpr std::chrono::milliseconds kPortTimeout{250};
constexpr std::string_view kDesktop = "desktop";
constexpr std::string_view kCli = "cli";

LifecycleError lifecycle(ErrorCode code, std::optional<StartupStage> stage = std::nullopt) {
  LifecycleError e;
  e.code = code;
  e.stage = stage;
  return e;
}

// Marks a refusal that comes from what an earlier router left behind. An occupied port and a
// degraded command-line router are reported without a stage.
LifecycleError reconcile(ErrorCode code) { return lifecycle(code, StartupStage::StateReconcile); }

// A cast of -1 would give 4294967295, so negative pids become "unknown". Zero is passed on as it
// is.
std::optional<std::uint32_t> known_pid(std::int32_t pid) {
  if (pid < 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// `localtime_r` writes into the caller's buffer, so starts and other threads do not share the
// static result that `localtime` uses.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm out{};
  ::localtime_r(&now, &out);
  return out;
}

}  // namespace

// --- The router thread -------------------------------------------------------------------------

RouterThread::RouterThread(router::SupervisorConfig config)
    : supervisor_(router::RouterSupervisor::spawn(std::move(config))) {}

std::expected<std::string, router::SupervisorError> RouterThread::start() {
  return supervisor_.start();
}

std::expected<void, router::SupervisorError> RouterThread::stop() { return supervisor_.stop(); }

router::RuntimeStatus RouterThread::status() const { return supervisor_.status(); }

// --- PredicateHost -----------------------------------------------------------------------------

std::expected<legacy::Identity, legacy::ProcessError> PredicateHost::inspect(std::int32_t pid) {
  return host_.inspect(pid);
}

std::expected<legacy::Status, legacy::ProcessError> PredicateHost::validate(
    const legacy::Identity& identity, std::string_view expected_executable) {
  return host_.validate(identity, expected_executable);
}

// Sends nothing. It reports the request to the host and answers `IdentityChanged`, so a legacy
// check can run its logic here without touching the process it asks about.
legacy::SignalOutcome PredicateHost::signal(const legacy::Identity& identity, std::string_view,
                                            bool) {
  host_.note_signal(identity.pid);
  return legacy::SignalOutcome::IdentityChanged;
}

// A fixed answer, with no probe behind it. Where the real state of the port matters,
// `reconcile_recorded_state` probes it and passes the result as an argument.
bool PredicateHost::port_open(std::string_view) { return true; }

// Returns at once, so a check made through this host spends no time waiting.
bool PredicateHost::sleep(std::chrono::milliseconds) { return false; }

// --- The backend -------------------------------------------------------------------------------

std::shared_ptr<sessionlog::AccessLogTarget> EmbeddedBackend::install_access_log(
    router::SupervisorConfig& supervisor) {
  // The logger is fixed when the supervisor is built, but the log file is chosen only at each
  // start. The shared target bridges the two: `start` sets the path that the logger then uses. If
  // the caller supplied a logger it is kept, and the target merely remembers the path for
  // `owned_snapshot`.
  auto target = std::make_shared<sessionlog::AccessLogTarget>();
  if (!supervisor.access_log) supervisor.access_log = sessionlog::desktop_access_logger(target);
  return target;
}

std::shared_ptr<EmbeddedBackend> EmbeddedBackend::create(EmbeddedConfig config,
                                                         router::SupervisorConfig supervisor) {
  Parts parts;
  // This and the reading of the build values must come before `supervisor` is moved into the
  // router thread; a logger installed later would not reach it.
  parts.access_log = install_access_log(supervisor);
  parts.expected_version = {supervisor.build.version, supervisor.build.deployment_id,
                            config.lineage.management_protocol_version};
  parts.host = std::make_shared<discovery::SystemHost>();
  parts.router = std::make_unique<RouterThread>(std::move(supervisor));
  return with_parts(std::move(config), std::move(parts));
}

// The backend has to be held by a `shared_ptr`: `begin_start` and `begin_stop` call
// `shared_from_this`, which throws for an object that is not.
std::shared_ptr<EmbeddedBackend> EmbeddedBackend::with_parts(EmbeddedConfig config, Parts parts) {
  return std::shared_ptr<EmbeddedBackend>(new EmbeddedBackend(std::move(config), std::move(parts)));
}

// `parts.os` must not be null. A missing access log target is replaced by an empty one, so `start`
// and `owned_snapshot` can use `access_log_` without a check. The body reads `config_` and not
// `config`, which has been moved from by then.
EmbeddedBackend::EmbeddedBackend(EmbeddedConfig config, Parts parts)
    : config_(std::move(config)),
      expected_version_(std::move(parts.expected_version)),
      router_(std::move(parts.router)),
      host_(std::move(parts.host)),
      access_log_(parts.access_log ? std::move(parts.access_log)
                                   : std::make_shared<sessionlog::AccessLogTarget>()),
      os_(*parts.os),
      local_time_(parts.local_time ? std::move(parts.local_time) : local_now) {
  discovery_.router_url = config_.router_url;
  discovery_.listen_addr = config_.listen_addr;
  discovery_.state_path = config_.state_path;
  discovery_.cli_state_path = config_.cli_state_path;
  discovery_.lineage = config_.lineage;
  discovery_.port_timeout = kPortTimeout;
  discovery_.version_timeout = std::chrono::seconds(1);
  discovery_.health_timeout = std::chrono::seconds(11);
}

bool EmbeddedBackend::serving() const { return router_->status().accepting; }

// The thread holds its own reference, so the backend outlives a caller that lets go while the
// start is running. Refusals and failures arrive through the completion as an ordinary
// `StartResult`.
SharedCompletion<StartResult> EmbeddedBackend::begin_start(std::string owner) {
  auto completion = std::make_shared<Completion<StartResult>>();
  std::thread([self = shared_from_this(), completion, owner = std::move(owner)] mutable {
    StartResult result = self->start(owner);
    // Let go of the backend before answering: whoever sees the answer may drop the last other
    // hold, and the router must not then be torn down on this detached thread.
    self.reset();
    completion->set(std::move(result));
  }).detach();
  return completion;
}

SharedCompletion<StopResult> EmbeddedBackend::begin_stop() {
  auto completion = std::make_shared<Completion<StopResult>>();
  std::thread([self = shared_from_this(), completion] mutable {
    StopResult result = self->stop();
    self.reset();  // as in `begin_start`
    completion->set(std::move(result));
  }).detach();
  return completion;
}

// Stops the router only. The state record stays on disk until `remove_own_state` or a later start
// deals with it.
StopResult EmbeddedBackend::stop() {
  auto stopped = router_->stop();
  if (!stopped) return std::unexpected(errors::lifecycle_error_from_supervisor(stopped.error()));
  return {};
}

// Uses its own mutex and not `start_mutex_`, so reading the last output does not wait for a start
// in progress.
std::string EmbeddedBackend::recent_output() const {
  std::lock_guard lock(recent_mutex_);
  return recent_output_;
}

// The owner is checked before the lock, so a request for "cli" is refused at once even while
// another start runs; `EmbeddedLifecycle::start` relies on this.
StartResult EmbeddedBackend::start(std::string_view owner) {
  if (owner != kDesktop) return std::unexpected(lifecycle(ErrorCode::InvalidParams));
  // Held for the whole start: a second start must not reconcile away the record the first one
  // is about to write.
  std::lock_guard lock(start_mutex_);
  // A caller that waited for the lock while another start succeeded ends here with the same answer
  // and starts nothing.
  if (serving()) return started();
  if (auto reconciled = reconcile_recorded_state(); !reconciled) {
    return std::unexpected(reconciled.error());
  }
  auto adopted = reconcile_port();
  if (!adopted) return std::unexpected(adopted.error());
  // Three outcomes are packed into `adopted`: an error refuses the start, an empty optional means
  // the port is free, and a value is a command-line router used in place of our own.
  if (*adopted) return **adopted;

  auto session_log = sessionlog::prepare_session_log(config_.log_path, local_time_());
  if (!session_log) {
    return std::unexpected(lifecycle(ErrorCode::RouterStartFailed, StartupStage::LogDirectory));
  }
  // Set before the router starts, so its first access lines already have a file to go to.
  access_log_->set(*session_log);

  auto address = router_->start();
  if (!address) {
    LifecycleError error = errors::lifecycle_error_from_supervisor(address.error());
    // Keeps the supervisor's output for `recent_output`; a later successful start clears it.
    std::lock_guard recent(recent_mutex_);
    recent_output_ = error.output;
    return std::unexpected(std::move(error));
  }
  {
    std::lock_guard recent(recent_mutex_);
    recent_output_.clear();
  }
  (void)sessionlog::record_latest_session(config_.log_path, *session_log);
  // Written only after the router runs, so the record never announces one that failed to start. If
  // the write fails, the router is stopped again: left running, it would have no record by which
  // others could recognise it.
  if (!state::write(config_.state_path, own_state(*session_log), os_)) {
    (void)router_->stop();
    return std::unexpected(lifecycle(ErrorCode::RouterStartFailed, StartupStage::StatePersist));
  }
  return started();
}

// The router is a thread of this process, so its pid is the process's own.
StartedRouter EmbeddedBackend::started() const {
  return {config_.router_url, known_pid(config_.lineage.pid), false};
}

// The strict test, used before a record is removed as our own. Router and manager fields must both
// name this process, with start times and executables equal as text, which is how `own_state`
// fills them.
bool EmbeddedBackend::written_by_self(const state::RouterState& r) const {
  const CurrentLineage& l = config_.lineage;
  return r.owner == kDesktop && r.pid == l.pid && r.process_started_at == l.process_started_at &&
         r.process_executable == l.process_executable && r.manager_pid == l.pid &&
         r.manager_process_started_at == l.process_started_at &&
         r.manager_process_executable == l.process_executable;
}

// The looser test: the executable and the manager fields are ignored, so a record left by an
// earlier image of this process still matches even if its binary was another one. Start times that
// differ as text get a second chance through `same_start_identity`.
bool EmbeddedBackend::names_this_process(const state::RouterState& r) const {
  const CurrentLineage& l = config_.lineage;
  return r.pid >= 1 && r.pid == l.pid &&
         (r.process_started_at == l.process_started_at ||
          process::same_start_identity(r.process_started_at, l.process_started_at));
}

// Reads the record again before deleting, because another manager may have replaced it since. A
// record that cannot be read is left alone.
void EmbeddedBackend::remove_own_state() {
  auto record = host_->read_state(config_.state_path);
  if (record && written_by_self(*record)) (void)os_.unlink(config_.state_path.c_str());
}

// A file that is already missing is the wanted result, so `ENOENT` counts as success. With any
// other failure the old record would remain, and the start is refused.
std::expected<void, LifecycleError> EmbeddedBackend::delete_record() {
  if (os_.unlink(config_.state_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(reconcile(ErrorCode::RouterStateStale));
  }
  return {};
}

// Success means only that the record does not forbid a start; the port is still judged afterwards
// by `reconcile_port`. The steps run from certain to uncertain: no record, this process, a
// verified live router, a vanished one, and last a pid that may have been reused.
std::expected<void, LifecycleError> EmbeddedBackend::reconcile_recorded_state() {
  auto record = host_->read_state(config_.state_path);
  if (!record) {
    switch (record.error()) {
      case state::StateError::Missing:
        return {};
      case state::StateError::Invalid:
        // A record that cannot be read (a write cut short by a crash) names no router anyone
        // could check: keep it aside for inspection and go on as without one. The port is
        // still checked, so nothing is adopted or stopped on its word.
        if (!legacy::set_aside(config_.state_path, os_)) {
          return std::unexpected(reconcile(ErrorCode::RouterStateStale));
        }
        return {};
      default:
        // With any other read error a valid record may exist that could not be seen, so the start
        // is refused instead of going on as without one.
        return std::unexpected(reconcile(ErrorCode::RouterStateStale));
    }
  }
  if (record->owner != kDesktop) return {};
  // A record of this very process: after an in-place restart (execv keeps the pid and its start)
  // it names the router of an earlier image, which no longer exists; in this run our own router
  // is not serving.
  if (names_this_process(*record)) {
    (void)os_.unlink(config_.state_path.c_str());
    return {};
  }
  auto status = host_->validate(legacy::router_identity(*record), record->binary_path);
  PredicateHost predicates(*host_);
  if (status && *status == legacy::Status::Same) {
    if (written_by_self(*record)) {
      (void)os_.unlink(config_.state_path.c_str());
      return {};
    }
    // The recorded router is alive, so the start is refused either way. The code tells the caller
    // whether that router can be migrated or is simply in the way.
    return std::unexpected(reconcile(legacy::verified_migratable(config_.lineage, *record, predicates)
                                         ? ErrorCode::RouterLegacyManaged
                                         : ErrorCode::RouterAlreadyRunning));
  }
  if (status && *status == legacy::Status::Gone) return delete_record();
  // Reached when validation failed or answered `Changed`. A direct look at the pid can still prove
  // that the process is gone; other inspection errors prove nothing, and the record stays.
  if (record->pid >= 1) {
    auto live = host_->inspect(record->pid);
    if (!live && live.error() == legacy::ProcessError::NotFound) return delete_record();
  }
  // A live process with the recorded pid may be an unrelated one that was given the number later.
  // Whether the port is closed is part of the evidence, so it is probed here and passed in.
  bool port_closed = !host_->port_open(config_.listen_addr, kPortTimeout);
  if (legacy::recorded_pid_reused(*record, legacy::Status::Changed, predicates, port_closed)) {
    return delete_record();
  }
  // An undecided record is kept and is no error yet. `classify` reads it again: with the port
  // closed and the verdict still `Changed`, the result is `Stale`, and the start fails with
  // `RouterStateStale`.
  return {};
}

// Health is not probed, so `Degraded` can only come from a closed port with a live recorded router
// behind it. A broken command-line record is tolerated here, unlike in the status view.
std::expected<std::optional<StartedRouter>, LifecycleError> EmbeddedBackend::reconcile_port() {
  discovery::Found found = discovery::classify(discovery_, *host_, false, true);
  PredicateHost predicates(*host_);
  switch (found.state) {
    case DiscoveryState::Absent:
      return std::nullopt;
    // Adopting changes nothing on disk: `start` returns this answer before it prepares a log or
    // writes a record.
    case DiscoveryState::ExternalCompatible: {
      StartedRouter adopted;
      adopted.external = true;
      adopted.listen_addr = found.record && !found.record->listen_addr.empty()
                                ? found.record->listen_addr
                                : found.router_url;
      adopted.pid = known_pid(found.record ? found.record->pid : 0);
      return adopted;
    }
    // Our own router was ruled out by `serving` before this call, so a desktop router found here
    // is already running without being ours to start.
    case DiscoveryState::DesktopOwned:
      return std::unexpected(reconcile(ErrorCode::RouterAlreadyRunning));
    case DiscoveryState::Degraded:
      // The command-line router is alive but its port is closed. It cannot be adopted, and its
      // owner has to deal with it.
      if (found.owner == kCli) return std::unexpected(lifecycle(ErrorCode::RouterDegraded));
      return std::unexpected(reconcile(ErrorCode::RouterAlreadyRunning));
    case DiscoveryState::Stale:
      return std::unexpected(reconcile(ErrorCode::RouterStateStale));
    case DiscoveryState::LegacyManaged:
      return std::unexpected(
          reconcile(found.record && legacy::verified_migratable(config_.lineage, *found.record,
                                                                predicates)
                        ? ErrorCode::RouterLegacyManaged
                        : ErrorCode::RouterAlreadyRunning));
    case DiscoveryState::UnknownOccupant:
    default:
      return std::unexpected(lifecycle(ErrorCode::PortOccupied));
  }
}

// Router and manager fields name the same process because the router has none of its own.
// `written_by_self` compares these fields, so a change here has to be matched there or our own
// record will no longer be recognised.
state::RouterState EmbeddedBackend::own_state(const std::filesystem::path& session_log) const {
  const CurrentLineage& l = config_.lineage;
  state::RouterState r;
  r.pid = l.pid;
  // The URL and not "host:port", since `classify` compares this field with the configured router
  // URL.
  r.listen_addr = config_.router_url;
  r.binary_path = l.process_executable;
  r.log_path = utf8::lossy(session_log.string());
  r.started_at = time::format_rfc3339(std::chrono::system_clock::now(), 0);
  r.process_started_at = l.process_started_at;
  r.process_executable = l.process_executable;
  r.owner = kDesktop;
  r.desktop_session_id = l.desktop_session_id;
  r.installation_id = l.installation_id;
  r.package_generation = l.package_generation;
  r.manager_pid = l.pid;
  r.manager_process_started_at = l.process_started_at;
  r.manager_process_executable = l.process_executable;
  r.manager_version = config_.version;
  r.router_version = config_.version;
  r.deployment_id = l.deployment_id;
  r.management_protocol_version = l.management_protocol_version;
  return r;
}

// Phase and acceptance come from one status value, so the snapshot does not mix two moments.
DiscoverySnapshot EmbeddedBackend::discover_status() {
  router::RuntimeStatus status = router_->status();
  if (status.accepting) return owned_snapshot(status.phase, std::nullopt);
  return discovery::classify(discovery_, *host_, false, false).snapshot();
}

DiscoverySnapshot EmbeddedBackend::owned_snapshot(router::Phase phase,
                                                  std::optional<std::string> health) const {
  DiscoverySnapshot s;
  s.owner = std::string(kDesktop);
  s.listen_addr = config_.router_url;
  // Remote and recorded versions are equal by construction: the serving router is part of this
  // very build, so neither "/version" nor the record is consulted.
  s.remote_version = expected_version_;
  s.recorded_version = expected_version_;
  // Worked out before `health` is moved away on the next line. A health value that was not
  // supplied does not count as degraded.
  bool degraded = phase == router::Phase::Failed || (health && *health != "ok");
  s.health = std::move(health);
  if (auto path = access_log_->get()) s.log_path = utf8::lossy(path->string());
  s.pid = known_pid(config_.lineage.pid);
  s.state = degraded ? DiscoveryState::Degraded : DiscoveryState::DesktopOwned;
  return s;
}

// Gives the trusted channel the same kind of answer whether the router is ours or recorded. For
// our own, every value comes from the configuration and the running process, without a probe.
trustedrouter::Discovery EmbeddedBackend::trusted_discovery() {
  router::RuntimeStatus status = router_->status();
  if (!status.accepting) {
    return discovery::classify(discovery_, *host_, false, false).trusted_discovery();
  }
  const CurrentLineage& l = config_.lineage;
  trustedrouter::Discovery d;
  d.owner = std::string(kDesktop);
  d.router_url = config_.router_url;
  d.deployment_id = expected_version_.deployment_id;
  d.management_protocol_version = expected_version_.management_protocol_version;
  d.pid = l.pid;
  // The values are matched by position, and most are strings, so a swapped pair would still
  // compile. The order has to stay that of `RouterIdentity`, as in `Found::trusted_discovery`.
  d.identity = {std::string(kDesktop),
                config_.router_url,
                l.process_executable,
                l.process_started_at,
                l.process_executable,
                expected_version_.deployment_id,
                expected_version_.management_protocol_version,
                l.pid};
  d.state = status.phase == router::Phase::Failed ? DiscoveryState::Degraded
                                                  : DiscoveryState::DesktopOwned;
  return d;
}

// --- The trusted channel's start ---------------------------------------------------------------

std::pair<trustedrouter::StartedIdentity, std::optional<contract::protocol::ProtocolError>>
EmbeddedLifecycle::start(bool cli_owner, trustedrouter::Deadline deadline) {
  // A deadline already past becomes zero, so the timer below expires at once instead of being
  // given a negative wait.
  auto remaining = std::max(deadline - trustedrouter::Deadline::clock::now(),
                            trustedrouter::Deadline::duration::zero());
  std::optional<StartResult> outcome;
  // What a start decides without waiting is answered even when no time is left.
  if (cli_owner) {
    outcome = backend_->start(kCli);
  } else if (backend_->serving()) {
    outcome = backend_->started();
  }
  if (!outcome) {
    // Running out of time ends only the wait, not the start: the detached thread goes on, and a
    // later call may find the router serving.
    auto completion = backend_->begin_start(std::string(kDesktop));
    // The coroutine gets its own thread and `io_context`, so the wait does not depend on an
    // executor of the caller. Capturing locals by reference is valid because the thread is joined
    // before they go out of scope.
    std::thread scoped([&] {
      try {
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              using namespace asio::experimental::awaitable_operators;
              asio::steady_timer timer(
                  co_await asio::this_coro::executor,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
              // The first to finish wins and the other is cancelled. Index 0 is the completion;
              // index 1, the timer, leaves `outcome` empty, which is reported below as a timeout.
              auto raced = await_completion(completion) || timer.async_wait(asio::use_awaitable);
              auto which = co_await std::move(raced);
              if (which.index() == 0) outcome = std::move(std::get<0>(which));
            },
            asio::detached);
        io.run();
      } catch (...) {
        outcome.reset();  // an abnormal end of the start thread is a start that did not finish
      }
    });
    scoped.join();
  }

  if (!outcome) {
    return {{}, errors::closed_error(ErrorCode::OperationTimeout, "router start timed out")};
  }
  if (!*outcome) return {{}, errors::map_lifecycle_error(outcome->error())};
  const StartedRouter& router = **outcome;
  const VersionInfo& v = backend_->expected_version();
  // `external` alone tells the two owners apart, since `start` sets it only for an adopted
  // command-line router. An unknown pid is passed on as 0.
  return {{router.external ? std::string(kCli) : std::string(kDesktop), router.listen_addr,
           v.deployment_id, v.management_protocol_version,
           static_cast<std::int32_t>(router.pid.value_or(0))},
          std::nullopt};
}

}  // namespace quorlane::manager::embedded
