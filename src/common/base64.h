#pragma once
// Base64 of RFC 4648: the standard alphabet (section 4) with or without padding, and the URL-safe
// alphabet (section 5) without padding. Decoders are strict: they refuse any character outside the
// alphabet, whitespace included, a wrong amount of padding, and unused bits that are not zero,
// so every byte string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

// Standard alphabet, never padded. Refuses "=" anywhere.
std::string encode_unpadded(std::string_view bytes);
std::optional<std::string> decode_unpadded(std::string_view text);

// URL-safe alphabet ("-" and "_" for 62 and 63), never padded.
std::string encode_url(std::string_view bytes);
// Refuses "=" anywhere.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace quorlane::base64
