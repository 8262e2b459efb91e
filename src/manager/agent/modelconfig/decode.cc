#include "manager/agent/modelconfig/decode.h"

#include <vector>

#include "common/utf8.h"
#include "manager/agent/modelconfig/validate.h"

namespace quorlane::agent::modelconfig {

namespace {

ValidationError at_root(std::string_view rule) { return ValidationError{"", std::string(rule)}; }

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the whole text, before parsing, for \u escapes that name no character: a
// surrogate without its partner or fewer than four hexadecimal digits. Only an unescaped
// quotation mark opens or closes a string.
bool escapes_well_formed(std::string_view s) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    // A backslash outside a string is passed over here and left to the parser.
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const auto unit = hex_quad(s, i + 2);
    if (!unit || is_low_surrogate(*unit)) return false;
    if (is_high_surrogate(*unit)) {
      // The low half must follow at once, and the string cannot end the text there.
      if (s.size() < i + 13 || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
      const auto low = hex_quad(s, i + 8);
      if (!low || !is_low_surrogate(*low)) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return true;
}

std::vector<Agent> sections_present(const json::Object& root) {
  std::vector<Agent> agents;
  // Walking `kAgents` on the outside gives its order, not that of the document.
  for (Agent a : kAgents) {
    for (const json::Member& m : root) {
      if (m.key == agent_id(a)) {
        agents.push_back(a);
        break;
      }
    }
  }
  return agents;
}

}  // namespace

std::optional<std::uint16_t> hex_quad(std::string_view text, std::size_t index) {
  // The first test keeps the unsigned subtraction from wrapping round when `index` lies past the
  // end.
  if (index > text.size() || text.size() - index < 4) return std::nullopt;
  std::uint16_t value = 0;
  for (std::size_t k = index; k < index + 4; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // For "00e9" the value runs 0, 0, 14, 14 * 16 + 9 = 233; four digits cannot exceed 65535.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::expected<JsonValue, ValidationError> decode_value(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = kMaxDepth;
  options.max_string_bytes = kMaxStringBytes;
  options.max_array_elements = kMaxArrayElements;
  options.duplicates = json::Duplicates::Refuse;
  options.bom = json::Bom::Refuse;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(ValidationError{value.error().path, value.error().rule});
  return std::move(*value);
}

std::expected<json::Object, ValidationError> decode_config_object(std::string_view bytes) {
  if (bytes.size() > kMaxDocumentBytes) return std::unexpected(at_root("size"));
  if (!utf8::valid(bytes)) return std::unexpected(at_root("utf8"));
  if (!escapes_well_formed(bytes)) return std::unexpected(at_root("unicode"));
  auto value = decode_value(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(at_root("object"));
  return std::move(value->as_object());
}

std::expected<Config, ValidationError> decode_structural(std::string_view bytes) {
  auto root = decode_config_object(bytes);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::vector<Agent> agents = sections_present(*root);
  return parse_config(*root, agents, {}, /*check_catalog=*/false);
}

std::expected<Config, ValidationError> decode(std::string_view bytes, std::span<const Agent> agents,
                                              std::span<const std::string> catalog) {
  auto root = decode_config_object(bytes);
  if (!root) return std::unexpected(std::move(root.error()));
  // `agents` comes from the caller and may differ from the sections in the document;
  // `parse_config` gets both.
  return parse_config(*root, agents, catalog, /*check_catalog=*/true);
}

}  // namespace quorlane::agent::modelconfig
