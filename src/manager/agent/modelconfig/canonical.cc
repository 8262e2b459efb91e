/*
 * Turns the typed model configuration into JSON values and writes those as canonical text.
 * `canonical` calls `config_to_value`, which uses one converter per section, and hands the tree to
 * `marshal_jcs`. The converters leave out an optional field that is not set, so an unset name and
 * an empty one give different bytes. The order of the `set` calls has no effect on the text,
 * because the writer sorts the members.
 */
#include "manager/agent/modelconfig/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/json_canonical.h"

namespace quorlane::agent::modelconfig {

namespace {

ValidationError fail(std::string_view rule) { return ValidationError{"", std::string(rule)}; }

}  // namespace

std::expected<void, ValidationError> append_jcs(std::string& out, const JsonValue& value) {
  if (auto r = json::append_canonical(out, value); !r) return std::unexpected(fail(r.error()));
  return {};
}

std::expected<std::string, ValidationError> marshal_jcs(const JsonValue& value) {
  auto r = json::canonical(value);
  if (!r) return std::unexpected(fail(r.error()));
  return std::move(*r);
}

// --- The model configuration -------------------------------------------------------------------

JsonValue model_to_value(const Model& model) {
  JsonValue v = json::Object{};
  v.set("model", model.model);
  if (model.name) v.set("name", *model.name);
  // Whatever `model.context` holds, the text written is "1m"; its truth decides whether the member
  // appears.
  if (model.context) v.set("context", "1m");
  return v;
}

// A role that holds no `Model` becomes {"inherit_primary": true}, so inheriting is written out and
// differs from a role that is missing.
JsonValue role_to_value(const Role& role) {
  if (const Model* m = std::get_if<Model>(&role)) return model_to_value(*m);
  return json::Object{{"inherit_primary", true}};
}

namespace {

JsonValue claude_to_value(const ClaudeConfig& c) {
  JsonValue v = json::Object{};
  v.set("primary", model_to_value(c.primary));
  // The one role that may be missing; the other three are written each time.
  if (c.fable) v.set("fable", role_to_value(*c.fable));
  v.set("haiku", role_to_value(c.haiku));
  v.set("sonnet", role_to_value(c.sonnet));
  v.set("opus", role_to_value(c.opus));
  if (c.context_window) v.set("context_window", *c.context_window);
  if (c.max_output_tokens) v.set("max_output_tokens", *c.max_output_tokens);
  if (!c.extra.empty()) {
    JsonValue extra = json::Object{};
    // Appends without a search for an equal name, so distinct member names rest on `c.extra`.
    for (const auto& [name, text] : c.extra) extra.as_object().push_back({name, text});
    v.set("extra", std::move(extra));
  }
  return v;
}

JsonValue codex_to_value(const CodexConfig& c) {
  JsonValue v = json::Object{};
  v.set("model", c.model);
  if (c.reasoning_effort) v.set("reasoning_effort", *c.reasoning_effort);
  if (c.reasoning_summary) v.set("reasoning_summary", *c.reasoning_summary);
  if (c.verbosity) v.set("verbosity", *c.verbosity);
  if (c.context_window) v.set("context_window", *c.context_window);
  if (c.auto_compact_token_limit) v.set("auto_compact_token_limit", *c.auto_compact_token_limit);
  // The type test comes first because `as_object` needs an object; an empty object is dropped, as
  // `claude_to_value` does with its empty `extra`.
  if (c.extra.is_object() && !c.extra.as_object().empty()) v.set("extra", c.extra);
  return v;
}

JsonValue strings_to_value(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

JsonValue opencode_model_to_value(const OpenCodeModelConfig& m) {
  JsonValue v = json::Object{};
  if (m.name) v.set("name", *m.name);
  if (m.reasoning) v.set("reasoning", *m.reasoning);
  if (m.attachment) v.set("attachment", *m.attachment);
  if (m.tool_call) v.set("tool_call", *m.tool_call);
  if (m.temperature) v.set("temperature", *m.temperature);
  if (m.limit) {
    JsonValue limit = json::Object{};
    limit.set("context", m.limit->context);
    if (m.limit->input) limit.set("input", *m.limit->input);
    limit.set("output", m.limit->output);
    v.set("limit", std::move(limit));
  }
  if (m.modalities) {
    // Modalities that are set but have two empty lists still give "modalities": {}, which keeps
    // them apart from unset ones.
    JsonValue modalities = json::Object{};
    if (!m.modalities->input.empty()) modalities.set("input", strings_to_value(m.modalities->input));
    if (!m.modalities->output.empty()) {
      modalities.set("output", strings_to_value(m.modalities->output));
    }
    v.set("modalities", std::move(modalities));
  }
  if (m.interleaved) {
    // Three outcomes: no member when unset, `true` when set without a field name, and an object
    // such as {"field": "x"} with one.
    if (m.interleaved->field) {
      v.set("interleaved", json::Object{{"field", *m.interleaved->field}});
    } else {
      v.set("interleaved", true);
    }
  }
  // From here on presence alone decides, so an `extra` that is set but empty is still written,
  // unlike the `extra` of the other two sections.
  if (m.options) v.set("options", *m.options);
  if (m.variants) {
    JsonValue variants = json::Object{};
    for (const auto& [name, tree] : *m.variants) variants.as_object().push_back({name, tree});
    v.set("variants", std::move(variants));
  }
  if (m.extra) v.set("extra", *m.extra);
  return v;
}

JsonValue opencode_to_value(const OpenCodeConfig& c) {
  JsonValue models = json::Object{};
  for (const auto& [id, model] : c.models) {
    models.as_object().push_back({id, opencode_model_to_value(model)});
  }
  return json::Object{{"default_model", c.default_model}, {"models", std::move(models)}};
}

}  // namespace

JsonValue config_to_value(const Config& config) {
  JsonValue v = json::Object{};
  v.set("version", config.version);
  // A missing section leaves no member; `decode_structural` takes the agents in scope from the
  // members it finds.
  if (config.claude) v.set("claude", claude_to_value(*config.claude));
  if (config.opencode) v.set("opencode", opencode_to_value(*config.opencode));
  if (config.codex) v.set("codex", codex_to_value(*config.codex));
  return v;
}

std::expected<std::string, ValidationError> canonical(const Config& config) {
  return marshal_jcs(config_to_value(config));
}

}  // namespace quorlane::agent::modelconfig
