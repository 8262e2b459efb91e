#pragma once
// The vocabulary of the agent engine: the agents, their file formats, the detection record that
// "agent.detect" returns, and the errors of every agent operation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "contract/protocol.h"

namespace quorlane::agent {

// The engine's JSON value: numbers keep their text, object equality ignores member order.
using JsonValue = json::Value;

// The first failure of JSON reading, canonical writing or model-configuration validation.
// `path` is a JSON Pointer into the document (empty: the whole document); `rule` names the
// rule that failed.
struct ValidationError {
  std::string path;
  std::string rule;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Declared in the order of every list of all three agents.
enum class Agent : std::uint8_t { claude, opencode, codex };
inline constexpr std::array<Agent, 3> kAgents = {Agent::claude, Agent::opencode, Agent::codex};

// "claude", "opencode", "codex".
std::string_view agent_id(Agent agent);
// "Claude Code", "opencode", "Codex".
std::string_view display_name(Agent agent);
// The agent with this id (case-sensitive).
std::optional<Agent> parse_agent(std::string_view id);

enum class Format : std::uint8_t { json, jsonc, toml };
std::string_view format_name(Format format);

enum class RecoveryReason : std::uint8_t {
  syntax_invalid,
  unsupported_structure,
  unreadable,
  oversized,
  non_regular,
  linked,
  not_writable,
  parent_unavailable,
  transaction_recovery_pending,
  writes_disabled,
};
std::string_view reason_name(RecoveryReason reason);
// Reasons that make an agent's configuration unusable: syntax_invalid, unreadable, oversized,
// non_regular.
bool is_content_reason(RecoveryReason reason);

struct RecoveryFileState {
  std::string role;  // "config" or "auth"
  std::string path;
  std::vector<RecoveryReason> reasons;  // each at most once, in the order found
  bool exists = false;
  Format format = Format::json;
  friend bool operator==(const RecoveryFileState&, const RecoveryFileState&) = default;
};

struct RecoveryState {
  bool eligible = false;
  std::vector<RecoveryReason> reasons;
  std::vector<RecoveryFileState> files;  // the primary file first, then Codex's auth file
  friend bool operator==(const RecoveryState&, const RecoveryState&) = default;
};

enum class CleanupUnavailableReason : std::uint8_t { not_managed, model_state_invalid, writes_disabled };
std::string_view reason_name(CleanupUnavailableReason reason);

struct CleanupState {
  bool managed = false;
  bool available = false;
  std::optional<CleanupUnavailableReason> reason;
  friend bool operator==(const CleanupState&, const CleanupState&) = default;
};

using contract::protocol::ErrorCode;

// The error of every agent operation. `path` and `rule` are set together: with code
// ModelConfigInvalid where a model-configuration validation failed, and with the code of a refusal
// that names a file (an agent's file, the last-applied state) and the rule that file breaks.
// Callers outside the engine report the code (and the path and rule); the message stays inside.
struct OperationError {
  ErrorCode code;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> rule;
  // With a rule that judges `path` beside a second place (the file the agent reads now, where a
  // link leads, where a drive was mounted): that place. A field of its own, since a name may hold
  // any text, a separator's included.
  std::optional<std::string> other;

  OperationError(ErrorCode code, std::string message) : code(code), message(std::move(message)) {}
  OperationError(ErrorCode code, std::string message, std::optional<std::string> path,
                 std::optional<std::string> rule)
      : code(code), message(std::move(message)), path(std::move(path)), rule(std::move(rule)) {}

  // The text form: the message alone.
  const std::string& text() const { return message; }
  // The type name and the fields (`other` when set), for logs and test failures.
  std::string debug_string() const;

  friend bool operator==(const OperationError&, const OperationError&) = default;
};

// A file's revision: the fingerprint by which the engine proves that a file is still exactly
// what it was when it was looked at (revision.h computes and reads it; tokens carry it).
struct FileRevision {
  bool exists = false;      // the path named a regular file when it was read
  std::int64_t size = 0;    // content bytes; 0 when absent
  std::uint32_t mode = 0;   // permission bits (mode & 0777); 0 when absent
  std::string digest;       // keyed: the 43-character file MAC; plain: SHA-256 hex; empty when absent
  friend bool operator==(const FileRevision&, const FileRevision&) = default;
};

// A variable of the environment by name and value.
struct Variable {
  std::string name;
  std::string value;
  friend bool operator==(const Variable&, const Variable&) = default;
};

// A layer an administrator sets above the user's configuration: its file and format.
struct Layer {
  std::string path;
  Format format = Format::json;
  // A system file beneath the user's (Codex's /etc/codex/config.toml): what the written file sets
  // wins over it, the rest of it stands.
  bool beneath = false;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// Where an agent reads the settings a write sets, beside the file the write writes (`reads_of`,
// reads.h).
struct AgentReads {
  // The other files it merges its configuration from, as they are named, existing or not.
  std::vector<std::string> merged;
  // The administrator's files above the user's, in the order the agent lays them over it.
  std::vector<Layer> above;
  friend bool operator==(const AgentReads&, const AgentReads&) = default;
};

// What the evidence says of a question: yes, no, or nothing tells.
enum class Answer : std::uint8_t { no, yes, untold };

// A mark a write of this system leaves in an agent's files: its router's address, its API key,
// its provider entry.
enum class Mark : std::uint8_t { router, key, provider };
// "router", "key", "provider".
std::string_view mark_name(Mark mark);

// A file the agent reads that holds marks of this system's while nothing of this system's changes
// it (a clean-up leaves it as it is; detection finds it): named, with what it holds.
struct LeftFile {
  std::string path;
  std::vector<Mark> holds;  // in the order router, key, provider
  friend bool operator==(const LeftFile&, const LeftFile&) = default;
};

// The moment an agent was first written since it was last cleaned up, in the clock a process's
// start is counted in (`contract::process::ProcessStatus::start_ticks`): this boot's id and the
// clock ticks since it. A process of the same boot that started at these ticks or later, or one
// of a later boot, started while the agent was written.
struct Moment {
  std::string boot;
  std::uint64_t ticks = 0;
  friend bool operator==(const Moment&, const Moment&) = default;
};

// Whose key a running agent process holds, read from a file a write or clean-up changes: this
// system's, which a clean-up takes out of the files (it keeps sending it wherever the files now
// send it); the user's key or sign-in, which a write replaces (it sends it to the router the files
// now name); or nothing tells whether it started before the agent was first written (a record of
// an earlier build keeps no moment).
enum class Holds : std::uint8_t { ours, users, untold };
// "ours", "users", "untold".
std::string_view holds_name(Holds holds);

// What became of a running agent process a write or clean-up found: not yet told (a preview);
// ended; signalled and not ended when the wait ran out; or left running (not chosen to end, its
// identity not shown again, or the signal refused).
enum class ProcessEnd : std::uint8_t { none, ended, ending, running };
// "", "ended", "ending", "running".
std::string_view process_end_name(ProcessEnd end);

// A running process of one of the agents' programs that reads a file a write or clean-up changes
// and may keep what that file held: named in the preview, ended only where the user chooses, and
// named in the result, in the record, and by detection while it still runs.
struct AgentProcess {
  Agent agent = Agent::claude;  // whose program it runs
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;  // its start (`ProcessStatus::start_ticks`) in the boot `boot`
  std::string boot;
  std::string started;  // its start, RFC 3339 UTC
  std::string command;  // its arguments joined by a space, redacted and bounded
  std::string reads;    // the file it reads that the operation changes, as the process names it
  Holds holds = Holds::ours;
  std::string sends_to;  // where it sends that key if left running
  ProcessEnd end = ProcessEnd::none;
  std::string end_command;  // "kill <pid>", where it was not ended
  // "<pid>:<start ticks>", what an approval names.
  std::string id() const;
  friend bool operator==(const AgentProcess&, const AgentProcess&) = default;
};

// The detection record of one agent.
struct State {
  Agent agent = Agent::claude;
  std::string name;
  bool detected = false;
  std::string command;  // always empty
  std::string path;
  std::string auth_path;  // Codex only
  Format format = Format::json;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;  // Codex only
  RecoveryState recovery;
  CleanupState cleanup;
  bool env_override = false;  // not written: opencode's file was named by OPENCODE_CONFIG
  // Not written: the variable that placed the agent's file (CLAUDE_CONFIG_DIR, CODEX_HOME,
  // OPENCODE_CONFIG), when set.
  std::optional<Variable> variable;
  // What stands in the way of the agent before anything its files hold: the refusal a write would
  // give it (a variable that is no absolute path, links that loop on the way to one of its
  // files, a link on the way that leads to nothing), written as "refusal" with its code, path and
  // rule (and "other" when set), never its message; left out when absent. Set by detection.
  std::optional<OperationError> refusal;
  // Not written: where else the agent reads the settings a write sets.
  AgentReads reads;
  // The files the agent reads that hold marks of this system's, each with what it holds, but for
  // its own files while they carry the configuration that `configured` says is in use; written as
  // "left" when there are any. Set by detection.
  std::vector<LeftFile> left;
  // A provider switch of the agent's own files that sends it elsewhere whatever its router
  // address says, one a write pins off: "<file>#<member's JSON Pointer>", written as "switched"
  // when set. Set by detection while nothing stands in the way.
  std::string switched;
  // The processes the last write or clean-up of the agent left running, from its record, while
  // each still runs (the same boot and start); written as "running" when there are any. Set by
  // the service's detection.
  std::vector<AgentProcess> running = {};
  friend bool operator==(const State&, const State&) = default;
};

// What becomes of Codex's sign-in (ChatGPT's tokens, or another login mode's credential) that a
// write removes from auth.json when it switches Codex to API-key login: none was removed; the
// clean-up gives it back as it was; or it cannot, and Codex must be signed in again.
enum class SignIn : std::uint8_t { none, given_back, sign_in_again };
// "", "given_back", "sign_in_again".
std::string_view sign_in_name(SignIn sign_in);

// Codex's background service (`codex_service`) after a write or clean-up: none was running; it was
// stopped; it was asked to stop and had not ended when the time ran out (until it has, it serves a
// full screen with the sign-in it read); or it was not stopped: its record could not be read or
// told too little, its process was not shown to be the service, or the signal was refused.
enum class CodexService : std::uint8_t { none, stopped, stopping, running };
// "", "stopped", "stopping", "running".
std::string_view codex_service_name(CodexService service);

// What became of the service of one Codex home: its record's path and the command that stops it
// there (`codex_service_command`).
struct CodexServiceStop {
  CodexService service = CodexService::none;
  std::string record;
  std::string command;
  friend bool operator==(const CodexServiceStop&, const CodexServiceStop&) = default;
};

// A file whose members a clean-up leaves as the user set them since the write (a model picked
// inside the agent, a key given by its own login): named, with those members (owned paths,
// ascending), never changed there.
struct KeptFile {
  std::string path;
  std::vector<std::string> members;
  friend bool operator==(const KeptFile&, const KeptFile&) = default;
};

// JSON forms. Members are added in declaration order; writers that need a stable order sort.
json::Value to_json(const RecoveryFileState& file);
json::Value to_json(const RecoveryState& recovery);
json::Value to_json(const CleanupState& cleanup);
json::Value to_json(const State& state);
// {"holds": [mark names], "path"}.
json::Value to_json(const LeftFile& file);
// {"agent", "command", "holds", "id", "pid", "reads", "sends_to", "started"}, and "end" with
// "end_command" (where not ended) once told.
json::Value to_json(const AgentProcess& process);

// True for the provider display names this system writes for opencode.
bool is_managed_provider_display_name(std::string_view name);

}  // namespace quorlane::agent

namespace quorlane::json {

template <>
struct Codec<agent::Agent> {
  static std::expected<agent::Agent, Error> read(const Value& v);
  static Value write(agent::Agent a) { return Value(agent::agent_id(a)); }
};

}  // namespace quorlane::json
