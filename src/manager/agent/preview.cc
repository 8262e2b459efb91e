#include "manager/agent/preview.h"

namespace quorlane::agent {

std::string backup_pattern(std::string_view path) {
  std::string pattern(path);
  pattern += kBackupPatternSuffix;
  return pattern;
}

std::expected<std::string, OperationError> token_for_plan(const modelconfig::TokenSigner&,
                                                          const WritePlan&) {
  return std::unexpected(OperationError(ErrorCode::ModelStateInvalid,
                                        "Agent revision token could not be created"));
}

std::expected<Preview, OperationError> preview_for_plan(const modelconfig::TokenSigner&,
                                                        const Detector&, std::string_view,
                                                        const WritePlan&) {
  return std::unexpected(OperationError(ErrorCode::ModelStateInvalid,
                                        "Agent revision token could not be created"));
}

}  // namespace quorlane::agent
