#pragma once
// The desktop's copies of the manager's results and the records it writes to the web interface
// beyond those of records.h: manager information, router version and logs, diagnostics, the
// component versions, update check and progress, the credential summary, the port-occupant
// records and the API-key usage record.
//
// Manager results (router, manager, diagnostics) follow the reading rule of records.h: unknown
// keys are skipped, the positional form is read too. The occupant and usage records are strict:
// an object only, and any unknown key refuses the record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_secret.h"
#include "desktop/client/records.h"

namespace quorlane::desktop {

struct RouterVersion {
  std::string version;
  std::string deployment_id;
  std::string management_protocol_version;
  static const json::Schema<RouterVersion>& json_schema();
  friend bool operator==(const RouterVersion&, const RouterVersion&) = default;
};

struct RouterLogs {
  std::vector<std::string> lines;
  static const json::Schema<RouterLogs>& json_schema();
  friend bool operator==(const RouterLogs&, const RouterLogs&) = default;
};

// The handshake's record: `target`, `deployment_id`, `management_protocol_version` and `version`
// must equal the desktop's build.
struct ManagerInfo {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string target;
  std::string deployment_id;
  std::string management_protocol_version;
  static const json::Schema<ManagerInfo>& json_schema();
  friend bool operator==(const ManagerInfo&, const ManagerInfo&) = default;
};

struct ManagerFailure {
  std::string stage;
  std::string code;
  static const json::Schema<ManagerFailure>& json_schema();
  friend bool operator==(const ManagerFailure&, const ManagerFailure&) = default;
};

struct Diagnostics {
  std::string summary;
  std::optional<std::string> router_state;
  std::optional<ManagerFailure> manager_failure;
  static const json::Schema<Diagnostics>& json_schema();
  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

struct ExternalRouterVersion {
  std::string owner;
  std::string version;
  static const json::Schema<ExternalRouterVersion>& json_schema();
  friend bool operator==(const ExternalRouterVersion&, const ExternalRouterVersion&) = default;
};

struct ComponentVersions {
  std::string version;
  std::string management_protocol;
  std::optional<ExternalRouterVersion> external_router;
  static const json::Schema<ComponentVersions>& json_schema();
  friend bool operator==(const ComponentVersions&, const ComponentVersions&) = default;
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  static const json::Schema<UpdateInfo>& json_schema();
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::optional<UpdateInfo> update;
  static const json::Schema<UpdateCheckResult>& json_schema();
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  static const json::Schema<UpdateProgress>& json_schema();
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// What the web interface sees of the saved key: `saved_at` is written as null when absent.
struct CredentialSummary {
  bool present = false;
  secret::SecretString fingerprint;  // four characters, empty when no key is saved
  std::optional<std::string> saved_at;
  static const json::Schema<CredentialSummary>& json_schema();
  friend bool operator==(const CredentialSummary&, const CredentialSummary&) = default;
};

// --- Port occupant --------------------------------------------------------------------------

enum class OccupantVerificationMode : std::uint8_t { VerifiedIdentity, WindowsPidOnly };
enum class RecoveryAction : std::uint8_t { ForceTerminate, ManualStopRequired, Unavailable };
enum class RecoveryReason : std::uint8_t {
  ServiceManaged,
  InsufficientPrivilege,
  DifferentUser,
  ProtectedProcess,
  IdentityUnavailable,
};
enum class SupervisorKind : std::uint8_t { WindowsService, SystemdUser, SystemdSystem };
enum class SupervisorScope : std::uint8_t { User, System, Unknown };
enum class OccupantTermination : std::uint8_t { ProcessTerminated };
enum class OccupantPortState : std::uint8_t { Released };

struct OccupantRecovery {
  RecoveryAction action = RecoveryAction::Unavailable;
  std::optional<RecoveryReason> reason;
  static const json::Schema<OccupantRecovery>& json_schema();
  friend bool operator==(const OccupantRecovery&, const OccupantRecovery&) = default;
};

struct OccupantSupervisor {
  SupervisorKind kind = SupervisorKind::SystemdUser;
  SupervisorScope scope = SupervisorScope::User;
  std::vector<std::string> identifiers;
  static const json::Schema<OccupantSupervisor>& json_schema();
  friend bool operator==(const OccupantSupervisor&, const OccupantSupervisor&) = default;
};

// Read only through `read_occupant_inspection`, which checks that the record is consistent.
struct OccupantInspection {
  std::uint32_t pid = 0;
  OccupantVerificationMode verification_mode = OccupantVerificationMode::VerifiedIdentity;
  std::optional<std::string> process_name;
  std::optional<std::string> executable;
  std::string listen_addr;  // as received
  OccupantRecovery recovery;
  std::optional<OccupantSupervisor> supervisor;
  std::optional<std::string> confirmation_token;
  std::optional<std::string> expires_at;
  // The decoding table, without the consistency rules.
  static const json::Schema<OccupantInspection>& json_schema();
  friend bool operator==(const OccupantInspection&, const OccupantInspection&) = default;
};

// The record, or the first rule it breaks.
std::expected<OccupantInspection, std::string> read_occupant_inspection(const json::Value& value);

struct OccupantTerminationResult {
  OccupantTermination termination = OccupantTermination::ProcessTerminated;
  OccupantPortState port_state = OccupantPortState::Released;
  static const json::Schema<OccupantTerminationResult>& json_schema();
  friend bool operator==(const OccupantTerminationResult&, const OccupantTerminationResult&) = default;
};

// The desktop's twin of the manager's supervisor rule; scope "unknown" always fails.
bool valid_supervisor(const OccupantSupervisor& supervisor);

// At least "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits, then exactly "Z"
// or "+HH:MM"/"-HH:MM" (upper-case letters only, tens of seconds at most 5). The ranges are
// checked by parsing as RFC 3339 besides.
bool is_manager_rfc3339(std::string_view text);

// --- API-key usage --------------------------------------------------------------------------

struct APIKeyUsageSummary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static const json::Schema<APIKeyUsageSummary>& json_schema();
  friend bool operator==(const APIKeyUsageSummary&, const APIKeyUsageSummary&) = default;
};

struct APIKeyUsageQuota {
  double used = 0;
  std::optional<double> limit;  // written as null when none
  std::string unit;
  std::string resets_at;  // left out when empty
  static const json::Schema<APIKeyUsageQuota>& json_schema();
  friend bool operator==(const APIKeyUsageQuota&, const APIKeyUsageQuota&) = default;
};

struct APIKeyUsageModel {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static const json::Schema<APIKeyUsageModel>& json_schema();
  friend bool operator==(const APIKeyUsageModel&, const APIKeyUsageModel&) = default;
};

struct APIKeyUsageProviderQuota {
  std::string provider;
  std::string period;
  double used = 0;
  double limit = 0;
  std::string unit;
  std::string resets_at;
  static const json::Schema<APIKeyUsageProviderQuota>& json_schema();
  friend bool operator==(const APIKeyUsageProviderQuota&, const APIKeyUsageProviderQuota&) = default;
};

struct APIKeyUsage {
  std::string period;
  std::string as_of;  // left out when empty
  APIKeyUsageSummary summary;
  std::optional<APIKeyUsageQuota> quota;
  std::vector<APIKeyUsageProviderQuota> quotas;  // left out when empty
  std::vector<APIKeyUsageModel> by_model;
  static const json::Schema<APIKeyUsage>& json_schema();
  friend bool operator==(const APIKeyUsage&, const APIKeyUsage&) = default;
};

}  // namespace quorlane::desktop

namespace quorlane::json {

// The occupant enumerations read and write their wire words; any other word is refused.
#define QUORLANE_DESKTOP_WORD_CODEC(T)                   \
  template <>                                            \
  struct Codec<desktop::T> {                             \
    static std::expected<desktop::T, Error> read(const Value& v); \
    static Value write(desktop::T value);                \
  };
QUORLANE_DESKTOP_WORD_CODEC(OccupantVerificationMode)
QUORLANE_DESKTOP_WORD_CODEC(RecoveryAction)
QUORLANE_DESKTOP_WORD_CODEC(RecoveryReason)
QUORLANE_DESKTOP_WORD_CODEC(SupervisorKind)
QUORLANE_DESKTOP_WORD_CODEC(SupervisorScope)
QUORLANE_DESKTOP_WORD_CODEC(OccupantTermination)
QUORLANE_DESKTOP_WORD_CODEC(OccupantPortState)
#undef QUORLANE_DESKTOP_WORD_CODEC

// An inspection decodes only through the strict reader: the manager client reads it this way.
template <>
struct Codec<desktop::OccupantInspection> {
  static std::expected<desktop::OccupantInspection, Error> read(const Value& v);
  static Value write(const desktop::OccupantInspection& r) {
    return desktop::OccupantInspection::json_schema().write(r);
  }
};

}  // namespace quorlane::json
