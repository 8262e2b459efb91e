#pragma once
// Small cryptographic helpers over OpenSSL shared by every subsystem.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace quorlane::crypto {

// The 32 raw bytes of SHA-256 of the bytes.
std::string sha256(std::string_view bytes);

// Two lowercase hexadecimal digits per byte.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

inline constexpr std::size_t kHmacSha256Bytes = 32;

// HMAC-SHA-256 (RFC 2104) of `message` under `key`: 32 bytes, kept in a wiped buffer since a
// MAC is often a derived key.
secret::Bytes hmac_sha256(std::string_view key, std::string_view message);

// True when the two byte strings are equal; for MACs and other secrets: the time taken does not
// depend on where they differ (only on whether their lengths do).
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace quorlane::crypto
