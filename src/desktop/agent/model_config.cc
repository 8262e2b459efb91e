/*
 * Turns a model configuration from JSON into typed records and back, with one schema for each
 * record serving both directions. An import checks the size, parses the text, reads it through the
 * schemas and then validates the record; an export validates first, then writes through the same
 * schemas, sorts the members and produces canonical text. Parts without a fixed shape are held as
 * JSON values in a normalised form. Values that may take one of two shapes carry no tag, so the
 * codecs at the end try the shapes in turn.
 */
#include "desktop/agent/model_config.h"

#include <algorithm>
#include <utility>

#include "common/json_canonical.h"
#include "common/never_destroyed.h"

namespace quorlane::desktop::model_config {

namespace {

using json::Form;

// Free objects keep their members in byte order of their names, each name once with its later
// value, at every depth.
json::Value normalised(const json::Value& v) {
  // Array order carries meaning and is kept; only the objects inside the elements are sorted.
  // Scalars come back unchanged.
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const json::Value& element : v.as_array()) out.push_back(normalised(element));
    return json::Value(std::move(out));
  }
  if (!v.is_object()) return v;
  // Pointers are sorted instead of members, so a value is copied only once it is known to be kept.
  std::vector<const json::Member*> members;
  members.reserve(v.as_object().size());
  for (const json::Member& m : v.as_object()) members.push_back(&m);
  // Stable: of equal names the later one ends the run and is the one kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  json::Object out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A name followed by itself is skipped, so the last of a run survives: {"b":1,"a":2,"b":3}
    // sorts to a:2, b:1, b:3 and comes out as {"a":2,"b":3}.
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    out.push_back(json::Member{members[i]->key, normalised(members[i]->value)});
  }
  return json::Value(std::move(out));
}

std::expected<json::Value, json::Error> read_free_object(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::type_error("an object", v, "a map"));
  return normalised(v);
}

// An optional free object.
template <class R>
json::Field<R> free_object(std::string_view key, std::optional<json::Value> R::*member) {
  // The form is accepted but ignored, because a free object is normalised the same way in each.
  // That lets this one function serve as the reader with a form and, through a wrapper, as the one
  // without.
  auto read_in = [member](R& record, const json::Value& v, Form) -> std::expected<void, json::Error> {
    auto r = read_free_object(v);
    if (!r) return std::unexpected(std::move(r.error()));
    record.*member = std::move(*r);
    return {};
  };
  return json::Field<R>{key, json::Presence::Optional,
                        [read_in](R& record, const json::Value& v) { return read_in(record, v, Form::Held); },
                        [member](const R& r) -> std::optional<json::Value> {
                          if (!(r.*member)) return std::nullopt;
                          return *(r.*member);
                        },
                        read_in};
}

// Records: unknown keys refused, the positional form read too.
template <class R>
constexpr typename json::Schema<R>::Options kRecord{json::Unknown::Refuse, json::Positional::Short};

// For "ClaudeRole" the message ends in "untagged enum ClaudeRole". It names the type alone, not
// the reason each shape was refused.
json::Error untagged(std::string_view name) {
  std::string message = "data did not match any variant of untagged enum " + std::string(name);
  return json::Error{"", "variant", 0, message, message};
}

}  // namespace

// The static is built at the first call, with other threads waiting until it is ready, and later
// calls return the same object. The schemas below follow this pattern.
const json::Schema<InheritPrimary>& InheritPrimary::json_schema() {
  static const auto& s = never_destroyed(json::Schema<InheritPrimary>(
      "InheritPrimary", {json::required("inherit_primary", &InheritPrimary::inherit_primary)},
      kRecord<InheritPrimary>));
  return s;
}

const json::Schema<ModelSelection>& ModelSelection::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ModelSelection>("ModelSelection",
                                              {
                                                  json::required("model", &ModelSelection::model),
                                                  json::optional("name", &ModelSelection::name),
                                                  json::optional("context", &ModelSelection::context),
                                              },
                                              kRecord<ModelSelection>));
  return s;
}

// `extra` is read here by its declared type through `json::optional`, whereas the `extra` of the
// Codex and OpenCode records is a free object and goes through `normalised`.
const json::Schema<ClaudeConfig>& ClaudeConfig::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ClaudeConfig>(
      "ClaudeConfig",
      {
          json::required("primary", &ClaudeConfig::primary),
          json::required("haiku", &ClaudeConfig::haiku),
          json::required("sonnet", &ClaudeConfig::sonnet),
          json::required("opus", &ClaudeConfig::opus),
          json::optional("fable", &ClaudeConfig::fable),
          json::optional("context_window", &ClaudeConfig::context_window),
          json::optional("max_output_tokens", &ClaudeConfig::max_output_tokens),
          json::optional("extra", &ClaudeConfig::extra),
      },
      kRecord<ClaudeConfig>));
  return s;
}

const json::Schema<CodexConfig>& CodexConfig::json_schema() {
  static const auto& s = never_destroyed(json::Schema<CodexConfig>(
      "CodexConfig",
      {
          json::required("model", &CodexConfig::model),
          json::optional("reasoning_effort", &CodexConfig::reasoning_effort),
          json::optional("reasoning_summary", &CodexConfig::reasoning_summary),
          json::optional("verbosity", &CodexConfig::verbosity),
          json::optional("context_window", &CodexConfig::context_window),
          json::optional("auto_compact_token_limit", &CodexConfig::auto_compact_token_limit),
          free_object("extra", &CodexConfig::extra),
      },
      kRecord<CodexConfig>));
  return s;
}

const json::Schema<ModelLimit>& ModelLimit::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ModelLimit>("ModelLimit",
                                          {
                                              json::required("context", &ModelLimit::context),
                                              json::optional("input", &ModelLimit::input),
                                              json::required("output", &ModelLimit::output),
                                          },
                                          kRecord<ModelLimit>));
  return s;
}

const json::Schema<Modalities>& Modalities::json_schema() {
  static const auto& s = never_destroyed(json::Schema<Modalities>("Modalities",
                                          {
                                              json::omit_empty("input", &Modalities::input),
                                              json::omit_empty("output", &Modalities::output),
                                          },
                                          kRecord<Modalities>));
  return s;
}

const json::Schema<InterleavedField>& InterleavedField::json_schema() {
  static const auto& s = never_destroyed(json::Schema<InterleavedField>(
      "InterleavedField", {json::required("field", &InterleavedField::field)},
      kRecord<InterleavedField>));
  return s;
}

const json::Schema<OpenCodeModel>& OpenCodeModel::json_schema() {
  using M = OpenCodeModel;
  static const auto& s = never_destroyed(json::Schema<M>(
      "OpenCodeModel",
      {
          json::optional("name", &M::name),
          json::optional("reasoning", &M::reasoning),
          json::optional("attachment", &M::attachment),
          json::optional("tool_call", &M::tool_call),
          json::optional("temperature", &M::temperature),
          json::optional("limit", &M::limit),
          json::optional("modalities", &M::modalities),
          json::optional("interleaved", &M::interleaved),
          free_object("options", &M::options),
          json::Field<M>{
              "variants", json::Presence::Optional,
              [](M& m, const json::Value& v) -> std::expected<void, json::Error> {
                if (!v.is_object()) return std::unexpected(json::type_error("an object", v, "a map"));
                std::unordered_map<std::string, json::Value> variants;
                for (const json::Member& member : v.as_object()) {
                  auto object = read_free_object(member.value);
                  // The variant's name goes along with the error, since the inner reader knows
                  // only the value. A variant that is null, a list or a scalar ends here.
                  if (!object) return std::unexpected(json::nest(std::move(object.error()), member.key));
                  // A repeated variant name keeps its later object, the same rule `normalised`
                  // applies: "fast" given first as {"a":1} and then as {"a":2} is held as {"a":2}.
                  variants.insert_or_assign(member.key, std::move(*object));
                }
                // Assigned only after the whole map has been read, so a bad variant leaves the
                // record's field as it was.
                m.variants = std::move(variants);
                return {};
              },
              [](const M& m) -> std::optional<json::Value> {
                // Absent and empty differ: no map leaves the member out, while an empty map is
                // still written.
                if (!m.variants) return std::nullopt;
                return json::write_map(*m.variants);
              }},
          free_object("extra", &M::extra),
      },
      kRecord<M>));
  return s;
}

const json::Schema<OpenCodeConfig>& OpenCodeConfig::json_schema() {
  static const auto& s = never_destroyed(json::Schema<OpenCodeConfig>(
      "OpenCodeConfig",
      {
          json::required("default_model", &OpenCodeConfig::default_model),
          json::required("models", &OpenCodeConfig::models),
      },
      kRecord<OpenCodeConfig>));
  return s;
}

// Only `version` is required, so a document without an agent section passes this schema. The
// schema knows nothing of the selected agents; those go to `validate` on import and export.
const json::Schema<ModelConfig>& ModelConfig::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ModelConfig>("ModelConfig",
                                           {
                                               json::required("version", &ModelConfig::version),
                                               json::optional("claude", &ModelConfig::claude),
                                               json::optional("opencode", &ModelConfig::opencode),
                                               json::optional("codex", &ModelConfig::codex),
                                           },
                                           kRecord<ModelConfig>));
  return s;
}

// --- Reading -----------------------------------------------------------------------------------

std::expected<ModelConfig, json::Error> read(const json::Value& value) {
  // Differs from `read_text` in the form handed down, Sorted here and Text there. The codecs for
  // untagged values pass it on to the schemas of their alternatives.
  return ModelConfig::json_schema().read(value, Form::Sorted);
}

namespace {

// "line L column C" of a byte offset, both counted from 1.
std::string line_column(std::string_view text, std::size_t offset) {
  // An offset past the end is pulled back, so the answer is then the position just after the last
  // byte.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<ModelConfig, json::Error> read_text(std::string_view text) {
  json::ReadOptions options;
  // This limit also bounds the recursion of `normalised`, which goes one call deeper for each
  // level of a free object.
  options.max_depth = 127;
  // Repeated names must survive the parse, because the readers of free objects and variants settle
  // them by keeping the later value.
  options.duplicates = json::Duplicates::Keep;
  options.bom = json::Bom::Refuse;
  auto value = json::parse(text, options);
  if (!value) {
    json::Error e = std::move(value.error());
    // Parser rules without a wording of their own are reported as a syntax error.
    const std::string_view what = e.rule == "trailing_json" ? "trailing characters"
                                  : e.rule == "depth"       ? "recursion limit exceeded"
                                  : e.rule == "utf8"        ? "invalid unicode in string"
                                  : e.rule == "number"      ? "number out of range"
                                                            : "syntax error";
    e.message = std::string(what) + " at " + line_column(text, e.offset);
    return std::unexpected(std::move(e));
  }
  return ModelConfig::json_schema().read(*value, Form::Text);
}

// --- Writing -----------------------------------------------------------------------------------

json::Value to_value(const ModelConfig& config) {
  // Sorts the record's own members as well as the free objects, so neither the schemas' field
  // order nor the unordered variants map decides the order of the result.
  return normalised(ModelConfig::json_schema().write(config));
}

std::string compact(const ModelConfig& config) {
  // Leaves out the sort made by `to_value`, so this text is not the canonical form and should not
  // be compared with an export.
  return json::write(ModelConfig::json_schema().write(config));
}

// --- Canonical form, import, export -------------------------------------------------------------

std::expected<std::string, contract::CommandError> canonical_json(const json::Value& value) {
  // Whatever stops the canonical writer is answered as "encoding" at the root; its own error is
  // dropped.
  auto text = json::canonical(value, json::CanonicalOptions{.exact_integers = true});
  if (!text) return std::unexpected(contract::CommandError::model_config_invalid("/", "encoding"));
  return std::move(*text);
}

std::expected<ModelConfig, contract::CommandError> import_json(std::string_view text,
                                                               std::span<const std::string> agents,
                                                               std::span<const std::string> catalog) {
  // Checked before parsing, so oversized text costs no parse. Empty text gets "max_size" as well,
  // not "json"; text of exactly `kMaxSerializedBytes` bytes passes.
  if (text.empty() || text.size() > kMaxSerializedBytes) {
    return std::unexpected(contract::CommandError::model_config_invalid("/", "max_size"));
  }
  auto config = read_text(text);
  // Malformed JSON and well-formed JSON that does not fit the schema get the same answer; the
  // message and position from `read_text` stop here.
  if (!config) return std::unexpected(contract::CommandError::model_config_invalid("/", "json"));
  // Comes last because it works on the typed record; its error reaches the caller unchanged.
  if (auto valid = validate(*config, agents, catalog); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*config);
}

std::expected<std::string, contract::CommandError> export_json(const ModelConfig& config,
                                                               std::span<const std::string> agents,
                                                               std::span<const std::string> catalog) {
  // Validating before writing means a refused configuration yields an error and no text.
  if (auto valid = validate(config, agents, catalog); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return canonical_json(to_value(config));
}

}  // namespace quorlane::desktop::model_config

namespace quorlane::json {

using desktop::model_config::ClaudeContext;
using desktop::model_config::ClaudeRole;
using desktop::model_config::InheritPrimary;
using desktop::model_config::Interleaved;
using desktop::model_config::InterleavedField;
using desktop::model_config::ModelSelection;

std::expected<ClaudeContext, Error> Codec<ClaudeContext>::read(const Value& v) {
  if (auto r = read_unit_variant(v, "1m"); !r) return std::unexpected(std::move(r.error()));
  return ClaudeContext::OneM;
}

std::expected<ClaudeRole, Error> Codec<ClaudeRole>::read(const Value& v, Form form) {
  // An object holding both `inherit_primary` and `model` is refused by both schemas, since each
  // rejects keys it does not know. {"model":"x"} fails here for want of `inherit_primary` and is
  // read by the next attempt.
  if (auto inherit = InheritPrimary::json_schema().read(v, form)) return ClaudeRole(*inherit);
  if (auto selection = ModelSelection::json_schema().read(v, form)) {
    return ClaudeRole(std::move(*selection));
  }
  // Both attempts' errors are dropped, so a misspelt key inside a selection shows up only as this
  // general mismatch.
  return std::unexpected(desktop::model_config::untagged("ClaudeRole"));
}

Value Codec<ClaudeRole>::write(const ClaudeRole& role) {
  if (const auto* inherit = std::get_if<InheritPrimary>(&role)) {
    return InheritPrimary::json_schema().write(*inherit);
  }
  // `std::get` throws when the role holds something else, so a new alternative needs a branch here
  // and an attempt in `read`.
  return ModelSelection::json_schema().write(std::get<ModelSelection>(role));
}

std::expected<Interleaved, Error> Codec<Interleaved>::read(const Value& v, Form form) {
  // A plain boolean is taken before the schema is tried; false is a value in its own right, not a
  // missing setting.
  if (v.is_bool()) return Interleaved(v.as_bool());
  if (auto field = InterleavedField::json_schema().read(v, form)) return Interleaved(std::move(*field));
  return std::unexpected(desktop::model_config::untagged("Interleaved"));
}

Value Codec<Interleaved>::write(const Interleaved& interleaved) {
  // Tests the pointer, not the flag: a held false still gives a non-null pointer and is written as
  // false.
  if (const bool* flag = std::get_if<bool>(&interleaved)) return Value(*flag);
  return InterleavedField::json_schema().write(std::get<InterleavedField>(interleaved));
}

}  // namespace quorlane::json
