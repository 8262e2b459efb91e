#pragma once
// The write preview: what a planned write will do, per agent and per file, the managed fragments
// as they will be written (the API key hidden), drift, collisions and the Codex approval flag,
// and the revision token that binds the later write to exactly this plan.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "manager/agent/detect.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// The shape of a backup's name, appended to the path it is taken of.
inline constexpr std::string_view kBackupPatternSuffix = ".bak-<timestamp>-<random>";
inline constexpr std::string_view kBackupWarning =
    "Backups are sensitive recovery artifacts and may contain a previous API key";

// `path` followed by the backup name's shape.
std::string backup_pattern(std::string_view path);

// One planned file as the user sees it.
struct FilePreview {
  std::string role;         // empty for the state file of a write preview
  std::string path;         // the target
  std::string source_path;  // only when it differs from the target (opencode's migration)
  std::vector<Operation> operations;  // the operation, then preserve when something is kept
  std::vector<std::string> preserves;
  std::string backup_pattern;  // empty unless a backup is required
  std::string backup_warning;  // kBackupWarning when a backup is required
  bool backup_required = false;
  bool backup_sensitive = false;
  std::string warning;
  bool sensitive = false;
  Format format = Format::json;
  Operation operation = Operation::create;
  friend bool operator==(const FilePreview&, const FilePreview&) = default;
};

// One selected agent of a write preview.
struct AgentPreview {
  std::string name;  // display name
  std::vector<FilePreview> files;
  std::vector<std::string> warnings;  // de-duplicated, ascending
  ConfigMode mode = ConfigMode::merge;
  Agent agent = Agent::claude;
  friend bool operator==(const AgentPreview&, const AgentPreview&) = default;
};

// A managed fragment as it will be written, the key redacted.
struct FragmentPreview {
  Agent agent = Agent::claude;
  std::string role;
  std::string path;
  Format format = Format::json;
  std::string content;
  friend bool operator==(const FragmentPreview&, const FragmentPreview&) = default;
};

struct Preview {
  std::string revision_token;
  std::vector<AgentPreview> agents;   // request order
  std::vector<std::string> warnings;  // every file's, de-duplicated, ascending
  std::vector<FragmentPreview> fragments;
  std::vector<Agent> drifted_agents;
  std::vector<ManagedCollision> managed_collisions;
  std::optional<FilePreview> state_change;  // always present in a write preview
  std::optional<FilePreview> state_backup;  // always absent in a write preview
  JsonValue model_config;                   // the canonical configuration; {} when unreadable
  bool managed_config_drift = false;
  bool requires_codex_auth_approval = false;
  SignIn codex_sign_in = SignIn::none;           // the plan's
  std::vector<ProfileWarning> profile_warnings;  // the plan's
  // The agents' running processes that hold the user's key or sign-in the write replaces, which
  // the user may choose to end (the token binds none of them).
  std::vector<AgentProcess> processes = {};
  friend bool operator==(const Preview&, const Preview&) = default;
};

// The revision token of the plan: a pure function of the plan and the signer's key.
// MODEL_STATE_INVALID "Agent revision token could not be created".
std::expected<std::string, OperationError> token_for_plan(const modelconfig::TokenSigner& signer,
                                                          const WritePlan& plan);

// The preview of a write plan; `state_path` is the last-applied state file's path. Errors: those
// of `token_for_plan`, CONFIG_INVALID "Agent target paths are unavailable", and the fragment
// renderer's. Writes nothing.
std::expected<Preview, OperationError> preview_for_plan(const modelconfig::TokenSigner& signer,
                                                        const Detector& detector,
                                                        std::string_view state_path,
                                                        const WritePlan& plan);

}  // namespace quorlane::agent
