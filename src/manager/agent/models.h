#pragma once
// Model presets and prefill for "agent.models": the shipped preset cut down to what the current
// catalog offers, and each agent's current selection, taken from the last-applied state while
// the agent's files are exactly as this system wrote them, and otherwise read back out of the
// agent's configuration file. Read-only: nothing here writes.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

namespace modelconfig {
class TokenSigner;
}

// One agent's section, in the shape of its agent.
using Section =
    std::variant<modelconfig::ClaudeConfig, modelconfig::OpenCodeConfig, modelconfig::CodexConfig>;

struct ModelsPreset {
  std::string model_config = "{}";  // canonical text of the surviving sections
  // Per dropped agent: its model ids the catalog lacks, ascending by bytes, never empty.
  std::map<Agent, std::vector<std::string>> unavailable_models;
  friend bool operator==(const ModelsPreset&, const ModelsPreset&) = default;
};

struct ModelsExisting {
  std::string model_config = "{}";
  std::map<Agent, std::vector<std::string>> unavailable_models;
  // Agents whose section was read back from their file, in request order.
  std::vector<Agent> drifted_agents;
  friend bool operator==(const ModelsExisting&, const ModelsExisting&) = default;
};

// The preset's sections of `agents` whose models `catalog` all offers. Fails only when the
// result cannot be written canonically: MODEL_STATE_INVALID "Agent model preset state is invalid".
std::expected<ModelsPreset, OperationError> discover_preset(
    const std::optional<modelconfig::Config>& preset, std::span<const Agent> agents,
    std::span<const std::string> catalog);

// The current sections of `agents`. A last-applied state that cannot be read fails the call
// with its own error; nothing about an agent's file does. `states` are this request's detection
// records.
std::expected<ModelsExisting, OperationError> discover_existing(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, std::span<const Agent> agents,
    std::span<const std::string> catalog, std::span<const State> states,
    fs::Os& os);

// The managed fragment of `agent`'s configuration file read back as a section, with the model
// ids found in the file; nothing when the file does not hold one this system could have written.
std::optional<std::pair<Section, std::vector<std::string>>> typed_current_section(
    Agent agent, const State& state, fs::Os& os);

// Helpers, exposed for their tests.

// The primary's id and each role's that is a model, ascending by bytes, without repetition.
std::vector<std::string> claude_model_ids(const modelconfig::ClaudeConfig& section);
// "[1m]" or "[1M]" at the end of a longer text marks the one-million-token context.
std::optional<modelconfig::Model> project_claude_selection(std::string_view text);
// A token count from an environment value: absent, a positive integer up to 2^53 - 1 written
// in its plain decimal form, or invalid (the outer nothing).
std::optional<std::optional<std::uint64_t>> raw_positive_int_string(const json::Value* value);

}  // namespace quorlane::agent
