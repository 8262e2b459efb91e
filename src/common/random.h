#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <expected>
#include <string>

#include "common/secret.h"

namespace quorlane::random {

// The random source failed; `code` is the crypto library's error code, 0 when it gave none.
struct Error {
  unsigned long code = 0;
  std::string message() const;
};

// `count` random bytes, in a buffer that is wiped when released.
std::expected<secret::Bytes, Error> bytes(std::size_t count);

// A new version-4 UUID in its hyphenated lower-case form (36 characters).
std::expected<std::string, Error> uuid_v4();

}  // namespace quorlane::random
