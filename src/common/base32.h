#pragma once
// Base32 of RFC 4648 section 6: the upper-case alphabet "A-Z2-7", without padding.

#include <string>
#include <string_view>

namespace quorlane::base32 {

std::string encode_unpadded(std::string_view bytes);

}  // namespace quorlane::base32
