/*
 * Answers management requests about the router: each one runs as a coroutine on the caller's
 * io_context, and its value or protocol error becomes the response. Control goes from `handle`,
 * which races the work against the method's deadline, through `guarded` and `dispatch` to one
 * coroutine per method. Most of these check their parameters and the optional parts they need,
 * then work from a discovery snapshot or from a start or stop by the backend. The failure latch
 * links calls: a failed desktop start is kept there, status and logs show it while no router is
 * found, and a successful desktop start clears it.
 */
#include "manager/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <string>
#include <system_error>

#include "common/time.h"
#include "common/utf8.h"
#include "contract/redaction.h"
#include "manager/completion_await.h"
#include "manager/coordinator.h"
#include "manager/embedded.h"
#include "manager/errors.h"
#include "manager/legacy.h"
#include "manager/manager_impl.h"
#include "manager/occupant_service.h"

namespace quorlane::manager {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace protocol = contract::protocol;
using errors::closed_error;
using protocol::ErrorCode;

// The table is indexed by the numeric value of `Method`, the same index `handle` uses for its
// lookup. A new method therefore needs a matching slot in the array and a deadline in the
// protocol.
Deadlines default_deadlines() {
  Deadlines d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = protocol::deadline(static_cast<Method>(i));
  }
  return d;
}

Manager::Manager(ManagerParts parts) : parts_(std::move(parts)) {
  // The clock and the latch get defaults here because the methods use them without a test. The
  // backend, the legacy runtime and the occupant service may stay empty, so each use in this file
  // is preceded by a check.
  if (!parts_.clock) parts_.clock = [] { return std::chrono::system_clock::now(); };
  if (!parts_.latch) parts_.latch = std::make_shared<latch::FailureLatch>();
}
Manager::~Manager() = default;
Manager::Manager(Manager&&) noexcept = default;

ProtocolError invalid_params() {
  return closed_error(ErrorCode::InvalidParams, "invalid method parameters");
}

// Both `{}` and `[]` count as no parameters. A null is refused here, but `handle` has already
// replaced missing or null parameters with an empty object.
std::expected<void, ProtocolError> decode_empty(const json::Value& params) {
  if ((params.is_object() && params.as_object().empty()) ||
      (params.is_array() && params.as_array().empty())) {
    return {};
  }
  return std::unexpected(invalid_params());
}

namespace {

constexpr std::size_t kDefaultLogLimit = 200;
constexpr std::int64_t kMaxLogLimit = 1000;
// Caps how much of a log file is read into memory, counted in bytes from its end: 256 KiB.
constexpr std::uintmax_t kLogTail = 262'144;
constexpr std::size_t kSummaryBound = 16'384;
// A larger /health reply makes the parser fail, and `fetch_health_status` then reports no status.
constexpr std::size_t kHealthBodyLimit = 65'536;

// The states in which the pid and log path of a snapshot describe a router worth reporting. In the
// other states status omits the pid and diagnostics print 0.
bool has_router_record(DiscoveryState s) {
  return s == DiscoveryState::DesktopOwned || s == DiscoveryState::ExternalCompatible ||
         s == DiscoveryState::Degraded;
}

// A version told by the router itself wins over the recorded one, but an empty remote version does
// not count: remote "" with recorded "1.4.0" gives "1.4.0". The view points into the snapshot,
// which must outlive it.
std::optional<std::string_view> chosen_version(const discovery::DiscoverySnapshot& s) {
  if (s.remote_version && !s.remote_version->version.empty()) return s.remote_version->version;
  if (s.recorded_version) return s.recorded_version->version;
  return std::nullopt;
}

protocol::RouterStatusResult status_result(const discovery::DiscoverySnapshot& s) {
  protocol::RouterStatusResult r;
  r.state = std::string(state_name(s.state));
  r.owner = s.owner;
  // An empty address leaves the field unset, so the client sees no address instead of a blank one.
  if (!s.listen_addr.empty()) r.listen_addr = s.listen_addr;
  if (has_router_record(s.state)) r.pid = s.pid;
  if (s.state == DiscoveryState::Degraded) r.last_error = "router health is degraded";
  return r;
}

// Builds the answer from the start result alone, without a new discovery. One flag picks both
// state and owner, so the two agree.
protocol::RouterStatusResult status_from_state(const embedded::StartedRouter& started) {
  protocol::RouterStatusResult r;
  r.state = started.external ? "external_compatible" : "desktop_owned";
  r.owner = started.external ? "cli" : "desktop";
  if (!started.listen_addr.empty()) r.listen_addr = started.listen_addr;
  r.pid = started.pid;
  return r;
}

template <class R>
Result to_value(const R& record) {
  return R::json_schema().write(record);
}

// "host:port" or "[v6]:port" split for a resolver.
std::pair<std::string, std::string> host_port(std::string_view listen) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits at index 5, and the brackets are then stripped to give "::1" and "8080". Without any
  // colon the whole text is the host and the port is empty.
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return {std::string(listen), ""};
  std::string_view host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(listen.substr(colon + 1))};
}

}  // namespace

// Gives the "status" string of the router's /health reply, or nothing on any failure: refused
// connection, a code other than 200, malformed JSON, or a status that is no string. It sets no
// timeout of its own; under `handle` the losing side of the race is cancelled, which ends a
// stalled exchange. The address is taken by value so that the coroutine frame owns it across
// suspensions.
asio::awaitable<std::optional<std::string>> fetch_health_status(std::string listen) {
  try {
    auto executor = co_await asio::this_coro::executor;
    auto [host, port] = host_port(listen);
    asio::ip::tcp::resolver resolver(executor);
    // The numeric flags rule out a name lookup, so a host such as "localhost" fails here and
    // counts as no status.
    auto endpoints = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_host |
                                                                     asio::ip::resolver_base::numeric_service,
                                                     asio::use_awaitable);
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, listen);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kHealthBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    if (parser.get().result_int() != 200) co_return std::nullopt;
    auto body = json::parse(parser.get().body());
    if (!body) co_return std::nullopt;
    const json::Value* status = body->find("status");
    if (!status || !status->is_string()) co_return std::nullopt;
    co_return status->as_string();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The lines of the file's last part, sanitized. The error value tells two cases apart: false when
// the file does not exist, true when it exists but cannot be read. `router_logs` treats them
// differently.
std::expected<std::vector<std::string>, bool> read_log_lines(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec != std::errc::no_such_file_or_directory);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(true);
  bool cut = size > kLogTail;
  // For a file of 300,000 bytes reading starts at offset 37,856. It goes on to the end of the
  // file, so lines appended after the size was taken are included.
  if (cut && !in.seekg(static_cast<std::streamoff>(size - kLogTail))) {
    return std::unexpected(true);
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(true);
  std::string_view text = bytes;
  if (cut) {
    // A cut usually lands inside a line, so everything up to the first newline is dropped, before
    // decoding, as the cut may also split a UTF-8 character. A tail with no newline at all is kept
    // whole.
    std::size_t nl = text.find('\n');
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  }
  return latch::last_lines(contract::redaction::sanitize_text(utf8::lossy(text)), latch::kAllLines);
}

// Joins the file's lines with the output held in memory, without repeating lines present in both.
// With file a, b, c, memory b, c, d and limit 3, the overlap is b, c, so only d is appended and
// the result is b, c, d.
std::vector<std::string> merge_log_lines(std::vector<std::string> file,
                                         const std::vector<std::string>& memory,
                                         std::size_t limit) {
  // Tries the longest possible overlap first: the last k lines of the file must equal the first k
  // of memory. If nothing matches, k reaches 0 and all of memory is appended.
  std::size_t k = std::min(file.size(), memory.size());
  for (; k > 0; --k) {
    if (std::equal(file.end() - static_cast<long>(k), file.end(), memory.begin())) break;
  }
  file.insert(file.end(), memory.begin() + static_cast<long>(k), memory.end());
  // Drops the oldest lines. This is also where the file's lines are limited, as `read_log_lines`
  // returns its whole tail.
  if (file.size() > limit) file.erase(file.begin(), file.end() - static_cast<long>(limit));
  return file;
}

// --- The methods ------------------------------------------------------------------------------

asio::awaitable<Result> Manager::Impl::router_status(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto snapshot = m.parts_.backend->discover_status();
  // A latched start failure says more than "absent" or "stale", so it replaces them. In any other
  // state the snapshot wins, even if an earlier failure is still latched.
  if (snapshot.state == DiscoveryState::Stale || snapshot.state == DiscoveryState::Absent) {
    if (auto failure = m.parts_.latch->get()) co_return to_value(latch::failed_status(*failure));
  }
  co_return to_value(status_result(snapshot));
}

asio::awaitable<std::optional<embedded::StartResult>> await_start(embedded::EmbeddedBackend& backend) {
  co_return co_await await_completion(backend.begin_start("desktop"));
}

// Whether a desktop start refused as "already running" or "stale" is the one or the other, told
// anew from the desktop state record.
ErrorCode redecide(embedded::EmbeddedBackend& backend) {
  auto record = backend.host().read_state(backend.config().state_path);
  // A missing record and an unreadable one are treated alike.
  if (!record) return ErrorCode::RouterStateStale;
  const state::RouterState& r = *record;
  // A record counts only if every field needed to identify the router and its manager is filled
  // and it belongs to this installation. One with a valid pid but an empty deployment id, for
  // example, is stale.
  bool counts = r.owner == "desktop" && r.pid >= 1 && r.manager_pid >= 1 && !r.listen_addr.empty() &&
                !r.binary_path.empty() && !r.log_path.empty() && !r.process_started_at.empty() &&
                !r.process_executable.empty() && !r.desktop_session_id.empty() &&
                !r.installation_id.empty() && !r.manager_process_started_at.empty() &&
                !r.manager_process_executable.empty() && !r.manager_version.empty() &&
                !r.router_version.empty() && !r.deployment_id.empty() &&
                !r.management_protocol_version.empty() &&
                r.installation_id == backend.config().lineage.installation_id;
  if (!counts) return ErrorCode::RouterStateStale;
  auto outcome = backend.host().validate(legacy::manager_identity(r), r.manager_process_executable);
  // Only proof that the recorded manager is gone makes the record stale. If the validation fails
  // or gives another status, the answer stays "already running".
  if (outcome && *outcome == contract::process::Status::Gone) return ErrorCode::RouterStateStale;
  return ErrorCode::RouterAlreadyRunning;
}

// The awaited result has two layers: an empty outer value means the wait ended without a result
// and is reported as a timeout, while the inner one holds the started router or a lifecycle error.
// Only starts for the desktop owner touch the latch; failures for other owners go to the caller
// alone.
asio::awaitable<Result> Manager::Impl::router_start(Manager& m, const json::Value& params) {
  auto decoded = decode_params<protocol::RouterStartParams>(params);
  if (!decoded) co_return std::unexpected(decoded.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto& backend = *m.parts_.backend;
  bool desktop = decoded->owner == protocol::RouterOwner::Desktop;
  auto started = co_await await_completion(backend.begin_start(std::string(protocol::name(decoded->owner))));
  if (!started) co_return std::unexpected(errors::timeout_error());
  if (*started) {
    if (desktop) m.parts_.latch->clear();
    co_return to_value(status_from_state(**started));
  }
  const errors::LifecycleError& error = started->error();
  if (!desktop) co_return std::unexpected(errors::map_lifecycle_error(error));
  if (error.code != ErrorCode::RouterAlreadyRunning && error.code != ErrorCode::RouterStateStale) {
    // Only an error that names the stage it failed in is latched; one without a stage goes to the
    // caller and leaves the latch as it was.
    if (error.stage) m.parts_.latch->latch(error);
    co_return std::unexpected(errors::map_lifecycle_error(error));
  }
  // The refusal is decided again from the record on disk, and the caller gets an error carrying
  // just that code. The latch still receives the original error with its details.
  ErrorCode code = redecide(backend);
  if (error.stage) m.parts_.latch->latch(error);
  errors::LifecycleError chosen;
  chosen.code = code;
  co_return std::unexpected(errors::map_lifecycle_error(chosen));
}

// Stops the legacy router first and starts the desktop router only if that succeeded. A failure in
// either step is latched if it names a stage, so that later status calls can show it.
asio::awaitable<Result> Manager::Impl::router_migrate(Manager& m, const json::Value& params) {
  if (!m.parts_.legacy || !m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  std::expected<void, errors::LifecycleError> prepared;
  {
    // The gate admits one legacy stop at a time. The block ends before the start is awaited, so
    // the lock is not held while the coroutine is suspended.
    std::lock_guard gate(*m.legacy_gate_);
    prepared = legacy::prepare_legacy_stop(*m.parts_.legacy);
  }
  if (!prepared) {
    if (prepared.error().stage) m.parts_.latch->latch(prepared.error());
    co_return std::unexpected(errors::map_lifecycle_error(prepared.error()));
  }
  auto started = co_await await_completion(m.parts_.backend->begin_start("desktop"));
  if (!started) co_return std::unexpected(errors::timeout_error());
  if (!*started) {
    if (started->error().stage) m.parts_.latch->latch(started->error());
    co_return std::unexpected(errors::map_lifecycle_error(started->error()));
  }
  m.parts_.latch->clear();
  co_return to_value(status_from_state(**started));
}

// There are two ways to stop. A router served by this backend is shut down; otherwise only a
// leftover state record is removed, and only if this manager wrote it.
asio::awaitable<Result> Manager::Impl::router_stop(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto& backend = *m.parts_.backend;
  auto lifecycle = [](ErrorCode code) {
    errors::LifecycleError e;
    e.code = code;
    return std::unexpected(errors::map_lifecycle_error(e));
  };
  if (backend.serving()) {
    auto stopped = co_await await_completion(backend.begin_stop());
    if (!stopped) co_return std::unexpected(errors::timeout_error());
    if (!*stopped) co_return std::unexpected(errors::map_lifecycle_error(stopped->error()));
    // Comes after the stop has succeeded: a timeout or a failed stop returns earlier and leaves
    // the record in place for the router that may still be running.
    backend.remove_own_state();
  } else {
    auto record = backend.host().read_state(backend.config().state_path);
    if (!record) {
      // No record means there is nothing to stop, while a record that cannot be read is reported
      // as stale.
      co_return lifecycle(record.error() == state::StateError::Missing ? ErrorCode::RouterNotFound
                                                                         : ErrorCode::RouterStateStale);
    }
    // Keeps a record written by another manager from being deleted, as that would hide its router
    // from discovery.
    if (!backend.written_by_self(*record)) co_return lifecycle(ErrorCode::RouterNotOwned);
    std::error_code ignored;
    std::filesystem::remove(backend.config().state_path, ignored);
  }
  protocol::RouterStatusResult r;
  r.state = "absent";
  co_return to_value(r);
}

asio::awaitable<Result> Manager::Impl::router_health(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto& backend = *m.parts_.backend;
  discovery::DiscoverySnapshot snapshot;
  // For its own router the manager awaits the HTTP request, so the deadline timer can still fire
  // meanwhile, and combines the reply with the backend's current phase. Otherwise the snapshot
  // comes from classifying what is found outside.
  if (backend.serving()) {
    auto health = co_await fetch_health_status(backend.config().listen_addr);
    snapshot = backend.owned_snapshot(backend.router_status().phase, std::move(health));
  } else {
    snapshot = discovery::classify(backend.discovery_config(), backend.host(), true, false).snapshot();
  }
  if (auto e = errors::discovery_error(snapshot.state, true, snapshot.health, chosen_version(snapshot))) {
    co_return std::unexpected(*e);
  }
  protocol::RouterHealthResult r;
  r.status = snapshot.health.value_or("");
  // Cuts to whole seconds, so a check at 12:00:05.900 is reported as 12:00:05.
  r.checked_at = time::format_rfc3339(std::chrono::floor<std::chrono::seconds>(m.parts_.clock()));
  co_return to_value(r);
}

asio::awaitable<Result> Manager::Impl::router_version(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto snapshot = m.parts_.backend->discover_status();
  if (auto e = errors::discovery_error(snapshot.state, false, snapshot.health, chosen_version(snapshot))) {
    co_return std::unexpected(*e);
  }
  VersionInfo v;
  // Follows the same preference as `chosen_version` but copies the whole record, so that version,
  // deployment id and protocol version come from one source. With neither present the fields keep
  // their defaults.
  if (snapshot.remote_version && !snapshot.remote_version->version.empty()) {
    v = *snapshot.remote_version;
  } else if (snapshot.recorded_version) {
    v = *snapshot.recorded_version;
  }
  co_return to_value(protocol::RouterVersionResult{v.version, v.deployment_id, v.management_protocol_version});
}

asio::awaitable<Result> Manager::Impl::router_logs(Manager& m, const json::Value& params) {
  auto decoded = decode_params<protocol::RouterLogsParams>(params);
  if (!decoded) co_return std::unexpected(decoded.error());
  // Zero passes and selects the default of 200 lines below; -1 and 1001 are refused.
  if (decoded->limit < 0 || decoded->limit > kMaxLogLimit) {
    co_return std::unexpected(closed_error(ErrorCode::InvalidParams, "limit must be between 1 and 1000"));
  }
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto& backend = *m.parts_.backend;
  std::size_t limit = decoded->limit == 0 ? kDefaultLogLimit : static_cast<std::size_t>(decoded->limit);
  auto snapshot = backend.discover_status();
  std::optional<std::filesystem::path> file;
  bool with_memory = true;
  bool desktop_owner = snapshot.owner && *snapshot.owner == "desktop";
  // Chooses the sources. A desktop router with a known log path gives that file plus memory. A
  // router of any other owner gives its file alone, because the output in memory is that of this
  // backend, or an empty result without a path. The rest, including a desktop router without a
  // path, use the session log or the fallback, plus memory.
  if (has_router_record(snapshot.state) && desktop_owner && snapshot.log_path) {
    file = *snapshot.log_path;
  } else if (has_router_record(snapshot.state) && !desktop_owner) {
    if (!snapshot.log_path) co_return to_value(protocol::RouterLogsResult{});
    file = *snapshot.log_path;
    with_memory = false;
  } else {
    file = backend.session_log();
    if (!file) file = m.parts_.fallback_log;
  }
  std::vector<std::string> memory;
  if (with_memory) {
    // With no live router, the logs kept with a latched failure take the place of the backend's
    // recent output, so the client sees why the start failed.
    auto failure = (snapshot.state == DiscoveryState::Stale || snapshot.state == DiscoveryState::Absent)
                       ? m.parts_.latch->get()
                       : std::nullopt;
    memory = failure ? latch::bound_failure_logs(failure->logs, failure->message, limit)
                     : latch::last_lines(contract::redaction::sanitize_text(backend.recent_output()), limit);
  }
  if (!file) co_return to_value(protocol::RouterLogsResult{std::move(memory)});
  auto lines = read_log_lines(*file);
  if (lines) co_return to_value(protocol::RouterLogsResult{merge_log_lines(std::move(*lines), memory, limit)});
  // A missing file is normal and gives whatever memory holds, even nothing. A file that exists but
  // cannot be read is an error only if memory has no lines to offer instead.
  if (!lines.error() || !memory.empty()) co_return to_value(protocol::RouterLogsResult{std::move(memory)});
  co_return std::unexpected(closed_error(ErrorCode::RouterStateStale, "router log is unavailable"));
}

asio::awaitable<Result> Manager::Impl::diagnostics(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend) co_return std::unexpected(errors::method_unavailable());
  auto snapshot = m.parts_.backend->discover_status();
  const auto& info = m.parts_.info;
  std::string s = "manager version=" + info.version + " commit=" + info.commit +
                  " build_date=" + info.build_date + " target=" + info.target +
                  " deployment_id=" + info.deployment_id +
                  " protocol=" + info.management_protocol_version + "\n";
  bool recorded = has_router_record(snapshot.state);
  s += "router state=" + std::string(state_name(snapshot.state)) + " owner=" + snapshot.owner.value_or("") +
       " listen=" + snapshot.listen_addr +
       " pid=" + std::to_string(recorded ? snapshot.pid.value_or(0) : 0) +
       " version=" + std::string(recorded ? chosen_version(snapshot).value_or("") : "") +
       " health=" + snapshot.health.value_or("") + "\n";
  s += agent_lines(m);
  // The migration line is added before the redaction below, so it is sanitized and counted against
  // the bound like the rest.
  if (m.parts_.legacy) {
    if (auto line = m.parts_.legacy->diagnostic_line()) s += *line + "\n";
  }
  protocol::DiagnosticsResult r;
  // Sanitizing comes before the cut: cutting first could leave part of a sensitive value that the
  // redaction no longer recognises.
  r.summary = contract::redaction::bound_text(contract::redaction::sanitize_text(s), kSummaryBound);
  r.router_state = std::string(state_name(snapshot.state));
  co_return to_value(r);
}

asio::awaitable<Result> Manager::Impl::inspect_occupant(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  if (!m.parts_.backend || !m.parts_.occupant) co_return std::unexpected(errors::method_unavailable());
  auto snapshot = m.parts_.backend->discover_status();
  occupant::CallContext context;
  // The occupant call is not awaited, so it gets a time limit of its own through the context. The
  // context is used again on failure, where its step helps choose the error.
  context.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto inspection = m.parts_.occupant->inspect_for(context, state_name(snapshot.state));
  if (!inspection) {
    co_return std::unexpected(errors::map_occupant_code(occupant::code(inspection.error()), context.step()));
  }
  co_return occupant::to_json(*inspection);
}

asio::awaitable<Result> Manager::Impl::force_terminate(Manager& m, const json::Value& params) {
  auto decoded = decode_params<protocol::ForceTerminateOccupantParams>(params);
  if (!decoded) co_return std::unexpected(decoded.error());
  // A token of white space alone is refused before any discovery or process work. The trimmed text
  // serves only this test; the token is passed on as received.
  if (utf8::trim_white_space(decoded->confirmation_token).empty()) {
    co_return std::unexpected(closed_error(ErrorCode::InvalidParams, "confirmation_token is required"));
  }
  if (!m.parts_.backend || !m.parts_.occupant) co_return std::unexpected(errors::method_unavailable());
  auto snapshot = m.parts_.backend->discover_status();
  occupant::CallContext context;
  // Termination gets three seconds, one more than an inspection.
  context.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto result = m.parts_.occupant->force_terminate_inner(context, decoded->confirmation_token,
                                                         state_name(snapshot.state));
  if (!result) {
    co_return std::unexpected(errors::map_occupant_code(occupant::code(result.error()), context.step()));
  }
  co_return occupant::to_json(*result);
}

asio::awaitable<Result> Manager::Impl::manager_info(Manager& m, const json::Value& params) {
  if (auto ok = decode_empty(params); !ok) co_return std::unexpected(ok.error());
  co_return to_value(m.parts_.info);
}

// Not a coroutine itself: it hands back the chosen method's awaitable, which keeps a reference to
// `params`. That value must live until the method ends, which `handle` ensures by blocking.
// Methods without a case here go to `agent_method`.
asio::awaitable<Result> Manager::Impl::dispatch(Manager& m, Method method, const json::Value& params) {
  switch (method) {
    case Method::ManagerInfo: return manager_info(m, params);
    case Method::DiagnosticsCollect: return diagnostics(m, params);
    case Method::RouterStatus: return router_status(m, params);
    case Method::RouterStart: return router_start(m, params);
    case Method::RouterMigrateLegacy: return router_migrate(m, params);
    case Method::RouterStop: return router_stop(m, params);
    case Method::RouterHealth: return router_health(m, params);
    case Method::RouterVersion: return router_version(m, params);
    case Method::RouterLogs: return router_logs(m, params);
    case Method::RouterInspectOccupant: return inspect_occupant(m, params);
    case Method::RouterForceTerminateOccupant: return force_terminate(m, params);
    case Method::ApiKeyUsage: return apikey_usage(m, params);
    default: return agent_method(m, method, params);
  }
}

// --- One request under its deadline -----------------------------------------------------------

Response Manager::handle(const Request& request, asio::io_context& io) {
  Response response;
  response.id = request.id;
  auto deadline = parts_.deadlines[static_cast<std::size_t>(request.method)];
  // A named value, so that `params` can refer to it for the whole run; a temporary would be gone
  // before the coroutine reads it.
  const json::Value empty = json::Object{};
  const json::Value& params =
      request.params && !request.params->is_null() ? *request.params : empty;
  std::optional<Result> outcome;
  deadline_at_ = std::chrono::steady_clock::now() + deadline;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // The first side to finish decides and the other is cancelled. Index 0 is the method; if
        // the timer wins, `outcome` stays empty and becomes the timeout error below.
        auto raced = co_await (Impl::guarded(*this, request.method, params) ||
                               timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
      },
      asio::detached);
  // An io_context that has run out of work stays stopped, and `run` would then return at once.
  // Without the restart, a second request on the same context would not be executed and would look
  // like a timeout. `run` blocks this frame, which keeps the variables captured by reference
  // alive.
  io.restart();
  io.run();
  if (!outcome) {
    response.error = errors::timeout_error();
  } else if (*outcome) {
    response.result = std::move(**outcome);
  } else {
    response.error = std::move(outcome->error());
  }
  return response;
}

// Turns an exception into an error response. The race in `handle` waits for the first side that
// succeeds, so a method that threw would otherwise be reported only when the timer expired, and as
// a timeout.
asio::awaitable<Result> Manager::Impl::guarded(Manager& m, Method method, const json::Value& params) {
  try {
    co_return co_await dispatch(m, method, params);
  } catch (const std::exception&) {
    co_return std::unexpected(closed_error(ErrorCode::InvalidRequest, "operation returned an invalid result"));
  }
}

}  // namespace quorlane::manager
