#pragma once
// UTF-8 checks shared by every reader of text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::utf8 {

// Length in bytes of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool valid(std::string_view text);

struct Decoded {
  char32_t code_point;
  std::size_t length;
};
// Decodes the scalar at `pos`; nothing when the bytes there are not well-formed UTF-8.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// The text with each byte that begins no well-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without Unicode white space at either end; bytes that are not UTF-8 end the
// trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorlane::utf8
