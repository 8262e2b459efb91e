#pragma once
// What the agent commands need of the record layer: the model configuration's checks and forms,
// the flow identifier's check, and the manager's answers read into their records and written
// back for the page. Any reading failure of an answer is reported without its reader's message.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/error.h"

namespace quorlane::desktop::agent {

using contract::CommandError;

// A UUID of version 4 in one of its four text forms.
bool valid_flow_id(std::string_view text);

// The configuration read as a record and validated for `agents` against `catalog`.
std::expected<void, CommandError> validate_config(const json::Value& config, std::span<const std::string> agents,
                                                  std::span<const std::string> catalog);
// The configuration's own JSON form; nothing when it does not read.
std::optional<json::Value> config_value(const json::Value& config);
// The configuration in `content` (its compact form), validated; the canonical text of `config`.
std::expected<json::Value, CommandError> import_config(std::string_view content, std::span<const std::string> agents,
                                                       std::span<const std::string> catalog);
std::expected<json::Value, CommandError> export_config(const json::Value& config, std::span<const std::string> agents,
                                                       std::span<const std::string> catalog);

struct Detected {
  json::Value value;
  std::size_t count = 0;
};
std::optional<Detected> read_detect(const json::Value& answer);

struct Catalog {
  std::vector<std::string> models;
  std::string catalog_token;
};
// The "agent.models" answer read and checked for the requested agents: INVALID_RESPONSE with the
// check's message.
std::expected<Catalog, CommandError> read_models_result(const json::Value& answer, std::span<const std::string> agents);
// The reply of "agent_models": the flow's id followed by the answer's six values.
json::Value models_reply(std::string_view flow_id, const json::Value& answer);

std::optional<json::Value> read_render_result(const json::Value& answer);
std::optional<json::Value> read_preview(const json::Value& answer);
std::optional<json::Value> read_write_result(const json::Value& answer);
std::optional<json::Value> read_cleanup_preview(const json::Value& answer);

}  // namespace quorlane::desktop::agent
