#pragma once
// Rendering of the agents' managed configuration.

#include <expected>
#include <string>
#include <string_view>

#include "manager/agent/types.h"

namespace quorlane::agent {

// The router's API address for the base URL that came with the trusted model catalog; an
// unusable address means the catalog must be fetched again: ModelCatalogStale "model catalog
// router address is invalid".
std::expected<std::string, OperationError> api_base_url(std::string_view router_base_url);

}  // namespace quorlane::agent
