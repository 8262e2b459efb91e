/*
 * Turns a setting's value from its TOML or JSON text into a one-member JSON object, and back into
 * text. Both formats are first read into one JSON tree, so the later steps seldom need to tell
 * them apart. `kept_form` accepts its structured form only after `from_kept_form` has restored it,
 * so the two must change together. A text that cannot be read gives an empty result.
 */
#include "manager/agent/taken.h"

#include <string>
#include <utility>

#include "common/json_secret.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/render.h"
#include "manager/agent/toml.h"

namespace quorlane::agent {

std::optional<secret::SecretString> any_jcs_text(const json::Value& value) {
  std::string text;
  if (!modelconfig::append_jcs(text, value)) {
    // A failed append may have left part of the value in the text.
    secret::wipe(text);
    return std::nullopt;
  }
  return secret::SecretString(std::move(text));
}

Format taken_format(Agent agent, std::string_view owned_path) {
  return agent == Agent::codex && !owned_path.starts_with("auth.") ? Format::toml
                                                                        : Format::json;
}

namespace {

// A value held as its own text, read: TOML as the JSON `toml_value_to_json` gives, in a tree
// wiped when released.
std::optional<secret::WipedJson> taken_json(Format format, std::string_view text) {
  if (format == Format::toml) {
    const auto value = decode_toml_value(text);
    if (!value) return std::nullopt;
    return secret::WipedJson(toml_value_to_json(*value));
  }
  auto value = modelconfig::decode_value(text);
  if (!value) return std::nullopt;
  return secret::WipedJson(std::move(*value));
}

}  // namespace

// Spacing and member order drop out: `{"b":1, "a":2}` and `{"a":2,"b":1}` both give
// `{"a":2,"b":1}`.
std::optional<secret::SecretString> taken_jcs(Format format, std::string_view text) {
  const auto held = taken_json(format, text);
  return held ? any_jcs_text(held->value()) : std::nullopt;
}

std::optional<secret::SecretString> from_kept_form(Format format, const json::Member& kept) {
  if (kept.key == "text") {
    // The text is returned as it stands, without being parsed again; an empty one is refused.
    if (!kept.value.is_string() || kept.value.as_string().empty()) return std::nullopt;
    return secret::SecretString(kept.value.as_string());
  }
  if (kept.key != "value") return std::nullopt;
  if (format != Format::toml) return any_jcs_text(kept.value);
  // No TOML value reads as JSON null.
  if (kept.value.is_null()) return std::nullopt;
  auto text = encode_toml_value(toml_from_json(kept.value));
  if (!text) return std::nullopt;
  return secret::SecretString(std::move(*text));
}

std::optional<json::Object> kept_form(Format format, std::string_view text) {
  const auto held = taken_json(format, text);
  if (!held) return std::nullopt;
  // The JSON form is kept as its RFC 8785 text, which writes numbers in their shortest form.
  const auto jcs = any_jcs_text(held->value());
  std::optional<json::Value> value;
  if (jcs) {
    if (auto read = modelconfig::decode_value(jcs->view())) value = std::move(*read);
  }
  if (value) {
    const secret::WipedJson canonical(std::move(*value));
    const auto back = from_kept_form(format, json::Member{"value", canonical.value()});
    bool same = false;
    if (back && format == Format::toml) {
      // TOML must come back byte for byte, so a spelling the encoder would not choose is kept as
      // text.
      same = back->view() == text;
    } else if (back) {
      // Numbers compare by their text; members in any order.
      const auto again = taken_json(format, back->view());
      // For JSON, `1.0` becomes `1` in canonical form and no longer matches, so it too is kept as
      // text.
      same = again && again->value() == held->value();
    }
    if (same) return json::Object{{"value", canonical.value()}};
  }
  // Also reached when the value has no canonical text or that text cannot be read back.
  return json::Object{{"text", json::Value(std::string(text))}};
}

}  // namespace quorlane::agent
