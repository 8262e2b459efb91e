/*
 * Turns the protocol's methods, router owners and error codes into their names and back, and
 * carries them in and out of JSON. Each enum value is used as an index into a constant table, so
 * the order of a table is part of its meaning. Going back from a name is a search of the same
 * table, whose position is cast to the enum. The JSON codecs at the end rest on these lookups:
 * writing emits the name, and reading refuses a value that is not a string or a string the table
 * does not hold.
 */
#include "contract/protocol.h"

#include <fmt/format.h>

namespace quorlane::contract::protocol {

namespace {

// Entry i is the name of the method whose value is i: "router.status" stands third, so it belongs
// to value 2. Inserting or moving a line here without the same change in the enum shifts the names
// of the methods after it. Too many entries do not compile, but too few do, and leave the last
// names empty.
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "manager.info",
    "diagnostics.collect",
    "router.status",
    "router.start",
    "router.migrate_legacy",
    "router.stop",
    "router.health",
    "router.version",
    "router.logs",
    "router.inspect_occupant",
    "router.force_terminate_occupant",
    "agent.detect",
    "agent.models",
    "agent.render",
    "agent.preview",
    "agent.write",
    "agent.cleanup.preview",
    "agent.cleanup.write",
    "apikey.usage",
};

// The two spellings of one error code, kept in one row so that they cannot drift apart in order.
struct CodeNames {
  // The spelling used in JSON, and the only one that is searched when a code is read back.
  std::string_view wire;
  std::string_view member;
};

// Indexed by the value of the error code, under the same ordering rule as the method names:
// "UNKNOWN_METHOD" is row 1.
constexpr std::array<CodeNames, kErrorCodeCount> kCodeNames = {{
    {"INVALID_REQUEST", "InvalidRequest"},
    {"UNKNOWN_METHOD", "UnknownMethod"},
    {"INVALID_PARAMS", "InvalidParams"},
    {"SIDECAR_MISSING", "SidecarMissing"},
    {"SIDECAR_INVALID", "SidecarInvalid"},
    {"ROUTER_NOT_FOUND", "RouterNotFound"},
    {"ROUTER_ALREADY_RUNNING", "RouterAlreadyRunning"},
    {"ROUTER_START_FAILED", "RouterStartFailed"},
    {"ROUTER_NOT_READY", "RouterNotReady"},
    {"ROUTER_DEGRADED", "RouterDegraded"},
    {"ROUTER_NOT_OWNED", "RouterNotOwned"},
    {"ROUTER_STATE_STALE", "RouterStateStale"},
    {"ROUTER_LEGACY_MANAGED", "RouterLegacyManaged"},
    {"PORT_OCCUPIED", "PortOccupied"},
    {"AGENT_NOT_FOUND", "AgentNotFound"},
    {"CONFIG_INVALID", "ConfigInvalid"},
    {"CONFIG_NOT_WRITABLE", "ConfigNotWritable"},
    {"PREVIEW_STALE", "PreviewStale"},
    {"BACKUP_FAILED", "BackupFailed"},
    {"WRITE_FAILED", "WriteFailed"},
    {"ROLLBACK_FAILED", "RollbackFailed"},
    {"OPERATION_TIMEOUT", "OperationTimeout"},
    {"OCCUPANT_NOT_FOUND", "OccupantNotFound"},
    {"OCCUPANT_NOT_OWNED", "OccupantNotOwned"},
    {"OCCUPANT_IDENTITY_UNAVAILABLE", "OccupantIdentityUnavailable"},
    {"OCCUPANT_CHANGED", "OccupantChanged"},
    {"OCCUPANT_PROTECTED", "OccupantProtected"},
    {"OCCUPANT_PERMISSION_DENIED", "OccupantPermissionDenied"},
    {"OCCUPANT_TERMINATION_FAILED", "OccupantTerminationFailed"},
    {"PORT_RELEASE_TIMEOUT", "PortReleaseTimeout"},
    {"CONFIRMATION_EXPIRED", "ConfirmationExpired"},
    {"MODEL_AUTH_FAILED", "ModelAuthFailed"},
    {"MODEL_DISCOVERY_FAILED", "ModelDiscoveryFailed"},
    {"MODEL_RESPONSE_INVALID", "ModelResponseInvalid"},
    {"MODEL_CATALOG_EMPTY", "ModelCatalogEmpty"},
    {"MODEL_CATALOG_STALE", "ModelCatalogStale"},
    {"MODEL_CONFIG_INVALID", "ModelConfigInvalid"},
    {"MODEL_NOT_AVAILABLE", "ModelNotAvailable"},
    {"MANAGED_CONFIG_DRIFT", "ManagedConfigDrift"},
    {"MODEL_STATE_INVALID", "ModelStateInvalid"},
    {"AGENT_OPERATION_BUSY", "AgentOperationBusy"},
    {"CODEX_AUTH_UNSUPPORTED", "CodexAuthUnsupported"},
    {"AGENT_NOT_MANAGED", "AgentNotManaged"},
    {"USAGE_AUTH_FAILED", "UsageAuthFailed"},
    {"USAGE_UNAVAILABLE", "UsageUnavailable"},
    {"USAGE_REQUEST_FAILED", "UsageRequestFailed"},
    {"USAGE_RESPONSE_INVALID", "UsageResponseInvalid"},
}};

// The size is written out here, so an owner with value 2 would make `name` throw until this table
// grows with it.
constexpr std::array<std::string_view, 2> kOwnerNames = {"desktop", "cli"};

// `E` appears only in the result, so callers must name it. The comparison is exact, case included.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// `at` throws std::out_of_range for a value cast from a number beyond the table, where plain
// indexing would read past its end.
std::string_view name(Method method) { return kMethodNames.at(static_cast<std::size_t>(method)); }

std::optional<Method> method_from_name(std::string_view name) {
  return find_name<Method>(kMethodNames, name);
}

std::chrono::seconds deadline(Method method) {
  return std::chrono::seconds(kMethodDeadlineSeconds.at(static_cast<std::size_t>(method)));
}

std::string_view wire_name(ErrorCode code) {
  return kCodeNames.at(static_cast<std::size_t>(code)).wire;
}

std::string_view member_name(ErrorCode code) {
  return kCodeNames.at(static_cast<std::size_t>(code)).member;
}

// Has its own loop because the rows are pairs, which `find_name` does not take. A member spelling
// such as "InvalidRequest" finds nothing.
std::optional<ErrorCode> error_code_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    if (kCodeNames[i].wire == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string_view name(RouterOwner owner) { return kOwnerNames.at(static_cast<std::size_t>(owner)); }

std::optional<RouterOwner> router_owner_from_name(std::string_view name) {
  return find_name<RouterOwner>(kOwnerNames, name);
}

}  // namespace quorlane::contract::protocol

namespace quorlane::json {

namespace {

// A name given as a JSON string; any other JSON type is refused.
template <class E>
std::expected<E, Error> read_named(const Value& v, std::string_view what,
                                   std::optional<E> (*from_name)(std::string_view)) {
  // The type must be settled before `as_string` is called below.
  if (!v.is_string()) return std::unexpected(type_error(fmt::format("{} as a string", what), v));
  if (auto e = from_name(v.as_string())) return *e;
  // The refused name goes into the message through `append_quoted`, after the kind of name that
  // was expected, as in "unknown method" or "unknown router owner".
  std::string quoted;
  append_quoted(quoted, v.as_string());
  return std::unexpected(value_error(fmt::format("unknown {} {}", what, quoted)));
}

}  // namespace

using contract::protocol::ErrorCode;
using contract::protocol::Method;
using contract::protocol::RouterOwner;

std::expected<Method, Error> Codec<Method>::read(const Value& v) {
  return read_named<Method>(v, "method", &contract::protocol::method_from_name);
}

Value Codec<Method>::write(Method m) { return Value(contract::protocol::name(m)); }

std::expected<RouterOwner, Error> Codec<RouterOwner>::read(const Value& v) {
  return read_named<RouterOwner>(v, "router owner", &contract::protocol::router_owner_from_name);
}

Value Codec<RouterOwner>::write(RouterOwner o) { return Value(contract::protocol::name(o)); }

// Does not go through `read_named`: the message for an unknown code leaves out the text that was
// received.
std::expected<ErrorCode, Error> Codec<ErrorCode>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(type_error("an error code as a string", v));
  if (auto c = contract::protocol::error_code_from_wire_name(v.as_string())) return *c;
  return std::unexpected(value_error("unknown error code"));
}

// Writes the wire spelling, the one `read` accepts, so a written code reads back as itself.
Value Codec<ErrorCode>::write(ErrorCode c) { return Value(contract::protocol::wire_name(c)); }

}  // namespace quorlane::json
