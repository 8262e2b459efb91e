#pragma once
// The records of a write or clean-up plan: the files it writes or deletes, how each file's bytes
// are produced at execution time, the files whose state must not change meanwhile, the
// collisions with the user's values, and the result the execution fills in. A plan lives in
// memory only; it is moved from the planner to the caller and on into the execution, never
// copied, since its buffers may hold an API key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_secret.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/render.h"
#include "manager/agent/revision.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

enum class ConfigMode : std::uint8_t { merge, rebuild };
std::string_view mode_name(ConfigMode mode);

struct AgentPlan {
  ConfigMode mode = ConfigMode::merge;
  Agent agent = Agent::claude;
  friend bool operator==(const AgentPlan&, const AgentPlan&) = default;
};

// Plans hold create, replace and delete; preserve appears only in a file preview, backup only
// in a write result.
// `unchanged` is only ever shown: a file a write leaves as it is (`PlannedFile::unchanged`).
enum class Operation : std::uint8_t { create, replace, delete_, preserve, backup, unchanged };
// "create", "replace", "delete", "preserve", "backup", "unchanged".
std::string_view operation_name(Operation operation);

enum class JournalScope : std::uint8_t { agent, manager_state };
// "agent", "manager_state".
std::string_view scope_name(JournalScope scope);

// An agent's existing top-level JSON object, which may hold an API key: wiped when released.
using SecretDocument = secret::WipedJson;

// How the bytes of a planned file are produced when it is written.
namespace render_kind {
struct ClaudeMerge {
  std::vector<std::string> obsolete_keys;
  SecretDocument document{json::Object{}};  // empty when the file does not exist
  // The user's values put back at members this system no longer sets: an object by name.
  SecretDocument given_back{json::Object{}};
};
struct ClaudeFragment {};
struct OpenCodeMerge {
  SecretDocument document{json::Object{}};
  bool replace_model = false;
};
struct OpenCodeFragment {};
struct CodexMerge {
  std::string text;  // the existing config.toml, empty when absent
  std::vector<std::string> obsolete_keys;
  bool historical = false;
  // The user's values put back at root keys this system no longer sets: an object by name, each
  // value its TOML text as a string.
  SecretDocument given_back{json::Object{}};
};
struct CodexFragment {};
struct CodexAuthMerge {
  std::optional<SecretDocument> document;
};
struct CodexAuthFragment {};
struct Raw {
  secret::Bytes bytes;
};
}  // namespace render_kind

using FileRender =
    std::variant<render_kind::ClaudeMerge, render_kind::ClaudeFragment, render_kind::OpenCodeMerge,
                 render_kind::OpenCodeFragment, render_kind::CodexMerge,
                 render_kind::CodexFragment, render_kind::CodexAuthMerge,
                 render_kind::CodexAuthFragment, render_kind::Raw>;

// A file of role `kCopyRole` (modelconfig/token.h), which a write cleans beside those it writes, is
// no file the write writes for the agent, and the last-applied state does not record it.
using modelconfig::kCopyRole;
inline constexpr std::string_view kCopyWarning =
    "The agent also reads this copy of what an earlier write wrote; what that write set is taken "
    "out of it";
// Of Codex's configuration where its `/import` copied Claude Code's settings, as the key or the
// router address a write set there shows: taken out at Claude Code's clean-up.
inline constexpr std::string_view kImportedCopyWarning =
    "Codex's /import copied Claude Code's settings into this file, with the key or router address "
    "a write set there; what the write set is taken out of it, the rest stays";
// The same of a copy the agent made itself of a file a write wrote, which it does not read.
inline constexpr std::string_view kAgentCopyWarning =
    "The agent keeps this copy of a file an earlier write wrote; what that write set is taken out "
    "of it";

struct PlannedFile {
  std::string source_path;  // differs from target_path only for opencode's JSONC migration
  std::string target_path;
  std::vector<std::string> preserves;  // what a merge keeps, for the preview
  std::string warning;                 // one warning shown with the file; empty when none
  FileRevision source_revision;        // keyed, when planned
  FileRevision target_revision;
  secret::Bytes backup_content;  // source_path's bytes when planned
  std::string backup_source;
  std::string backup_path;  // set by the execution
  // The file name the execution gives the backup, chosen when planned so that the record can name
  // it (`fs::backup_name`); empty: the execution chooses one.
  std::string backup_name;
  std::string restore_from;
  std::string role;  // "config", "auth", "state", or kCopyRole
  std::optional<FileRender> render;  // absent for a delete
  std::uint32_t backup_mode = kDefaultWriteMode;
  std::uint32_t target_mode = kDefaultWriteMode;  // the target's bits, which a rollback restores
  // The bits to write instead of those the target keeps: a clean-up giving a file back the bits
  // it had before this system first wrote it.
  std::optional<std::uint32_t> new_mode = std::nullopt;
  bool rebuild = false;
  bool sensitive = false;  // may hold an API key
  bool backup_required = false;
  // The plan leaves the file byte for byte as it is, with its bits (`mark_unchanged`): no backup,
  // no change; the preview says so.
  bool unchanged = false;
  bool companion_exists = false;  // Codex only
  bool syntax_invalid = false;
  JournalScope scope = JournalScope::agent;
  Format format = Format::json;
  std::optional<Agent> agent;  // absent only for the state file
  Operation operation = Operation::create;
  // The previous write's record of this file, by its place in that entry's files: the file at the
  // recorded place, or the one the configuration moved with (`written_files_now`). Absent when no
  // record is this file's.
  std::optional<std::size_t> record = std::nullopt;
};

// A file of `agent` planned from its read at `path`: the revision and the bytes read kept to guard
// and back up the file, its bits, backed up when it exists; replaced when it exists, else
// created. The caller says how its bytes are produced.
PlannedFile planned_from_read(std::string path, RevisionRead read, Agent agent);

// A file the plan does not write whose state must be unchanged when it executes.
struct PlannedRevisionGuard {
  std::string path;
  FileRevision revision;
  JournalScope scope = JournalScope::agent;
  friend bool operator==(const PlannedRevisionGuard&, const PlannedRevisionGuard&) = default;
};

// A value of the user's at a place this system manages, which a write would replace: by type,
// "fixed_managed_path" (replaced, asks the approval of the drift), "released_path" (a member this
// system no longer sets, where the user's value is put back: action "restore"), or
// `kSwitchCollision` (a setting of the switch table that turns the agent away from the router or
// from the key the write gives it, pinned off while written and given back by the clean-up:
// action "pin_off"); the last two ask no approval.
// What the preview shows of it: the file, what the member holds there now (`found`) and what the
// write leaves there (`written`, rendered without the key), each absent where there is no value.
// An API key, the user's or this system's, is never shown (`hidden` "key"), nor settings that are
// whole tables or lists, such as a provider entry (`hidden` "settings"): neither value is set.
inline constexpr std::string_view kSwitchCollision = "provider_switch";
inline constexpr std::string_view kHiddenKey = "key";
inline constexpr std::string_view kHiddenSettings = "settings";
struct ManagedCollision {
  std::string path;  // "/env/<name>", "/provider/quorlane", "/OPENAI_API_KEY" or a TOML path
  std::string type = "fixed_managed_path";
  std::string action = "replace";
  Agent agent = Agent::claude;
  std::string file = {};
  std::optional<json::Value> found = std::nullopt;
  std::optional<json::Value> written = std::nullopt;
  std::string hidden = {};
  friend bool operator==(const ManagedCollision&, const ManagedCollision&) = default;
};
// {"action", "agent", "file", "found", "hidden", "path", "type", "written"}, "file", "found",
// "hidden" and "written" only when set.
json::Value to_json(const ManagedCollision& collision);

// A Codex profile (`<name>.config.toml` beside config.toml, laid over it by `codex --profile
// <name>`) that selects another provider presenting the credential of auth.json: run with it,
// Codex sends the key a write puts there to that provider's host.
struct ProfileWarning {
  Agent agent = Agent::codex;
  std::string profile;   // its name
  std::string path;      // its file
  std::string provider;  // the provider it selects
  std::string host;      // where that provider sends the key
  friend bool operator==(const ProfileWarning&, const ProfileWarning&) = default;
};

// A file a write records in a folder it makes itself: the agent, the file's place among the
// record's files, and its path as planned.
struct MadeFolder {
  Agent agent = Agent::claude;
  std::size_t file = 0;
  std::string path;
};

struct WritePlan {
  WritePlan() = default;
  WritePlan(WritePlan&&) = default;
  WritePlan& operator=(WritePlan&&) = default;
  WritePlan(const WritePlan&) = delete;
  WritePlan& operator=(const WritePlan&) = delete;

  RenderInput input;
  std::vector<AgentPlan> agent_plans;  // claude, opencode, codex order, no repetition
  std::vector<Agent> agents;           // the same agents
  std::vector<PlannedFile> files;      // planning order, the state file last
  std::vector<PlannedRevisionGuard> revision_guards;
  modelconfig::CatalogClaims catalog;
  std::string model_config;  // canonical text; "{}" for a clean-up
  LastAppliedState previous_state;
  FileRevision state_revision;  // keyed "manager-state-sidecar"
  secret::Bytes state_content;
  std::vector<Agent> drifted_agents;
  std::vector<ManagedCollision> managed_collisions;
  std::uint32_t state_mode = kDefaultWriteMode;
  bool requires_codex_auth_approval = false;
  // What the clean-up will do with the Codex sign-in this write leaves set aside.
  SignIn codex_sign_in = SignIn::none;
  // Profiles of the agents' that would send the key this write leaves elsewhere.
  std::vector<ProfileWarning> profile_warnings;
  // Claude Code: the checks of what the table Codex's `/import` fills held before this write, for
  // the record (`LastAppliedAgent::import_before`); nothing where that cannot be told.
  std::optional<std::vector<std::string>> import_before;
  // The moment of the write (`moment_now`), taken before it changes anything: the "since" of each
  // agent it writes that was not written already.
  std::optional<Moment> moment;
  // The recorded files of the new state (`previous_state` once the state file is planned) whose
  // folder did not exist when planned, so that the write makes it: each identified once the
  // transaction has written the file in it (`state_with_made_folders`).
  std::vector<MadeFolder> made_folders;
};

struct FileWriteStatus {
  std::string path;
  std::string backup_path;
  std::string rollback_backup_path;
  bool changed = false;
  bool restored = false;
  Operation operation = Operation::create;
  friend bool operator==(const FileWriteStatus&, const FileWriteStatus&) = default;
};

struct AgentWriteStatus {
  std::vector<FileWriteStatus> files;
  std::vector<std::string> changed;
  std::vector<std::string> backups;
  std::vector<std::string> rollback_backups;
  bool success = false;
  bool rolled_back = false;
  Agent agent = Agent::claude;
  std::optional<ErrorCode> error_code;
  // A clean-up's files the agent reads that it leaves as they are while they hold marks of this
  // system's (its router's address, a key it wrote, its provider), each with what it holds.
  std::vector<LeftFile> left;
  // A clean-up's members it left as the user set them since the write, by file.
  std::vector<KeptFile> kept;
  // A clean-up's members of this system's provider entry holding what the user put there, which
  // went with the entry, by file.
  std::vector<KeptFile> dropped;
  // A clean-up's recorded files out of reach, whose records went, with the marks the write left.
  std::vector<LeftFile> unreached;
  // A clean-up's recorded files whose folder was moved away or removed, whose records stay, with
  // the marks the write left.
  std::vector<LeftFile> moved_away;
  // A Codex clean-up's sign-in: given back, or to be made again.
  SignIn sign_in = SignIn::none;
  // Codex's background services that this write or clean-up stopped or tried to stop, one for
  // each home where a record names one (`signal_codex_service`).
  std::vector<CodexServiceStop> codex_services;
  // The running processes the write or clean-up found that read a file it changed and hold the
  // other side's key, each with what became of it.
  std::vector<AgentProcess> processes;
  friend bool operator==(const AgentWriteStatus&, const AgentWriteStatus&) = default;
};

struct WriteResult {
  std::string transaction_id;
  std::vector<AgentWriteStatus> agents;
  std::optional<FileWriteStatus> state_change;
  std::optional<FileWriteStatus> state_backup;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// The result before anything is changed: one status per plan agent with its files in plan
// order, the state file's change when the plan writes it.
WriteResult result_for_plan(std::string transaction_id, const WritePlan& plan);

// Without empty texts and repetitions, ascending by bytes.
std::vector<std::string> unique_warnings(std::vector<std::string> warnings);

// The revision-token entries of the agent files, in plan order, paths cleaned.
std::vector<modelconfig::RevisionFile> revision_files(std::span<const PlannedFile> files);

// The agents present, once each, in the order claude, opencode, codex.
std::vector<Agent> unique_kinds(std::span<const Agent> agents);

}  // namespace quorlane::agent
