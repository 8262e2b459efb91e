#pragma once
// The desktop's model configuration: which models each coding agent uses. One optional section
// per agent (Claude Code, opencode, Codex); the page edits the record, the desktop reads and
// validates it, exports it as canonical JSON and imports it back.
//
// Reading checks shape and types only; `validate` applies every value rule afterwards, and every
// caller of a reader validates before using the record. A record is read from a JSON value
// (members in byte order of their names) or from a JSON text (members in document order, a
// record key given twice refused); both accept the positional form, an array of the values in
// key order. Free JSON objects (`options`, `variants`, opencode's and Codex's `extra`) are kept
// with their members in byte order of their names, of two members of one name the later.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "contract/error.h"

namespace quorlane::desktop::model_config {

// The one context-size marker, written "1m".
enum class ClaudeContext : std::uint8_t { OneM };

// A role that takes the primary model. Only `true` is valid (a validator rule).
struct InheritPrimary {
  bool inherit_primary = false;
  static const json::Schema<InheritPrimary>& json_schema();
  friend bool operator==(const InheritPrimary&, const InheritPrimary&) = default;
};

struct ModelSelection {
  std::string model;
  std::optional<std::string> name;
  std::optional<ClaudeContext> context;
  static const json::Schema<ModelSelection>& json_schema();
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

// Untagged: read as `InheritPrimary` first, then as `ModelSelection`.
using ClaudeRole = std::variant<InheritPrimary, ModelSelection>;

struct ClaudeConfig {
  ModelSelection primary;
  ClaudeRole haiku;
  ClaudeRole sonnet;
  ClaudeRole opus;
  std::optional<ClaudeRole> fable;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::unordered_map<std::string, std::string>> extra;
  static const json::Schema<ClaudeConfig>& json_schema();
  friend bool operator==(const ClaudeConfig&, const ClaudeConfig&) = default;
};

struct CodexConfig {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> verbosity;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> auto_compact_token_limit;
  std::optional<json::Value> extra;  // an object
  static const json::Schema<CodexConfig>& json_schema();
  friend bool operator==(const CodexConfig&, const CodexConfig&) = default;
};

struct ModelLimit {
  std::uint64_t context = 0;
  std::optional<std::uint64_t> input;
  std::uint64_t output = 0;
  static const json::Schema<ModelLimit>& json_schema();
  friend bool operator==(const ModelLimit&, const ModelLimit&) = default;
};

// Missing lists read as empty; empty lists are left out when written.
struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  static const json::Schema<Modalities>& json_schema();
  friend bool operator==(const Modalities&, const Modalities&) = default;
};

struct InterleavedField {
  std::string field;
  static const json::Schema<InterleavedField>& json_schema();
  friend bool operator==(const InterleavedField&, const InterleavedField&) = default;
};

// Untagged: a boolean first, then an `InterleavedField`.
using Interleaved = std::variant<bool, InterleavedField>;

struct OpenCodeModel {
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<bool> temperature;
  std::optional<ModelLimit> limit;
  std::optional<Modalities> modalities;
  std::optional<Interleaved> interleaved;
  std::optional<json::Value> options;  // an object
  std::optional<std::unordered_map<std::string, json::Value>> variants;  // objects
  std::optional<json::Value> extra;    // an object
  static const json::Schema<OpenCodeModel>& json_schema();
  friend bool operator==(const OpenCodeModel&, const OpenCodeModel&) = default;
};

struct OpenCodeConfig {
  std::string default_model;
  std::unordered_map<std::string, OpenCodeModel> models;
  static const json::Schema<OpenCodeConfig>& json_schema();
  friend bool operator==(const OpenCodeConfig&, const OpenCodeConfig&) = default;
};

struct ModelConfig {
  std::uint8_t version = 0;
  std::optional<ClaudeConfig> claude;
  std::optional<OpenCodeConfig> opencode;
  std::optional<CodexConfig> codex;
  static const json::Schema<ModelConfig>& json_schema();
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// --- Reading ---------------------------------------------------------------------------------

// From a JSON value (a command argument, or the manager's preset). The error's `message` is the
// reader's sentence; it ends the shell's rejection text of a command argument.
std::expected<ModelConfig, json::Error> read(const json::Value& value);

// From a whole JSON text: at most 127 levels of nesting, only blank, tab, line feed and carriage
// return around the value, no byte-order mark, nothing after it. A failure's message ends with
// the line and column where reading stopped.
std::expected<ModelConfig, json::Error> read_text(std::string_view text);

// --- Writing ---------------------------------------------------------------------------------

// The JSON value: every object's members in byte order of their names, absent optional keys and
// empty modality lists left out.
json::Value to_value(const ModelConfig& config);
// The plain compact text: keys in declaration order, hash maps in their own order. The size
// limit is measured on it.
std::string compact(const ModelConfig& config);

// --- Validation ------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSerializedBytes = 2'097'152;

// Every value rule, in a fixed order; the first rule broken is returned as "MODEL_CONFIG_INVALID"
// with the details {path, rule}. `agents` are the agent names in scope, `catalog` the model ids
// of the flow's catalog. opencode models and variants are visited in byte order of their ids.
std::expected<void, contract::CommandError> validate(const ModelConfig& config,
                                                     std::span<const std::string> agents,
                                                     std::span<const std::string> catalog);

// 1 to 256 bytes, no control character, no white space at either end.
bool valid_model_id(std::string_view id);

// A free-form extension object at `depth` (0 for the object itself) and its values; every
// failure reports `path`.
std::expected<void, contract::CommandError> validate_extension(const json::Value& object,
                                                               std::size_t depth,
                                                               std::string_view path);
std::expected<void, contract::CommandError> validate_extension_value(const json::Value& value,
                                                                     std::size_t depth,
                                                                     std::string_view path);

// A member name as it is compared with the protected words: "-", "_" and "." dropped, the rest
// in its full Unicode lower-case mapping.
std::string normalise_key(std::string_view name);

// --- Canonical form, import, export ------------------------------------------------------------

// RFC 8785 text of any value, integers written with all their digits; a number that is not
// finite or a name or string that is not UTF-8 gives "MODEL_CONFIG_INVALID" "/" "encoding".
std::expected<std::string, contract::CommandError> canonical_json(const json::Value& value);

// A text of 1 to 2,097,152 bytes ("/" "max_size"), read whole ("/" "json" on any reading
// failure), then validated.
std::expected<ModelConfig, contract::CommandError> import_json(std::string_view text,
                                                               std::span<const std::string> agents,
                                                               std::span<const std::string> catalog);
// Validation, then the canonical text of the record's JSON value.
std::expected<std::string, contract::CommandError> export_json(const ModelConfig& config,
                                                               std::span<const std::string> agents,
                                                               std::span<const std::string> catalog);

}  // namespace quorlane::desktop::model_config

namespace quorlane::json {

template <>
struct Codec<desktop::model_config::ClaudeContext> {
  static std::expected<desktop::model_config::ClaudeContext, Error> read(const Value& v);
  static Value write(desktop::model_config::ClaudeContext) { return Value("1m"); }
};

template <>
struct Codec<desktop::model_config::ClaudeRole> {
  static std::expected<desktop::model_config::ClaudeRole, Error> read(const Value& v, Form form);
  static Value write(const desktop::model_config::ClaudeRole& role);
};

template <>
struct Codec<desktop::model_config::Interleaved> {
  static std::expected<desktop::model_config::Interleaved, Error> read(const Value& v, Form form);
  static Value write(const desktop::model_config::Interleaved& interleaved);
};

}  // namespace quorlane::json
