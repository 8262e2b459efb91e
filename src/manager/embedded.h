#pragma once
// The embedded router backend: the manager's handle on the router that runs inside this process
// (the router thread of `router::RouterSupervisor`). One backend per process serves every
// manager session and the trusted channel. A start clears or refuses what an earlier run left
// (its state record, a live router on the port), opens a fresh session log for the access log,
// starts the router and records it in "desktop-state.json".
//
// The supervisor's commands block, so starts and stops run on a helper thread and complete into
// a shared `Completion`; a session awaits it on its own executor (`completion_await.h`) under
// the method's deadline, and an abandoned wait leaves the helper to finish on its own. Only one
// start runs at a time per backend: sessions and trusted starts share it, and a replaced session
// may still be inside a start.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "manager/completion.h"
#include "manager/discovery.h"
#include "manager/errors.h"
#include "manager/legacy_stop.h"
#include "manager/sessionlog.h"
#include "manager/state.h"
#include "manager/trustedrouter.h"
#include "manager/types.h"
#include "router/supervisor.h"

namespace quorlane::manager::embedded {

struct EmbeddedConfig {
  CurrentLineage lineage;
  std::string listen_addr;  // normalised "host:port"
  std::string router_url;   // "http://" + listen_addr
  std::string api_url;      // router_url + "/v1"
  std::filesystem::path state_path;      // "desktop-state.json"
  std::filesystem::path cli_state_path;  // "router-state.json"
  std::filesystem::path log_path;        // "quorlane.log"; session logs beside it
  std::string version;                   // "0.6.1"
};

// The router a start made serve (or adopted).
struct StartedRouter {
  std::string listen_addr;  // a URL, "http://host:port"
  std::optional<std::uint32_t> pid;
  bool external = false;  // a compatible command-line router was adopted
  friend bool operator==(const StartedRouter&, const StartedRouter&) = default;
};

using StartResult = std::expected<StartedRouter, errors::LifecycleError>;
using StopResult = std::expected<void, errors::LifecycleError>;

// The router thread as the backend drives it; `RouterThread` is the production one.
class RouterControl {
 public:
  virtual ~RouterControl() = default;
  virtual std::expected<std::string, router::SupervisorError> start() = 0;
  virtual std::expected<void, router::SupervisorError> stop() = 0;
  virtual router::RuntimeStatus status() const = 0;
};

class RouterThread final : public RouterControl {
 public:
  explicit RouterThread(router::SupervisorConfig config);
  std::expected<std::string, router::SupervisorError> start() override;
  std::expected<void, router::SupervisorError> stop() override;
  router::RuntimeStatus status() const override;

 private:
  router::RouterSupervisor supervisor_;
};

// What the router methods use of a backend.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the start on a helper thread; owner "desktop" or "cli".
  virtual SharedCompletion<StartResult> begin_start(std::string owner) = 0;
  // Stops the router on a helper thread.
  virtual SharedCompletion<StopResult> begin_stop() = 0;
  virtual discovery::DiscoverySnapshot discover_status() = 0;
  virtual std::string recent_output() const = 0;
};

class EmbeddedBackend final : public Backend, public std::enable_shared_from_this<EmbeddedBackend> {
 public:
  // The production backend: a router thread over `supervisor` (whose access log, when empty,
  // becomes the session log's), `SystemHost`, the real file system.
  static std::shared_ptr<EmbeddedBackend> create(EmbeddedConfig config,
                                                 router::SupervisorConfig supervisor);
  struct Parts {
    std::unique_ptr<RouterControl> router;
    std::shared_ptr<discovery::DiscoveryHost> host;
    std::shared_ptr<sessionlog::AccessLogTarget> access_log;  // the router's access-log target
    VersionInfo expected_version;
    fs::Os* os = &fs::Os::system();  // must outlive the backend
    std::function<std::tm()> local_time;  // names the session logs; default: the local time now
  };
  static std::shared_ptr<EmbeddedBackend> with_parts(EmbeddedConfig config, Parts parts);

  // Places `desktop_access_logger` bound to a new target in `supervisor` unless it has a logger
  // of its own; returns the target.
  static std::shared_ptr<sessionlog::AccessLogTarget> install_access_log(
      router::SupervisorConfig& supervisor);

  SharedCompletion<StartResult> begin_start(std::string owner) override;
  SharedCompletion<StopResult> begin_stop() override;
  discovery::DiscoverySnapshot discover_status() override;
  std::string recent_output() const override;

  // The start itself, blocking the calling thread; one at a time.
  StartResult start(std::string_view owner);
  StopResult stop();

  StartedRouter started() const;
  // The router thread accepts connections.
  bool serving() const;
  discovery::DiscoverySnapshot owned_snapshot(router::Phase phase,
                                              std::optional<std::string> health) const;
  trustedrouter::Discovery trusted_discovery();
  bool written_by_self(const state::RouterState& record) const;
  void remove_own_state();
  std::expected<void, errors::LifecycleError> reconcile_recorded_state();
  std::expected<std::optional<StartedRouter>, errors::LifecycleError> reconcile_port();
  state::RouterState own_state(const std::filesystem::path& session_log) const;

  const EmbeddedConfig& config() const { return config_; }
  const discovery::DiscoveryConfig& discovery_config() const { return discovery_; }
  router::RuntimeStatus router_status() const { return router_->status(); }
  // The current session log, once a start has opened one.
  std::optional<std::filesystem::path> session_log() const { return access_log_->get(); }
  const VersionInfo& expected_version() const { return expected_version_; }
  discovery::DiscoveryHost& host() { return *host_; }

 private:
  EmbeddedBackend(EmbeddedConfig config, Parts parts);
  // The record names this very process (an earlier image of it after an in-place restart, or
  // this run): whatever router it names is not running while ours is not serving.
  bool names_this_process(const state::RouterState& record) const;
  std::expected<void, errors::LifecycleError> delete_record();

  EmbeddedConfig config_;
  discovery::DiscoveryConfig discovery_;
  VersionInfo expected_version_;
  std::unique_ptr<RouterControl> router_;
  std::shared_ptr<discovery::DiscoveryHost> host_;
  std::shared_ptr<sessionlog::AccessLogTarget> access_log_;
  fs::Os& os_;
  std::function<std::tm()> local_time_;
  std::mutex start_mutex_;  // one start at a time
  mutable std::mutex recent_mutex_;  // "recent lock"
  std::string recent_output_;
};

// The legacy rules evaluated against discovery's host: it never sends a signal (a signal is
// reported as identity changed), never probes (the port counts as open) and never sleeps.
class PredicateHost final : public legacy::MigrationHost {
 public:
  explicit PredicateHost(discovery::DiscoveryHost& host) : host_(host) {}
  std::expected<legacy::Identity, legacy::ProcessError> inspect(std::int32_t pid) override;
  std::expected<legacy::Status, legacy::ProcessError> validate(
      const legacy::Identity& identity, std::string_view expected_executable) override;
  legacy::SignalOutcome signal(const legacy::Identity& identity,
                               std::string_view expected_executable, bool force) override;
  bool port_open(std::string_view address) override;
  bool sleep(std::chrono::milliseconds duration) override;

 private:
  discovery::DiscoveryHost& host_;
};

// Starts the desktop's router for the trusted catalog coordinator: the start runs on the
// backend's helper thread and is awaited on a scoped thread with its own runtime, joined before
// returning, for at most the time left before `deadline`.
class EmbeddedLifecycle final : public trustedrouter::TrustedLifecycle {
 public:
  explicit EmbeddedLifecycle(std::shared_ptr<EmbeddedBackend> backend)
      : backend_(std::move(backend)) {}
  std::pair<trustedrouter::StartedIdentity, std::optional<contract::protocol::ProtocolError>> start(
      bool cli_owner, trustedrouter::Deadline deadline) override;

 private:
  std::shared_ptr<EmbeddedBackend> backend_;
};

}  // namespace quorlane::manager::embedded
