/*
 * Decides who holds the router's listen port by weighing two state records, live process checks
 * and the listener's own "/version" answer. `classify` reads both records and then tries the port.
 * With the port closed, `closed_port` decides from the records and processes alone; with it open,
 * a router is attributed only when a verified record names the pid the listener reports. Process
 * checks are first folded into a `Verdict`, so both paths weigh the same three outcomes. `Found`
 * carries the result and converts it into the status view or into the discovery used by the
 * trusted channel.
 */
#include "manager/discovery.h"

#include "common/never_destroyed.h"
#include "common/utf8.h"
#include "manager/httpget.h"
#include "manager/legacy.h"

namespace quorlane::manager::discovery {
namespace {

// There is no value for "could not tell": a check that fails is folded into `Changed`, the outcome
// that keeps a start from going ahead on a closed port.
enum class Verdict : std::uint8_t { Same, Gone, Changed };

using Record = std::expected<RouterState, StateError>;

// The listener is still unidentified when it is asked, so the size of its answer cannot be left to
// it.
constexpr std::size_t kBodyLimit = 65536;

// An empty path answers `Missing` without asking the host. Its router verdict is then `Gone`, so a
// record that is not configured can never turn the result into `Stale`.
Record read_record(DiscoveryHost& host, const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(StateError::Missing);
  return host.read_state(path);
}

// A failed validation counts as `Changed`, not `Gone`. The difference matters in `closed_port`:
// `Gone` lets the search go on towards `Absent`, while `Changed` on the desktop record ends it as
// `Stale`.
Verdict verdict_of(DiscoveryHost& host, const Identity& identity, std::string_view executable) {
  auto status = host.validate(identity, executable);
  if (!status) return Verdict::Changed;
  switch (*status) {
    case Status::Same: return Verdict::Same;
    case Status::Gone: return Verdict::Gone;
    case Status::Changed: return Verdict::Changed;
  }
  return Verdict::Changed;
}

// The recorded router against its binary; a record that was not read is gone when missing and
// changed otherwise.
Verdict router_verdict(DiscoveryHost& host, const Record& record) {
  if (!record) return record.error() == StateError::Missing ? Verdict::Gone : Verdict::Changed;
  return verdict_of(host, legacy::router_identity(*record), record->binary_path);
}

// The desktop record's router as discovery judges it. A router recorded as this very process
// (same pid and start) by another desktop session belongs to an earlier image: after an
// in-place restart (execv keeps both) the record names a router that no longer exists. A record
// of this session is judged like any other: its router thread lives in this process.
Verdict desktop_router_verdict(DiscoveryHost& host, const Record& record,
                               const DiscoveryConfig& config) {
  const CurrentLineage& lineage = config.lineage;
  // Example: this process has pid 4120 and session "B". A record with pid 4120, the same start and
  // session "A" is `Changed`, although validating the pid would find a live process. With no
  // current session id the record cannot be shown to be this session's, so pid and start alone
  // decide. The `pid >= 1` test keeps a record without a process from matching.
  if (record && record->pid >= 1 && record->pid == lineage.pid &&
      contract::process::same_start_identity(record->process_started_at, lineage.process_started_at) &&
      (lineage.desktop_session_id.empty() || record->desktop_session_id != lineage.desktop_session_id)) {
    return Verdict::Changed;
  }
  return router_verdict(host, record);
}

// The recorded desktop manager; gone unless a desktop record was read.
Verdict manager_verdict(DiscoveryHost& host, const Record& record) {
  if (!record || record->owner != "desktop") return Verdict::Gone;
  return verdict_of(host, legacy::manager_identity(*record), record->manager_process_executable);
}

// `classify` first passes the remote's own pid, which makes the pid comparison trivially true and
// leaves a check of pid range, deployment and protocol. Later it passes a record's pid, and then
// the comparison ties the listener to that record.
bool remote_as_expected(const RemoteVersion& remote, std::int32_t pid, const DiscoveryConfig& config) {
  return pid >= 1 && remote.pid == pid && remote.deployment_id == config.lineage.deployment_id &&
         remote.management_protocol_version == config.lineage.management_protocol_version;
}

// A missing member and a value of another type both count as no match, so the number 1 does not
// pass for the text "1".
bool is_text(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// Takes `f` by value and changes only these three fields, so the router URL, remote version and
// health gathered so far stay in the result.
Found with_record(Found f, DiscoveryState state, std::string owner, RouterState record) {
  f.state = state;
  f.owner = std::move(owner);
  f.record = std::move(record);
  return f;
}

// Judges the records when nothing accepts connections. The state is set to `Stale` early and each
// bare `return f` before the end keeps it; `Absent`, which permits a start, is reached only after
// both records have been ruled out. The desktop record is judged before the command-line one.
Found closed_port(Found f, const DiscoveryConfig& config, DiscoveryHost& host, const Record& d,
                  const Record& l, bool tolerate_cli_state_error) {
  const Verdict dv = desktop_router_verdict(host, d, config);
  const bool manager_alive = manager_verdict(host, d) == Verdict::Same;
  const Verdict lv = router_verdict(host, l);
  // An unreadable command-line record also has the verdict `Changed`. The start path passes true
  // so that such a record does not block the desktop's router, while the status path passes false
  // and reports it as `Stale`.
  const bool cli_blocks = lv == Verdict::Changed && !tolerate_cli_state_error;

  f.state = DiscoveryState::Stale;
  if (dv == Verdict::Changed) return f;
  if (dv == Verdict::Same) {
    if (!manager_alive || cli_blocks) return f;
    if (complete_desktop(*d) && state_metadata_matches(*d, config)) {
      return with_record(std::move(f), DiscoveryState::Degraded, "desktop", *d);
    }
  } else if (cli_blocks) {
    return f;
  }
  // A verified router process behind a closed port is running but not serving, hence `Degraded`.
  // Development ids are excluded because two unrelated builds can both be called "dev", so equal
  // ids would prove nothing.
  if (l && lv == Verdict::Same && complete_cli(*l) && state_metadata_matches(*l, config) &&
      !is_development_id(config.lineage.deployment_id)) {
    return with_record(std::move(f), DiscoveryState::Degraded, "cli", *l);
  }
  f.state = DiscoveryState::Absent;
  return f;
}

}  // namespace

const json::Schema<RemoteVersion>& RemoteVersion::json_schema() {
  static const auto& schema = never_destroyed(json::Schema<RemoteVersion>(
      "RemoteVersion",
      {
          json::defaulted("version", &RemoteVersion::version),
          json::defaulted("pid", &RemoteVersion::pid),
          json::defaulted("deployment_id", &RemoteVersion::deployment_id),
          json::defaulted("management_protocol_version", &RemoteVersion::management_protocol_version),
      },
      {.unknown = json::Unknown::Skip, .positional = json::Positional::Accept}));
  return schema;
}

const json::Schema<RemoteHealth>& RemoteHealth::json_schema() {
  static const auto& schema = never_destroyed(json::Schema<RemoteHealth>(
      "RemoteHealth", {json::defaulted("status", &RemoteHealth::status)},
      {.unknown = json::Unknown::Skip, .positional = json::Positional::Accept}));
  return schema;
}

// Looks at the record alone; whether its processes still run is the verdicts' business, and
// callers need both. The owner test also keeps a command-line record stored at the desktop path
// from counting as the desktop's.
bool complete_desktop(const RouterState& r) {
  return r.owner == "desktop" && r.pid > 0 && r.manager_pid > 0 && !r.listen_addr.empty() &&
         !r.binary_path.empty() && !r.log_path.empty() && !r.process_started_at.empty() &&
         !r.process_executable.empty() && !r.desktop_session_id.empty() &&
         !r.manager_process_started_at.empty() && !r.manager_process_executable.empty() &&
         !r.manager_version.empty() && !r.router_version.empty() && !r.deployment_id.empty() &&
         !r.management_protocol_version.empty();
}

bool complete_cli(const RouterState& r) {
  return r.owner == "cli" && r.pid > 0 && !r.listen_addr.empty() && !r.binary_path.empty() &&
         !r.process_started_at.empty() && !r.process_executable.empty() && !r.router_version.empty() &&
         !r.deployment_id.empty() && !r.management_protocol_version.empty();
}

// The whole trimmed text has to match: " Dev " counts as development, "developer" does not.
bool is_development_id(std::string_view deployment_id) {
  std::string lowered(utf8::trim_white_space(deployment_id));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.empty() || lowered == "dev" || lowered == "unknown";
}

// Otherwise the comparison is exact: "a//" equals "a", but "A" does not. Both sides must therefore
// be in the same form, and the desktop's record stores the router URL, not "host:port".
bool state_address_matches(std::string_view a, std::string_view b) {
  while (a.ends_with('/')) a.remove_suffix(1);
  while (b.ends_with('/')) b.remove_suffix(1);
  return a == b;
}

// Two empty values would compare equal, so callers pair this with `complete_desktop` or
// `complete_cli`, which refuse empty ones.
bool state_metadata_matches(const RouterState& record, const DiscoveryConfig& config) {
  return record.deployment_id == config.lineage.deployment_id &&
         record.management_protocol_version == config.lineage.management_protocol_version;
}

// The state begins as `UnknownOccupant`, so each bare `return f` below reports an occupant that
// could not be attributed, with no owner and no record. An empty listen address ends the same way.
Found classify(const DiscoveryConfig& config, DiscoveryHost& host, bool probe_health,
               bool tolerate_cli_state_error) {
  Found f;
  f.router_url = config.router_url;
  const Record d = read_record(host, config.state_path);
  const Record l = read_record(host, config.cli_state_path);
  if (config.listen_addr.empty()) return f;
  // Separates a free port from a listener that gives no usable answer. `get_json` returns nothing
  // in both cases, and only the free port may lead to `Absent`.
  if (!host.port_open(config.listen_addr, config.port_timeout)) {
    return closed_port(std::move(f), config, host, d, l, tolerate_cli_state_error);
  }

  auto body = host.get_json(config.listen_addr, "/version", config.version_timeout);
  if (!body) return f;
  // Read from the raw body because the `RemoteVersion` schema skips these members. The result is
  // applied only once a record has matched.
  const bool trusted =
      is_text(body->find("upstream_auth"), "per_user_mtls") && is_text(body->find("auth_protocol_version"), "1");
  auto remote = RemoteVersion::json_schema().read(*body);
  if (!remote) return f;
  f.remote = std::move(*remote);

  const Verdict dv = desktop_router_verdict(host, d, config);
  const Verdict dm = manager_verdict(host, d);
  const Verdict lv = router_verdict(host, l);
  const CurrentLineage& lineage = config.lineage;

  // Points into `d` or `l`, which live until the function returns; `with_record` copies the record
  // into the result.
  const RouterState* candidate = nullptr;
  std::string owner;
  if (remote_as_expected(f.remote, f.remote.pid, config)) {
    // The verdicts come first because `Same` proves the record was read, which makes the later
    // uses of `*d` valid. Process, listener and record must all agree: with a record for pid 900,
    // a listener reporting 901 is not the desktop's, and the command-line record is tried next.
    if (dv == Verdict::Same && dm == Verdict::Same && complete_desktop(*d) && f.remote.pid == d->pid &&
        !lineage.installation_id.empty() && lineage.installation_id == d->installation_id &&
        legacy::generation_compatible(lineage, *d) && state_metadata_matches(*d, config) &&
        state_address_matches(d->listen_addr, config.router_url)) {
      candidate = &*d;
      owner = "desktop";
    } else if (!is_development_id(lineage.deployment_id) && l && lv == Verdict::Same && complete_cli(*l) &&
               f.remote.pid == l->pid && state_metadata_matches(*l, config) &&
               state_address_matches(l->listen_addr, config.router_url)) {
      candidate = &*l;
      owner = "cli";
    }
  }
  if (candidate != nullptr) {
    // A verified process that does not announce per-user mTLS is returned without owner or record,
    // so it is not presented as a serving router.
    if (!trusted) return f;
    const DiscoveryState serving =
        owner == "desktop" ? DiscoveryState::DesktopOwned : DiscoveryState::ExternalCompatible;
    if (!probe_health) return with_record(std::move(f), serving, owner, *candidate);
    auto health_body = host.get_json(config.listen_addr, "/health", config.health_timeout);
    std::optional<RemoteHealth> health;
    if (health_body) {
      if (auto read = RemoteHealth::json_schema().read(*health_body)) health = std::move(*read);
    }
    // No answer, an answer the schema refuses and any status but "ok" are treated alike. The
    // router stays attributed, only as `Degraded`.
    if (!health || health->status != "ok") {
      return with_record(std::move(f), DiscoveryState::Degraded, owner, *candidate);
    }
    f.health = "ok";
    return with_record(std::move(f), serving, owner, *candidate);
  }

  // A router recorded by another lineage of this desktop that still runs.
  if (d && d->owner == "desktop" && d->pid > 0 && d->pid == f.remote.pid && dv == Verdict::Same &&
      legacy::complete(legacy::router_identity(*d)) &&
      (d->installation_id.empty()
           ? legacy::supported_legacy_source(*d)
           : d->package_generation > 0 && d->installation_id == lineage.installation_id) &&
      !d->binary_path.empty()) {
    // A router of this session and generation whose manager is no longer running is not a legacy
    // one. It falls through to the test below, where the router verdict `Same` with a manager that
    // is not `Same` makes it `Stale`, provided "/version" reports the expected deployment and
    // protocol.
    const bool orphan_of_this_generation =
        (lineage.desktop_session_id.empty() || lineage.desktop_session_id == d->desktop_session_id) &&
        state_metadata_matches(*d, config) && legacy::generation_compatible(lineage, *d) &&
        complete_desktop(*d) && dm != Verdict::Same;
    if (!orphan_of_this_generation) {
      return with_record(std::move(f), DiscoveryState::LegacyManaged, "desktop", *d);
    }
  }

  if (!d && !l) return f;
  // `Stale` needs the listener to report the very pid of a record that no longer verifies. With a
  // record for pid 900 judged `Changed`, a listener reporting 900 gives `Stale`; one reporting 901
  // stays `UnknownOccupant`.
  const bool desktop_stale = d && (dv == Verdict::Changed || (dv == Verdict::Same && dm != Verdict::Same)) &&
                             remote_as_expected(f.remote, d->pid, config);
  const bool cli_stale = l && lv == Verdict::Changed && remote_as_expected(f.remote, l->pid, config);
  if (desktop_stale || cli_stale) f.state = DiscoveryState::Stale;
  return f;
}

DiscoverySnapshot Found::snapshot() const {
  DiscoverySnapshot s;
  if (!owner.empty()) s.owner = owner;
  s.listen_addr = router_url;
  if (!remote.version.empty()) {
    s.remote_version = VersionInfo{remote.version, remote.deployment_id, remote.management_protocol_version};
  }
  // A `LegacyManaged` result carries a record too, but its version, log path and pid are left out
  // of the status view.
  const bool serving = state == DiscoveryState::DesktopOwned || state == DiscoveryState::ExternalCompatible ||
                       state == DiscoveryState::Degraded;
  if (record && serving) {
    s.recorded_version =
        VersionInfo{record->router_version, record->deployment_id, record->management_protocol_version};
    if (!record->log_path.empty()) s.log_path = record->log_path;
    // A negative pid would turn into a huge number in the unsigned field, so it is left out.
    if (record->pid >= 0) s.pid = static_cast<std::uint32_t>(record->pid);
  }
  if (!health.empty()) s.health = health;
  s.state = state;
  return s;
}

// The outer deployment, protocol and pid are what the listener said; `identity` holds what the
// record said. Keeping the two apart lets the receiver compare them. Without a record, `identity`
// keeps its defaults.
trustedrouter::Discovery Found::trusted_discovery() const {
  trustedrouter::Discovery t;
  t.owner = owner;
  t.router_url = router_url;
  t.deployment_id = remote.deployment_id;
  t.management_protocol_version = remote.management_protocol_version;
  t.pid = remote.pid;
  t.state = state;
  if (record) {
    t.identity = trustedrouter::RouterIdentity{record->owner,
                                               record->listen_addr,
                                               record->binary_path,
                                               record->process_started_at,
                                               record->process_executable,
                                               record->deployment_id,
                                               record->management_protocol_version,
                                               record->pid};
  }
  return t;
}

std::expected<RouterState, StateError> SystemHost::read_state(const std::filesystem::path& path) {
  return state::read(path, fs::Os::system());
}

std::expected<Identity, ProcessError> SystemHost::inspect(std::int32_t pid) {
  return contract::process::inspect(pid);
}

std::expected<Status, ProcessError> SystemHost::validate(const Identity& identity,
                                                         std::string_view expected_executable) {
  return contract::process::validate(identity, expected_executable);
}

// The connection is dropped as soon as it succeeds; `get_json` opens its own.
bool SystemHost::port_open(std::string_view address, std::chrono::milliseconds timeout) {
  return httpget::connect(address, httpget::Clock::now() + timeout).has_value();
}

std::optional<json::Value> SystemHost::get_json(std::string_view address, std::string_view path,
                                                std::chrono::milliseconds timeout) {
  // One deadline covers both the connect and the request, so a slow connect leaves less time for
  // the answer instead of extending the total.
  const httpget::Deadline deadline = httpget::Clock::now() + timeout;
  auto stream = httpget::connect(address, deadline);
  if (!stream) return std::nullopt;
  auto response = httpget::request(stream->get(), address, path, std::nullopt, deadline, kBodyLimit);
  stream->reset();
  if (!response || response->status != 200) return std::nullopt;
  json::ReadOptions options;
  options.duplicates = json::Duplicates::Keep;
  auto value = json::parse(response->body, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace quorlane::manager::discovery
