/*
 * Draws bytes from OpenSSL's generator through one fill loop and hands them out raw in a wiped
 * buffer or formatted as a UUID. A failure gives an error and no partial result.
 */
#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace quorlane::random {

std::string Error::message() const {
  if (code == 0) return "the random source failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string("the random source failed: ") + text.data();
}

namespace {

std::expected<void, Error> fill(unsigned char* out, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes an int, so larger counts go in pieces of at most INT_MAX. A count of zero
    // succeeds without a call.
    const int chunk = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) return std::unexpected(Error{ERR_get_error()});
    out += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  return {};
}

}  // namespace

std::expected<secret::Bytes, Error> bytes(std::size_t count) {
  secret::Bytes out;
  out.resize(count);
  if (auto filled = fill(reinterpret_cast<unsigned char*>(out.data()), count); !filled) {
    return std::unexpected(filled.error());
  }
  return out;
}

std::expected<std::string, Error> uuid_v4() {
  std::array<unsigned char, 16> raw{};
  if (auto filled = fill(raw.data(), raw.size()); !filled) return std::unexpected(filled.error());
  // The high four bits become 4: 0xab turns into 0x4b.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10: 0xff turns into 0xbf.
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[raw[i] >> 4]);
    text.push_back(kHex[raw[i] & 0x0f]);
  }
  return text;
}

}  // namespace quorlane::random
