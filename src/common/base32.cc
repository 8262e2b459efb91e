/*
 * Turns bytes into Base32 text by pushing them through a bit buffer and taking five bits at a
 * time.
 */
#include "common/base32.h"

#include <cstdint>

namespace quorlane::base32 {

std::string encode_unpadded(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // One byte leaves 3 bits, shifted left by 2.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace quorlane::base32
