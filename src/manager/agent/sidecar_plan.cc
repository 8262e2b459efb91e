#include "manager/agent/sidecar_plan.h"

namespace quorlane::agent {

std::expected<WritePlan, OperationError> append_sidecar_plan(const modelconfig::TokenSigner&,
                                                             const std::filesystem::path&,
                                                             std::string_view, WritePlan,
                                                             std::string_view) {
  return std::unexpected(
      OperationError(ErrorCode::ModelStateInvalid, "Agent model state could not be created"));
}

bool previous_owns_opencode_model(const LastAppliedAgent&, const PlannedFile&) { return false; }

}  // namespace quorlane::agent
