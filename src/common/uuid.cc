/*
 * Turns the accepted text forms of a UUID into 16 bytes by stripping the wrapper, choosing the
 * layout from the remaining length and packing the hex digits in order. Version and variant bits
 * are not checked.
 */
#include "common/uuid.h"

namespace quorlane::uuid {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is folded to lower case, so `prefix` must already be lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse(std::string_view text) {
  if (iequals_prefix(text, "urn:uuid:")) {
    // The URN form (RFC 4122) is always hyphenated.
    text.remove_prefix(9);
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // What is left has 36 characters, so braces around 32 bare digits are refused.
    text = text.substr(1, 36);
  }
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair moves up as the second arrives: "a7" gives 0x0a, then 0xa7. Both
    // layouts hold 32 digits, so the index ends at 15.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] << 4 | v);
    ++digit;
  }
  return out;
}

}  // namespace quorlane::uuid
