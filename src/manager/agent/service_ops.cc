// The agent service's operations: model discovery, rendering, preview, the checks of the
// "agent.write" chain, the write and the clean-up. Each runs under the service mutex and the
// operation lock, loads the signing key from disk, and rebuilds everything it relies on from the
// disk as it is now.

#include <algorithm>
#include <utility>

#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/service.h"
#include "manager/agent/sidecar.h"

namespace quorlane::agent {

namespace {

OperationError invalid_params(std::string message) {
  return OperationError(ErrorCode::InvalidParams, std::move(message));
}
OperationError catalog_stale(std::string message) {
  return OperationError(ErrorCode::ModelCatalogStale, std::move(message));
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

}  // namespace

// --- Shared checks ---------------------------------------------------------------------------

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
    return std::unexpected(OperationError(ErrorCode::ModelNotAvailable,
                                          "a selected model is no longer available"));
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

// --- Discovery and rendering -------------------------------------------------------------------

std::expected<ModelDiscovery, OperationError> AgentService::discover_models(
    std::vector<Agent> agents, std::vector<std::string> models, modelconfig::CatalogClaims claims,
    Deadline deadline) {
  std::lock_guard guard(mutex_);
  ServiceInner& in = inner_;
  auto lock = acquire_transaction_lock(in.state_dir, deadline);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto signer = in.ensure_signer(); !signer) return std::unexpected(std::move(signer.error()));
  claims.simplify = in.simplify;
  if (!in.signer) return std::unexpected(trust_invalid());
  auto token = modelconfig::sign_catalog(*in.signer, std::move(claims));
  if (!token) return std::unexpected(trust_invalid());
  auto preset = discover_preset(in.preset, agents, models);
  if (!preset) return std::unexpected(std::move(preset.error()));
  auto states = in.detector.detect();
  if (!states) {
    return std::unexpected(
        OperationError(ErrorCode::ConfigInvalid, "Agent configuration inspection failed"));
  }
  auto existing =
      discover_existing(*in.signer, in.state_dir, in.key_generation, agents, models, *states);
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
  auto lock = acquire_transaction_lock(in.state_dir, deadline);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (deadline_reached(deadline)) return std::unexpected(timeout());
  if (auto signer = in.ensure_existing_signer(); !signer) {
    return std::unexpected(std::move(signer.error()));
  }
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
  auto lock = acquire_transaction_lock(in.state_dir, deadline);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto signer = in.ensure_existing_signer(); !signer) {
    return std::unexpected(std::move(signer.error()));
  }
  auto valid = in.validate_v2(agents, catalog_token, model_config);
  if (!valid) return std::unexpected(std::move(valid.error()));
  modelconfig::CatalogClaims& claims = valid->claims;
  return CatalogBinding{std::move(claims.owner), std::move(claims.router_base_url),
                        std::move(claims.deployment_id), std::move(claims.protocol_version),
                        std::move(claims.models)};
}

// --- Planning, preview, write and clean-up ------------------------------------------------------

std::expected<WritePlan, OperationError> ServiceInner::build_current_plan(
    std::span<const AgentPlan>, RenderInput, modelconfig::CatalogClaims, std::string) {
  return std::unexpected(OperationError(ErrorCode::WriteFailed, "unimplemented"));
}

std::expected<void, OperationError> ServiceInner::revalidate_rebuild_agents(
    std::span<const AgentPlan>) {
  return std::unexpected(OperationError(ErrorCode::WriteFailed, "unimplemented"));
}

std::expected<void, OperationError> AgentService::validate_preview(const WriteRequest&, Deadline) {
  return std::unexpected(OperationError(ErrorCode::WriteFailed, "unimplemented"));
}

std::expected<WriteResult, OperationError> AgentService::write(WriteRequest, Deadline) {
  return std::unexpected(OperationError(ErrorCode::WriteFailed, "unimplemented"));
}

std::expected<WriteResult, OperationError> AgentService::cleanup_write(Agent, std::string, bool,
                                                                       Deadline) {
  return std::unexpected(OperationError(ErrorCode::WriteFailed, "unimplemented"));
}

}  // namespace quorlane::agent
