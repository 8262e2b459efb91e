/*
 * Gets model ids and API key usage from a router whose identity is checked first. The calls that
 * take an owner text check their parameters and set a deadline; establish then discovers the
 * router, or starts it where permitted, and compares it with the configuration. The discovered
 * router is bound to a transport, and only then is the request carrying the API key made over it.
 * Failures come back as errors, and the first one ends the call.
 */
#include "manager/coordinator.h"

#include <algorithm>

#include "common/secret.h"
#include "common/time.h"
#include "common/utf8.h"
#include "manager/errors.h"
#include "manager/modelcatalog.h"

namespace quorlane::manager::coordinator {
namespace {

using contract::protocol::ErrorCode;
using errors::closed_error;
using httpget::Clock;
using httpget::Deadline;
using std::chrono::seconds;

constexpr std::size_t kUsageBodyLimit = 1'048'576;

ProtocolError identity_changed() {
  return closed_error(ErrorCode::ModelCatalogStale, "trusted router identity changed");
}

// True stands for "cli" and false for "desktop". The match is exact, so other casing or
// surrounding spaces are refused.
std::expected<bool, ProtocolError> cli_owner(std::string_view owner) {
  if (owner == "cli") return true;
  if (owner == "desktop") return false;
  return std::unexpected(closed_error(ErrorCode::InvalidParams, "owner must be cli or desktop"));
}

Deadline earlier(Deadline a, Deadline b) { return std::min(a, b); }

secret::Bytes bearer(std::string_view key) {
  secret::Bytes out;
  // 7 is the length of "Bearer " with its space. Reserving the full size first means the appends
  // need not grow the buffer and move the key to another one.
  out.reserve(7 + key.size());
  out.append("Bearer ");
  out.append(key);
  return out;
}

}  // namespace

Coordinator::Coordinator(CoordinatorConfig config) : config_(std::move(config)) {
  // This wall clock supplies the time for the usage window; deadlines are measured with
  // httpget::Clock instead, so replacing it does not affect them.
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
}

// Built from the configuration alone. It is returned with a catalog so that the caller can hand it
// back to revalidate later.
Binding Coordinator::binding() const {
  return Binding{config_.listener.base_url, config_.listener.api_url, config_.deployment_id,
                 config_.protocol_version};
}

// Returns a router only when discovery and configuration agree on it. It makes at most one start
// attempt, and discovery runs a second time only after that attempt.
std::expected<trustedrouter::Discovery, ProtocolError> Coordinator::establish(
    bool cli, Deadline deadline) const {
  // An unset session_check counts as a failed one, so a desktop caller is refused before
  // discovery. A cli caller skips this test.
  if (!cli && !(config_.session_check && config_.session_check())) {
    return std::unexpected(closed_error(ErrorCode::InvalidParams,
                                        "desktop owner requires a verified desktop session"));
  }
  trustedrouter::Discovery found = config_.discover();
  if (found.state == DiscoveryState::Absent) {
    // Applies to both owners, and an unset start_permission means no.
    if (!(config_.start_permission && config_.start_permission())) {
      return std::unexpected(closed_error(ErrorCode::RouterStateStale,
                                          "router restart requires explicit lifecycle recovery"));
    }
    auto [identity, error] = config_.lifecycle->start(cli, deadline);
    // A degraded router is let through to the identity checks below. Other start errors keep their
    // code, but their message is replaced by a fixed one.
    if (error && error->code != ErrorCode::RouterDegraded) {
      return std::unexpected(closed_error(error->code, "router could not be safely started"));
    }
    if (identity.pid < 1 || (identity.owner != "desktop" && identity.owner != "cli") ||
        identity.listen_addr != config_.listener.base_url ||
        identity.deployment_id != config_.deployment_id ||
        identity.management_protocol_version != config_.protocol_version) {
      return std::unexpected(identity_changed());
    }
    // The identity reported by the start is checked but not returned; the result comes from
    // discovery on either path.
    found = config_.discover();
  }
  // Absent can reach this switch only after a start attempt, because without permission to start
  // the function has already returned.
  switch (found.state) {
    case DiscoveryState::Stale:
      return std::unexpected(closed_error(ErrorCode::RouterStateStale, "router state is stale"));
    case DiscoveryState::LegacyManaged:
      return std::unexpected(closed_error(ErrorCode::RouterLegacyManaged,
                                          "legacy desktop router requires explicit migration"));
    case DiscoveryState::Absent:
      return std::unexpected(closed_error(ErrorCode::RouterNotFound, "router was not found"));
    case DiscoveryState::UnknownOccupant:
      return std::unexpected(closed_error(ErrorCode::PortOccupied, "router port is occupied"));
    default:
      break;
  }
  const trustedrouter::RouterIdentity& id = found.identity;
  // Needed even after a start, since discovery may have found another router. The address,
  // deployment and protocol version appear both in the identity and beside it, and both copies
  // must match. Either owner is accepted, whichever one asked.
  bool matches = (id.owner == "desktop" || id.owner == "cli") && id.pid >= 1 &&
                 id.listen_addr == config_.listener.base_url &&
                 found.router_url == config_.listener.base_url &&
                 id.deployment_id == config_.deployment_id &&
                 found.deployment_id == config_.deployment_id &&
                 id.management_protocol_version == config_.protocol_version &&
                 found.management_protocol_version == config_.protocol_version;
  if (!matches) return std::unexpected(identity_changed());
  return found;
}

// One deadline covers discovery, binding and the request, so a slow start leaves less time for the
// catalog.
std::expected<CatalogResult, ProtocolError> Coordinator::fetch(bool cli, std::string_view api_key,
                                                               Deadline deadline) const {
  auto found = establish(cli, deadline);
  if (!found) return std::unexpected(found.error());
  auto transport = config_.channel.bind(config_.listener, *found, deadline);
  if (!transport) return std::unexpected(transport.error());
  modelcatalog::Client client{config_.exclude_slash_model_ids};
  auto ids = client.fetch_with(*transport, deadline,
                               modelcatalog::CatalogRequest{config_.listener.api_url + "/models",
                                                            secret::Bytes(api_key)});
  if (!ids) return std::unexpected(ids.error().protocol());
  return CatalogResult{std::move(*ids), binding()};
}

std::expected<CatalogResult, ProtocolError> Coordinator::fetch(std::string_view owner,
                                                               std::string_view api_key) const {
  auto cli = cli_owner(owner);
  if (!cli) return std::unexpected(cli.error());
  return fetch(*cli, api_key, Clock::now() + seconds(30));
}

std::expected<std::vector<std::string>, ProtocolError> Coordinator::revalidate(
    std::string_view owner, std::string_view api_key, const Binding& expected) const {
  auto cli = cli_owner(owner);
  if (!cli) return std::unexpected(cli.error());
  Deadline deadline = Clock::now() + seconds(30);
  // A binding from another configuration is refused here, before the router is contacted or the
  // key used.
  if (expected != binding()) return std::unexpected(identity_changed());
  auto result = fetch(*cli, api_key, deadline);
  if (!result) return std::unexpected(result.error());
  if (result->binding != expected) return std::unexpected(identity_changed());
  return std::move(result->models);
}

// The window is in UTC and ends at `now` cut to whole seconds. At 10:20:30.7 on Wednesday the
// 15th, every period ends at 10:20:30; "1h" starts at 09:20:30, "today" at midnight, "this_week"
// at midnight on Monday the 13th and "this_month" at midnight on the 1st.
std::string usage_path(apikeyusage::Period period, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  using apikeyusage::Period;
  auto end = floor<seconds>(now);
  auto day = floor<days>(end);
  sys_seconds start;
  switch (period) {
    case Period::H1: start = end - seconds(3'600); break;
    case Period::H12: start = end - seconds(43'200); break;
    case Period::H24: start = end - seconds(86'400); break;
    case Period::D7: start = end - seconds(604'800); break;
    case Period::D30: start = end - seconds(2'592'000); break;
    case Period::Today: start = day; break;
    // Subtracting weekdays gives 0 to 6 days, never a negative number: Monday stays where it is
    // and Sunday goes back 6 days.
    case Period::ThisWeek: start = day - (weekday(day) - Monday); break;
    case Period::ThisMonth: {
      year_month_day ymd(day);
      start = sys_days(ymd.year() / ymd.month() / 1);
      break;
    }
  }
  return "/v1/usage?period=" + std::string(apikeyusage::period_token(period)) +
         "&start=" + time::format_rfc3339(start) + "&end=" + time::format_rfc3339(end);
}

std::expected<apikeyusage::Snapshot, ProtocolError> Coordinator::fetch_usage(
    std::string_view owner, std::string_view period_text, std::string_view api_key) const {
  auto cli = cli_owner(owner);
  if (!cli) return std::unexpected(cli.error());
  std::string_view trimmed = utf8::trim_white_space(period_text);
  // Empty or blank text means seven days; other text must be an exact token once trimmed.
  auto period = trimmed.empty() ? std::optional(apikeyusage::Period::D7) : apikeyusage::parse_period(trimmed);
  if (!period) return std::unexpected(closed_error(ErrorCode::InvalidParams, "usage period is invalid"));

  // The step limits of 20, 15 and 25 seconds add up to this total. Each is counted from the start
  // of its own step and capped by the overall deadline, so time left over from one step does not
  // lengthen the next.
  Deadline overall = Clock::now() + seconds(60);
  auto found = establish(*cli, earlier(overall, Clock::now() + seconds(20)));
  if (!found) return std::unexpected(found.error());
  auto transport = config_.channel.bind(config_.listener, *found, earlier(overall, Clock::now() + seconds(15)));
  if (!transport) return std::unexpected(transport.error());

  auto request_failed = [] { return closed_error(ErrorCode::UsageRequestFailed, "usage request failed"); };
  // Checks that the configured API address leads to exactly this path before the authorization
  // value is built.
  if (!httpget::parse_exact_http_url(config_.listener.api_url + "/usage", "/v1/usage")) {
    return std::unexpected(request_failed());
  }
  // Kept in a named local because the request gets only a view of it, which must stay valid during
  // the call.
  secret::Bytes authorization = bearer(api_key);
  auto response = transport->get(usage_path(*period, config_.clock()), authorization.view(),
                                 earlier(overall, Clock::now() + seconds(25)), kUsageBodyLimit + 1);
  if (!response) return std::unexpected(request_failed());
  switch (response->status) {
    case 200:
      // A body of exactly 1,048,576 bytes is accepted. The request was given a limit one byte
      // higher, so that a body of 1,048,577 bytes can reach this test and be refused as invalid.
      if (response->body.size() > kUsageBodyLimit) {
        return std::unexpected(closed_error(ErrorCode::UsageResponseInvalid, "usage response is invalid"));
      }
      // The requested period goes along so that an answer naming a different period token is
      // refused.
      if (auto parsed = apikeyusage::parse(response->body, *period)) return std::move(*parsed);
      else return std::unexpected(parsed.error().protocol());
    case 401:
    case 403:
      return std::unexpected(closed_error(ErrorCode::UsageAuthFailed, "usage authentication failed"));
    case 404:
    case 405:
    case 501:
      return std::unexpected(closed_error(ErrorCode::UsageUnavailable, "usage is unavailable"));
    // Redirects, other client errors and most server errors end here, with the same error as a
    // failed transfer.
    default:
      return std::unexpected(request_failed());
  }
}

}  // namespace quorlane::manager::coordinator
