/*
 * Condenses one poll of the router into a flat record with a single classification, renders it as
 * key=value text or indented JSON, and saves or reloads it. from_poll() builds the record: it
 * judges the age of the health check before classify(), which needs the answer, and picks known
 * tokens out of the router's error and log text. Text from the poll is either passed through
 * sanitize_text() or held to a closed list or character set. One schema drives summary(),
 * to_pretty_json() and load(), so a field added there reaches all three.
 */
#include "desktop/state/diagnostic_snapshot.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "common/never_destroyed.h"
#include "common/time.h"
#include "common/utf8.h"
#include "contract/redaction.h"
#include "desktop/state/build.h"

namespace quorlane::desktop {

namespace {

using contract::redaction::bound_text;
using contract::redaction::sanitize_text;

// Closed list for the "stage" token. A stage outside it is discarded, so a new router stage has to
// be added here before it can appear in a snapshot.
constexpr std::array<std::string_view, 10> kRouterStages = {
    "unknown",       "log_open",       "readiness",       "process_exit",    "log_directory",
    "state_persist", "process_launch", "process_inspect", "state_reconcile", "identity_validate"};
constexpr std::array<std::string_view, 3> kListenRefusals = {"failed", "address_in_use",
                                                              "access_denied"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string> sanitized(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return sanitize_text(*text);
}

// Limits a code to 64 upper-case letters, digits and underscores, which keeps free text out of the
// snapshot. An empty view would pass, but token_value() does not return one.
bool code_token(std::string_view v) {
  return v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// Parses a decimal number by hand, with one optional leading '+'. Signs elsewhere, other
// characters, zero and values beyond 64 bits give nothing; "+13" gives 13 and "007" gives 7.
std::optional<std::uint64_t> os_error_token(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  // 20 digits is the length of the largest 64-bit value, 18446744073709551615.
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit of 5 gives
    // exactly the maximum and passes, while 6 makes the right-hand side 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Stale without a health record, with a check time that does not parse, or one more than
// 30,000 whole milliseconds before `now` (a check time in the future is fresh).
bool health_stale(const std::optional<RouterHealth>& health, std::chrono::system_clock::time_point now) {
  if (!health) return true;
  auto checked = time::parse_rfc3339(health->checked_at);
  if (!checked) return true;
  // Scales the fraction to nanoseconds by padding it with zeros to nine digits: "25" becomes
  // 250,000,000. Digits after the ninth are ignored.
  std::int64_t fraction_ns = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    fraction_ns = fraction_ns * 10 + (i < checked->fraction.size() ? checked->fraction[i] - '0' : 0);
  }
  const auto checked_at = std::chrono::sys_seconds(std::chrono::seconds(checked->seconds)) +
                          std::chrono::nanoseconds(fraction_ns);
  // The cast drops part milliseconds, so an age of 30,000.9 ms counts as 30,000 and is still
  // fresh, while 30,001 ms is stale.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - checked_at);
  return age.count() > kHealthStaleAfterMs;
}

// The order of the tests sets the precedence. A status error wins over everything, then a missing
// status, then the states that map directly to a class. Health matters only for a router in state
// "desktop_owned" or "external_compatible".
std::string classify(const PollSnapshot& poll, bool stale) {
  if (poll.status_error) {
    const std::string& code = poll.status_error->code;
    return code == "SIDECAR_MISSING" || code == "SIDECAR_INVALID" ? "sidecar_invalid"
                                                                  : "control_plane_unread";
  }
  if (!poll.status) return "not_started";
  const std::string& state = poll.status->state;
  // The state "stale" becomes "router_state_stale", which keeps it apart from "health_stale", the
  // class for an old health check.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> direct = {{
      {"stale", "router_state_stale"},
      {"absent", "not_started"},
      {"starting", "starting"},
      {"stopping", "stopping"},
      {"degraded", "degraded"},
      {"start_failed", "start_failed"},
      {"legacy_managed", "legacy_managed"},
      {"unknown_occupant", "occupied"},
  }};
  for (const auto& [from, to] : direct) {
    if (state == from) return std::string(to);
  }
  if (state == "desktop_owned" || state == "external_compatible") {
    // Staleness comes before the health status, because an old "ok" proves nothing about now: a
    // desktop_owned router whose "ok" is 31 seconds old is "health_stale", not "healthy".
    if (stale) return "health_stale";
    if (!poll.health || poll.health->status != "ok") return "upstream_unhealthy";
    return state == "external_compatible" ? "external" : "healthy";
  }
  return "unknown";
}

}  // namespace

const json::Schema<DiagnosticSnapshot>& DiagnosticSnapshot::json_schema() {
  using S = DiagnosticSnapshot;
  // Built once on first use and never destroyed, so it stays usable while other static objects are
  // torn down at exit.
  static const auto& s = never_destroyed(json::Schema<S>(
      "DiagnosticSnapshot",
      {
          json::required("schema_version", &S::schema_version),
          json::required("captured_at", &S::captured_at),
          json::required("classification", &S::classification),
          json::required("desktop", &S::desktop),
          json::required("manager", &S::manager),
          json::required("management_protocol", &S::management_protocol),
          json::required("deployment_id", &S::deployment_id),
          json::required("target", &S::target),
          json::optional("router_state", &S::router_state),
          json::optional("owner", &S::owner),
          json::optional("listen_addr", &S::listen_addr),
          json::optional("pid", &S::pid),
          json::optional("health_status", &S::health_status),
          json::optional("health_checked_at", &S::health_checked_at),
          json::required("health_stale", &S::health_stale),
          json::optional("status_error_code", &S::status_error_code),
          json::optional("status_error_stage", &S::status_error_stage),
          json::optional("health_error_code", &S::health_error_code),
          json::optional("manager_stage", &S::manager_stage),
          json::optional("manager_code", &S::manager_code),
          json::optional("last_error", &S::last_error),
          json::optional("os_error", &S::os_error),
          json::optional("listen_refusal", &S::listen_refusal),
          json::optional("recorded_state", &S::recorded_state),
          json::optional("recorded_pid", &S::recorded_pid),
          json::optional("recorded_started_at", &S::recorded_started_at),
          json::optional("recorded_executable", &S::recorded_executable),
      },
      {json::Unknown::Skip, json::Positional::Refuse}));
  return s;
}

// Writes the record through the schema and turns each member into one line such as
// "classification=healthy". Empty strings are left out, and the whole text is bounded to
// kSummaryBytes.
std::string DiagnosticSnapshot::summary() const {
  const json::Value object = json_schema().write(*this);
  std::string out;
  for (const json::Member& m : object.as_object()) {
    std::string value;
    if (m.value.is_string()) {
      if (m.value.as_string().empty()) continue;
      value = m.value.as_string();
    } else if (m.value.is_bool()) {
      value = m.value.as_bool() ? "true" : "false";
    } else {
      // Whatever is neither string nor bool is taken to be a number here, so a field that writes
      // as an array or object would need a branch of its own.
      value = m.value.number_text();
    }
    if (!out.empty()) out += '\n';
    out += m.key;
    out += '=';
    out += value;
  }
  return bound_text(out, kSummaryBytes);
}

std::string DiagnosticSnapshot::to_pretty_json() const {
  return json::write(json_schema().write(*this), {.indent = true});
}

fs::Result<void> DiagnosticSnapshot::write_atomic(const std::filesystem::path& path,
                                                  fs::Os& os) const {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent and is refused with EINVAL instead of being written to the
  // current directory.
  if (parent.empty()) {
    return std::unexpected(fs::Error{fs::Fault::System, EINVAL,
                                     "diagnostic snapshot path has no parent", path.string()});
  }
  if (auto made = fs::create_directories(parent, 0777, os); !made) return made;
  // The replacement goes through a temporary file, so a failed write does not leave a half-written
  // snapshot under the final name.
  return fs::atomic_replace(path, to_pretty_json(),
                            {.temp_prefix = ".last-diagnostics-", .temp_suffix = ".tmp",
                             .sync_directory = false},
                            os);
}

// Each failure, whether to open, read or parse, gives nothing, so a caller cannot tell a missing
// snapshot from a damaged one.
std::optional<DiagnosticSnapshot> DiagnosticSnapshot::load(const std::filesystem::path& path,
                                                         fs::Os& os) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer.
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) return std::nullopt;
  auto bytes = fs::read_all(file->get(), std::size_t{1} << 20, 4096, path, os);
  if (!bytes) return std::nullopt;
  auto snapshot = json::read(bytes->view(), json_schema());
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

namespace diagnostic_snapshot {

// Returns the value of the first "name=value" token, splitting on Unicode white space. The name
// must begin the token, so "stage" does not match "manager_stage=x", and "stage=" with no value is
// passed over. In "a=1 code=BIND_FAILED", the name "code" gives "BIND_FAILED". The result points
// into text, which must outlive it.
std::optional<std::string_view> token_value(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip white space, then take the token up to the next white space.
    while (pos < text.size()) {
      auto d = utf8::decode(text, pos);
      if (!d || !utf8::is_white_space(d->code_point)) break;
      pos += d->length;
    }
    std::size_t end = pos;
    while (end < text.size()) {
      auto d = utf8::decode(text, end);
      if (d && utf8::is_white_space(d->code_point)) break;
      // A byte that does not decode counts as part of the token and advances by one, so malformed
      // text cannot stall the scan.
      end += d ? d->length : 1;
    }
    std::string_view token = text.substr(pos, end - pos);
    if (token.size() > name.size() + 1 && token.starts_with(name) && token[name.size()] == '=') {
      return token.substr(name.size() + 1);
    }
    pos = end;
  }
  return std::nullopt;
}

// Uses the same now for captured_at and for the age of the health check, so the two agree within a
// snapshot.
DiagnosticSnapshot from_poll(const PollSnapshot& poll,
                             const std::optional<contract::manager_diagnostics::ManagerDiagnostic>& last_failure,
                             std::chrono::system_clock::time_point now) {
  DiagnosticSnapshot s;
  s.captured_at = time::format_rfc3339(now, 0);
  s.desktop = std::string(build::kVersion);
  // Filled from this build's own version constant; nothing in the poll feeds it.
  s.manager = std::string(build::kVersion);
  s.management_protocol = std::string(build::kManagementProtocol);
  s.deployment_id = std::string(build::kDeploymentId);
  s.target = std::string(build::kTarget);
  s.health_stale = health_stale(poll.health, now);

  std::optional<std::string> router_stage;
  std::optional<std::string> router_code;
  if (const auto& status = poll.status) {
    std::string message;
    // The added spaces keep the last token of one piece from running into the first of the next.
    // last_error goes first, so its tokens win over those in the logs.
    if (status->last_error) message += *status->last_error + " ";
    if (status->recent_logs) {
      for (const std::string& line : *status->recent_logs) message += line + " ";
    }
    // Only the first "stage" token is considered: if it is not in the list, later ones are not
    // tried. The same holds for the other tokens below.
    if (auto v = diagnostic_snapshot::token_value(message, "stage"); v && one_of(kRouterStages, *v)) {
      router_stage = std::string(*v);
    }
    if (auto v = diagnostic_snapshot::token_value(message, "code"); v && code_token(*v)) {
      router_code = std::string(*v);
    }
    if (auto v = diagnostic_snapshot::token_value(message, "os_error")) s.os_error = os_error_token(*v);
    if (auto v = diagnostic_snapshot::token_value(message, "listen_refusal");
        v && one_of(kListenRefusals, *v)) {
      s.listen_refusal = std::string(*v);
    }
    if (status->last_error) {
      // Sanitized before it is cut, since cutting first could split a text that sanitize_text()
      // would otherwise recognise.
      std::string bounded = bound_text(sanitize_text(*status->last_error), kLastErrorBytes);
      if (!bounded.empty()) s.last_error = std::move(bounded);
    }
    s.router_state = sanitize_text(status->state);
    s.owner = sanitized(status->owner);
    s.listen_addr = sanitized(status->listen_addr);
    s.pid = status->pid;
  }
  const bool poll_failed = poll.status_error.has_value() || poll.health_error.has_value();
  const auto& status = poll.status;
  // The status's own field comes first, then the token found in its text. The last manager failure
  // is used only when this poll failed, so an old failure is not pinned on a good poll. The code
  // below is chosen separately by the same order, so stage and code may come from different
  // sources.
  if (status && status->manager_stage) {
    s.manager_stage = sanitize_text(*status->manager_stage);
  } else if (router_stage) {
    s.manager_stage = router_stage;
  } else if (poll_failed && last_failure) {
    s.manager_stage = sanitize_text(last_failure->stage);
  }
  if (status && status->manager_code) {
    s.manager_code = sanitize_text(*status->manager_code);
  } else if (router_code) {
    s.manager_code = router_code;
  } else if (poll_failed && last_failure) {
    s.manager_code = sanitize_text(last_failure->code);
  }
  // Needs s.health_stale, which is set near the top.
  s.classification = classify(poll, s.health_stale);
  if (poll.health) {
    s.health_status = sanitize_text(poll.health->status);
    s.health_checked_at = sanitize_text(poll.health->checked_at);
  }
  if (poll.status_error) {
    s.status_error_code = sanitize_text(poll.status_error->code);
    s.status_error_stage = sanitized(poll.status_error->stage);
  }
  if (poll.health_error) s.health_error_code = sanitize_text(poll.health_error->code);
  return s;
}

}  // namespace diagnostic_snapshot
}  // namespace quorlane::desktop
