#pragma once
// The records of the agent commands: the requests the page sends, the manager's answers the
// desktop reads, and the replies it writes back to the page.
//
// Requests are read from the "request" argument as a JSON value (members in byte order of their
// names, unknown keys refused, positional form accepted); a failure's `message` ends the shell's
// rejection text. The manager's answers are read with `read_result`; each record is strict or
// lenient about unknown keys by itself, accepts its positional form (an array may stop before a
// run of trailing keys that have defaults), and a failure anywhere fails the whole record.
// Replies are written straight into one text buffer with every key in declaration order,
// defaults spelt out and absent optional values as null.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "desktop/agent/model_config.h"

namespace quorlane::desktop::agent {

// --- Requests ------------------------------------------------------------------------------------

struct AgentModelsRequest {
  std::vector<std::string> agents;
  static const json::Schema<AgentModelsRequest>& json_schema();
};

// The request of "agent_render" and "agent_preview".
struct AgentConfigRequest {
  std::vector<std::string> agents;
  std::string flow_id;
  std::string catalog_token;
  model_config::ModelConfig model_config;
  std::optional<std::unordered_map<std::string, std::string>> modes;
  static const json::Schema<AgentConfigRequest>& json_schema();
};

struct AgentWriteRequest {
  std::vector<std::string> agents;
  std::string flow_id;
  std::string catalog_token;
  model_config::ModelConfig model_config;
  std::string revision_token;
  bool approve_managed_overwrite = false;
  bool approve_codex_auth_change = false;
  std::vector<std::string> approve_rebuild;
  // The ids of the preview's running processes the user chose to end.
  std::vector<std::string> end_processes;
  static const json::Schema<AgentWriteRequest>& json_schema();
};

struct AgentCleanupPreviewRequest {
  std::string agent;
  static const json::Schema<AgentCleanupPreviewRequest>& json_schema();
};

struct AgentCleanupWriteRequest {
  std::string agent;
  std::string revision_token;
  bool approve_managed_overwrite = false;
  // That the files the preview asks about are on the drive or volume written.
  bool approve_untold_storage = false;
  // The ids of the preview's running processes the user chose to end.
  std::vector<std::string> end_processes;
  static const json::Schema<AgentCleanupWriteRequest>& json_schema();
};

// Reads a request record from the value of the "request" argument.
template <class R>
std::expected<R, json::Error> read_request(const json::Value& request) {
  return R::json_schema().read(request, json::Form::Sorted);
}

// The clean-up requests as the manager's parameters: the same keys, all present, in order.
json::Value to_params(const AgentCleanupPreviewRequest& request);
json::Value to_params(const AgentCleanupWriteRequest& request);

// The id of a model flow, from any of the four usual UUID text forms, as the registry keys it:
// 36 lower-case hyphenated characters. Nothing unless it is a version-4 UUID.
std::optional<std::string> parse_flow_id(std::string_view text);

// --- The manager's answers -------------------------------------------------------------------------

// The effect of a write, clean-up or state update on one file. Strict.
struct AgentFileEffect {
  std::string agent;
  std::string mode;
  std::string path;
  std::string role;
  std::string format;
  std::string operation;
  std::string backup_path;
  bool backup_required = false;
  std::string backup_pattern;
  bool backup_sensitive = false;
  std::vector<std::string> preserves;
  std::string warning;
  static const json::Schema<AgentFileEffect>& json_schema();
  friend bool operator==(const AgentFileEffect&, const AgentFileEffect&) = default;
};

// Lenient.
struct AgentFragment {
  std::string agent;
  std::string role;
  std::string path;
  std::string format;
  std::string content;
  static const json::Schema<AgentFragment>& json_schema();
  friend bool operator==(const AgentFragment&, const AgentFragment&) = default;
};

// A value of the user's the write replaces, puts back or turns off: the file, what the member
// holds now and what the write leaves there (each null where there is none), or why neither is
// shown ("hidden": "key", "settings"; "" where both are). Written with every member. Lenient.
struct ManagedCollision {
  std::string agent;
  std::string path;
  std::string type;
  std::string action;
  std::string file = {};
  std::optional<json::Value> found = std::nullopt;
  std::optional<json::Value> written = std::nullopt;
  std::string hidden = {};
  static const json::Schema<ManagedCollision>& json_schema();
  friend bool operator==(const ManagedCollision&, const ManagedCollision&) = default;
};

// A file the agent reads that holds marks of this system's, which a clean-up left as it is or
// detection found: its path and what it holds ("router", "key", "provider"). Lenient.
struct AgentLeftFile {
  std::string path;
  std::vector<std::string> holds;
  static const json::Schema<AgentLeftFile>& json_schema();
  friend bool operator==(const AgentLeftFile&, const AgentLeftFile&) = default;
};

// A file whose members a clean-up left as the user set them since the write: its path and those
// members (dotted, "env.ANTHROPIC_MODEL", "auth.OPENAI_API_KEY"). Lenient.
struct AgentKeptFile {
  std::string path;
  std::vector<std::string> members;
  static const json::Schema<AgentKeptFile>& json_schema();
  friend bool operator==(const AgentKeptFile&, const AgentKeptFile&) = default;
};

// What became of Codex's background service of one home: "stopped", "stopping" (asked to stop, not
// ended yet) or "running" (not stopped), with its record's path and the command that stops it.
struct AgentCodexService {
  std::string service;
  std::string record;
  std::string command;
  static const json::Schema<AgentCodexService>& json_schema();
  friend bool operator==(const AgentCodexService&, const AgentCodexService&) = default;
};

// A running process of an agent's program that reads a file a write or clean-up changes and holds
// the other side's key: "agent", "pid", its "id" ("<pid>:<start ticks>", what an approval names),
// when it "started", its "command", the file it "reads", whose key it "holds" ("ours", "users",
// "untold"), where it "sends_to" that key; in a result, what became of it ("end": "ended",
// "ending", "running") and, where not ended, the "end_command". Lenient.
struct AgentProcess {
  std::string agent;
  std::int64_t pid = 0;
  std::string id;
  std::string started;
  std::string command;
  std::string reads;
  std::string holds;
  std::string sends_to;
  std::string end;
  std::string end_command;
  static const json::Schema<AgentProcess>& json_schema();
  friend bool operator==(const AgentProcess&, const AgentProcess&) = default;
};

// A file the clean-up asks about, on a drive or volume mounted where the write wrote that nothing
// tells from the one written, or beneath a folder bound on the way that the record does not tell
// was there at the write: the recorded file, where that volume or folder is mounted, and what is
// there ("as_written", "changed", "missing"). Lenient.
struct AgentUntoldFile {
  std::string path;
  std::string place;
  std::string is;
  // The folder bound at `place` that the record does not tell was there at the write; empty for
  // a drive or volume, and then not written.
  std::string shows = {};
  static const json::Schema<AgentUntoldFile>& json_schema();
  friend bool operator==(const AgentUntoldFile&, const AgentUntoldFile&) = default;
};

// A profile of an agent's (Codex's `<name>.config.toml`) that selects another provider
// presenting the credential the write leaves: its name, file, provider and the host the key
// would go to. Lenient.
struct AgentProfileWarning {
  std::string agent;
  std::string profile;
  std::string path;
  std::string provider;
  std::string host;
  static const json::Schema<AgentProfileWarning>& json_schema();
  friend bool operator==(const AgentProfileWarning&, const AgentProfileWarning&) = default;
};

// Strict. A null `error_code` reads as the empty text.
struct AgentWriteStatus {
  std::string agent;
  bool success = false;
  std::vector<std::string> changed;
  std::vector<std::string> backups;
  std::string error_code;
  // A clean-up's files the agent reads that it left as they are while they hold marks of this
  // system's. Written only when there are any.
  std::vector<AgentLeftFile> left;
  // A Codex clean-up's sign-in: "given_back", or "sign_in_again" (`codex login`). Written only
  // when set.
  std::string sign_in;
  // A clean-up's members it left as the user set them since the write, by file. Written only when
  // there are any.
  std::vector<AgentKeptFile> kept;
  // The user's address or key in this system's provider entry, which the clean-up removes with it.
  std::vector<AgentKeptFile> dropped;
  // The recorded files out of reach whose records the clean-up drops, with the marks the write
  // left in them.
  std::vector<AgentLeftFile> unreached;
  // Codex's background services the write or clean-up stopped or tried to stop. Written only when
  // there are any.
  std::vector<AgentCodexService> codex_services;
  // The running processes it found, each with what became of it. Written only when there are any.
  std::vector<AgentProcess> processes;
  // The recorded files whose folder was moved away or removed, whose records the clean-up keeps,
  // with the marks the write left in them.
  std::vector<AgentLeftFile> moved_away;
  static const json::Schema<AgentWriteStatus>& json_schema();
  friend bool operator==(const AgentWriteStatus&, const AgentWriteStatus&) = default;
};

// Result of "agent.write" and "agent.cleanup.write". Strict.
struct AgentWriteResult {
  std::string transaction_id;
  std::vector<AgentWriteStatus> agents;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
  static const json::Schema<AgentWriteResult>& json_schema();
  friend bool operator==(const AgentWriteResult&, const AgentWriteResult&) = default;
};

// Result of "agent.preview". Lenient.
struct AgentPreview {
  std::string revision_token;
  json::Value model_config;  // kept as read, null included
  std::vector<AgentFragment> fragments;
  std::vector<AgentFileEffect> files;
  bool managed_config_drift = false;
  std::vector<std::string> drifted_agents;
  std::vector<ManagedCollision> managed_collisions;
  bool requires_codex_auth_approval = false;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
  // Profiles of an agent's that would send the key the write leaves elsewhere. Written only when
  // there are any.
  std::vector<AgentProfileWarning> profile_warnings;
  // What the clean-up will do with the Codex sign-in the write sets aside: "given_back" or
  // "sign_in_again". Written only when set.
  std::string codex_sign_in;
  // The running processes holding the user's key the write replaces. Written only when there are
  // any.
  std::vector<AgentProcess> processes;
  static const json::Schema<AgentPreview>& json_schema();
  friend bool operator==(const AgentPreview&, const AgentPreview&) = default;
};

// Lenient.
struct AgentRecoveryFileState {
  std::string role;
  std::string path;
  std::string format;
  bool exists = false;
  std::vector<std::string> reasons;
  static const json::Schema<AgentRecoveryFileState>& json_schema();
  friend bool operator==(const AgentRecoveryFileState&, const AgentRecoveryFileState&) = default;
};

// Lenient.
struct AgentRecoveryState {
  bool eligible = false;
  std::vector<std::string> reasons;
  std::vector<AgentRecoveryFileState> files;
  static const json::Schema<AgentRecoveryState>& json_schema();
  friend bool operator==(const AgentRecoveryState&, const AgentRecoveryState&) = default;
};

// Strict.
struct AgentCleanupState {
  bool managed = false;
  bool available = false;
  std::optional<std::string> reason;
  static const json::Schema<AgentCleanupState>& json_schema();
  friend bool operator==(const AgentCleanupState&, const AgentCleanupState&) = default;
};

// What stands in the way of an agent before anything its files hold: the refusal a write would
// give it, by its code and the path and rule of its details (a variable that is no absolute
// path: "absolute_agent_variable" with "/env/<name>=<value>"; links that loop on the way to one
// of its files: "followable_agent_path" with that file; a link on the way that leads to nothing:
// "present_agent_folder" with the link, and where it leads as `other`). Lenient.
struct AgentRefusal {
  std::string code;
  std::string path;
  std::string rule;
  std::optional<std::string> other = std::nullopt;  // the second place, for a rule that names two
  static const json::Schema<AgentRefusal>& json_schema();
  friend bool operator==(const AgentRefusal&, const AgentRefusal&) = default;
};

// One agent's detection record. Lenient.
struct AgentState {
  std::string agent;
  std::string name;
  bool detected = false;
  std::string command;
  std::string path;
  std::string auth_path;
  std::string format;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;
  AgentRecoveryState recovery;
  AgentCleanupState cleanup;
  std::optional<AgentRefusal> refusal;  // absent or null: nothing stands in the way
  // The files the agent reads that hold marks of this system's (its own files only while they do
  // not carry the configuration in use). Written only when there are any.
  std::vector<AgentLeftFile> left;
  // A provider switch of the agent's own files that sends it elsewhere, which a write pins off:
  // "<file>#<member's JSON Pointer>". Written only when set.
  std::string switched;
  // The processes the agent's last write or clean-up left running, while each still runs. Written
  // only when there are any.
  std::vector<AgentProcess> running;
  static const json::Schema<AgentState>& json_schema();
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

// Result of "agent.detect". Lenient.
struct AgentDetect {
  std::vector<AgentState> agents;
  static const json::Schema<AgentDetect>& json_schema();
  friend bool operator==(const AgentDetect&, const AgentDetect&) = default;
};

// Result of "agent.cleanup.preview". Strict.
struct AgentCleanupPreview {
  std::string revision_token;
  std::string agent;
  std::vector<AgentFileEffect> files;
  std::vector<std::string> removed_paths;
  bool managed_config_drift = false;
  std::optional<AgentFileEffect> state_change;
  std::optional<AgentFileEffect> state_backup;
  // The files the clean-up would leave as they are while they hold marks of this system's.
  // Written only when there are any.
  std::vector<AgentLeftFile> left;
  // Codex: the sign-in a write set aside, "given_back" or "sign_in_again". Written only when set.
  std::string sign_in;
  // The members it would leave as the user set them since the write, by file. Written only when
  // there are any.
  std::vector<AgentKeptFile> kept;
  // The user's address or key in this system's provider entry, which the clean-up removes with it.
  std::vector<AgentKeptFile> dropped;
  // The recorded files out of reach whose records the clean-up drops, with the marks the write
  // left in them.
  std::vector<AgentLeftFile> unreached;
  static const json::Schema<AgentCleanupPreview>& json_schema();
  friend bool operator==(const AgentCleanupPreview&, const AgentCleanupPreview&) = default;
  // The files it asks about, on a volume nothing tells from the one written.
  std::vector<AgentUntoldFile> untold;
  // Those of `removed_paths` where the user's value from before comes back. Written only when
  // there are any.
  std::vector<std::string> given_back;
  // The running processes holding this system's key. Written only when there are any.
  std::vector<AgentProcess> processes;
  // The recorded files whose folder was moved away or removed, whose records the clean-up keeps,
  // with the marks the write left in them.
  std::vector<AgentLeftFile> moved_away;
};

// One value, "MODEL_NOT_AVAILABLE"; also read from {"MODEL_NOT_AVAILABLE": null}.
enum class ModelUnavailableCode : std::uint8_t { ModelNotAvailable };

// Strict.
struct AgentPresetUnavailable {
  ModelUnavailableCode code = ModelUnavailableCode::ModelNotAvailable;
  std::vector<std::string> models;
  static const json::Schema<AgentPresetUnavailable>& json_schema();
  friend bool operator==(const AgentPresetUnavailable&, const AgentPresetUnavailable&) = default;
};

// Strict.
struct AgentModelsExisting {
  json::Value model_config;
  std::unordered_map<std::string, std::vector<std::string>> unavailable_models;
  std::vector<std::string> drifted_agents;
  static const json::Schema<AgentModelsExisting>& json_schema();
  friend bool operator==(const AgentModelsExisting&, const AgentModelsExisting&) = default;
};

// Strict.
struct AgentModelsPreset {
  json::Value model_config;
  std::unordered_map<std::string, AgentPresetUnavailable> unavailable_agents;
  static const json::Schema<AgentModelsPreset>& json_schema();
  friend bool operator==(const AgentModelsPreset&, const AgentModelsPreset&) = default;
};

// Result of "agent.models". Strict.
struct ManagerModelsResult {
  std::vector<std::string> models;
  std::string catalog_token;
  std::string router_base_url;
  std::string api_base_url;
  AgentModelsExisting existing;
  AgentModelsPreset preset;
  static const json::Schema<ManagerModelsResult>& json_schema();
  friend bool operator==(const ManagerModelsResult&, const ManagerModelsResult&) = default;
};

// Reply of "agent_models": the manager's result and the flow opened for it. Only written.
struct AgentModelsResult {
  std::string flow_id;
  ManagerModelsResult result;
};

// Result of "agent.render" and reply of "agent_render". Lenient.
struct AgentRenderResult {
  json::Value model_config;
  std::vector<AgentFragment> fragments;
  static const json::Schema<AgentRenderResult>& json_schema();
  friend bool operator==(const AgentRenderResult&, const AgentRenderResult&) = default;
};

// Reads one of the records above from the result value of the manager's reply.
template <class R>
std::expected<R, json::Error> read_result(const json::Value& result) {
  return R::json_schema().read(result, json::Form::Sorted);
}

// --- Replies ---------------------------------------------------------------------------------------

// Appends the record's compact JSON object: every key in declaration order, nothing left out;
// JSON values with their members sorted by name; maps in their own order.
void append_json(std::string& out, const AgentFileEffect& r);
void append_json(std::string& out, const AgentFragment& r);
void append_json(std::string& out, const ManagedCollision& r);
void append_json(std::string& out, const AgentWriteStatus& r);
void append_json(std::string& out, const AgentWriteResult& r);
void append_json(std::string& out, const AgentPreview& r);
void append_json(std::string& out, const AgentRecoveryFileState& r);
void append_json(std::string& out, const AgentRecoveryState& r);
void append_json(std::string& out, const AgentCleanupState& r);
void append_json(std::string& out, const AgentRefusal& r);
void append_json(std::string& out, const AgentState& r);
void append_json(std::string& out, const AgentDetect& r);
void append_json(std::string& out, const AgentCleanupPreview& r);
void append_json(std::string& out, const AgentLeftFile& r);
void append_json(std::string& out, const AgentKeptFile& r);
void append_json(std::string& out, const AgentCodexService& r);
void append_json(std::string& out, const AgentProcess& r);
void append_json(std::string& out, const AgentUntoldFile& r);
void append_json(std::string& out, const AgentProfileWarning& r);
void append_json(std::string& out, const AgentPresetUnavailable& r);
void append_json(std::string& out, const AgentModelsExisting& r);
void append_json(std::string& out, const AgentModelsPreset& r);
void append_json(std::string& out, const AgentModelsResult& r);
void append_json(std::string& out, const AgentRenderResult& r);

// A command's reply body: the record's compact text in one buffer that starts with room for
// 128 bytes.
template <class R>
std::string reply_body(const R& record) {
  std::string out;
  out.reserve(128);
  append_json(out, record);
  return out;
}

}  // namespace quorlane::desktop::agent

namespace quorlane::json {
template <>
struct Codec<desktop::agent::ModelUnavailableCode> {
  static std::expected<desktop::agent::ModelUnavailableCode, Error> read(const Value& v);
  static Value write(desktop::agent::ModelUnavailableCode) { return Value("MODEL_NOT_AVAILABLE"); }
};
}  // namespace quorlane::json
