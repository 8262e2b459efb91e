/*
 * Reduces a listen text to one canonical loopback address and hands out a connection on which the
 * router's identity has been checked. Channel::bind creates a BoundTransport, whose first get
 * dials and fetches "/version"; the body is parsed, compared with the discovery, and then the
 * recorded process is checked. On success that same transport goes to the caller, so later
 * requests use the stream that was checked. Refusals in bind become one of two fixed errors,
 * without the underlying cause.
 */
#include "manager/trustedrouter.h"

#include <arpa/inet.h>

#include <charconv>

#include "common/never_destroyed.h"
#include "manager/errors.h"

namespace quorlane::manager::trustedrouter {
namespace {

using contract::protocol::ErrorCode;

constexpr std::string_view kNotHostPort = "listen must be a numeric loopback host:port";
constexpr std::string_view kNotLoopback = "listen must use a numeric 127/8 or ::1 address";
constexpr std::string_view kBadPort = "listen port must be between 1 and 65535";

constexpr std::size_t kVersionLimit = 65537;  // one more than the largest accepted body

ProtocolError discovery_failed() {
  return errors::closed_error(ErrorCode::ModelDiscoveryFailed, "model catalog request failed");
}
ProtocolError identity_changed() {
  return errors::closed_error(ErrorCode::ModelCatalogStale, "trusted router identity changed");
}

}  // namespace

std::expected<Listener, std::string> normalize_listener(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return std::unexpected(std::string(kNotHostPort));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed IPv6 host keeps its own colons: "::1:80" is host
    // "::1" and port "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kNotHostPort));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::unexpected(std::string(kNotHostPort));

  const std::string host_text(host);
  std::string canonical;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host_text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::unexpected(std::string(kNotLoopback));
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
    canonical = buffer;
  } else if (::inet_pton(AF_INET6, host_text.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::unexpected(std::string(kNotLoopback));
    canonical = "[::1]";
  } else {
    // Host names end here too: "localhost" parses as neither family and is refused, not resolved.
    return std::unexpected(std::string(kNotLoopback));
  }

  if (port.starts_with('+')) port.remove_prefix(1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The 16-bit type makes 65536 a range error, "80x" stops before the end, and 0 needs its own
  // test. from_chars takes no plus sign, so one was removed above; the second in "++80" is refused
  // here. The empty test must stay first, because front() on an empty view is undefined.
  if (port.empty() || port.front() == '+' || port.front() == '-' || ec != std::errc() ||
      end != port.data() + port.size() || number == 0) {
    return std::unexpected(std::string(kBadPort));
  }
  Listener l;
  l.listen = canonical + ":" + std::to_string(number);
  l.base_url = "http://" + l.listen;
  l.api_url = l.base_url + "/v1";
  return l;
}

const json::Schema<WireVersion>& WireVersion::json_schema() {
  static const auto& schema = never_destroyed(json::Schema<WireVersion>(
      "WireVersion",
      {
          json::required("pid", &WireVersion::pid),
          json::required("deployment_id", &WireVersion::deployment_id),
          json::required("upstream_auth", &WireVersion::upstream_auth),
          json::required("auth_protocol_version", &WireVersion::auth_protocol_version),
          json::required("management_protocol_version", &WireVersion::management_protocol_version),
      },
      {.unknown = json::Unknown::Skip, .positional = json::Positional::Refuse}));
  return schema;
}

std::optional<WireVersion> read_wire_version(std::string_view body) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::Keep;  // the schema refuses a repeat of its own members
  auto value = json::read(body, WireVersion::json_schema(), options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Deadline min_deadline(Deadline deadline) {
  return std::min(deadline, httpget::Clock::now() + std::chrono::seconds(5));
}

// A discovery without a matching record holds pid 0, so the first test keeps a reported 0 from
// matching it. Deployment and protocol must agree three ways, which also refuses a record and a
// discovery that differ from each other.
bool version_matches(const WireVersion& version, const Discovery& discovery) {
  return version.pid > 0 && version.pid == discovery.identity.pid &&
         version.deployment_id == discovery.identity.deployment_id &&
         version.deployment_id == discovery.deployment_id &&
         version.management_protocol_version == discovery.identity.management_protocol_version &&
         version.management_protocol_version == discovery.management_protocol_version;
}

BoundTransport::BoundTransport(Listener listener, ConnectSubstitute connect)
    : listener_(std::move(listener)), connect_(std::move(connect)) {}

std::optional<httpget::HttpResponse> BoundTransport::get(std::string_view path,
                                                         std::optional<std::string_view> authorization,
                                                         Deadline deadline, std::size_t limit) {
  if (closed_) return std::nullopt;
  if (!connection_) {
    if (dialled_) return std::nullopt;  // a lost connection is never replaced
    // Set before the attempt, so a failed dial uses up the only one as well.
    dialled_ = true;
    // With 30 seconds left, connecting gets 5, while the request below keeps the caller's whole
    // deadline.
    connection_ = connect_ ? connect_(listener_.listen, min_deadline(deadline))
                           : httpget::connect(listener_.listen, min_deadline(deadline));
    if (!connection_ || !*connection_) {
      connection_.reset();
      return std::nullopt;
    }
  }
  auto response =
      httpget::request(connection_->get(), listener_.listen, path, authorization, deadline, limit);
  if (!response) {
    // The stream stands at an unknown place: it carries nothing more.
    connection_.reset();
    return std::nullopt;
  }
  // This response is still delivered; closed_ stops later calls. After a failed request closed_
  // stays false, and dialled_ without a connection does the stopping.
  if (response->close) {
    connection_.reset();
    closed_ = true;
  }
  return response;
}

std::expected<BoundTransport, ProtocolError> Channel::bind(const Listener& listener,
                                                           const Discovery& discovery,
                                                           Deadline deadline) const {
  BoundTransport transport(listener, connect_);
  // No authorization is passed, since nothing about the peer has been checked yet.
  auto version = transport.get("/version", std::nullopt, deadline, kVersionLimit);
  if (!version || version->status != 200 || version->body.size() >= kVersionLimit) {
    return std::unexpected(discovery_failed());
  }
  auto wire = read_wire_version(version->body);
  // An unreadable body counts as a changed identity, not as a failed request.
  if (!wire || wire->upstream_auth != "per_user_mtls" || wire->auth_protocol_version != "1" ||
      !version_matches(*wire, discovery)) {
    return std::unexpected(identity_changed());
  }
  // The system may have given the pid to another process since it was recorded, so start time and
  // executable are checked with it.
  const contract::process::Identity recorded{discovery.identity.pid, discovery.identity.process_started_at,
                                             discovery.identity.process_executable};
  auto verdict = identity_check_ ? identity_check_(recorded, discovery.identity.binary_path)
                                 : contract::process::validate(recorded, discovery.identity.binary_path);
  if (!verdict || *verdict != contract::process::Status::Same) return std::unexpected(identity_changed());
  // If the "/version" response closed the connection, bind still succeeds, but later calls of get
  // return nothing; closed() tells the caller.
  return transport;
}

}  // namespace quorlane::manager::trustedrouter
