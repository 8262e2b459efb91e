#pragma once
// Small cryptographic helpers over OpenSSL shared by every subsystem.

#include <string>
#include <string_view>

namespace quorlane::crypto {

// The 32 raw bytes of SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// Two lowercase hexadecimal digits per byte.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorlane::crypto
