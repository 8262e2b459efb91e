/*
 * Turns the occupant enums into their fixed words, messages and protocol codes, writes the
 * occupant records as JSON, and decides whether a supervisor is well formed. The words and
 * messages come from constant tables indexed by enum value, so tables and enums have to change
 * together. The supervisor check runs from cheap to costly: count, kind and scope, order, names,
 * and last the size of the JSON that the writer here produces.
 */
#include "manager/occupant.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace quorlane::manager::occupant {
namespace {

// The enum value is the index: RecoveryReason::DifferentUser is 2 and gives "different_user". A
// value beyond the table makes at() throw instead of reading past its end.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& words, E value) {
  return words.at(static_cast<std::size_t>(value));
}

// In the order of RecoveryAction; the tables below follow their enums likewise. The sizes are
// written out, so a word left out of a list would still compile and leave an empty string at the
// end.
constexpr std::array<std::string_view, 3> kActions = {"force_terminate", "manual_stop_required",
                                                      "unavailable"};
constexpr std::array<std::string_view, 5> kReasons = {
    "service_managed", "insufficient_privilege", "different_user", "protected_process",
    "identity_unavailable"};
constexpr std::array<std::string_view, 3> kKinds = {"windows_service", "systemd_user",
                                                    "systemd_system"};
constexpr std::array<std::string_view, 2> kScopes = {"user", "system"};
constexpr std::array<std::string_view, 2> kModes = {"verified_identity", "windows_pid_only"};
// In the order of OccupantError: ReleaseTimeout is 7 and gives "router port was not released".
constexpr std::array<std::string_view, 9> kMessages = {
    "port occupant was not found",
    "port occupant belongs to another user",
    "port occupant identity is unavailable",
    "port occupant changed",
    "port occupant is protected",
    "permission to terminate port occupant was denied",
    "port occupant could not be terminated",
    "router port was not released",
    "occupant confirmation expired",
};

constexpr std::size_t kMaxIdentifiers = 16;
constexpr std::size_t kMaxIdentifierBytes = 256;
constexpr std::size_t kMaxSupervisorJson = 4096;

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A Windows service name: not blank, no control character, none of '"', ',', '/', '\'.
bool valid_service_name(std::string_view name) {
  // Stays true until a character other than white space turns up, so an empty name is refused as
  // well. Spaces around or inside a name are accepted.
  bool blank = true;
  for (std::size_t pos = 0; pos < name.size();) {
    auto decoded = utf8::decode(name, pos);
    // Malformed UTF-8 makes the name invalid.
    if (!decoded) return false;
    char32_t c = decoded->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == ',' || c == '/' || c == '\\') {
      return false;
    }
    if (!utf8::is_white_space(c)) blank = false;
    pos += decoded->length;
  }
  return !blank;
}

// A systemd unit name "<stem>.service": the stem of ASCII letters, digits, '-', '.', ':', '_',
// "\xHH" escapes, and at most one '@', not first.
bool valid_unit_name(std::string_view name) {
  constexpr std::string_view suffix = ".service";
  // The suffix has 8 bytes, so the shortest name has 9 and a stem is never empty. The limit of 255
  // is one below the general identifier limit.
  if (name.size() < suffix.size() + 1 || name.size() > 255 || !name.ends_with(suffix)) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  int ats = 0;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == ':' || c == '_') {
      continue;
    }
    if (c == '@') {
      if (i == 0 || ++ats > 1) return false;
      continue;
    }
    // The whole escape lies inside the stem.
    if (c == '\\' && i + 3 < stem.size() && stem[i + 1] == 'x' && hex_digit(stem[i + 2]) &&
        hex_digit(stem[i + 3])) {
      // Moves to the last digit of the escape; the loop's own increment then steps past it.
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string_view word(RecoveryAction value) { return pick(kActions, value); }
std::string_view word(RecoveryReason value) { return pick(kReasons, value); }
std::string_view word(SupervisorKind value) { return pick(kKinds, value); }
std::string_view word(SupervisorScope value) { return pick(kScopes, value); }
std::string_view word(VerificationMode value) { return pick(kModes, value); }

TerminateResult released_result() { return {"process_terminated", "released"}; }

json::Value to_json(const Supervisor& supervisor) {
  json::Array identifiers;
  for (const auto& id : supervisor.identifiers) identifiers.emplace_back(id);
  return json::Object{{"kind", word(supervisor.kind)},
                      {"scope", word(supervisor.scope)},
                      {"identifiers", std::move(identifiers)}};
}

json::Value to_json(const Inspection& inspection) {
  json::Object recovery{{"action", word(inspection.recovery.action)}};
  if (inspection.recovery.reason) recovery.push_back({"reason", word(*inspection.recovery.reason)});
  json::Object out;
  out.push_back({"pid", inspection.pid});
  // Both branches are wrapped in json::Value because the conditional needs one common type.
  out.push_back({"verification_mode", inspection.verification_mode
                                          ? json::Value(word(*inspection.verification_mode))
                                          : json::Value(nullptr)});
  if (inspection.process_name) out.push_back({"process_name", *inspection.process_name});
  if (inspection.executable) out.push_back({"executable", *inspection.executable});
  out.push_back({"listen_addr", inspection.listen_addr});
  out.push_back({"recovery", std::move(recovery)});
  // Written as it stands, without a check; valid_supervisor is a separate call.
  if (inspection.supervisor) out.push_back({"supervisor", to_json(*inspection.supervisor)});
  if (inspection.confirmation_token) {
    out.push_back({"confirmation_token", *inspection.confirmation_token});
  }
  if (inspection.expires_at) out.push_back({"expires_at", *inspection.expires_at});
  return out;
}

json::Value to_json(const TerminateResult& result) {
  return json::Object{{"termination", result.termination}, {"port_state", result.port_state}};
}

bool valid_supervisor(const Supervisor& supervisor) {
  const auto& ids = supervisor.identifiers;
  if (ids.empty() || ids.size() > kMaxIdentifiers) return false;
  // Of the six combinations of kind and scope, these three are consistent.
  bool pair_ok = (supervisor.kind == SupervisorKind::WindowsService &&
                  supervisor.scope == SupervisorScope::System) ||
                 (supervisor.kind == SupervisorKind::SystemdUser &&
                  supervisor.scope == SupervisorScope::User) ||
                 (supervisor.kind == SupervisorKind::SystemdSystem &&
                  supervisor.scope == SupervisorScope::System);
  if (!pair_ok) return false;
  // Comparing neighbours is enough to prove the whole list ascending. Duplicates fail too, since a
  // string is not less than itself: "a.service" given twice is refused at index 1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty() || ids[i].size() > kMaxIdentifierBytes) return false;
    // std::string compares bytes as unsigned, and a proper prefix sorts first.
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  // The kind alone selects the name rule, which then applies to the whole list.
  bool windows = supervisor.kind == SupervisorKind::WindowsService;
  if (!std::all_of(ids.begin(), ids.end(), windows ? valid_service_name : valid_unit_name)) {
    return false;
  }
  // Not implied by the limits above: 16 names of 256 bytes already make 4,096 bytes before any
  // quotes, commas or keys, so such a list is refused here.
  return json::write(to_json(supervisor)).size() <= kMaxSupervisorJson;
}

contract::protocol::ErrorCode code(OccupantError error) {
  // Adds the value to the position of the first occupant code: Protected is 4 and becomes the
  // fourth code after OccupantNotFound. This holds only while the protocol lists the occupant
  // codes in the same order and without a gap.
  return static_cast<contract::protocol::ErrorCode>(
      static_cast<std::size_t>(contract::protocol::ErrorCode::OccupantNotFound) +
      static_cast<std::size_t>(error));
}

std::string_view message(OccupantError error) { return pick(kMessages, error); }

}  // namespace quorlane::manager::occupant
