#pragma once
// The trusted router channel: before the API key goes to the local router, make sure that what
// answers on the listen port is the router discovery found (same deployment, protocol and
// process, per-user mutual TLS), then keep the very connection on which that was checked for
// the request that carries the key. The channel never dials a second connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "contract/process.h"
#include "contract/protocol_records.h"
#include "manager/httpget.h"
#include "manager/types.h"

namespace quorlane::manager::trustedrouter {

using contract::protocol::ProtocolError;
using httpget::Deadline;

// A normalised loopback listen address.
struct Listener {
  std::string listen;    // "127.0.0.1:19099", "[::1]:19099"
  std::string base_url;  // "http://" + listen
  std::string api_url;   // base_url + "/v1"
  friend bool operator==(const Listener&, const Listener&) = default;
};

// Fails with "listen must be a numeric loopback host:port", "listen must use a numeric 127/8 or
// ::1 address" or "listen port must be between 1 and 65535".
std::expected<Listener, std::string> normalize_listener(std::string_view text);

// The recorded identity of the router process; texts empty and pid 0 when no record matched.
struct RouterIdentity {
  std::string owner;
  std::string listen_addr;  // base URL
  std::string binary_path;
  std::string process_started_at;
  std::string process_executable;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t pid = 0;
  friend bool operator==(const RouterIdentity&, const RouterIdentity&) = default;
};

// What discovery found: the first five fields as the router reported them on "/version".
struct Discovery {
  std::string owner;
  std::string router_url;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t pid = 0;
  RouterIdentity identity;
  DiscoveryState state = DiscoveryState::UnknownOccupant;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// The channel's reading of "/version": five members required, none twice, others ignored.
struct WireVersion {
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string upstream_auth;
  std::string auth_protocol_version;
  std::string management_protocol_version;
  static const json::Schema<WireVersion>& json_schema();
};

std::optional<WireVersion> read_wire_version(std::string_view body);

// The earlier of the deadline and now plus 5 seconds.
Deadline min_deadline(Deadline deadline);

// The reported pid (> 0) is the recorded one; deployment and protocol equal both the record's
// and the discovered ones.
bool version_matches(const WireVersion& version, const Discovery& discovery);

// Opens the connection in place of a TCP connect (tests).
using ConnectSubstitute = std::function<std::optional<fs::Fd>(const std::string& listen, Deadline)>;
// Checks a process identity in place of process::validate (tests).
using IdentityCheck = std::function<std::expected<contract::process::Status, contract::process::ProcessError>(
    const contract::process::Identity&, std::string_view expected_executable)>;

// One verified connection to the router.
class BoundTransport final : public HttpTransport {
 public:
  BoundTransport(Listener listener, ConnectSubstitute connect);

  // Over the one connection: dialled on first use (the connect bounded by 5 s), never again.
  // After a response that closes the connection, nothing more is sent.
  std::optional<httpget::HttpResponse> get(std::string_view path,
                                           std::optional<std::string_view> authorization,
                                           Deadline deadline, std::size_t limit) override;

  bool dialled() const { return dialled_; }
  bool closed() const { return closed_; }

 private:
  Listener listener_;
  ConnectSubstitute connect_;
  std::optional<fs::Fd> connection_;
  bool dialled_ = false;
  bool closed_ = false;
};

class Channel {
 public:
  Channel() = default;
  Channel(ConnectSubstitute connect, IdentityCheck identity_check)
      : connect_(std::move(connect)), identity_check_(std::move(identity_check)) {}

  // Reads "/version" on a new transport and checks it against the discovery and the recorded
  // process. MODEL_DISCOVERY_FAILED when "/version" is not answered with 200 and at most
  // 65,536 bytes; MODEL_CATALOG_STALE when it does not match or the process changed.
  std::expected<BoundTransport, ProtocolError> bind(const Listener& listener, const Discovery& discovery,
                                                     Deadline deadline) const;

 private:
  ConnectSubstitute connect_;
  IdentityCheck identity_check_;
};

// What a router start reports about the router it started or found.
struct StartedIdentity {
  std::string owner;
  std::string listen_addr;
  std::string deployment_id;
  std::string management_protocol_version;
  std::int32_t pid = 0;
};

// Starts the desktop's router for the catalog coordinator.
class TrustedLifecycle {
 public:
  virtual ~TrustedLifecycle() = default;
  // With an error, the identity is empty.
  virtual std::pair<StartedIdentity, std::optional<ProtocolError>> start(bool cli_owner,
                                                                          Deadline deadline) = 0;
};

}  // namespace quorlane::manager::trustedrouter
