#pragma once
// Discovery: what occupies the router's listen port when the manager's own router is not
// serving there. Reads the two state records, probes the port, asks whatever listens for
// "/version" (and, on request, "/health"), validates the recorded processes, and classifies the
// result into one of seven states. It has no side effects and never fails; every access to the
// system goes through a `DiscoveryHost`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"
#include "contract/process.h"
#include "manager/state.h"
#include "manager/trustedrouter.h"
#include "manager/types.h"

namespace quorlane::manager::discovery {

using contract::process::Identity;
using contract::process::ProcessError;
using contract::process::Status;
using state::RouterState;
using state::StateError;

struct DiscoveryConfig {
  std::string router_url;   // "http://" + listen_addr
  std::string listen_addr;  // "host:port"
  std::filesystem::path state_path;      // empty: no desktop record
  std::filesystem::path cli_state_path;  // empty: no command-line record
  CurrentLineage lineage;   // also the expected deployment and protocol
  std::chrono::milliseconds port_timeout{250};
  std::chrono::milliseconds version_timeout{1000};
  std::chrono::milliseconds health_timeout{11000};
};

// "/version" as discovery reads it: missing keys read as empty or 0, unknown keys are skipped,
// a repeated key or a value of the wrong type refuses it; also read from an array in order.
struct RemoteVersion {
  std::string version;
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string management_protocol_version;
  static const json::Schema<RemoteVersion>& json_schema();
  friend bool operator==(const RemoteVersion&, const RemoteVersion&) = default;
};

struct RemoteHealth {
  std::string status;
  static const json::Schema<RemoteHealth>& json_schema();
};

// The status view of a discovery; optional fields are left out rather than empty.
struct DiscoverySnapshot {
  std::optional<std::string> owner;
  std::string listen_addr;
  std::optional<VersionInfo> remote_version;
  std::optional<VersionInfo> recorded_version;
  std::optional<std::string> health;
  std::optional<std::string> log_path;
  std::optional<std::uint32_t> pid;
  DiscoveryState state = DiscoveryState::UnknownOccupant;
  friend bool operator==(const DiscoverySnapshot&, const DiscoverySnapshot&) = default;
};

struct Found {
  std::string owner;       // empty unless a router was attributed
  std::string router_url;
  RemoteVersion remote;    // empty unless "/version" was read
  std::string health;      // "ok" when "/health" was asked and answered "ok"
  std::optional<RouterState> record;
  DiscoveryState state = DiscoveryState::UnknownOccupant;

  DiscoverySnapshot snapshot() const;
  trustedrouter::Discovery trusted_discovery() const;
};

// The system as discovery sees it.
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  virtual std::expected<RouterState, StateError> read_state(const std::filesystem::path& path) = 0;
  virtual std::expected<Identity, ProcessError> inspect(std::int32_t pid) = 0;
  virtual std::expected<Status, ProcessError> validate(const Identity& identity,
                                                       std::string_view expected_executable) = 0;
  virtual bool port_open(std::string_view address, std::chrono::milliseconds timeout) = 0;
  // Status 200 with a JSON body of at most 65,536 bytes; nothing otherwise. Repeated members
  // are kept for the readers to judge.
  virtual std::optional<json::Value> get_json(std::string_view address, std::string_view path,
                                              std::chrono::milliseconds timeout) = 0;
  virtual void note_signal(std::int32_t /*pid*/) {}
};

// State files, process identity, a TCP connect and the loopback HTTP client.
class SystemHost final : public DiscoveryHost {
 public:
  std::expected<RouterState, StateError> read_state(const std::filesystem::path& path) override;
  std::expected<Identity, ProcessError> inspect(std::int32_t pid) override;
  std::expected<Status, ProcessError> validate(const Identity& identity,
                                               std::string_view expected_executable) override;
  bool port_open(std::string_view address, std::chrono::milliseconds timeout) override;
  std::optional<json::Value> get_json(std::string_view address, std::string_view path,
                                      std::chrono::milliseconds timeout) override;
};

Found classify(const DiscoveryConfig& config, DiscoveryHost& host, bool probe_health,
               bool tolerate_cli_state_error);

// Owner "desktop", pid and manager pid above 0, and every field but started_at, installation_id
// and package_generation present.
bool complete_desktop(const RouterState& record);
// Owner "cli", pid above 0, listen address, binary, process identity, version, deployment and
// protocol present.
bool complete_cli(const RouterState& record);
// Trimmed and lower-cased (ASCII): empty, "dev" or "unknown".
bool is_development_id(std::string_view deployment_id);
// Equal once every trailing "/" is removed from each.
bool state_address_matches(std::string_view a, std::string_view b);
// The record's deployment and protocol are the configuration's.
bool state_metadata_matches(const RouterState& record, const DiscoveryConfig& config);

}  // namespace quorlane::manager::discovery
