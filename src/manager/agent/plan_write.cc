#include "manager/agent/plan_write.h"

namespace quorlane::agent {

namespace {
OperationError unimplemented() {
  return OperationError(ErrorCode::WriteFailed, "write planning is not available yet");
}
}  // namespace

std::expected<WritePlan, OperationError> build_plan(const modelconfig::TokenSigner&,
                                                    std::span<const State>, SidecarSnapshot,
                                                    std::vector<AgentPlan>, RenderInput,
                                                    modelconfig::CatalogClaims, std::string,
                                                    fs::Os&) {
  return std::unexpected(unimplemented());
}

std::expected<void, OperationError> validate_rebuild_state(const State&) {
  return std::unexpected(unimplemented());
}

std::map<Agent, State> ordered_states(std::span<const State> states) {
  std::map<Agent, State> map;
  for (const State& state : states) map.insert_or_assign(state.agent, state);
  return map;
}

std::vector<std::string> obsolete_claude_env(const LastAppliedState&, const RenderInput&) {
  return {};
}

std::vector<std::string> obsolete_codex_optional(const LastAppliedState&, const RenderInput&) {
  return {};
}

}  // namespace quorlane::agent
