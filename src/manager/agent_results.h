#pragma once
// The wire forms of the agent methods' results, built member by member from the agent service's
// records. Objects are written with sorted keys; a member with no value is written as null,
// never left out.

#include <string_view>
#include <vector>

#include "common/json.h"
#include "manager/agent/plan_cleanup.h"
#include "manager/agent/preview.h"
#include "manager/agent/service.h"
#include "manager/agent/trusted.h"

namespace quorlane::manager::agent_results {

// A canonical model configuration text as a value; {} when it does not parse.
json::Value model_config_value(std::string_view text);

json::Value map_models(const agent::ModelDiscovery& discovery, const std::vector<std::string>& models,
                       const agent::TrustedBinding& binding);
json::Value map_render(const agent::RenderResult& render);
json::Value map_preview(const agent::Preview& preview);
// A state-file object: the file's backup warning, not its plan warning.
json::Value map_file_preview(const agent::FilePreview& file);
json::Value map_cleanup_preview(const agent::CleanupPreview& preview);
// "agent.write" and "agent.cleanup.write".
json::Value map_write(const agent::WriteResult& result);

}  // namespace quorlane::manager::agent_results
