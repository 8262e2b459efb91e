// The agent service's operations: model discovery, rendering, preview, the checks of the
// "agent.write" chain, the write and the clean-up. Each runs under the service mutex and the
// operation lock, loads the signing key from disk, and rebuilds everything it relies on from the
// disk as it is now.

#include "manager/agent/service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "manager/agent/codex_service.h"
#include "manager/agent/holders.h"
#include "manager/agent/journal.h"
#include "manager/agent/located.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/replaced.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/sidecar_plan.h"
#include "manager/agent/trust.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

OperationError invalid_params(std::string message) {
  return OperationError(ErrorCode::InvalidParams, std::move(message));
}
OperationError catalog_stale(std::string message) {
  return OperationError(ErrorCode::ModelCatalogStale, std::move(message));
}
OperationError preview_stale(std::string_view message) {
  return OperationError(ErrorCode::PreviewStale, std::string(message));
}
OperationError drift_error(std::string_view ending) {
  return OperationError(ErrorCode::ManagedConfigDrift,
                        "managed Agent configuration drift " + std::string(ending));
}
constexpr std::string_view kChangedAfterPreview = "Agent configuration changed after preview";

// Codex as it names its files now, when that can be told.
std::optional<State> codex_now(const ServiceInner& in) {
  auto states = in.detector.target_states();
  if (!states || !states->contains(Agent::codex)) return std::nullopt;
  return std::move(states->at(Agent::codex));
}

// Codex's background service keeps the auth.json it read when it started. The stops are asked for
// under the operation lock, one for each home (`signal_codex_service`), each naming the command
// that stops the service there: plain for the home Codex takes without CODEX_HOME, where CODEX_HOME
// is not set.
std::vector<CodexServiceSignal> signal_codex_services(const ServiceInner& in,
                                                      std::span<const std::string> homes,
                                                      const std::optional<State>& codex) {
  const std::string default_home = codex && !codex->variable && !codex->auth_path.empty()
                                       ? parent_of(clean_path(codex->auth_path))
                                       : std::string();
  std::vector<CodexServiceSignal> out;
  for (const std::string& home : homes) {
    out.push_back(signal_codex_service(home, codex_service_command(home, default_home, *in.os), *in.os,
                                       *in.processes));
  }
  return out;
}

// The Codex homes whose auth.json the committed write changed (written, given back or removed):
// the folder of the file written, and Codex's home as it names it now where its auth.json leads to
// that file (a link into a dotfiles folder), each as the system follows its path.
std::vector<std::string> changed_codex_homes(const WritePlan& plan, const WriteResult& result,
                                             const std::optional<State>& codex, fs::Os& os) {
  std::vector<std::string> homes;
  for (const PlannedFile& file : plan.files) {
    if (file.agent != Agent::codex || file.role != "auth") continue;
    const bool changed = std::ranges::any_of(result.agents, [&](const AgentWriteStatus& status) {
      return status.agent == Agent::codex &&
             std::ranges::find(status.changed, file.target_path) != status.changed.end();
    });
    if (!changed) continue;
    add_path(homes, located_folder(file.target_path, os), os);
    if (codex && !codex->auth_path.empty() && same_file_path(codex->auth_path, file.target_path, os)) {
      add_path(homes, located_folder(codex->auth_path, os), os);
    }
  }
  return homes;
}

// What the process policy looks at, from the service.
HolderLook holder_look(const ServiceInner& in) {
  return HolderLook{*in.processes, *in.os, in.detector.account_home(), in.router_base_url};
}

// The keys of the user's own the agents' writes withheld stay while a process of the agent runs
// that may hold one and send it to the router: one that started before the last write that took
// one (any, where that moment is not known). With none running they go.
void settle_withheld(const HolderLook& look, LastAppliedState& state) {
  if (state.withheld.empty()) return;
  const std::vector<AgentRun> runs = agent_runs(look.processes, look.account_home);
  std::erase_if(state.withheld, [&](const auto& withheld) {
    const auto& [agent, keys] = withheld;
    return std::ranges::none_of(runs, [&](const AgentRun& run) {
      return run.agent == agent &&
             (!keys.before || !started_since(*keys.before, run.boot, run.status.start_ticks));
    });
  });
}

// After the lock: the end of each service and process asked to end is awaited, all until the
// same moment, and the owner's status says what became of each.
void settle_endings(WriteResult& result, Endings endings, Deadline deadline) {
  const auto until = end_wait_until(deadline);
  for (AgentWriteStatus& status : result.agents) {
    if (status.agent != endings.owner) continue;
    await_pinned(std::move(endings.processes), status.processes, until);
    if (!endings.services.empty()) {
      status.codex_services = await_codex_services(std::move(endings.services), until);
    }
    return;
  }
}

// After the commit, under the lock: the processes pinned are signalled and the owner's status
// names every process found.
void end_chosen(WriteResult& result, Endings& endings, std::vector<AgentProcess> found) {
  if (found.empty()) return;
  signal_pinned(endings.processes, found);
  for (AgentWriteStatus& status : result.agents) {
    if (status.agent == endings.owner) status.processes = std::move(found);
  }
}

// The request's approvals must say exactly what the plan needs: overwriting drifted or colliding
// managed configuration (`drift_ending` completes the message) and changing Codex's login.
std::expected<void, OperationError> check_approvals(const WritePlan& plan,
                                                    const WriteRequest& request,
                                                    std::string_view drift_ending) {
  if (request.approve_managed_overwrite != !plan.drifted_agents.empty()) {
    return std::unexpected(drift_error(drift_ending));
  }
  if (request.approve_codex_auth_change != plan.requires_codex_auth_approval) {
    return std::unexpected(invalid_params("Codex authentication approval does not match preview"));
  }
  return {};
}

// The plan's revision token is the one the preview handed out: lengths first, then every byte.
std::expected<void, OperationError> same_plan(const ServiceInner& in, const WritePlan& plan,
                                              std::string_view revision_token) {
  if (!in.signer) return std::unexpected(trust_invalid());
  auto token = token_for_plan(*in.signer, plan);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!crypto::equal_constant_time(*token, revision_token)) {
    return std::unexpected(preview_stale(kChangedAfterPreview));
  }
  return {};
}

// Every planned file still has the revision it was planned with, and so does a separate target.
std::expected<void, OperationError> verify_planned_files(const modelconfig::TokenSigner& signer,
                                                         std::span<const PlannedFile> files,
                                                         fs::Os& os) {
  for (const PlannedFile& file : files) {
    const std::string_view kind = file.scope == JournalScope::manager_state
                                      ? modelconfig::kSidecarKind
                                      : modelconfig::kAgentFileKind;
    if (!verify_keyed_revision(signer, file.source_path, file.source_revision, kind, os)) {
      return std::unexpected(preview_stale(kChangedAfterPreview));
    }
    if (file.target_path != file.source_path &&
        !verify_keyed_revision(signer, file.target_path, file.target_revision, kind, os)) {
      return std::unexpected(preview_stale("Agent configuration target changed after preview"));
    }
  }
  return {};
}

// The path of a file of a clean-up token as the record spells it: where the clean-up reads and
// writes the file. The token holds the path cleaned, and a ".." after a linked folder leads
// elsewhere than its cleaned form. Without a record to tell, the token's path.
std::string recorded_path(const LastAppliedAgent* entry,
                          const modelconfig::CleanupRevisionFile& file) {
  if (entry != nullptr) {
    for (const LastAppliedFile& recorded : entry->files) {
      if (recorded.role == file.role && clean_path(recorded.path) == file.source_path) {
        return recorded.path;
      }
    }
  }
  return file.source_path;
}

// The files this user's running sessions of `agent` read, as each names them by its own
// environment: where a written folder moved since may be found.
std::vector<std::string> sessions_read(const ServiceInner& in, Agent agent) {
  std::vector<std::string> out;
  for (AgentRun& run : agent_runs(*in.processes, in.detector.account_home())) {
    if (run.agent == agent) std::ranges::move(run.reads, std::back_inserter(out));
  }
  return out;
}

// The agent as it is now: its detection record, and its files as a write would write them now
// (through their links), by role, where the clean-up finds a copy of a recorded file, or one that
// moved with the configuration. A file that cannot be followed is left out: what stands in the
// way there refuses the clean-up from the record (`standing_refusal`).
AgentNow agent_now(const ServiceInner& in, Agent agent) {
  AgentNow out;
  auto states = in.detector.target_states();
  if (!states || !states->contains(agent)) return out;
  out.state = std::move(states->at(agent));
  out.files = files_through_links(*out.state, in.own_dirs, *in.os);
  out.merged = out.state->reads.merged;
  out.sessions = sessions_read(in, agent);
  // Codex's `/import` copies Claude Code's settings into its own configuration: the clean-up takes
  // that file for a copy only where it carries the write (`plan_imported_copy`).
  if (agent == Agent::claude && states->contains(Agent::codex)) {
    const std::string& named = states->at(Agent::codex).path;
    const std::string codex = located_path(named, *in.os);
    if (regular_file(codex, *in.os)) out.imported.push_back(ImportedCopy{codex, located_folder(named, *in.os)});
  }
  return out;
}

OperationError config_invalid() {
  return OperationError(ErrorCode::ModelConfigInvalid, "canonical model configuration is invalid");
}

// Renders and previews carry this in place of the key.
secret::SecretString redacted_key() { return secret::SecretString(std::string(kRedactedApiKey)); }

RenderInput render_input(const ValidatedConfig& valid, std::string api_base_url,
                         secret::SecretString api_key, bool replace_opencode_model) {
  return RenderInput{.config = valid.config,
                     .router_base_url = valid.claims.router_base_url,
                     .api_base_url = std::move(api_base_url),
                     .api_key = std::move(api_key),
                     .replace_opencode_model = replace_opencode_model};
}

// The opening of the operations that read: the lock, the deadline when `test_deadline`, and the
// signing key, which must exist. Each of them takes a catalog token: a key gone since (the
// transaction directory lost, say) verifies no token again, and a new discovery makes a new one
// unless a journal waits for the old key.
std::expected<TransactionLock, OperationError> open_read(ServiceInner& in, Deadline deadline,
                                                         bool test_deadline) {
  auto lock = acquire_transaction_lock(in.state_dir, deadline, *in.os);
  if (!lock) return lock;
  if (test_deadline && deadline_reached(deadline)) return std::unexpected(timeout());
  if (auto signer = in.ensure_existing_signer(); !signer) {
    auto key = load_signing_key(in.state_dir / kSigningKeyFileName, *in.os);
    if (!key && key.error() == KeyFileError::not_found && !journal_present(in.state_dir)) {
      return std::unexpected(key_gone_since_discovery(in.state_dir));
    }
    return std::unexpected(std::move(signer.error()));
  }
  return lock;
}

// The opening of a clean-up preview and a clean-up write: the fallback's error, the deadline, the
// agent managed at all (checked before the lock, so that an unmanaged agent creates nothing), the
// lock (a preview's creates nothing either), then the deadline, the agent still managed and writes
// enabled.
std::expected<TransactionLock, OperationError> open_cleanup(ServiceInner& in, Agent agent,
                                                            Deadline deadline, bool preview) {
  if (in.fallback_error) return std::unexpected(*in.fallback_error);
  const auto still_managed = [&]() -> std::expected<void, OperationError> {
    if (deadline_reached(deadline)) return std::unexpected(timeout());
    return ensure_cleanup_state_exists(in.state_dir, agent);
  };
  if (auto managed = still_managed(); !managed) return std::unexpected(std::move(managed.error()));
  auto lock = preview ? acquire_cleanup_preview_lock(in.state_dir, deadline, *in.os)
                      : acquire_transaction_lock(in.state_dir, deadline, *in.os);
  if (!lock) return lock;
  if (auto managed = still_managed(); !managed) return std::unexpected(std::move(managed.error()));
  if (in.writes_disabled) return std::unexpected(writes_disabled_error());
  return lock;
}

}  // namespace

// --- Shared checks -------------------------------------------------------------------------------

std::vector<std::string> ServiceInner::take_warnings() {
  std::vector<std::string> warnings;
  if (pending_warning) warnings.push_back(std::move(*pending_warning));
  pending_warning.reset();
  return warnings;
}

std::expected<std::vector<Agent>, OperationError> normalize_selection(
    std::span<const Agent> agents) {
  if (agents.empty()) return std::unexpected(invalid_params("at least one Agent must be selected"));
  return modelconfig::normalize_agents(agents);
}

std::expected<std::vector<AgentPlan>, OperationError> normalize_agent_plans(
    std::span<const Agent> agents, const std::map<Agent, ConfigMode>& modes) {
  auto selection = normalize_selection(agents);
  if (!selection) return std::unexpected(std::move(selection.error()));
  if (!modes.empty() &&
      (modes.size() != selection->size() ||
       !std::ranges::all_of(*selection, [&](Agent a) { return modes.contains(a); }))) {
    return std::unexpected(invalid_params("Agent modes must exactly match selected Agents"));
  }
  std::vector<AgentPlan> plans;
  plans.reserve(selection->size());
  for (Agent agent : *selection) {
    plans.push_back(AgentPlan{modes.empty() ? ConfigMode::merge : modes.at(agent), agent});
  }
  return plans;
}

std::expected<void, OperationError> validate_rebuild_approval(std::span<const AgentPlan> plans,
                                                              std::span<const Agent> approval) {
  std::vector<Agent> rebuilt;
  for (const AgentPlan& plan : plans) {
    if (plan.mode == ConfigMode::rebuild) rebuilt.push_back(plan.agent);
  }
  std::vector<Agent> approved(approval.begin(), approval.end());
  std::ranges::sort(rebuilt);
  std::ranges::sort(approved);
  if (approved != rebuilt) {
    return std::unexpected(invalid_params("rebuild approval must exactly match rebuild Agents"));
  }
  return {};
}

std::expected<void, OperationError> validate_refreshed_models(std::span<const Agent> agents,
                                                              std::string_view model_config,
                                                              std::span<const std::string> models) {
  if (!modelconfig::decode(model_config, agents, models)) {
    return std::unexpected(
        OperationError(ErrorCode::ModelNotAvailable, "a selected model is no longer available"));
  }
  return {};
}

std::expected<modelconfig::CatalogClaims, OperationError> ServiceInner::verify_catalog_token(
    std::string_view token) const {
  if (!signer) return std::unexpected(trust_invalid());
  auto claims = modelconfig::verify_catalog(*signer, token);
  if (!claims) return std::unexpected(catalog_stale("model catalog token is invalid"));
  if (claims->protocol_version != "4" || claims->simplify != simplify) {
    return std::unexpected(catalog_stale("Agent model catalog is stale"));
  }
  return std::move(*claims);
}

std::expected<ValidatedConfig, OperationError> ServiceInner::validate_v2(
    std::span<const Agent> agents, std::string_view catalog_token,
    std::string_view model_config) const {
  auto claims = verify_catalog_token(catalog_token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  auto selection = normalize_selection(agents);
  if (!selection) return std::unexpected(std::move(selection.error()));
  if (*selection != claims->agents) {
    return std::unexpected(catalog_stale("model catalog Agent scope changed"));
  }
  auto config = modelconfig::decode(model_config, claims->agents, claims->models);
  if (!config) {
    OperationError error = config_invalid();
    error.path = std::move(config.error().path);
    error.rule = std::move(config.error().rule);
    return std::unexpected(std::move(error));
  }
  auto canonical = modelconfig::canonical(*config);
  if (!canonical) return std::unexpected(config_invalid());
  return ValidatedConfig{std::move(*config), std::move(*claims), std::move(*canonical)};
}

// --- Discovery and rendering ---------------------------------------------------------------------

std::expected<ModelDiscovery, OperationError> AgentService::discover_models(
    std::vector<Agent> agents, std::vector<std::string> models, modelconfig::CatalogClaims claims,
    Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = acquire_transaction_lock(in.state_dir, deadline, *in.os);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto signer = in.ensure_signer(); !signer) return std::unexpected(std::move(signer.error()));
  claims.simplify = in.simplify;
  if (!in.signer) return std::unexpected(trust_invalid());
  auto token = modelconfig::sign_catalog(*in.signer, std::move(claims));
  if (!token) return std::unexpected(trust_invalid());
  auto preset = discover_preset(in.preset, agents, models);
  if (!preset) return std::unexpected(std::move(preset.error()));
  auto states = in.detector.detect(*in.os, in.router_base_url);
  if (!states) {
    return std::unexpected(
        OperationError(ErrorCode::ConfigInvalid, "Agent configuration inspection failed"));
  }
  auto existing =
      discover_existing(*in.signer, in.state_dir, in.key_generation, agents, models, *states,
                        *in.os);
  if (!existing) return std::unexpected(std::move(existing.error()));
  return ModelDiscovery{std::move(*token), std::move(*preset), std::move(*existing),
                        in.take_warnings()};
}

std::expected<RenderResult, OperationError> AgentService::render(std::vector<Agent> agents,
                                                                 std::string catalog_token,
                                                                 std::string model_config,
                                                                 Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = open_read(in, deadline, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto valid = in.validate_v2(agents, catalog_token, model_config);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto api = api_base_url(valid->claims.router_base_url);
  if (!api) return std::unexpected(std::move(api.error()));
  auto targets = in.detector.target_states();
  if (!targets) {
    return std::unexpected(
        OperationError(ErrorCode::ConfigInvalid, "Agent target paths are unavailable"));
  }
  const RenderInput input = render_input(*valid, std::move(*api), redacted_key(), false);
  auto fragments = render_fragments(valid->claims.agents, *targets, input);
  if (!fragments) return std::unexpected(std::move(fragments.error()));
  return RenderResult{std::move(valid->canonical), std::move(*fragments)};
}

std::expected<CatalogBinding, OperationError> AgentService::catalog_binding(
    std::vector<Agent> agents, std::string catalog_token, std::string model_config,
    Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = open_read(in, deadline, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto valid = in.validate_v2(agents, catalog_token, model_config);
  if (!valid) return std::unexpected(std::move(valid.error()));
  modelconfig::CatalogClaims& claims = valid->claims;
  return CatalogBinding{std::move(claims.owner), std::move(claims.router_base_url),
                        std::move(claims.deployment_id), std::move(claims.protocol_version),
                        std::move(claims.models)};
}

// --- Planning, preview, write and clean-up -------------------------------------------------------

std::expected<WritePlan, OperationError> ServiceInner::build_current_plan(
    std::span<const AgentPlan> plans, RenderInput input, modelconfig::CatalogClaims claims,
    std::string canonical) {
  auto states = detect_locked();
  if (!states) {
    return std::unexpected(
        OperationError(ErrorCode::AgentNotFound, "could not detect supported Agents"));
  }
  if (!signer) return std::unexpected(trust_invalid());
  auto previous = read_sidecar(*signer, state_dir, key_generation, *os);
  if (!previous) return std::unexpected(std::move(previous.error()));
  return build_plan(*signer, *states, std::move(*previous),
                    std::vector<AgentPlan>(plans.begin(), plans.end()), std::move(input),
                    std::move(claims), std::move(canonical), *os, own_dirs);
}

std::expected<WritePlan, OperationError> ServiceInner::plan_request(
    std::span<const AgentPlan> plans, std::span<const Agent> agents, std::string_view catalog_token,
    std::string_view model_config, secret::SecretString api_key) {
  auto valid = validate_v2(agents, catalog_token, model_config);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto api = api_base_url(valid->claims.router_base_url);
  if (!api) return std::unexpected(std::move(api.error()));
  RenderInput input = render_input(*valid, std::move(*api), std::move(api_key), true);
  return build_current_plan(plans, std::move(input), std::move(valid->claims),
                            std::move(valid->canonical));
}

std::expected<void, OperationError> ServiceInner::revalidate_rebuild_agents(
    std::span<const AgentPlan> plans) {
  const auto changed = [] { return preview_stale("Agent recovery state changed after preview"); };
  auto states = detect_locked();
  if (!states) return std::unexpected(changed());
  const std::map<Agent, State> by_agent = ordered_states(*states);
  for (const AgentPlan& plan : plans) {
    if (plan.mode != ConfigMode::rebuild) continue;
    const auto found = by_agent.find(plan.agent);
    if (found == by_agent.end() || !validate_rebuild_state(found->second)) {
      return std::unexpected(changed());
    }
  }
  return {};
}

std::expected<Preview, OperationError> AgentService::preview(PreviewRequest request,
                                                             Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = open_read(in, deadline, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto plans = normalize_agent_plans(request.agents, request.modes);
  if (!plans) return std::unexpected(std::move(plans.error()));
  auto plan = in.plan_request(*plans, request.agents, request.catalog_token, request.model_config,
                              request.api_key.empty() ? redacted_key() : request.api_key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::string state_path = path_text(in.state_dir / kSidecarFileName);
  if (!in.signer) return std::unexpected(trust_invalid());
  auto preview = preview_for_plan(*in.signer, in.detector, state_path, *plan);
  if (!preview) return std::unexpected(std::move(preview.error()));
  preview->processes = write_processes(holder_look(in), *plan).list;
  // The state the write would leave, planned and dropped: what it cannot keep refuses here too.
  if (auto state = append_sidecar_plan(*in.signer, in.state_dir, in.key_generation,
                                       std::move(*plan), kRedactedApiKey, *in.os);
      !state) {
    return std::unexpected(std::move(state.error()));
  }
  if (in.pending_warning) {
    std::vector<std::string> warnings = std::move(preview->warnings);
    std::ranges::move(in.take_warnings(), std::back_inserter(warnings));
    preview->warnings = unique_warnings(std::move(warnings));
  }
  return std::move(*preview);
}

std::expected<void, OperationError> AgentService::validate_preview(const WriteRequest& request,
                                                                   Deadline deadline) {
  // The first step of "agent.write": like the write, the fallback refuses before anything else.
  // Writes disabled do not stop a validation.
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  if (in.fallback_error) return std::unexpected(*in.fallback_error);
  auto lock = open_read(in, deadline, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto plans = normalize_agent_plans(request.agents, request.modes);
  if (!plans) return std::unexpected(std::move(plans.error()));
  if (auto approved = validate_rebuild_approval(*plans, request.approve_rebuild); !approved) {
    return approved;
  }
  auto plan = in.plan_request(*plans, request.agents, request.catalog_token, request.model_config,
                              request.api_key.empty() ? redacted_key() : request.api_key);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto same = same_plan(in, *plan, request.revision_token); !same) return same;
  return check_approvals(*plan, request, "approval does not match preview");
}

std::expected<WriteResult, OperationError> AgentService::write(WriteRequest request,
                                                               Deadline deadline) {
  Endings endings{Agent::codex};
  auto written = with_write_lock(
      deadline, [&](ServiceInner& in) -> std::expected<WriteResult, OperationError> {
        if (request.api_key.empty() || request.revision_token.empty()) {
          return std::unexpected(invalid_params("API key and revision token are required"));
        }
        auto plans = normalize_agent_plans(request.agents, request.modes);
        if (!plans) return std::unexpected(std::move(plans.error()));
        if (auto approved = validate_rebuild_approval(*plans, request.approve_rebuild); !approved) {
          return std::unexpected(std::move(approved.error()));
        }
        if (auto signer = in.ensure_signer(); !signer) {
          return std::unexpected(std::move(signer.error()));
        }
        // A journal an earlier rollback could not settle is the only record of its targets: it is
        // settled now or the write is refused, never replaced.
        if (auto settled = in.settle_journal(); !settled) {
          return std::unexpected(std::move(settled.error()));
        }
        auto plan = in.plan_request(*plans, request.agents, request.catalog_token,
                                    request.model_config, request.api_key);
        if (!plan) return std::unexpected(std::move(plan.error()));
        if (auto approved = check_approvals(*plan, request, "requires approval"); !approved) {
          return std::unexpected(std::move(approved.error()));
        }
        // The plan holds the real key and the preview the placeholder: the token covers neither.
        if (auto same = same_plan(in, *plan, request.revision_token); !same) {
          return std::unexpected(std::move(same.error()));
        }
        if (auto same = in.revalidate_rebuild_agents(plan->agent_plans); !same) {
          return std::unexpected(std::move(same.error()));
        }
        if (deadline_reached(deadline)) return std::unexpected(timeout());
        if (!in.signer) return std::unexpected(trust_invalid());
        if (auto unchanged = verify_planned_files(*in.signer, plan->files, *in.os); !unchanged) {
          return std::unexpected(std::move(unchanged.error()));
        }
        // Before anything changes: the moment of the write, and the processes holding the user's
        // key that it replaces, kept in the state it leaves; those the user chose, pinned.
        plan->moment = moment_now(*in.processes);
        FoundProcesses found = write_processes(holder_look(in), *plan);
        drop_ended(*in.processes, plan->previous_state);
        settle_withheld(holder_look(in), plan->previous_state);
        for (const Agent agent : plan->agents) {
          auto& running = plan->previous_state.running;
          const auto recorded = running.find(agent);
          std::vector<AgentProcess> left = records_left(
              *in.processes, agent == Agent::codex ? found.list : std::vector<AgentProcess>(),
              recorded == running.end() ? std::span<const AgentProcess>() : recorded->second, false);
          if (left.empty()) {
            running.erase(agent);
          } else {
            running.insert_or_assign(agent, std::move(left));
          }
        }
        endings.processes = pin_approved(*in.processes, found.list, request.end_processes,
                                         found.watched, in.detector.account_home());
        auto full = append_sidecar_plan(*in.signer, in.state_dir, in.key_generation,
                                        std::move(*plan), request.api_key.view(), *in.os);
        if (!full) return std::unexpected(std::move(full.error()));
        auto result = in.execute(*full, request.api_key.view(), deadline);
        in.publish_withheld();
        if (result) {
          const std::optional<State> codex = codex_now(in);
          endings.services = signal_codex_services(in, changed_codex_homes(*full, *result, codex, *in.os), codex);
          end_chosen(*result, endings, std::move(found.list));
        }
        return result;
      });
  if (written) settle_endings(*written, std::move(endings), deadline);
  return written;
}

std::expected<CleanupPreview, OperationError> AgentService::cleanup_preview(Agent agent,
                                                                            Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = open_cleanup(in, agent, deadline, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto signer = in.ensure_existing_signer(); !signer) {
    return std::unexpected(std::move(signer.error()));
  }
  if (!in.signer) return std::unexpected(trust_invalid());
  auto plan = build_cleanup_plan(*in.signer, in.state_dir, in.key_generation, agent,
                                 agent_now(in, agent), *in.os);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::vector<AgentProcess> processes = cleanup_processes(holder_look(in), agent, *plan).list;
  drop_ended(*in.processes, plan->plan.previous_state);
  settle_withheld(holder_look(in), plan->plan.previous_state);
  if (auto kept = record_processes(in.state_dir, records_left(*in.processes, processes, plan->running, true), *plan);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  auto preview = cleanup_preview_for_plan(*in.signer, in.state_dir, *plan);
  if (preview) preview->processes = std::move(processes);
  return preview;
}

std::expected<WriteResult, OperationError> AgentService::cleanup_write(
    Agent agent, std::string revision_token, CleanupApproval approved, Deadline deadline) {
  Endings endings{agent};
  auto cleaned = cleanup_locked(agent, std::move(revision_token), approved, deadline, endings);
  if (cleaned) settle_endings(*cleaned, std::move(endings), deadline);
  return cleaned;
}

std::expected<WriteResult, OperationError> AgentService::cleanup_locked(
    Agent agent, std::string revision_token, const CleanupApproval& approved, Deadline deadline,
    Endings& endings) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = open_cleanup(in, agent, deadline, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (revision_token.empty()) {
    return std::unexpected(invalid_params("cleanup revision token is required"));
  }
  if (auto signer = in.ensure_existing_signer(); !signer) {
    return std::unexpected(std::move(signer.error()));
  }
  if (!in.signer) return std::unexpected(trust_invalid());
  if (auto settled = in.settle_journal(); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  const modelconfig::TokenSigner& signer = *in.signer;
  const auto stale = [] { return preview_stale("Agent cleanup preview is stale"); };
  auto claims = modelconfig::verify_cleanup_revision(signer, revision_token);
  if (!claims || claims->agent != agent) return std::unexpected(stale());
  if (!verify_keyed_revision(signer, in.state_dir / kSidecarFileName, claims->state_revision,
                             modelconfig::kSidecarKind, *in.os)) {
    return std::unexpected(preview_stale("Agent cleanup state changed after preview"));
  }
  auto recorded = read_sidecar(signer, in.state_dir, in.key_generation, *in.os);
  const LastAppliedAgent* entry = nullptr;
  if (recorded) {
    const auto found = recorded->state.agents.find(agent);
    if (found != recorded->state.agents.end()) entry = &found->second;
  }
  for (const modelconfig::CleanupRevisionFile& file : claims->files) {
    if (!verify_keyed_revision(signer, recorded_path(entry, file), file.source_revision,
                               modelconfig::kAgentFileKind, *in.os)) {
      return std::unexpected(preview_stale("Agent configuration changed after cleanup preview"));
    }
  }
  auto plan = build_cleanup_plan(signer, in.state_dir, in.key_generation, agent,
                                 agent_now(in, agent), *in.os);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto token = cleanup_token_for_plan(signer, *plan);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!crypto::equal_constant_time(*token, revision_token)) return std::unexpected(stale());
  if (approved.managed_overwrite != !plan->plan.drifted_agents.empty()) {
    return std::unexpected(drift_error("approval does not match preview"));
  }
  // A file on a volume nothing tells from the one written is cleaned only where the user says it
  // is that one; unapproved, the clean-up is refused as the write is.
  if (approved.untold_storage != !plan->untold.empty()) {
    if (plan->untold.empty()) return std::unexpected(invalid_params("approval does not match preview"));
    return std::unexpected(untold_refusal(plan->untold.front()));
  }
  if (deadline_reached(deadline)) return std::unexpected(timeout());
  // The processes holding this system's key that read what the clean-up changes, kept in the state
  // it leaves; those the user chose, pinned.
  FoundProcesses found = cleanup_processes(holder_look(in), agent, *plan);
  drop_ended(*in.processes, plan->plan.previous_state);
  settle_withheld(holder_look(in), plan->plan.previous_state);
  if (auto kept = record_processes(in.state_dir, records_left(*in.processes, found.list, plan->running, true), *plan);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  endings.processes = pin_approved(*in.processes, found.list, approved.end_processes,
                                   found.watched, in.detector.account_home());
  auto result = in.execute(plan->plan, {}, deadline);
  in.publish_withheld();
  if (result) {
    for (AgentWriteStatus& status : result->agents) {
      if (status.agent == agent) {
        status.left = plan->left;
        status.kept = plan->kept;
        status.dropped = plan->dropped;
        status.unreached = plan->unreached;
        status.moved_away = plan->moved_away;
        status.sign_in = plan->sign_in;
      }
    }
    // Every service of a Codex home the record names may hold what it read while the home was
    // written: each is asked to stop, whatever auth.json holds now.
    endings.services = signal_codex_services(in, plan->codex_homes, codex_now(in));
    end_chosen(*result, endings, std::move(found.list));
  }
  return result;
}


std::expected<WriteResult, OperationError> ServiceInner::execute(WritePlan& plan,
                                                                 std::string_view api_key,
                                                                 Deadline deadline) {
  if (!signer) return std::unexpected(trust_invalid());
  auto result = execute_plan(*signer, state_dir, key_generation, plan, api_key, deadline, *os);
  // A rollback that could not be proven keeps its journal; nothing more is written this session.
  if (!result && result.error().code == ErrorCode::RollbackFailed) disable_writes();
  return result;
}

}  // namespace quorlane::agent
