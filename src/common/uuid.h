#pragma once
// Reading UUIDs in their usual text forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorlane::uuid {

// The 16 bytes of a UUID written hyphenated, as 32 digits, in braces or as a URN, digits in
// either case.
std::optional<std::array<std::uint8_t, 16>> parse(std::string_view text);

}  // namespace quorlane::uuid
