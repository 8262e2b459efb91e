// The value rules of the model configuration, tested in a fixed order; the first rule broken is
// the answer.

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "desktop/agent/model_config.h"
#include "manager/agent/modelconfig/validate.h"

namespace quorlane::desktop::model_config {

namespace {

namespace manager = agent::modelconfig;

// This is 2^53 - 1 = 9,007,199,254,740,991. Up to it a double holds every integer exactly, so a
// token count within this range survives a JSON reader that keeps numbers as doubles.
constexpr std::uint64_t kMaxInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxNameBytes = 16'384;
constexpr std::size_t kMaxTextBytes = 16'384;
constexpr std::size_t kMaxModels = 1'000;
constexpr std::size_t kMaxVariantNameBytes = 128;
constexpr std::size_t kMaxExtensionKeyBytes = 128;
constexpr std::size_t kMaxExtensionDepth = 16;  // a container at this depth is refused
constexpr std::size_t kMaxExtensionItems = 1'024;
constexpr std::size_t kMaxEffortBytes = 64;

constexpr std::array<std::string_view, 4> kClaudeExtra = {
    "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"};
constexpr std::array<std::string_view, 6> kOpenCodeExtra = {
    "family", "release_date", "cost", "status", "experimental", "variants"};
constexpr std::array<std::string_view, 5> kModalities = {"text", "audio", "image", "video", "pdf"};
constexpr std::array<std::string_view, 3> kInterleavedFields = {"reasoning", "reasoning_content",
                                                                "reasoning_details"};
constexpr std::array<std::string_view, 4> kSummaries = {"auto", "none", "concise", "detailed"};
constexpr std::array<std::string_view, 3> kVerbosities = {"low", "medium", "high"};
constexpr std::string_view kCompactScope = "model_auto_compact_token_limit_scope";
constexpr std::array<std::string_view, 2> kCompactScopes = {"total", "body_after_prefix"};

using Result = std::expected<void, contract::CommandError>;
using Catalog = std::unordered_set<std::string_view>;

// Builds the failure half of the result, so a rule can refuse with a plain return of this call.
// Both views are handed on as they are, which lets callers pass a temporary string as the path.
std::unexpected<contract::CommandError> invalid(std::string_view path, std::string_view rule) {
  return std::unexpected(contract::CommandError::model_config_invalid(path, rule));
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  // The comparison is byte for byte, so case matters: "auto" is found in kSummaries and "Auto" is
  // not.
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool positive(std::uint64_t n) { return n >= 1 && n <= kMaxInteger; }

bool good_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && !manager::has_control(name);
}

// Keys of a hash map in byte order, so that the first failure reported is always the same.
template <class M>
std::vector<const typename M::value_type*> sorted_entries(const M& map) {
  // Holds pointers to the map's own entries instead of copies. They stay valid only while the map
  // lives and the entries are not erased, which holds here because the callers sort a const record
  // and use the result at once.
  std::vector<const typename M::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  // std::string compares its characters as unsigned bytes, so a name with non-ASCII UTF-8 sorts
  // after the ASCII ones on every platform.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

Result selected_model(const ModelSelection& selection, const Catalog& catalog, std::string_view path) {
  // The suffix is refused even when the catalog lists such an id: the marker belongs in the
  // selection's context field. "x[1m]" therefore answers base_model, before the catalog is asked.
  if (!valid_model_id(selection.model) || selection.model.ends_with("[1m]")) {
    return invalid(path, "base_model");
  }
  if (!catalog.contains(selection.model)) return invalid(path, "catalog_model");
  if (selection.name && !good_name(*selection.name)) return invalid(path, "non_empty_name");
  return {};
}

// Must keep the order of the array that roles() returns, since both are read with the same index
// to build the error path.
constexpr std::array<std::string_view, 4> kRoleNames = {"haiku", "sonnet", "opus", "fable"};

std::array<const ClaudeRole*, 4> roles(const ClaudeConfig& c) {
  // The pointers refer into the caller's record. An absent fable becomes a null pointer, so each
  // loop over the four has to test for null before reading.
  return {&c.haiku, &c.sonnet, &c.opus, c.fable ? &*c.fable : nullptr};
}

Result validate_claude(const ClaudeConfig& c, const Catalog& catalog) {
  if (auto r = selected_model(c.primary, catalog, "/claude/primary/model"); !r) return r;
  const auto all = roles(c);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == nullptr) continue;
    const std::string base = "/claude/" + std::string(kRoleNames[i]);
    if (const auto* inherit = std::get_if<InheritPrimary>(all[i])) {
      // {"inherit_primary": false} has the right shape and so passes reading, but it names neither
      // the primary nor a model of its own; it is refused here.
      if (!inherit->inherit_primary) return invalid(base, "one_of");
      // An inheriting role needs no model check, because the primary selection has already passed
      // above.
      continue;
    }
    if (auto r = selected_model(std::get<ModelSelection>(*all[i]), catalog, base + "/model"); !r) return r;
  }
  if (c.context_window && !positive(*c.context_window)) {
    return invalid("/claude/context_window", "positive_integer");
  }
  if (c.max_output_tokens && !positive(*c.max_output_tokens)) {
    return invalid("/claude/max_output_tokens", "positive_integer");
  }
  // The rules that compare fields apply only when a window is given. Without one,
  // max_output_tokens is tested for its range alone and the context markers are accepted.
  if (c.context_window) {
    // Equality is refused too, so that room is left for input: with a window of 200,000 an output
    // limit of 199,999 passes and 200,000 does not.
    if (c.max_output_tokens && *c.max_output_tokens >= *c.context_window) {
      return invalid("/claude/max_output_tokens", "integer_relationship");
    }
    if (c.primary.context) return invalid("/claude/primary/context", "context_conflict");
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == nullptr) continue;
      const auto* selection = std::get_if<ModelSelection>(all[i]);
      if (selection != nullptr && selection->context) {
        return invalid("/claude/" + std::string(kRoleNames[i]) + "/context", "context_conflict");
      }
    }
  }
  if (c.extra) {
    // The map's order is left unsorted because each failure in this loop gives the same path and
    // rule, whichever entry is met first.
    for (const auto& [key, value] : *c.extra) {
      if (!one_of(key, kClaudeExtra) || value.size() > kMaxTextBytes) {
        return invalid("/claude/extra", "allowlist");
      }
    }
  }
  return {};
}

Result validate_opencode_model(std::string_view id, const OpenCodeModel& m, const Catalog& catalog) {
  if (!valid_model_id(id) || !catalog.contains(id)) return invalid("/opencode/models", "catalog_model");
  if (m.name && !good_name(*m.name)) return invalid("/opencode/models/name", "non_empty_name");
  if (m.limit) {
    const ModelLimit& l = *m.limit;
    // The input limit needs no test against kMaxInteger: it may not exceed the context, which has
    // just passed that test. With a context of 1,000, an input of 1,000 passes and 1,001 fails.
    if (!positive(l.context) || !positive(l.output) ||
        (l.input && (*l.input < 1 || *l.input > l.context))) {
      return invalid("/opencode/models/limit", "integer_relationship");
    }
  }
  if (m.modalities) {
    for (const auto* list : {&m.modalities->input, &m.modalities->output}) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string& name = (*list)[i];
        // The search covers only the elements before i, and finding nothing returns the end of
        // that part. For {"text", "image", "text"} the third element is found at index 0, so the
        // list is refused. With five known words, a sixth element must fail, which keeps the
        // repeated search short.
        if (!one_of(name, kModalities) ||
            std::find(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i), name) !=
                list->begin() + static_cast<std::ptrdiff_t>(i)) {
          return invalid("/opencode/models/modalities", "unique_enum");
        }
      }
    }
  }
  if (m.interleaved) {
    const auto* flag = std::get_if<bool>(&*m.interleaved);
    // As a boolean only true is accepted; a configuration that does not want the feature leaves
    // the key out.
    const bool ok = flag != nullptr
                        ? *flag
                        : one_of(std::get<InterleavedField>(*m.interleaved).field, kInterleavedFields);
    if (!ok) return invalid("/opencode/models/interleaved", "enum");
  }
  if (m.options) {
    if (auto r = validate_extension(*m.options, 0, "/opencode/models/options"); !r) return r;
  }
  if (m.variants) {
    for (const auto* entry : sorted_entries(*m.variants)) {
      const std::string& name = entry->first;
      if (name.empty() || name.size() > kMaxVariantNameBytes || manager::has_control(name)) {
        return invalid("/opencode/models/variants", "key");
      }
      if (auto r = validate_extension(entry->second, 0, "/opencode/models/variants"); !r) return r;
    }
  }
  if (m.extra) {
    if (m.extra->is_object()) {
      for (const json::Member& member : m.extra->as_object()) {
        if (!one_of(member.key, kOpenCodeExtra)) return invalid("/opencode/models/extra", "allowlist");
      }
      // Variants may stand in their own field or inside extra, but not in both, as there would be
      // two sources for one setting.
      if (m.variants && m.extra->find("variants") != nullptr) {
        return invalid("/opencode/models/variants", "field_conflict");
      }
    }
    if (auto r = validate_extension(*m.extra, 0, "/opencode/models/extra"); !r) return r;
  }
  return {};
}

Result validate_opencode(const OpenCodeConfig& c, const Catalog& catalog) {
  // The default must be one of the configured models. Its id is not checked separately, since the
  // loop below tests every key of the map.
  if (c.models.empty() || c.models.size() > kMaxModels || !c.models.contains(c.default_model)) {
    return invalid("/opencode/default_model", "selected_default");
  }
  for (const auto* entry : sorted_entries(c.models)) {
    if (auto r = validate_opencode_model(entry->first, entry->second, catalog); !r) return r;
  }
  return {};
}

bool is_effort(std::string_view text) {
  return !text.empty() && text.size() <= kMaxEffortBytes && manager::is_token(text);
}

Result validate_codex(const CodexConfig& c, const Catalog& catalog) {
  if (!valid_model_id(c.model) || !catalog.contains(c.model)) return invalid("/codex/model", "catalog_model");
  if (c.reasoning_effort && !is_effort(*c.reasoning_effort)) {
    return invalid("/codex/reasoning_effort", "token");
  }
  if (c.reasoning_summary && !one_of(*c.reasoning_summary, kSummaries)) {
    return invalid("/codex/reasoning_summary", "enum");
  }
  if (c.verbosity && !one_of(*c.verbosity, kVerbosities)) return invalid("/codex/verbosity", "enum");
  // The compaction limit may equal the window, unlike the output limit in the Claude rules. A
  // fault in either number is reported at the window's path.
  if ((c.context_window && !positive(*c.context_window)) ||
      (c.auto_compact_token_limit &&
       (!positive(*c.auto_compact_token_limit) ||
        (c.context_window && *c.auto_compact_token_limit > *c.context_window)))) {
    return invalid("/codex/context_window", "integer_relationship");
  }
  if (c.extra) {
    const json::Object* extra = c.extra->is_object() ? &c.extra->as_object() : nullptr;
    // Accepts an empty object, or one whose sole member is the compaction scope with a known word;
    // anything else, a non-object included, is refused. The size test comes first, so index 0 is
    // read only when it exists.
    const bool ok = extra != nullptr &&
                    (extra->empty() ||
                     (extra->size() == 1 && (*extra)[0].key == kCompactScope &&
                      (*extra)[0].value.is_string() && one_of((*extra)[0].value.as_string(), kCompactScopes)));
    if (!ok) return invalid("/codex/extra", "allowlist");
  }
  return {};
}

}  // namespace

bool valid_model_id(std::string_view id) { return manager::valid_id(id); }

std::string normalise_key(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.') kept.push_back(c);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(kept).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

Result validate_extension(const json::Value& object, std::size_t depth, std::string_view path) {
  if (depth >= kMaxExtensionDepth) return invalid(path, "max_depth");
  // Hands a non-object to the value rules. The two functions call each other, but the type test
  // sends each value to the function that handles it, so this cannot loop.
  if (!object.is_object()) return validate_extension_value(object, depth, path);
  std::vector<const json::Member*> members;
  members.reserve(object.as_object().size());
  for (const json::Member& m : object.as_object()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    // Length and control characters are tested on the name as written, the protected words on its
    // normalised form.
    if (m->key.size() > kMaxExtensionKeyBytes || manager::has_control(m->key)) return invalid(path, "key");
    if (manager::holds_protected_word(normalise_key(m->key))) return invalid(path, "protected_path");
    // The outermost object has depth 0, so its values have depth 1. Objects and arrays are
    // accepted down to depth 15; at depth 16 a string or number still passes, but a container is
    // refused. This also bounds the recursion.
    if (auto r = validate_extension_value(m->value, depth + 1, path); !r) return r;
  }
  return {};
}

Result validate_extension_value(const json::Value& value, std::size_t depth, std::string_view path) {
  switch (value.type()) {
    case json::Type::Null: return invalid(path, "non_null");
    case json::Type::String:
      if (value.as_string().size() > kMaxTextBytes) return invalid(path, "max_length");
      return {};
    case json::Type::Array: {
      if (depth >= kMaxExtensionDepth) return invalid(path, "max_depth");
      if (value.as_array().size() > kMaxExtensionItems) return invalid(path, "max_items");
      for (const json::Value& element : value.as_array()) {
        if (auto r = validate_extension_value(element, depth + 1, path); !r) return r;
      }
      return {};
    }
    // The depth is passed on unchanged, because the caller already added one for this value.
    case json::Type::Object: return validate_extension(value, depth, path);
    case json::Type::Bool:
    case json::Type::Number: return {};
  }
  return {};
}

Result validate(const ModelConfig& config, std::span<const std::string> agents,
                std::span<const std::string> catalog) {
  if (config.version != 1) return invalid("/version", "const");
  const auto in_scope = [&](std::string_view name) {
    return std::find(agents.begin(), agents.end(), name) != agents.end();
  };
  // The comparison works both ways: an agent in scope must have its section, and a section whose
  // agent is out of scope is refused as well.
  if (config.claude.has_value() != in_scope("claude") ||
      config.opencode.has_value() != in_scope("opencode") ||
      config.codex.has_value() != in_scope("codex")) {
    return invalid("/", "agent_scope");
  }
  // The set holds views into the caller's strings, so it must not outlive this call. It makes each
  // of the many catalog lookups cheap.
  const Catalog ids(catalog.begin(), catalog.end());
  if (config.claude) {
    if (auto r = validate_claude(*config.claude, ids); !r) return r;
  }
  if (config.opencode) {
    if (auto r = validate_opencode(*config.opencode, ids); !r) return r;
  }
  if (config.codex) {
    if (auto r = validate_codex(*config.codex, ids); !r) return r;
  }
  // Stands last because it writes out the whole record. Exactly 2,097,152 bytes is still accepted.
  if (compact(config).size() > kMaxSerializedBytes) return invalid("/", "max_size");
  return {};
}

}  // namespace quorlane::desktop::model_config
