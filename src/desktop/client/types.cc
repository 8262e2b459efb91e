/*
 * Maps the desktop's client records to and from JSON and holds the extra rules for the most
 * delicate of them, the inspection of a process that occupies the listen port. A record's schema
 * function builds its field table on the first call and returns that same table afterwards.
 * Enumerations travel as words taken from the lists near the top, through codecs defined at the
 * end. An inspection takes a longer path: its codec calls the reader, the reader decodes through
 * the field table, and only then are the fields checked against each other.
 */
#include "desktop/client/types.h"

#include <array>
#include <utility>

#include "common/never_destroyed.h"
#include "common/time.h"
#include "common/utf8.h"
#include "desktop/state/listen_override.h"
#include "manager/occupant.h"

namespace quorlane::desktop {

namespace {

// Manager answers may grow new keys; the desktop skips them.
template <class R>
constexpr typename json::Schema<R>::Options kManagerRecord{json::Unknown::Skip,
                                                           json::Positional::Accept};

// Every key known, an object only.
template <class R>
constexpr typename json::Schema<R>::Options kStrict{json::Unknown::Refuse, json::Positional::Refuse};

// Finds the enumerator whose wire word equals the JSON string. The position in `words` becomes the
// enumerator's number, so the list and the enumeration must keep the same order. The comparison is
// exact, so a word in another letter case is refused.
template <class E, std::size_t N>
std::expected<E, json::Error> read_word(const json::Value& v,
                                        const std::array<std::string_view, N>& words) {
  // The type is checked first because the comparison and the error text below both use the value
  // as a string.
  if (!v.is_string()) return std::unexpected(json::type_error("a string", v));
  for (std::size_t i = 0; i < N; ++i) {
    // For example "manual_stop_required" sits at index 1 of kActions and so becomes RecoveryAction
    // 1, ManualStopRequired.
    if (v.as_string() == words[i]) return static_cast<E>(i);
  }
  // The refused word is quoted in the error, so a word added on the sending side can be recognised
  // from the message alone.
  return std::unexpected(json::value_error("unknown variant \"" + v.as_string() + "\""));
}

// These lists are indexed by enumerator number in both directions. A new enumerator needs its word
// at the same position: without one the writer would index past the end of the array, and a
// swapped pair would compile but change meaning on the wire.
constexpr std::array<std::string_view, 2> kModes = {"verified_identity", "windows_pid_only"};
constexpr std::array<std::string_view, 3> kActions = {"force_terminate", "manual_stop_required",
                                                      "unavailable"};
// The first three reasons go with a manual stop and the last two with an unavailable recovery;
// read_occupant_inspection enforces that split, not this list.
constexpr std::array<std::string_view, 5> kReasons = {
    "service_managed", "insufficient_privilege", "different_user", "protected_process",
    "identity_unavailable"};
constexpr std::array<std::string_view, 3> kKinds = {"windows_service", "systemd_user",
                                                    "systemd_system"};
// "unknown" is a word the codec accepts, so a supervisor with that scope decodes and is refused
// only later, by valid_supervisor.
constexpr std::array<std::string_view, 3> kScopes = {"user", "system", "unknown"};
// With a single word here and in the next list, a termination result decodes only if it reports a
// terminated process and a released port; any other outcome is a decoding error.
constexpr std::array<std::string_view, 1> kTerminations = {"process_terminated"};
constexpr std::array<std::string_view, 1> kPortStates = {"released"};

// True for empty text as well as for text made of white space alone.
bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// Compares against ASCII directly, so the answer does not depend on the locale and a negative char
// is simply not a digit.
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const json::Schema<RouterVersion>& RouterVersion::json_schema() {
  // The language initialises a function-local static once, even when several threads make the
  // first call together; the other schema functions below rely on the same rule.
  static const auto& s = never_destroyed(json::Schema<RouterVersion>(
      "RouterVersion",
      {
          json::required("version", &RouterVersion::version),
          json::required("deployment_id", &RouterVersion::deployment_id),
          json::required("management_protocol_version", &RouterVersion::management_protocol_version),
      },
      kManagerRecord<RouterVersion>));
  return s;
}

const json::Schema<RouterLogs>& RouterLogs::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterLogs>("RouterLogs", {json::required("lines", &RouterLogs::lines)},
                                          kManagerRecord<RouterLogs>));
  return s;
}

const json::Schema<ManagerInfo>& ManagerInfo::json_schema() {
  // The table only requires the fields to be there. Whether their values match the desktop's build
  // is not decided here.
  static const auto& s = never_destroyed(json::Schema<ManagerInfo>(
      "ManagerInfo",
      {
          json::required("version", &ManagerInfo::version),
          json::required("commit", &ManagerInfo::commit),
          json::required("build_date", &ManagerInfo::build_date),
          json::required("target", &ManagerInfo::target),
          json::required("deployment_id", &ManagerInfo::deployment_id),
          json::required("management_protocol_version", &ManagerInfo::management_protocol_version),
      },
      kManagerRecord<ManagerInfo>));
  return s;
}

const json::Schema<ManagerFailure>& ManagerFailure::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ManagerFailure>("ManagerFailure",
                                              {
                                                  json::required("stage", &ManagerFailure::stage),
                                                  json::required("code", &ManagerFailure::code),
                                              },
                                              kManagerRecord<ManagerFailure>));
  return s;
}

const json::Schema<Diagnostics>& Diagnostics::json_schema() {
  // Only the summary is required, so diagnostics can still be read when the router state or the
  // manager failure is missing.
  static const auto& s = never_destroyed(json::Schema<Diagnostics>(
      "Diagnostics",
      {
          json::required("summary", &Diagnostics::summary),
          json::optional("router_state", &Diagnostics::router_state),
          json::optional("manager_failure", &Diagnostics::manager_failure),
      },
      kManagerRecord<Diagnostics>));
  return s;
}

const json::Schema<ExternalRouterVersion>& ExternalRouterVersion::json_schema() {
  // No options are passed here, so the schema's own defaults for unknown keys and the positional
  // form apply, as they do in the tables below up to the port-occupant section.
  static const auto& s = never_destroyed(json::Schema<ExternalRouterVersion>(
      "ExternalRouterVersion", {
                                   json::required("owner", &ExternalRouterVersion::owner),
                                   json::required("version", &ExternalRouterVersion::version),
                               }));
  return s;
}

const json::Schema<ComponentVersions>& ComponentVersions::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ComponentVersions>(
      "ComponentVersions",
      {
          json::required("version", &ComponentVersions::version),
          json::required("management_protocol", &ComponentVersions::management_protocol),
          json::optional("external_router", &ComponentVersions::external_router),
      }));
  return s;
}

const json::Schema<UpdateInfo>& UpdateInfo::json_schema() {
  static const auto& s = never_destroyed(json::Schema<UpdateInfo>("UpdateInfo",
                                          {
                                              json::required("version", &UpdateInfo::version),
                                              json::optional("notes", &UpdateInfo::notes),
                                              json::optional("published_at", &UpdateInfo::published_at),
                                          }));
  return s;
}

const json::Schema<UpdateCheckResult>& UpdateCheckResult::json_schema() {
  // Nothing here ties `available` to `update`: a result that says an update is available but
  // carries no update record still decodes, so callers have to test the optional itself.
  static const auto& s = never_destroyed(json::Schema<UpdateCheckResult>(
      "UpdateCheckResult", {
                               json::required("available", &UpdateCheckResult::available),
                               json::required("current_version", &UpdateCheckResult::current_version),
                               json::optional("update", &UpdateCheckResult::update),
                           }));
  return s;
}

const json::Schema<UpdateProgress>& UpdateProgress::json_schema() {
  // `total` may be missing, so a reader of the progress cannot count on being able to work out a
  // percentage.
  static const auto& s = never_destroyed(json::Schema<UpdateProgress>("UpdateProgress",
                                              {
                                                  json::required("downloaded", &UpdateProgress::downloaded),
                                                  json::optional("total", &UpdateProgress::total),
                                              }));
  return s;
}

const json::Schema<CredentialSummary>& CredentialSummary::json_schema() {
  static const auto& s = never_destroyed(json::Schema<CredentialSummary>(
      "CredentialSummary", {
                               json::required("present", &CredentialSummary::present),
                               json::required("fingerprint", &CredentialSummary::fingerprint),
                               json::defaulted("saved_at", &CredentialSummary::saved_at),
                           }));
  return s;
}

// --- Port occupant --------------------------------------------------------------------------

const json::Schema<OccupantRecovery>& OccupantRecovery::json_schema() {
  // Checks the two words one by one. Whether the reason fits the action is left to
  // read_occupant_inspection, so a recovery read on its own has not had that check.
  static const auto& s = never_destroyed(json::Schema<OccupantRecovery>("OccupantRecovery",
                                                {
                                                    json::required("action", &OccupantRecovery::action),
                                                    json::optional("reason", &OccupantRecovery::reason),
                                                },
                                                kStrict<OccupantRecovery>));
  return s;
}

const json::Schema<OccupantSupervisor>& OccupantSupervisor::json_schema() {
  static const auto& s = never_destroyed(json::Schema<OccupantSupervisor>(
      "OccupantSupervisor",
      {
          json::required("kind", &OccupantSupervisor::kind),
          json::required("scope", &OccupantSupervisor::scope),
          json::required("identifiers", &OccupantSupervisor::identifiers),
      },
      kStrict<OccupantSupervisor>));
  return s;
}

const json::Schema<OccupantInspection>& OccupantInspection::json_schema() {
  // The nested recovery and supervisor records are strict through their own tables. `expires_at`
  // is plain text at this stage, and a pid of 0 still passes; the reader below catches both.
  static const auto& s = never_destroyed(json::Schema<OccupantInspection>(
      "OccupantInspection",
      {
          json::required("pid", &OccupantInspection::pid),
          json::required("verification_mode", &OccupantInspection::verification_mode),
          json::optional("process_name", &OccupantInspection::process_name),
          json::optional("executable", &OccupantInspection::executable),
          json::required("listen_addr", &OccupantInspection::listen_addr),
          json::required("recovery", &OccupantInspection::recovery),
          json::optional("supervisor", &OccupantInspection::supervisor),
          json::optional("confirmation_token", &OccupantInspection::confirmation_token),
          json::optional("expires_at", &OccupantInspection::expires_at),
      },
      kStrict<OccupantInspection>));
  return s;
}

const json::Schema<OccupantTerminationResult>& OccupantTerminationResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<OccupantTerminationResult>(
      "OccupantTerminationResult",
      {
          json::required("termination", &OccupantTerminationResult::termination),
          json::required("port_state", &OccupantTerminationResult::port_state),
      },
      kStrict<OccupantTerminationResult>));
  return s;
}

// Copies the record into the manager's own type and asks the manager's rule, so the desktop keeps
// no second version of the identifier checks.
bool valid_supervisor(const OccupantSupervisor& supervisor) {
  // This has to come before the scope is mapped, because the two-way choice below would turn
  // Unknown into System.
  if (supervisor.scope == SupervisorScope::Unknown) return false;
  manager::occupant::Supervisor twin;
  // The kind is converted by number, so both SupervisorKind enumerations must list their kinds in
  // the same order.
  twin.kind = static_cast<manager::occupant::SupervisorKind>(supervisor.kind);
  twin.scope = supervisor.scope == SupervisorScope::User ? manager::occupant::SupervisorScope::User
                                                         : manager::occupant::SupervisorScope::System;
  twin.identifiers = supervisor.identifiers;
  return manager::occupant::valid_supervisor(twin);
}

// Checks the shape by position: fixed digits and separators up to index 18, then an optional
// fraction, then the zone. Month, day and hour ranges are not looked at, so month 13 passes here
// and the caller must parse the text as well.
bool is_manager_rfc3339(std::string_view t) {
  // Twenty characters is the shortest valid form, 19 for date and time plus "Z". The check also
  // keeps every fixed index below, up to t[19], inside the text.
  if (t.size() < 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(t[i])) return false;
  }
  // t[17] is the tens digit of the seconds, so a leap second written as 60 is refused.
  if (t[17] > '5' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return false;
  }
  // Index 19 is the first character after the seconds. In "2024-05-01T10:20:30.25+02:00" it is the
  // dot; the digits then move pos from 20 to 22, and "+02:00" is left as the zone.
  std::size_t pos = 19;
  if (t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && digit(t[pos])) ++pos;
    // A dot without a digit after it, as in "10:20:30.Z", is refused.
    if (pos == start) return false;
  }
  std::string_view rest = t.substr(pos);
  if (rest == "Z") return true;
  // The exact length of 6 is tested first, which makes the indexes after it valid and refuses
  // trailing text.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digit(rest[1]) &&
         digit(rest[2]) && rest[3] == ':' && digit(rest[4]) && digit(rest[5]);
}

// Decodes the record and then applies the rules that span several fields, returning the text of
// the first one broken. Later checks lean on earlier ones, so the order matters: the action and
// reason must agree before identity, confirmation and supervisor are judged by them.
std::expected<OccupantInspection, std::string> read_occupant_inspection(const json::Value& value) {
  if (!value.is_object()) return std::unexpected("occupant inspection must be an object");
  // Records whether a key was sent at all, because a decoded optional cannot tell a missing key
  // from an explicit null. Where a rule below forbids a key, sending it as null breaks the rule
  // too.
  const auto present = [&](std::string_view key) { return value.find(key) != nullptr; };
  const bool has_process_name = present("process_name");
  const bool has_executable = present("executable");
  const bool has_supervisor = present("supervisor");
  const bool has_token = present("confirmation_token");
  const bool has_expiry = present("expires_at");
  const json::Value* recovery = value.find("recovery");
  const bool has_reason = recovery != nullptr && recovery->find("reason") != nullptr;

  // Reads through the table and not through the Codec, whose read function calls this one and
  // would recurse.
  auto decoded = OccupantInspection::json_schema().read(value);
  if (!decoded) return std::unexpected(decoded.error().describe());
  OccupantInspection r = std::move(*decoded);

  if (r.pid == 0) return std::unexpected("occupant inspection PID must be positive");
  // Only the success of the parse is used; the address stays in the record as it was received.
  if (!listen_override::parse_exact_loopback_listen(r.listen_addr)) {
    return std::unexpected("occupant inspection listen address must be 127.0.0.1:<port>");
  }

  using A = RecoveryAction;
  using R = RecoveryReason;
  const auto reason = r.recovery.reason;
  // Starts as false and the switch has no default, so an action without a case of its own is
  // refused.
  bool consistent = false;
  switch (r.recovery.action) {
    case A::Unavailable:
      consistent = has_reason && (reason == R::ProtectedProcess || reason == R::IdentityUnavailable);
      break;
    case A::ManualStopRequired:
      consistent = has_reason && (reason == R::ServiceManaged || reason == R::InsufficientPrivilege ||
                                  reason == R::DifferentUser);
      break;
    case A::ForceTerminate:
      // Even a null reason refuses a forced termination, since the key itself must be missing.
      consistent = !has_reason;
      break;
  }
  if (!consistent) {
    return std::unexpected("occupant inspection recovery action and reason are inconsistent");
  }
  const bool forceable = r.recovery.action == A::ForceTerminate;

  if (r.verification_mode == OccupantVerificationMode::VerifiedIdentity) {
    // Both fields must hold visible text; a name with a missing, null or blank executable does not
    // count as identified.
    const bool both = r.process_name && !blank(*r.process_name) && r.executable &&
                      !blank(*r.executable);
    // The one exception: a process of another user may come without its name and path, but then
    // both keys must be absent and the recovery must say so.
    const bool redacted = !has_process_name && !has_executable &&
                          r.recovery.action == A::ManualStopRequired &&
                          reason == R::DifferentUser;
    if (!both && !redacted) {
      return std::unexpected(
          "verified identity requires both process fields unless redacted for a different user");
    }
  } else if (has_process_name || has_executable) {
    // Reached when either key was sent, even with a null value.
    return std::unexpected("Windows PID-only inspection cannot include process metadata");
  }

  if (!forceable) {
    // A recovery that cannot be forced must not carry a token or an expiry, so holding a token
    // implies that force termination was offered.
    if (has_token || has_expiry) {
      return std::unexpected("blocked occupant inspection cannot include confirmation fields");
    }
  } else {
    // Tests the decoded value, so a missing token and a null one end in the same error.
    if (!r.confirmation_token) {
      return std::unexpected("forceable occupant inspection requires a confirmation token");
    }
    if (!r.expires_at) return std::unexpected("forceable occupant inspection requires an expiry");
    if (blank(*r.confirmation_token)) {
      return std::unexpected("occupant inspection confirmation token must not be blank");
    }
    // Both checks are needed: the first fixes the exact spelling, the second the ranges. The time
    // is not compared with the clock, so an expiry already in the past is accepted here.
    if (!is_manager_rfc3339(*r.expires_at) || !time::parse_rfc3339(*r.expires_at)) {
      return std::unexpected("occupant inspection expiry must be RFC3339");
    }
  }

  if (has_supervisor) {
    if (!r.supervisor) return std::unexpected("occupant inspection supervisor must be an object");
    // ServiceManaged is possible only with ManualStopRequired, so this also refuses a supervisor
    // on a forceable process, whose reason is empty. The reverse is allowed: a service-managed
    // process may come without supervisor details.
    if (reason != R::ServiceManaged || !valid_supervisor(*r.supervisor)) {
      return std::unexpected("occupant inspection supervisor metadata is invalid");
    }
  }
  return r;
}

// --- API-key usage --------------------------------------------------------------------------

const json::Schema<APIKeyUsageSummary>& APIKeyUsageSummary::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageSummary>(
      "APIKeyUsageSummary",
      {
          json::required("requests", &APIKeyUsageSummary::requests),
          json::required("prompt_tokens", &APIKeyUsageSummary::prompt_tokens),
          json::required("completion_tokens", &APIKeyUsageSummary::completion_tokens),
          json::required("cost", &APIKeyUsageSummary::cost),
      },
      kStrict<APIKeyUsageSummary>));
  return s;
}

const json::Schema<APIKeyUsageQuota>& APIKeyUsageQuota::json_schema() {
  // `limit` may be absent, which callers must keep apart from a limit of 0.
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageQuota>(
      "APIKeyUsageQuota",
      {
          json::required("used", &APIKeyUsageQuota::used),
          json::defaulted("limit", &APIKeyUsageQuota::limit),
          json::required("unit", &APIKeyUsageQuota::unit),
          json::omit_empty("resets_at", &APIKeyUsageQuota::resets_at),
      },
      kStrict<APIKeyUsageQuota>));
  return s;
}

const json::Schema<APIKeyUsageModel>& APIKeyUsageModel::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageModel>(
      "APIKeyUsageModel",
      {
          json::required("model", &APIKeyUsageModel::model),
          json::required("requests", &APIKeyUsageModel::requests),
          json::required("prompt_tokens", &APIKeyUsageModel::prompt_tokens),
          json::required("completion_tokens", &APIKeyUsageModel::completion_tokens),
          json::required("cost", &APIKeyUsageModel::cost),
      },
      kStrict<APIKeyUsageModel>));
  return s;
}

const json::Schema<APIKeyUsageProviderQuota>& APIKeyUsageProviderQuota::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageProviderQuota>(
      "APIKeyUsageProviderQuota",
      {
          json::required("provider", &APIKeyUsageProviderQuota::provider),
          json::required("period", &APIKeyUsageProviderQuota::period),
          json::required("used", &APIKeyUsageProviderQuota::used),
          json::required("limit", &APIKeyUsageProviderQuota::limit),
          json::required("unit", &APIKeyUsageProviderQuota::unit),
          json::required("resets_at", &APIKeyUsageProviderQuota::resets_at),
      },
      kStrict<APIKeyUsageProviderQuota>));
  return s;
}

const json::Schema<APIKeyUsage>& APIKeyUsage::json_schema() {
  // `quota` and `quotas` are independent of each other; neither, one or both may be present.
  // `by_model` is required, so a period without usage still needs its list, even an empty one.
  static const auto& s = never_destroyed(json::Schema<APIKeyUsage>(
      "APIKeyUsage",
      {
          json::required("period", &APIKeyUsage::period),
          json::omit_empty("as_of", &APIKeyUsage::as_of),
          json::required("summary", &APIKeyUsage::summary),
          json::optional("quota", &APIKeyUsage::quota),
          json::omit_empty("quotas", &APIKeyUsage::quotas),
          json::required("by_model", &APIKeyUsage::by_model),
      },
      kStrict<APIKeyUsage>));
  return s;
}

}  // namespace quorlane::desktop

namespace quorlane::json {

// Defines both directions of a codec from one list, so reading and writing cannot drift apart.
// Writing uses the enumerator's number as an unchecked index.
#define QUORLANE_DESKTOP_WORD_CODEC(T, WORDS)                                      \
  std::expected<desktop::T, Error> Codec<desktop::T>::read(const Value& v) {       \
    return desktop::read_word<desktop::T>(v, desktop::WORDS);                     \
  }                                                                                \
  Value Codec<desktop::T>::write(desktop::T value) {                               \
    return Value(desktop::WORDS[static_cast<std::size_t>(value)]);                 \
  }
// Each line must pair an enumeration with its own list; a wrong pairing compiles, since the reader
// accepts a list of any length.
QUORLANE_DESKTOP_WORD_CODEC(OccupantVerificationMode, kModes)
QUORLANE_DESKTOP_WORD_CODEC(RecoveryAction, kActions)
QUORLANE_DESKTOP_WORD_CODEC(RecoveryReason, kReasons)
QUORLANE_DESKTOP_WORD_CODEC(SupervisorKind, kKinds)
QUORLANE_DESKTOP_WORD_CODEC(SupervisorScope, kScopes)
QUORLANE_DESKTOP_WORD_CODEC(OccupantTermination, kTerminations)
QUORLANE_DESKTOP_WORD_CODEC(OccupantPortState, kPortStates)
#undef QUORLANE_DESKTOP_WORD_CODEC

std::expected<desktop::OccupantInspection, Error> Codec<desktop::OccupantInspection>::read(
    const Value& v) {
  // A broken rule arrives as plain text and is wrapped as a JSON value error, so to the caller it
  // looks like any other failed decoding.
  auto r = desktop::read_occupant_inspection(v);
  if (!r) return std::unexpected(value_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace quorlane::json
