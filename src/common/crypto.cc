#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace quorlane::crypto {

namespace {

// The library keeps its state to the end of the process: by default it registers an exit handler
// at its first use that frees that state, under any thread still at work (a manager session, a
// router thread) when exit runs. The application ends through _exit, which runs no exit handler;
// a test binary or a tool that returns from main does run them. Asked as the program is loaded,
// before any use, so that no handler is ever registered; after the program's own first
// constructors (priority 101), one of which may still give the library its allocator.
__attribute__((constructor(102))) void keep_library_state_to_the_end() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

std::string sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

secret::Bytes hmac_sha256(std::string_view key, std::string_view message) {
  secret::Bytes out;
  out.resize(kHmacSha256Bytes);
  unsigned int length = 0;
  // A one-shot HMAC with SHA-256 only fails when the library cannot allocate; nothing sensible
  // can carry on then.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
      length != kHmacSha256Bytes) {
    std::abort();
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorlane::crypto
