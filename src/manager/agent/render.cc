#include "manager/agent/render.h"

#include "manager/agent/url.h"

namespace quorlane::agent {

std::expected<std::string, OperationError> api_base_url(std::string_view router_base_url) {
  if (auto api = api_url(router_base_url)) return std::move(*api);
  return std::unexpected(
      OperationError(ErrorCode::ModelCatalogStale, "model catalog router address is invalid"));
}

}  // namespace quorlane::agent
