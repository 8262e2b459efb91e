#pragma once
// The checks the agent commands apply to what the page sent and what the manager answered, and
// the "agent.finished" record. Each check is a plain function over borrowed values that answers
// success or one command error: INVALID_PARAMS for the page's faults, INVALID_RESPONSE for the
// manager's.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contract/error.h"
#include "desktop/agent/flows.h"
#include "desktop/agent/types.h"

namespace quorlane::desktop::agent {

// One to three distinct names, each exactly "claude", "codex" or "opencode".
std::expected<void, CommandError> validate_agents(std::span<const std::string> agents);

// The modes map normalised to one entry per agent, each "merge" or "rebuild".
std::expected<Modes, CommandError> validate_agent_modes(std::span<const std::string> agents,
                                                        const std::optional<Modes>& modes);

// The approvals must name exactly the agents bound to "rebuild", each once.
std::expected<void, CommandError> validate_rebuild_approval(std::span<const std::string> agents, const Modes& bound,
                                                            std::span<const std::string> approvals);

// True when `value` holds, at any depth, a string equal to `needle` byte for byte (member names
// never count).
bool contains_exact_string(const json::Value& value, std::string_view needle);

// The catalog ("manager returned an invalid model catalog") and the preset ("manager returned
// invalid model preset metadata") of an "agent.models" answer, for the requested agents.
std::expected<void, CommandError> validate_models_result(const ManagerModelsResult& result,
                                                         std::span<const std::string> agents);

// A revision token with something besides white space, at most 524,288 bytes untrimmed.
bool valid_revision_token(std::string_view token);

// "claude", "codex" or "opencode", exactly.
bool known_agent(std::string_view name);

// One "agent.finished" record (component "agent", stage and detail "result" = `stage`, detail
// "count"), flushed.
void note_agent(std::string_view stage, std::uint64_t count);

}  // namespace quorlane::desktop::agent
