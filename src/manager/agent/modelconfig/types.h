#pragma once
// The validated model configuration: which model each coding agent uses. Plain values, built
// only by the validator (validate.h) and never changed afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

struct Model {
  std::string model;                // the model id
  std::optional<std::string> name;  // display name
  bool context = false;             // asks for the one-million-token context ("1m")
  friend bool operator==(const Model&, const Model&) = default;
};

// A Claude Code role that uses the primary model.
struct InheritPrimary {
  friend bool operator==(const InheritPrimary&, const InheritPrimary&) = default;
};
using Role = std::variant<InheritPrimary, Model>;

struct ClaudeConfig {
  Model primary;
  Role haiku;
  Role sonnet;
  Role opus;
  std::optional<Role> fable;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::map<std::string, std::string> extra;
  friend bool operator==(const ClaudeConfig&, const ClaudeConfig&) = default;
};

struct CodexConfig {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> verbosity;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> auto_compact_token_limit;
  JsonValue extra = json::Object{};  // always an object, possibly empty
  friend bool operator==(const CodexConfig&, const CodexConfig&) = default;
};

struct Limit {
  std::uint64_t context = 0;
  std::uint64_t output = 0;
  std::optional<std::uint64_t> input;
  friend bool operator==(const Limit&, const Limit&) = default;
};

// Distinct modality names ("text", "audio", "image", "video", "pdf") in document order; a list
// the document leaves out is empty.
struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  friend bool operator==(const Modalities&, const Modalities&) = default;
};

// Reasoning interleaving: enabled (written true) or the name of the field that carries it
// ("reasoning", "reasoning_content" or "reasoning_details").
struct Interleaved {
  std::optional<std::string> field;  // empty: enabled
  friend bool operator==(const Interleaved&, const Interleaved&) = default;
};

struct OpenCodeModelConfig {
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<bool> temperature;
  std::optional<Limit> limit;
  std::optional<Modalities> modalities;
  std::optional<Interleaved> interleaved;
  std::optional<JsonValue> options;                        // an object: extension tree
  std::optional<std::map<std::string, JsonValue>> variants;  // objects: extension trees
  std::optional<JsonValue> extra;                          // an object: extension tree
  friend bool operator==(const OpenCodeModelConfig&, const OpenCodeModelConfig&) = default;
};

struct OpenCodeConfig {
  std::string default_model;                          // one of the keys of `models`
  std::map<std::string, OpenCodeModelConfig> models;  // 1 to 1,000 models
  friend bool operator==(const OpenCodeConfig&, const OpenCodeConfig&) = default;
};

// A section is present exactly when its agent was in scope.
struct Config {
  std::uint64_t version = 1;
  std::optional<ClaudeConfig> claude;
  std::optional<CodexConfig> codex;
  std::optional<OpenCodeConfig> opencode;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quorlane::agent::modelconfig
