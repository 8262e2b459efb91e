/*
 * Turns a parsed JSON document into a Config, or into the first broken rule as a JSON pointer and
 * a rule name. parse_config checks the root members, the version and the match between sections
 * and requested agents, then hands each section in scope to its own parser. Those parsers share
 * one Catalog of admitted model ids and the small lookups at the top, which fold "absent" and
 * "wrong type" into a null pointer. validate_tree walks the free-form opencode objects
 * recursively, where names are open but size, depth and protected words are limited. Failures
 * travel as return values, so the order of the checks decides which error a caller sees.
 */
#include "manager/agent/modelconfig/validate.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/utf8.h"
#include "manager/agent/modelconfig/canonical.h"

namespace quorlane::agent::modelconfig {

namespace {

// Up to this value a double holds each integer exactly, so a JSON reader that uses doubles sees
// the same number. 9007199254740992 is refused by integer().
constexpr std::uint64_t kMaxInteger = 9'007'199'254'740'991;  // 2^53 - 1
// Counted in bytes, not characters: 128 two-byte characters already fill it.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxTreeKeyBytes = 128;
// The root of a tree has depth 0 and only arrays and objects are tested against this, so
// containers nest at most 16 deep. A plain value inside the sixteenth container, at depth 16,
// still passes.
constexpr int kMaxTreeDepth = 15;
constexpr std::size_t kMaxOpenCodeModels = 1000;

// A member holding JSON null gives a non-null pointer, so callers treat an explicit null as a
// present value of the wrong type and not as an absent field. The pointer refers into `object` and
// is good only while that object lives unchanged.
const JsonValue* member(const json::Object& object, std::string_view key) {
  for (const json::Member& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Accepts null so that it can wrap member() directly. A caller that must tell an absent member
// from one of the wrong type has to test member() first, as parse_claude does for "fable".
const json::Object* as_object(const JsonValue* value) {
  return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

const std::string* as_string(const JsonValue* value) {
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An absent value fails like a wrong one, so a required field needs no separate test for presence.
bool string_one_of(const JsonValue* value, std::initializer_list<std::string_view> list) {
  const std::string* s = as_string(value);
  return s != nullptr && one_of(*s, list);
}

// Every member of `object` must be in `allowed`; else (its pointer, "unknown_field").
std::expected<void, ValidationError> known_members(const json::Object& object,
                                                   std::string_view path,
                                                   std::initializer_list<std::string_view> allowed) {
  // Names are checked in document order and the first unknown one is reported. Missing members are
  // not noticed here; the parsers test for those themselves.
  for (const json::Member& m : object) {
    if (!one_of(m.key, allowed)) return invalid(pointer(path, m.key), "unknown_field");
  }
  return {};
}

// Zero comes back as empty, like text that is no integer. Callers therefore store the result
// straight into an optional field and test that field for failure.
std::optional<std::uint64_t> positive_integer(const JsonValue* value) {
  auto n = integer(value);
  if (n && *n == 0) return std::nullopt;
  return n;
}

// A display name: a non-empty string without control characters.
std::optional<std::string> display_name_of(const JsonValue* value) {
  const std::string* s = as_string(value);
  if (s == nullptr || s->empty() || has_control(*s)) return std::nullopt;
  return *s;
}

// The parsers return different value types, so a failed result cannot be returned as it stands;
// only its error is moved into the new one. `r` must hold an error, since reading error() from a
// successful result is undefined behaviour.
template <class T>
std::unexpected<ValidationError> pass_on(std::expected<T, ValidationError>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

// The result converts to std::expected of whatever value type the calling parser returns, so each
// failure can be a single return statement.
std::unexpected<ValidationError> invalid(std::string path, std::string_view rule) {
  return std::unexpected(ValidationError{std::move(path), std::string(rule)});
}

// --- Predicates --------------------------------------------------------------------------------

std::optional<std::uint64_t> integer(const JsonValue* value) {
  // Reads the number's source text and not a floating-point value, so no rounding can turn an
  // out-of-range number into an accepted one.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  std::string_view text = value->number_text();
  // "-0" is cut to "0" and read as zero, while "-5" is cut to "5" and refused.
  if (text.starts_with('-')) {
    text.remove_prefix(1);
    if (text != "0") return std::nullopt;  // minus zero is the only negative integer read
  }
  auto n = json::parse_u64(text);
  if (!n || *n > kMaxInteger) return std::nullopt;
  return n;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, each byte from 0x80 up would be negative, fall
    // below 0x20 and make ordinary non-ASCII text look like control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Matches a word anywhere inside the name, so longer names that contain one are caught too. The
// text must already be in the form protected_name produces: ASCII lower case without "-", "." or
// "_".
bool holds_protected_word(std::string_view normalised) {
  return std::any_of(kProtectedWords.begin(), kProtectedWords.end(), [&](std::string_view word) {
    return normalised.find(word) != std::string_view::npos;
  });
}

// Empty text passes, because all_of is true for an empty range. A caller that needs at least one
// character must test for it, as parse_codex does.
bool is_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// UTF-8 validity is tested before the control and white-space checks, which interpret the bytes as
// UTF-8.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || !utf8::valid(id) || has_control(id)) return false;
  return utf8::trim_white_space(id).size() == id.size();  // no white space at either end
}

// --- Catalog -----------------------------------------------------------------------------------

Catalog::Catalog(std::span<const std::string> ids, bool check) : check_(check) {
  // Ids that break valid_id are dropped without an error. This changes no result, since the
  // parsers test valid_id on the document's id before they ask admits().
  for (const std::string& id : ids) {
    if (valid_id(id)) ids_.insert(id);
  }
}

// With checking off every id is admitted. With checking on, an empty list admits none, so an empty
// catalog does not mean "no restriction".
bool Catalog::admits(std::string_view id) const { return !check_ || ids_.contains(id); }

// --- Models and roles --------------------------------------------------------------------------

std::expected<Model, ValidationError> parse_model(const json::Object* object, std::string_view path,
                                                  const Catalog& catalog) {
  // Null stands for a member that is absent or not an object; both give the same error at the
  // model's own path.
  if (object == nullptr) return invalid(std::string(path), "object");
  if (auto r = known_members(*object, path, {"model", "name", "context"}); !r) return pass_on(r);

  const std::string model_path = std::string(path) + "/model";
  const std::string* id = as_string(member(*object, "model"));
  // The suffix is refused because the one-million context has its own member here:
  // {"model":"m","context":"1m"} sets the flag, while {"model":"m[1m]"} fails with "model_id".
  if (id == nullptr || !valid_id(*id) || id->ends_with("[1m]")) return invalid(model_path, "model_id");
  // Kept apart from the check above so that a well-formed id missing from the catalog can be told
  // from a malformed one.
  if (!catalog.admits(*id)) return invalid(model_path, "catalog");

  Model model;
  model.model = *id;
  if (const JsonValue* name = member(*object, "name")) {
    model.name = display_name_of(name);
    if (!model.name) return invalid(std::string(path) + "/name", "name");
  }
  // "1m" is the sole accepted value. The default is requested by leaving the member out; false or
  // an empty string fails with "enum".
  if (const JsonValue* context = member(*object, "context")) {
    if (!string_one_of(context, {"1m"})) return invalid(std::string(path) + "/context", "enum");
    model.context = true;
  }
  return model;
}

std::expected<Role, ValidationError> parse_role(const json::Object* object, std::string_view path,
                                                const Catalog& catalog) {
  if (object == nullptr) return invalid(std::string(path), "object");
  // Inheritance needs exactly this one member with the value true. Any other form, such as
  // {"inherit_primary":false} or one with a "model" beside it, falls through to parse_model, which
  // reports "inherit_primary" as an unknown field.
  if (object->size() == 1 && (*object)[0].key == "inherit_primary" &&
      (*object)[0].value == JsonValue(true)) {
    return InheritPrimary{};
  }
  auto model = parse_model(object, path, catalog);
  if (!model) return pass_on(model);
  return std::move(*model);
}

// --- Claude Code -------------------------------------------------------------------------------

std::expected<ClaudeConfig, ValidationError> parse_claude(const json::Object* section,
                                                          const Catalog& catalog) {
  if (section == nullptr) return invalid("/claude", "object");
  if (auto r = known_members(*section, "/claude",
                             {"primary", "fable", "haiku", "sonnet", "opus", "context_window",
                              "max_output_tokens", "extra"});
      !r) {
    return pass_on(r);
  }
  const auto object_member = [&](std::string_view key) { return as_object(member(*section, key)); };

  ClaudeConfig config;
  auto primary = parse_model(object_member("primary"), "/claude/primary", catalog);
  if (!primary) return pass_on(primary);
  config.primary = std::move(*primary);

  // Presence is tested with member() because object_member gives null for a wrong type as well.
  // Without this test "fable": 5 would pass as if the role had been left out.
  if (member(*section, "fable") != nullptr) {
    auto fable = parse_role(object_member("fable"), "/claude/fable", catalog);
    if (!fable) return pass_on(fable);
    config.fable = std::move(*fable);
  }
  // Unlike fable, these three roles are required: a missing one reaches parse_role as null and
  // fails with "object". Pointers to members let one loop fill the three fields, in this order of
  // error reports.
  const std::pair<std::string_view, Role ClaudeConfig::*> roles[] = {
      {"haiku", &ClaudeConfig::haiku}, {"sonnet", &ClaudeConfig::sonnet}, {"opus", &ClaudeConfig::opus}};
  for (const auto& [key, field] : roles) {
    auto role = parse_role(object_member(key), pointer("/claude", key), catalog);
    if (!role) return pass_on(role);
    config.*field = std::move(*role);
  }

  if (const JsonValue* v = member(*section, "context_window")) {
    config.context_window = positive_integer(v);
    if (!config.context_window) return invalid("/claude/context_window", "positive_integer");
  }
  if (const JsonValue* v = member(*section, "max_output_tokens")) {
    config.max_output_tokens = positive_integer(v);
    if (!config.max_output_tokens) return invalid("/claude/max_output_tokens", "positive_integer");
  }
  // Compared only when both are given. The output must be strictly smaller: with a window of
  // 200000, 199999 passes and 200000 fails.
  if (config.context_window && config.max_output_tokens &&
      *config.max_output_tokens >= *config.context_window) {
    return invalid("/claude/max_output_tokens", "integer_relationship");
  }

  // An explicit window and a "1m" request are two statements about the context size, so no model
  // in this section may carry the flag once a window is set. This runs after the roles are parsed
  // because it needs their flags.
  if (config.context_window) {
    if (config.primary.context) return invalid("/claude/primary/context", "context_conflict");
    const std::pair<std::string_view, const Role*> checked[] = {
        {"/claude/haiku/context", &config.haiku},
        {"/claude/sonnet/context", &config.sonnet},
        {"/claude/opus/context", &config.opus},
        {"/claude/fable/context", config.fable ? &*config.fable : nullptr},
    };
    // A role that inherits the primary holds no Model, so get_if gives null and it is skipped; the
    // primary's own flag was tested above. An absent fable is skipped the same way.
    for (const auto& [path, role] : checked) {
      const Model* model = role != nullptr ? std::get_if<Model>(role) : nullptr;
      if (model != nullptr && model->context) return invalid(std::string(path), "context_conflict");
    }
  }

  if (const JsonValue* extra = member(*section, "extra")) {
    if (!extra->is_object()) return invalid("/claude/extra", "object");
    for (const json::Member& m : extra->as_object()) {
      // A value that is not a string is reported under the same rule as a name outside the list,
      // at the member's own pointer.
      if (!m.value.is_string() ||
          !one_of(m.key, {"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION",
                          "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION",
                          "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION",
                          "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"})) {
        return invalid(pointer("/claude/extra", m.key), "allowlist");
      }
      config.extra.emplace(m.key, m.value.as_string());
    }
  }
  return config;
}

// --- Codex -------------------------------------------------------------------------------------

std::expected<void, ValidationError> exact_keys(const json::Object& extra) {
  return known_members(extra, "/codex/extra", {"model_auto_compact_token_limit_scope"});
}

std::expected<CodexConfig, ValidationError> parse_codex(const json::Object* section,
                                                        const Catalog& catalog) {
  if (section == nullptr) return invalid("/codex", "object");
  if (auto r = known_members(*section, "/codex",
                             {"model", "reasoning_effort", "reasoning_summary", "verbosity",
                              "context_window", "auto_compact_token_limit", "extra"});
      !r) {
    return pass_on(r);
  }

  CodexConfig config;
  const std::string* id = as_string(member(*section, "model"));
  // A missing, malformed or unlisted id all give "catalog" here, whereas parse_model separates
  // "model_id" from "catalog".
  if (id == nullptr || !valid_id(*id) || !catalog.admits(*id)) return invalid("/codex/model", "catalog");
  config.model = *id;

  if (const JsonValue* v = member(*section, "reasoning_effort")) {
    const std::string* s = as_string(v);
    // The effort is held to a form and not to a fixed list, so any lower-case token up to 64 bytes
    // passes. The test for emptiness is needed because is_token accepts empty text.
    if (s == nullptr || s->empty() || s->size() > 64 || !is_token(*s)) {
      return invalid("/codex/reasoning_effort", "lowercase_token");
    }
    config.reasoning_effort = *s;
  }
  if (const JsonValue* v = member(*section, "reasoning_summary")) {
    if (!string_one_of(v, {"auto", "none", "concise", "detailed"})) {
      return invalid("/codex/reasoning_summary", "enum");
    }
    config.reasoning_summary = v->as_string();
  }
  if (const JsonValue* v = member(*section, "verbosity")) {
    if (!string_one_of(v, {"low", "medium", "high"})) return invalid("/codex/verbosity", "enum");
    config.verbosity = v->as_string();
  }
  if (const JsonValue* v = member(*section, "context_window")) {
    config.context_window = positive_integer(v);
    if (!config.context_window) return invalid("/codex/context_window", "positive_integer");
  }
  if (const JsonValue* v = member(*section, "auto_compact_token_limit")) {
    config.auto_compact_token_limit = positive_integer(v);
    if (!config.auto_compact_token_limit) {
      return invalid("/codex/auto_compact_token_limit", "positive_integer");
    }
    // Equality is allowed: with a window of 200000, a limit of 200000 passes and 200001 fails.
    // This relies on context_window having been read just before; without a window the limit need
    // only be positive.
    if (config.context_window && *config.auto_compact_token_limit > *config.context_window) {
      return invalid("/codex/auto_compact_token_limit", "maximum_context");
    }
  }
  if (const JsonValue* extra = member(*section, "extra")) {
    if (!extra->is_object()) return invalid("/codex/extra", "object");
    if (auto r = exact_keys(extra->as_object()); !r) return pass_on(r);
    // The scope may be left out, so an empty extra object passes.
    const JsonValue* scope = member(extra->as_object(), "model_auto_compact_token_limit_scope");
    if (scope != nullptr && !string_one_of(scope, {"total", "body_after_prefix"})) {
      return invalid("/codex/extra/model_auto_compact_token_limit_scope", "enum");
    }
    // Copied whole as JSON after its single possible member was checked. When the document has no
    // extra, the field keeps its default, an empty object.
    config.extra = *extra;
  }
  return config;
}

// --- opencode ----------------------------------------------------------------------------------

namespace {

// Applies to the top level of a model's "extra" alone; validate_tree does not pass the list down
// to nested objects.
constexpr std::array<std::string_view, 6> kExtraAllowList = {
    "family", "release_date", "cost", "status", "experimental", "variants"};

// Brings spellings of one name together before the search: "Max_Out-Put" becomes "maxoutput". Only
// ASCII letters are folded; other bytes are kept as they are.
bool protected_name(std::string_view name) {
  std::string normal;
  normal.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '.' || c == '_') continue;
    normal.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return holds_protected_word(normal);
}

std::expected<Limit, ValidationError> parse_limit(const JsonValue& value, const std::string& path) {
  if (!value.is_object()) return invalid(path, "object");
  const json::Object& object = value.as_object();
  if (auto r = known_members(object, path, {"context", "input", "output"}); !r) return pass_on(r);
  Limit limit;
  auto context = positive_integer(member(object, "context"));
  if (!context) return invalid(path + "/context", "positive_integer");
  limit.context = *context;
  auto output = positive_integer(member(object, "output"));
  if (!output) return invalid(path + "/output", "positive_integer");
  limit.output = *output;
  // Context and output are required, input is optional. Input may equal the context but not exceed
  // it: with a context of 1000, 1000 passes and 1001 fails.
  if (const JsonValue* v = member(object, "input")) {
    limit.input = positive_integer(v);
    if (!limit.input) return invalid(path + "/input", "positive_integer");
    if (*limit.input > limit.context) return invalid(path + "/input", "maximum_context");
  }
  return limit;
}

std::expected<Modalities, ValidationError> parse_modalities(const JsonValue& value,
                                                            const std::string& path) {
  if (!value.is_object()) return invalid(path, "object");
  const json::Object& object = value.as_object();
  if (auto r = known_members(object, path, {"input", "output"}); !r) return pass_on(r);
  Modalities modalities;
  const std::pair<std::string_view, std::vector<std::string> Modalities::*> lists[] = {
      {"input", &Modalities::input}, {"output", &Modalities::output}};
  for (const auto& [key, field] : lists) {
    const JsonValue* list = member(object, key);
    // An absent list and an empty array both leave the field empty, so the result does not tell
    // them apart.
    if (list == nullptr) continue;
    const std::string list_path = pointer(path, key);
    if (!list->is_array()) return invalid(list_path, "array");
    std::vector<std::string>& out = modalities.*field;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      const JsonValue& element = list->as_array()[i];
      // An unknown name is reported at its element and a repeated one at the whole list: in
      // "input", ["text","x"] fails at ".../input/1" and ["text","text"] at ".../input".
      if (!string_one_of(&element, {"text", "audio", "image", "video", "pdf"})) {
        return invalid(pointer(list_path, i), "enum");
      }
      if (std::find(out.begin(), out.end(), element.as_string()) != out.end()) {
        return invalid(list_path, "unique");
      }
      // Since repeats are refused and five names exist, the list holds at most five entries and
      // the linear search stays short.
      out.push_back(element.as_string());
    }
  }
  return modalities;
}

std::expected<Interleaved, ValidationError> parse_interleaved(const JsonValue& value,
                                                              const std::string& path) {
  // True gives an Interleaved without a field name, which means enabled. False is refused, so a
  // document that does not want interleaving leaves the member out.
  if (value.is_bool()) {
    if (!value.as_bool()) return invalid(path, "enum");
    return Interleaved{};
  }
  if (!value.is_object()) return invalid(path, "shape");
  const json::Object& object = value.as_object();
  if (auto r = known_members(object, path, {"field"}); !r) return pass_on(r);
  const JsonValue* field = member(object, "field");
  // The object form has to name a field: for {} the lookup gives null, which fails here at
  // "/field".
  if (!string_one_of(field, {"reasoning", "reasoning_content", "reasoning_details"})) {
    return invalid(path + "/field", "enum");
  }
  return Interleaved{field->as_string()};
}

std::expected<OpenCodeModelConfig, ValidationError> parse_opencode_model(const std::string& id,
                                                                         const JsonValue& value,
                                                                         const Catalog& catalog) {
  // Ids come from the document and may hold characters with a meaning in a JSON pointer, so they
  // are joined with pointer(). The fixed member names below hold none and are appended as plain
  // text.
  const std::string path = pointer("/opencode/models", id);
  if (!valid_id(id) || !catalog.admits(id)) return invalid(path, "catalog");
  if (!value.is_object()) return invalid(path, "object");
  const json::Object& object = value.as_object();
  if (auto r = known_members(object, path,
                             {"name", "reasoning", "attachment", "tool_call", "temperature",
                              "limit", "modalities", "interleaved", "options", "variants",
                              "extra"});
      !r) {
    return pass_on(r);
  }

  OpenCodeModelConfig model;
  if (const JsonValue* v = member(object, "name")) {
    model.name = display_name_of(v);
    if (!model.name) return invalid(path + "/name", "name");
  }
  // Each flag has three states: absent stays empty, so a setting left out differs from an explicit
  // false.
  const std::pair<std::string_view, std::optional<bool> OpenCodeModelConfig::*> flags[] = {
      {"reasoning", &OpenCodeModelConfig::reasoning},
      {"attachment", &OpenCodeModelConfig::attachment},
      {"tool_call", &OpenCodeModelConfig::tool_call},
      {"temperature", &OpenCodeModelConfig::temperature}};
  for (const auto& [key, field] : flags) {
    const JsonValue* v = member(object, key);
    if (v == nullptr) continue;
    if (!v->is_bool()) return invalid(pointer(path, key), "boolean");
    model.*field = v->as_bool();
  }
  if (const JsonValue* v = member(object, "limit")) {
    auto limit = parse_limit(*v, path + "/limit");
    if (!limit) return pass_on(limit);
    model.limit = *limit;
  }
  if (const JsonValue* v = member(object, "modalities")) {
    auto modalities = parse_modalities(*v, path + "/modalities");
    if (!modalities) return pass_on(modalities);
    model.modalities = std::move(*modalities);
  }
  if (const JsonValue* v = member(object, "interleaved")) {
    auto interleaved = parse_interleaved(*v, path + "/interleaved");
    if (!interleaved) return pass_on(interleaved);
    model.interleaved = std::move(*interleaved);
  }
  if (const JsonValue* v = member(object, "options")) {
    const std::string options_path = path + "/options";
    if (!v->is_object()) return invalid(options_path, "object");
    // No allow list is given, so any name passes that is not protected and keeps to the key
    // limits.
    if (auto r = validate_tree(*v, options_path, 0); !r) return pass_on(r);
    model.options = *v;
  }
  // Held in a variable outside the block because the check of "extra" further down must know
  // whether the model has variants of its own.
  const JsonValue* variants = member(object, "variants");
  if (variants != nullptr) {
    const std::string variants_path = path + "/variants";
    if (!variants->is_object()) return invalid(variants_path, "object");
    // Made before the loop so that "variants": {} yields a present, empty map, distinct from a
    // missing member.
    model.variants.emplace();
    for (const json::Member& m : variants->as_object()) {
      const std::string variant_path = pointer(variants_path, m.key);
      // Variant names are checked here because validate_tree sees only what lies inside each
      // value. An empty name is refused here, whereas validate_tree accepts an empty key.
      if (m.key.empty() || m.key.size() > kMaxTreeKeyBytes || has_control(m.key)) {
        return invalid(variant_path, "key");
      }
      if (!m.value.is_object()) return invalid(variant_path, "object");
      if (auto r = validate_tree(m.value, variant_path, 0); !r) return pass_on(r);
      model.variants->emplace(m.key, m.value);
    }
  }
  if (const JsonValue* v = member(object, "extra")) {
    const std::string extra_path = path + "/extra";
    if (!v->is_object()) return invalid(extra_path, "object");
    // Variants may stand beside "extra" or inside it, but not in both places. The test comes
    // before the walk of the tree, so the conflict is reported ahead of any error inside "extra".
    if (variants != nullptr && member(v->as_object(), "variants") != nullptr) {
      return invalid(path + "/variants", "field_conflict");
    }
    if (auto r = validate_tree(*v, extra_path, 0, kExtraAllowList); !r) return pass_on(r);
    model.extra = *v;
  }
  return model;
}

}  // namespace

// Walks the tree depth first in document order and stops at the first error. The allow list binds
// the members of the root object only, because the recursive calls leave it out: under "extra",
// "cost" must be on the list but the names inside "cost" need not be. Null is refused at any
// level.
std::expected<void, ValidationError> validate_tree(
    const JsonValue& value, std::string_view path, int depth,
    std::optional<std::span<const std::string_view>> allow_list) {
  switch (value.type()) {
    case json::Type::Null: return invalid(std::string(path), "null");
    case json::Type::Bool: return {};
    case json::Type::String:
      if (value.as_string().size() > kMaxStringBytes) return invalid(std::string(path), "string_size");
      return {};
    case json::Type::Number:
      // Only whether the text can be read matters here; the number read is discarded and callers
      // keep the original JSON value.
      if (!read_number(value.number_text())) return invalid(std::string(path), "number");
      return {};
    case json::Type::Array: {
      // Tested before going into the elements, so the recursion, and with it the stack used, stays
      // bounded however deep the document nests.
      if (depth > kMaxTreeDepth) return invalid(std::string(path), "depth");
      const json::Array& array = value.as_array();
      if (array.size() > kMaxArrayElements) return invalid(std::string(path), "array_size");
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto r = validate_tree(array[i], pointer(path, i), depth + 1); !r) return r;
      }
      return {};
    }
    case json::Type::Object: {
      if (depth > kMaxTreeDepth) return invalid(std::string(path), "depth");
      for (const json::Member& m : value.as_object()) {
        std::string member_path = pointer(path, m.key);
        // The name is judged before its value, so a bad or protected name is reported at its own
        // pointer whatever lies below it.
        if (m.key.size() > kMaxTreeKeyBytes || has_control(m.key)) return invalid(member_path, "key");
        if (allow_list &&
            std::find(allow_list->begin(), allow_list->end(), m.key) == allow_list->end()) {
          return invalid(member_path, "allowlist");
        }
        if (protected_name(m.key)) return invalid(member_path, "protected_path");
        if (auto r = validate_tree(m.value, member_path, depth + 1); !r) return r;
      }
      return {};
    }
  }
  return {};
}

std::expected<OpenCodeConfig, ValidationError> parse_opencode(const json::Object* section,
                                                              const Catalog& catalog) {
  if (section == nullptr) return invalid("/opencode", "object");
  if (section->empty()) return invalid("/opencode/default_model", "string");
  if (auto r = known_members(*section, "/opencode", {"models", "default_model"}); !r) return pass_on(r);

  const std::string* default_model = as_string(member(*section, "default_model"));
  if (default_model == nullptr) return invalid("/opencode/default_model", "string");
  const json::Object* models = as_object(member(*section, "models"));
  // Absent, not an object and empty are all reported as "min_properties".
  if (models == nullptr || models->empty()) return invalid("/opencode/models", "min_properties");
  if (models->size() > kMaxOpenCodeModels) return invalid("/opencode/models", "max_properties");

  OpenCodeConfig config;
  for (const json::Member& m : *models) {
    auto model = parse_opencode_model(m.key, m.value, catalog);
    if (!model) return pass_on(model);
    config.models.emplace(m.key, std::move(*model));
  }
  // Runs after every model has passed, so an error inside a model is reported first. The default
  // needs no id or catalog check of its own, because it must equal a key that has passed both.
  if (!config.models.contains(*default_model)) {
    return invalid("/opencode/default_model", "selected_model");
  }
  config.default_model = *default_model;
  return config;
}

// --- The document ------------------------------------------------------------------------------

std::expected<Config, ValidationError> parse_config(const json::Object& root,
                                                    std::span<const Agent> agents,
                                                    std::span<const std::string> catalog_ids,
                                                    bool check_catalog) {
  // The empty path is the JSON pointer of the whole document.
  if (auto r = known_members(root, "", {"claude", "codex", "opencode", "version"}); !r) {
    return pass_on(r);
  }
  // integer() gives an empty optional for a missing or non-integer version, and an empty optional
  // is unequal to 1, so one comparison covers these cases and wrong numbers too.
  if (integer(member(root, "version")) != 1u) return invalid("/version", "version");

  // Searches only the entries before i, where the end of that range means "not found". For claude,
  // codex, claude the third step finds index 0 and fails. This error and the next carry an empty
  // path because they concern the arguments and not a place in the document.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (std::find(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(i), agents[i]) !=
        agents.begin() + static_cast<std::ptrdiff_t>(i)) {
      return invalid("", "unique_agents");
    }
  }
  if (agents.empty()) return invalid("", "agents");

  const auto in_scope = [&](Agent a) {
    return std::find(agents.begin(), agents.end(), a) != agents.end();
  };
  // Works in both directions: a section for an agent not asked for fails, and so does an agent
  // without its section. Presence alone counts, so "codex": null passes here and fails later in
  // parse_codex with "object". The loop finishes before any section is parsed, so scope errors
  // come first.
  for (Agent a : kAgents) {
    if ((member(root, agent_id(a)) != nullptr) != in_scope(a)) {
      return invalid(pointer("", agent_id(a)), "section_scope");
    }
  }

  const Catalog catalog(catalog_ids, check_catalog);
  Config config;
  // Sections are parsed in the order of kAgents and not in that of `agents`, so the caller's order
  // does not affect which error is reported.
  for (Agent a : kAgents) {
    if (!in_scope(a)) continue;
    // A section that is not an object becomes null, which each section parser reports under its
    // own path.
    const json::Object* section = as_object(member(root, agent_id(a)));
    switch (a) {
      case Agent::claude: {
        auto claude = parse_claude(section, catalog);
        if (!claude) return pass_on(claude);
        config.claude = std::move(*claude);
        break;
      }
      case Agent::opencode: {
        auto opencode = parse_opencode(section, catalog);
        if (!opencode) return pass_on(opencode);
        config.opencode = std::move(*opencode);
        break;
      }
      case Agent::codex: {
        auto codex = parse_codex(section, catalog);
        if (!codex) return pass_on(codex);
        config.codex = std::move(*codex);
        break;
      }
    }
  }
  config.version = 1;
  return config;
}

}  // namespace quorlane::agent::modelconfig
