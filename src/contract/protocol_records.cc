/*
 * Binds each record of the manager protocol to its JSON form and writes the response line. A
 * record's `json_schema` pairs wire names with struct members, builds that table on the first call
 * and hands out the same one afterwards. Parameter schemas refuse unknown members and also read
 * from arrays, so the order of their entries is part of the protocol. Result schemas give no
 * options of their own. `write_response` joins id, result and error into one line, taking the
 * error through the `ProtocolError` schema, while `diagnostic` builds a separate text for logs.
 */
#include "contract/protocol_records.h"

#include <fmt/format.h>

#include "common/never_destroyed.h"

namespace quorlane::contract::protocol {

namespace {

using json::defaulted;
using json::omit_empty;
using json::optional;
using json::required;

// Parameter records refuse unknown members and accept the positional form.
template <class R>
typename json::Schema<R>::Options params_options() {
  // With unknown members refused, a misspelt optional parameter is reported instead of silently
  // falling back to its default. With arrays accepted, reordering the fields of a schema that uses
  // these options changes what an existing array means.
  return {json::Unknown::Refuse, json::Positional::Accept};
}

}  // namespace

// Unlike the parameter records, a request must be an object, and members it does not know are
// passed over. The method goes through its codec, so both "router.start" and {"router.start":
// null} name the same one. The params stay an unread JSON value here, since which record they fit
// depends on the method.
const json::Schema<Request>& Request::json_schema() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The schema is never destroyed, so the returned reference stays good while the
  // process winds down.
  static const auto& s = never_destroyed(json::Schema<Request>("Request",
                                       {
                                           required("id", &Request::id),
                                           required("method", &Request::method),
                                           defaulted("params", &Request::params),
                                       },
                                       {json::Unknown::Skip, json::Positional::Refuse}));
  return s;
}

// `other` is left out when the rule names only one place, so a reader must not count on it.
const json::Schema<ErrorDetails>& ErrorDetails::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ErrorDetails>(
      "ErrorDetails",
      {required("path", &ErrorDetails::path), required("rule", &ErrorDetails::rule),
       optional("other", &ErrorDetails::other)}));
  return s;
}

// The code travels as its wire name, such as "PORT_OCCUPIED". The order of entries here is the
// order seen in a response line, because the error is written there without sorting.
const json::Schema<ProtocolError>& ProtocolError::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ProtocolError>("ProtocolError",
                                             {
                                                 required("code", &ProtocolError::code),
                                                 required("message", &ProtocolError::message),
                                                 optional("details", &ProtocolError::details),
                                             }));
  return s;
}

// Builds the text by hand, not through the schema, so a field added to the record has to be added
// here too. A PortOccupied error with the message busy and no details gives
// ProtocolError{code=PortOccupied, message="busy", details=none}.
std::string ProtocolError::diagnostic() const {
  // The doubled brace is fmt's escape for a single one. The closing brace is appended at the end
  // as plain text and so is not doubled.
  std::string out = fmt::format("ProtocolError{{code={}, message=", member_name(code));
  json::append_quoted(out, message);
  out += ", details=";
  if (details) {
    out += "{path=";
    json::append_quoted(out, details->path);
    out += ", rule=";
    json::append_quoted(out, details->rule);
    // An absent second place is dropped altogether, whereas absent details are spelled out as
    // none.
    if (details->other) {
      out += ", other=";
      json::append_quoted(out, *details->other);
    }
    out += "}";
  } else {
    out += "none";
  }
  out += "}";
  return out;
}

// Result and error are tested independently: if both are set both are written, and if neither is
// set the line holds the id alone. For example, id 7 with the result {"b":1,"a":2} gives
// {"id":"7","result":{"a":2,"b":1}}.
std::string write_response(const Response& response) {
  std::string out = R"({"id":)";
  // An empty id is still an id and is written as "", not as null.
  if (response.id) {
    json::append_quoted(out, *response.id);
  } else {
    out += "null";
  }
  // This tests whether a result was given, not what it holds: a result that is JSON null is
  // written as "result":null. The leading comma is right in every case because the id always comes
  // first.
  if (response.result) {
    out += R"(,"result":)";
    json::write_to(out, *response.result, {.sort_keys = true});
  }
  if (response.error) {
    out += R"(,"error":)";
    // Sorting is left off on purpose of the declared order: sorted keys would put details before
    // message.
    json::write_to(out, ProtocolError::json_schema().write(*response.error));
  }
  out += '}';
  return out;
}

// The struct's Desktop default never stands in for a missing owner, because the member is
// required. The array form is a single value, as in ["cli"].
const json::Schema<RouterStartParams>& RouterStartParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterStartParams>("RouterStartParams",
                                                 {required("owner", &RouterStartParams::owner)},
                                                 params_options<RouterStartParams>()));
  return s;
}

// Both {} and an explicit 0 read as limit 0, so the handler cannot tell them apart. The schema
// states no range.
const json::Schema<RouterLogsParams>& RouterLogsParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterLogsParams>("RouterLogsParams",
                                                {defaulted("limit", &RouterLogsParams::limit)},
                                                params_options<RouterLogsParams>()));
  return s;
}

const json::Schema<ForceTerminateOccupantParams>& ForceTerminateOccupantParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ForceTerminateOccupantParams>(
      "ForceTerminateOccupantParams",
      {required("confirmation_token", &ForceTerminateOccupantParams::confirmation_token)},
      params_options<ForceTerminateOccupantParams>()));
  return s;
}

// The array form is owner, agents, key, as in ["desktop", ["a"], "k"].
const json::Schema<AgentModelsParams>& AgentModelsParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentModelsParams>(
      "AgentModelsParams",
      {
          required("owner", &AgentModelsParams::owner),
          required("agents", &AgentModelsParams::agents),
          required("api_key", &AgentModelsParams::api_key),
      },
      params_options<AgentModelsParams>()));
  return s;
}

// `model_config` must be present even when its value is null; leaving it out is not the same as
// sending null.
const json::Schema<AgentConfigParams>& AgentConfigParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentConfigParams>(
      "AgentConfigParams",
      {
          required("agents", &AgentConfigParams::agents),
          defaulted("modes", &AgentConfigParams::modes),
          required("catalog_token", &AgentConfigParams::catalog_token),
          required("model_config", &AgentConfigParams::model_config),
          defaulted("api_key", &AgentConfigParams::api_key),
      },
      params_options<AgentConfigParams>()));
  return s;
}

// The array order differs from `AgentConfigParams`: `approve_rebuild` stands third, before the
// catalog token, so an array made for one record does not fit the other. The two optional
// approvals keep absent distinct from false, while the defaulted lists and map do not tell absent
// from empty.
const json::Schema<AgentWriteParams>& AgentWriteParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentWriteParams>(
      "AgentWriteParams",
      {
          required("agents", &AgentWriteParams::agents),
          defaulted("modes", &AgentWriteParams::modes),
          defaulted("approve_rebuild", &AgentWriteParams::approve_rebuild),
          required("catalog_token", &AgentWriteParams::catalog_token),
          required("model_config", &AgentWriteParams::model_config),
          required("revision_token", &AgentWriteParams::revision_token),
          optional("approve_managed_overwrite", &AgentWriteParams::approve_managed_overwrite),
          optional("approve_codex_auth_change", &AgentWriteParams::approve_codex_auth_change),
          required("api_key", &AgentWriteParams::api_key),
          defaulted("end_processes", &AgentWriteParams::end_processes),
      },
      params_options<AgentWriteParams>()));
  return s;
}

const json::Schema<AgentCleanupParams>& AgentCleanupParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentCleanupParams>("AgentCleanupParams",
                                                  {required("agent", &AgentCleanupParams::agent)},
                                                  params_options<AgentCleanupParams>()));
  return s;
}

// The two defaulted entries stand last because a short array can only drop values from its end. An
// array of agent, revision token and overwrite approval leaves the storage approval unset and the
// process list empty. A required entry added after them would break that form.
const json::Schema<AgentCleanupWriteParams>& AgentCleanupWriteParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentCleanupWriteParams>(
      "AgentCleanupWriteParams",
      {
          required("agent", &AgentCleanupWriteParams::agent),
          required("revision_token", &AgentCleanupWriteParams::revision_token),
          optional("approve_managed_overwrite",
                   &AgentCleanupWriteParams::approve_managed_overwrite),
          defaulted("approve_untold_storage", &AgentCleanupWriteParams::approve_untold_storage),
          defaulted("end_processes", &AgentCleanupWriteParams::end_processes),
      },
      // The positional form may stop before either approval that has a default.
      {json::Unknown::Refuse, json::Positional::Short}));
  return s;
}

// The schema leaves a missing period empty; turning that into a real period is the manager's work.
// The key follows the period, so an array has to hold a place for the period.
const json::Schema<APIKeyUsageParams>& APIKeyUsageParams::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageParams>(
      "APIKeyUsageParams",
      {
          required("owner", &APIKeyUsageParams::owner),
          defaulted("period", &APIKeyUsageParams::period),
          required("api_key", &APIKeyUsageParams::api_key),
      },
      params_options<APIKeyUsageParams>()));
  return s;
}

const json::Schema<ManagerInfoResult>& ManagerInfoResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ManagerInfoResult>(
      "ManagerInfoResult",
      {
          required("version", &ManagerInfoResult::version),
          required("commit", &ManagerInfoResult::commit),
          required("build_date", &ManagerInfoResult::build_date),
          required("target", &ManagerInfoResult::target),
          required("deployment_id", &ManagerInfoResult::deployment_id),
          required("management_protocol_version", &ManagerInfoResult::management_protocol_version),
      }));
  return s;
}

// The code is a plain string here, so it is not held to the names of `ErrorCode`.
const json::Schema<ManagerFailure>& ManagerFailure::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ManagerFailure>(
      "ManagerFailure",
      {required("stage", &ManagerFailure::stage), required("code", &ManagerFailure::code)}));
  return s;
}

// A manager failure may be missing as a whole, but one that is present needs both its stage and
// its code.
const json::Schema<DiagnosticsResult>& DiagnosticsResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<DiagnosticsResult>(
      "DiagnosticsResult", {
                               required("summary", &DiagnosticsResult::summary),
                               optional("router_state", &DiagnosticsResult::router_state),
                               optional("manager_failure", &DiagnosticsResult::manager_failure),
                           }));
  return s;
}

// The owner is free text, not a `RouterOwner`, so reading it does not check the name. Absent logs
// and an empty list stay distinct, which `omit_empty` would lose.
const json::Schema<RouterStatusResult>& RouterStatusResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterStatusResult>(
      "RouterStatusResult", {
                                required("state", &RouterStatusResult::state),
                                optional("owner", &RouterStatusResult::owner),
                                optional("listen_addr", &RouterStatusResult::listen_addr),
                                optional("pid", &RouterStatusResult::pid),
                                optional("last_error", &RouterStatusResult::last_error),
                                optional("recent_logs", &RouterStatusResult::recent_logs),
                            }));
  return s;
}

const json::Schema<RouterHealthResult>& RouterHealthResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterHealthResult>(
      "RouterHealthResult", {
                                required("status", &RouterHealthResult::status),
                                required("checked_at", &RouterHealthResult::checked_at),
                            }));
  return s;
}

// The three wire names also appear in `ManagerInfoResult` with the same string type.
const json::Schema<RouterVersionResult>& RouterVersionResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterVersionResult>(
      "RouterVersionResult", {
                                 required("version", &RouterVersionResult::version),
                                 required("deployment_id", &RouterVersionResult::deployment_id),
                                 required("management_protocol_version",
                                          &RouterVersionResult::management_protocol_version),
                             }));
  return s;
}

const json::Schema<RouterLogsResult>& RouterLogsResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterLogsResult>("RouterLogsResult",
                                                {required("lines", &RouterLogsResult::lines)}));
  return s;
}

// Nested as the summary of `APIKeyUsageResult`; `APIKeyUsageModel` repeats these four members for
// a single model.
const json::Schema<APIKeyUsageSummary>& APIKeyUsageSummary::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageSummary>(
      "APIKeyUsageSummary",
      {
          required("requests", &APIKeyUsageSummary::requests),
          required("prompt_tokens", &APIKeyUsageSummary::prompt_tokens),
          required("completion_tokens", &APIKeyUsageSummary::completion_tokens),
          required("cost", &APIKeyUsageSummary::cost),
      }));
  return s;
}

// Two ways of leaving a member out meet here. A limit of 0 is written and only an absent one is
// dropped, while `resets_at` is a plain string whose empty value means absent.
const json::Schema<APIKeyUsageQuota>& APIKeyUsageQuota::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageQuota>(
      "APIKeyUsageQuota", {
                              required("used", &APIKeyUsageQuota::used),
                              optional("limit", &APIKeyUsageQuota::limit),
                              required("unit", &APIKeyUsageQuota::unit),
                              omit_empty("resets_at", &APIKeyUsageQuota::resets_at),
                          }));
  return s;
}

const json::Schema<APIKeyUsageProviderQuota>& APIKeyUsageProviderQuota::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageProviderQuota>(
      "APIKeyUsageProviderQuota", {
                                      required("provider", &APIKeyUsageProviderQuota::provider),
                                      required("period", &APIKeyUsageProviderQuota::period),
                                      required("used", &APIKeyUsageProviderQuota::used),
                                      required("limit", &APIKeyUsageProviderQuota::limit),
                                      required("unit", &APIKeyUsageProviderQuota::unit),
                                      required("resets_at", &APIKeyUsageProviderQuota::resets_at),
                                  }));
  return s;
}

const json::Schema<APIKeyUsageModel>& APIKeyUsageModel::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageModel>(
      "APIKeyUsageModel", {
                              required("model", &APIKeyUsageModel::model),
                              required("requests", &APIKeyUsageModel::requests),
                              required("prompt_tokens", &APIKeyUsageModel::prompt_tokens),
                              required("completion_tokens", &APIKeyUsageModel::completion_tokens),
                              required("cost", &APIKeyUsageModel::cost),
                          }));
  return s;
}

// With no time, no quota and empty quotas, only the period, the summary and `by_model` are
// written, the last as [] when there are no models. In a response line the sorted keys put
// `by_model` first, whatever the order here.
const json::Schema<APIKeyUsageResult>& APIKeyUsageResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<APIKeyUsageResult>(
      "APIKeyUsageResult", {
                               required("period", &APIKeyUsageResult::period),
                               omit_empty("as_of", &APIKeyUsageResult::as_of),
                               required("summary", &APIKeyUsageResult::summary),
                               optional("quota", &APIKeyUsageResult::quota),
                               omit_empty("quotas", &APIKeyUsageResult::quotas),
                               required("by_model", &APIKeyUsageResult::by_model),
                           }));
  return s;
}

}  // namespace quorlane::contract::protocol
