#pragma once
// The manager protocol's closed vocabularies: methods with their deadlines, error codes and
// router owners. A member's number is its position in the declaration.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/json_record.h"

namespace quorlane::contract::protocol {

enum class Method : std::uint8_t {
  ManagerInfo,                   // "manager.info"
  DiagnosticsCollect,            // "diagnostics.collect"
  RouterStatus,                  // "router.status"
  RouterStart,                   // "router.start"
  RouterMigrateLegacy,           // "router.migrate_legacy"
  RouterStop,                    // "router.stop"
  RouterHealth,                  // "router.health"
  RouterVersion,                 // "router.version"
  RouterLogs,                    // "router.logs"
  RouterInspectOccupant,         // "router.inspect_occupant"
  RouterForceTerminateOccupant,  // "router.force_terminate_occupant"
  AgentDetect,                   // "agent.detect"
  AgentModels,                   // "agent.models"
  AgentRender,                   // "agent.render"
  AgentPreview,                  // "agent.preview"
  AgentWrite,                    // "agent.write"
  AgentCleanupPreview,           // "agent.cleanup.preview"
  AgentCleanupWrite,             // "agent.cleanup.write"
  ApiKeyUsage,                   // "apikey.usage"
};
inline constexpr std::size_t kMethodCount = 19;

// Seconds within which the manager handles a request, indexed by the method's number. The
// desktop waits one second longer for the answer.
inline constexpr std::array<std::uint8_t, kMethodCount> kMethodDeadlineSeconds = {
    1, 5, 1, 20, 27, 7, 12, 1, 2, 2, 3, 5, 30, 5, 5, 30, 5, 30, 60};

// The dotted wire name, e.g. "router.start".
std::string_view name(Method method);
// Exact, case-sensitive match of a wire name; nothing is trimmed.
std::optional<Method> method_from_name(std::string_view name);
std::chrono::seconds deadline(Method method);

enum class ErrorCode : std::uint8_t {
  InvalidRequest,
  UnknownMethod,
  InvalidParams,
  SidecarMissing,
  SidecarInvalid,
  RouterNotFound,
  RouterAlreadyRunning,
  RouterStartFailed,
  RouterNotReady,
  RouterDegraded,
  RouterNotOwned,
  RouterStateStale,
  RouterLegacyManaged,
  PortOccupied,
  AgentNotFound,
  ConfigInvalid,
  ConfigNotWritable,
  PreviewStale,
  BackupFailed,
  WriteFailed,
  RollbackFailed,
  OperationTimeout,
  OccupantNotFound,
  OccupantNotOwned,
  OccupantIdentityUnavailable,
  OccupantChanged,
  OccupantProtected,
  OccupantPermissionDenied,
  OccupantTerminationFailed,
  PortReleaseTimeout,
  ConfirmationExpired,
  ModelAuthFailed,
  ModelDiscoveryFailed,
  ModelResponseInvalid,
  ModelCatalogEmpty,
  ModelCatalogStale,
  ModelConfigInvalid,
  ModelNotAvailable,
  ManagedConfigDrift,
  ModelStateInvalid,
  AgentOperationBusy,
  CodexAuthUnsupported,
  AgentNotManaged,
  UsageAuthFailed,
  UsageUnavailable,
  UsageRequestFailed,
  UsageResponseInvalid,
};
inline constexpr std::size_t kErrorCodeCount = 47;

// UPPER_SNAKE wire name, e.g. "OCCUPANT_CHANGED".
std::string_view wire_name(ErrorCode code);
// CamelCase member name, e.g. "OccupantChanged": the code's diagnostic form.
std::string_view member_name(ErrorCode code);
// Exact match of a wire name.
std::optional<ErrorCode> error_code_from_wire_name(std::string_view name);

enum class RouterOwner : std::uint8_t {
  Desktop,  // "desktop": started by this desktop application
  Cli,      // "cli": started from a command line
};

std::string_view name(RouterOwner owner);
std::optional<RouterOwner> router_owner_from_name(std::string_view name);

}  // namespace quorlane::contract::protocol

namespace quorlane::json {

// A method or an owner is read from its exact name as a string, or from an object with exactly
// one member whose key is the name and whose value is null; written as its name.
template <>
struct Codec<contract::protocol::Method> {
  static std::expected<contract::protocol::Method, Error> read(const Value& v);
  static Value write(contract::protocol::Method m);
};

template <>
struct Codec<contract::protocol::RouterOwner> {
  static std::expected<contract::protocol::RouterOwner, Error> read(const Value& v);
  static Value write(contract::protocol::RouterOwner o);
};

// An error code is written as its wire name and read back from exactly that string.
template <>
struct Codec<contract::protocol::ErrorCode> {
  static std::expected<contract::protocol::ErrorCode, Error> read(const Value& v);
  static Value write(contract::protocol::ErrorCode c);
};

}  // namespace quorlane::json
