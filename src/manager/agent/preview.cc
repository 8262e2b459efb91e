/*
 * Turns a write plan into the preview shown before anything is written. The plan is first signed
 * into a token; then the target paths are resolved and the managed fragments rendered from a copy
 * of the plan's input that carries a placeholder key. A failure in any of these steps returns
 * before a preview is begun. After that the planned files are sorted under their agents, and their
 * warnings gathered per agent and for the whole. Token and preview read the same constant plan, so
 * both describe one write.
 */
#include "manager/agent/preview.h"

#include <utility>

#include "manager/agent/render.h"

namespace quorlane::agent {

namespace {

OperationError token_failed() {
  return OperationError(ErrorCode::ModelStateInvalid, "Agent revision token could not be created");
}

// An unchanged file overrides the planned operation and drops the preserved members and the file's
// warning, but not its backup fields, which follow `backup_required` alone. A replace that
// preserves something gives {replace, preserve}; the same file unchanged gives {unchanged}.
FilePreview file_preview(const PlannedFile& file) {
  FilePreview preview;
  preview.role = file.role;
  preview.path = file.target_path;
  if (file.source_path != file.target_path) preview.source_path = file.source_path;
  preview.operation = file.unchanged ? Operation::unchanged : file.operation;
  preview.operations = {preview.operation};
  // A file left as it is keeps everything; nothing is said of a merge that does not happen.
  if (!file.preserves.empty() && !file.unchanged) {
    preview.operations.push_back(Operation::preserve);
    preview.preserves = file.preserves;
  }
  if (file.backup_required) {
    // Built from the path the backup is taken of, which need not be the target.
    preview.backup_pattern = backup_pattern(file.backup_source);
    preview.backup_warning = std::string(kBackupWarning);
  }
  preview.backup_required = preview.backup_sensitive = file.backup_required;
  if (!file.unchanged) preview.warning = file.warning;
  preview.sensitive = file.sensitive;
  preview.format = file.format;
  return preview;
}

// The last-applied state file's write: no role, backed up when it exists.
FilePreview state_preview(std::string_view state_path, const FileRevision& revision) {
  FilePreview preview;
  preview.path = std::string(state_path);
  // `exists` decides both the operation and the backup, so a created state file never announces
  // one.
  preview.operation = revision.exists ? Operation::replace : Operation::create;
  preview.operations = {preview.operation};
  if (revision.exists) {
    preview.backup_pattern = backup_pattern(state_path);
    preview.backup_warning = std::string(kBackupWarning);
  }
  preview.backup_required = preview.backup_sensitive = revision.exists;
  preview.format = Format::json;
  return preview;
}

}  // namespace

std::string backup_pattern(std::string_view path) {
  // The suffix is appended literally: its placeholders are shown to the user, not filled in.
  std::string pattern(path);
  pattern += kBackupPatternSuffix;
  return pattern;
}

std::expected<std::string, OperationError> token_for_plan(const modelconfig::TokenSigner& signer,
                                                          const WritePlan& plan) {
  modelconfig::RevisionClaims claims;
  // Agents enter the claims in plan order, each with its mode as text.
  for (const AgentPlan& agent_plan : plan.agent_plans) {
    claims.agent_plans.push_back({agent_plan.agent, std::string(mode_name(agent_plan.mode))});
  }
  claims.canonical_config = plan.model_config;
  claims.catalog_identity = modelconfig::catalog_identity(plan.catalog);
  claims.sidecar_revision = plan.state_revision;
  claims.router_base_url = plan.catalog.router_base_url;
  claims.deployment_id = plan.catalog.deployment_id;
  claims.protocol_version = plan.catalog.protocol_version;
  claims.drifted_agents = plan.drifted_agents;
  // Derived from the list just claimed, so flag and list cannot disagree.
  claims.managed_drift = !plan.drifted_agents.empty();
  claims.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  claims.files = revision_files(plan.files);
  auto token = modelconfig::sign_revision(signer, std::move(claims));
  // The signer's own error is dropped for one fixed message.
  if (!token) return std::unexpected(token_failed());
  return std::move(*token);
}

std::expected<Preview, OperationError> preview_for_plan(const modelconfig::TokenSigner& signer,
                                                        const Detector& detector,
                                                        std::string_view state_path,
                                                        const WritePlan& plan) {
  auto token = token_for_plan(signer, plan);
  if (!token) return std::unexpected(std::move(token.error()));
  const auto targets = detector.target_states();
  if (!targets) {
    return std::unexpected(
        OperationError(ErrorCode::ConfigInvalid, "Agent target paths are unavailable"));
  }
  // The plan is constant, so the key is replaced in a copy, and before rendering: the renderer is
  // never handed the plan's key through `api_key`.
  RenderInput redacted = plan.input;
  redacted.api_key = secret::SecretString(std::string(kRedactedApiKey));
  auto fragments = render_fragments(plan.agents, *targets, redacted);
  if (!fragments) return std::unexpected(std::move(fragments.error()));

  Preview preview;
  preview.revision_token = std::move(*token);
  for (Fragment& fragment : *fragments) {
    preview.fragments.push_back({fragment.agent, std::move(fragment.role),
                                 std::move(fragment.path), fragment.format,
                                 std::move(fragment.content)});
  }
  preview.state_change = state_preview(state_path, plan.state_revision);
  // Text that does not parse becomes an empty object instead of an error; the token was signed
  // over the text itself, not over this parsed value.
  auto model_config = json::parse(plan.model_config);
  preview.model_config = model_config ? std::move(*model_config) : JsonValue(json::Object{});

  std::vector<std::string> warnings;
  for (const AgentPlan& agent_plan : plan.agent_plans) {
    AgentPreview agent;
    agent.name = std::string(display_name(agent_plan.agent));
    agent.mode = agent_plan.mode;
    agent.agent = agent_plan.agent;
    // Files keep their plan order within the agent; one whose agent has no entry in `agent_plans`
    // is not shown.
    for (const PlannedFile& file : plan.files) {
      if (file.agent != agent_plan.agent) continue;
      FilePreview shown = file_preview(file);
      // The pointers look into `shown`, so its warnings must be copied before it is moved into the
      // list below. Two backed-up files of one agent push the backup warning twice, and
      // `unique_warnings` leaves one.
      for (const std::string* warning : {&shown.warning, &shown.backup_warning}) {
        if (warning->empty()) continue;
        agent.warnings.push_back(*warning);
        warnings.push_back(*warning);
      }
      agent.files.push_back(std::move(shown));
    }
    agent.warnings = unique_warnings(std::move(agent.warnings));
    preview.agents.push_back(std::move(agent));
  }
  preview.warnings = unique_warnings(std::move(warnings));
  preview.drifted_agents = plan.drifted_agents;
  preview.managed_collisions = plan.managed_collisions;
  preview.managed_config_drift = !plan.drifted_agents.empty();
  preview.requires_codex_auth_approval = plan.requires_codex_auth_approval;
  preview.codex_sign_in = plan.codex_sign_in;
  preview.profile_warnings = plan.profile_warnings;
  // `processes` is left empty here.
  return preview;
}

}  // namespace quorlane::agent
