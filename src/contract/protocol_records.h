#pragma once
// The manager protocol's records: one request or response per line between the desktop's
// manager client and the router lifecycle manager.
//
// Readers take an already parsed JSON value. Each record reads from an object (the request
// skips unknown members, every parameter record refuses them) or from its positional form, an
// array of its values in declared order. Result records are written as JSON values; the
// response line writes them with their keys in code-point order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "contract/protocol.h"

namespace quorlane::contract::protocol {

// --- Request, response, protocol error ------------------------------------------------------

struct Request {
  std::string id;
  Method method = Method::ManagerInfo;
  std::optional<json::Value> params;  // absent and null both mean none were given
  static const json::Schema<Request>& json_schema();
};

struct ErrorDetails {
  std::string path;
  std::string rule;
  // The second place a rule judges the path with, where it names two.
  std::optional<std::string> other = std::nullopt;
  static const json::Schema<ErrorDetails>& json_schema();
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};

// Built by `redaction::sanitize_protocol_error`, which cleans the message.
struct ProtocolError {
  ErrorCode code = ErrorCode::InvalidRequest;
  std::string message;
  std::optional<ErrorDetails> details;
  static const json::Schema<ProtocolError>& json_schema();
  // The three fields by name, for developers' logs.
  std::string diagnostic() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

struct Response {
  std::optional<std::string> id;  // absent when the request line yielded no string id
  std::optional<json::Value> result;
  std::optional<ProtocolError> error;
};

// One compact line without its line feed: {"id":..,"result":..,"error":..}, `id` always (null
// when absent), the others only when present. The result's object members come out in
// code-point order at every depth; the error keeps its declared order.
std::string write_response(const Response& response);

// --- Parameters ---------------------------------------------------------------------------

struct RouterStartParams {
  RouterOwner owner = RouterOwner::Desktop;
  static const json::Schema<RouterStartParams>& json_schema();
};

struct RouterLogsParams {
  std::int64_t limit = 0;  // absent means 0, which the manager refuses
  static const json::Schema<RouterLogsParams>& json_schema();
};

struct ForceTerminateOccupantParams {
  std::string confirmation_token;
  static const json::Schema<ForceTerminateOccupantParams>& json_schema();
};

struct AgentModelsParams {
  RouterOwner owner = RouterOwner::Desktop;
  std::vector<std::string> agents;
  std::string api_key;
  static const json::Schema<AgentModelsParams>& json_schema();
};

struct AgentConfigParams {
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;  // agent name -> "merge" or "rebuild"
  std::string catalog_token;
  json::Value model_config;  // any value, null included
  // "agent.preview" only: the key the write will set, so that the preview tells the files it
  // leaves byte for byte; empty when absent.
  std::string api_key;
  static const json::Schema<AgentConfigParams>& json_schema();
};

struct AgentWriteParams {
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;
  std::vector<std::string> approve_rebuild;
  std::string catalog_token;
  json::Value model_config;
  std::string revision_token;
  std::optional<bool> approve_managed_overwrite;
  std::optional<bool> approve_codex_auth_change;
  std::string api_key;
  // The ids of the preview's running processes the user chose to end; absent: none.
  std::vector<std::string> end_processes;
  static const json::Schema<AgentWriteParams>& json_schema();
};

struct AgentCleanupParams {
  std::string agent;
  static const json::Schema<AgentCleanupParams>& json_schema();
};

struct AgentCleanupWriteParams {
  std::string agent;
  std::string revision_token;
  std::optional<bool> approve_managed_overwrite;
  // That the files the preview asks about are on the drive or volume written; absent: not.
  std::optional<bool> approve_untold_storage;
  // The ids of the preview's running processes the user chose to end; absent: none.
  std::vector<std::string> end_processes;
  static const json::Schema<AgentCleanupWriteParams>& json_schema();
};

struct APIKeyUsageParams {
  RouterOwner owner = RouterOwner::Desktop;
  std::string period;  // empty when absent; the manager reads it as "7d"
  std::string api_key;
  static const json::Schema<APIKeyUsageParams>& json_schema();
};

// --- Results --------------------------------------------------------------------------------

struct ManagerInfoResult {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string target;
  std::string deployment_id;
  std::string management_protocol_version;
  static const json::Schema<ManagerInfoResult>& json_schema();
};

struct ManagerFailure {
  std::string stage;
  std::string code;
  static const json::Schema<ManagerFailure>& json_schema();
};

struct DiagnosticsResult {
  std::string summary;
  std::optional<std::string> router_state;
  std::optional<ManagerFailure> manager_failure;
  static const json::Schema<DiagnosticsResult>& json_schema();
};

struct RouterStatusResult {
  std::string state;
  std::optional<std::string> owner;
  std::optional<std::string> listen_addr;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> last_error;
  std::optional<std::vector<std::string>> recent_logs;  // an empty list is written
  static const json::Schema<RouterStatusResult>& json_schema();
};

struct RouterHealthResult {
  std::string status;
  std::string checked_at;
  static const json::Schema<RouterHealthResult>& json_schema();
};

struct RouterVersionResult {
  std::string version;
  std::string deployment_id;
  std::string management_protocol_version;
  static const json::Schema<RouterVersionResult>& json_schema();
};

struct RouterLogsResult {
  std::vector<std::string> lines;
  static const json::Schema<RouterLogsResult>& json_schema();
};

struct APIKeyUsageSummary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static const json::Schema<APIKeyUsageSummary>& json_schema();
};

struct APIKeyUsageQuota {
  double used = 0;
  std::optional<double> limit;
  std::string unit;
  std::string resets_at;  // left out when empty
  static const json::Schema<APIKeyUsageQuota>& json_schema();
};

// Unlike `APIKeyUsageQuota`, every member is always written.
struct APIKeyUsageProviderQuota {
  std::string provider;
  std::string period;
  double used = 0;
  double limit = 0;
  std::string unit;
  std::string resets_at;
  static const json::Schema<APIKeyUsageProviderQuota>& json_schema();
};

struct APIKeyUsageModel {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  static const json::Schema<APIKeyUsageModel>& json_schema();
};

struct APIKeyUsageResult {
  std::string period;
  std::string as_of;  // left out when empty
  APIKeyUsageSummary summary;
  std::optional<APIKeyUsageQuota> quota;
  std::vector<APIKeyUsageProviderQuota> quotas;  // left out when empty
  std::vector<APIKeyUsageModel> by_model;        // always written
  static const json::Schema<APIKeyUsageResult>& json_schema();
};

}  // namespace quorlane::contract::protocol
