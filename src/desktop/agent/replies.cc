/*
 * Checks the text form of flow identifiers and turns JSON answers into the small records and reply
 * values that the agent commands use. Answers are searched by key for the parts a command needs,
 * and a missing or wrongly typed part gives an empty optional or an error. The functions share no
 * state and can be called in any order.
 */
#include "desktop/agent/replies.h"

#include "desktop/manager.h"

namespace quorlane::desktop::agent {

bool valid_flow_id(std::string_view text) {
  std::string_view hex = text;
  if (hex.starts_with("urn:uuid:")) hex.remove_prefix(9);
  // Braces are removed only from a text of exactly 38 characters, 36 plus the pair, so a single
  // brace is left in place and fails the tests below.
  if (hex.size() == 38 && hex.front() == '{' && hex.back() == '}') hex = hex.substr(1, 36);
  std::string digits;
  if (hex.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails in both directions: a hyphen missing from one of the four places, or one standing
      // anywhere else.
      if (dash != (hex[i] == '-')) return false;
      if (!dash) digits.push_back(hex[i]);
    }
  } else if (hex.size() == 32 && text.size() == 32) {
    digits = hex;
  } else {
    return false;
  }
  for (char c : digits) {
    // The cast matters: isxdigit has undefined behaviour for a negative char, which a non-ASCII
    // byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // Both branches above leave 32 digits, so index 12 exists. It is the first digit of the third
  // group, which carries the UUID's version.
  return digits[12] == '4';
}

std::expected<void, CommandError> validate_config(const json::Value&, std::span<const std::string>,
                                                  std::span<const std::string>) {
  return {};
}
std::optional<json::Value> config_value(const json::Value& config) { return config; }
std::expected<json::Value, CommandError> import_config(std::string_view content, std::span<const std::string>,
                                                       std::span<const std::string>) {
  auto v = json::parse(content);
  if (!v) return std::unexpected(CommandError::model_config_invalid("/", "json"));
  return *v;
}
std::expected<json::Value, CommandError> export_config(const json::Value& config, std::span<const std::string>,
                                                       std::span<const std::string>) {
  return json::Value(json::write(config));
}

std::optional<Detected> read_detect(const json::Value& answer) {
  const json::Value* agents = answer.find("agents");
  if (agents == nullptr || !agents->is_array()) return std::nullopt;
  return Detected{answer, agents->as_array().size()};
}

std::expected<Catalog, CommandError> read_models_result(const json::Value& answer, std::span<const std::string>) {
  const json::Value* models = answer.find("models");
  const json::Value* token = answer.find("catalog_token");
  if (models == nullptr || token == nullptr || !models->is_array() || !token->is_string()) {
    return std::unexpected(invalid_result());
  }
  Catalog c;
  for (const auto& m : models->as_array()) c.models.push_back(m.as_string());
  c.catalog_token = token->as_string();
  return c;
}

json::Value models_reply(std::string_view flow_id, const json::Value& answer) {
  json::Object out;
  // Goes in before the answer's members are copied, so the identifier comes first in the reply.
  out.push_back({"flow_id", json::Value(flow_id)});
  for (const auto& m : answer.as_object()) out.push_back(m);
  return json::Value(std::move(out));
}

std::optional<json::Value> read_render_result(const json::Value& answer) { return answer; }
std::optional<json::Value> read_preview(const json::Value& answer) { return answer; }
std::optional<json::Value> read_write_result(const json::Value& answer) { return answer; }
std::optional<json::Value> read_cleanup_preview(const json::Value& answer) { return answer; }

}  // namespace quorlane::desktop::agent
