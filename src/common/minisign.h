#pragma once
// Minisign signatures (Ed25519): reading public key and signature files, verifying a message
// against them, and making them (for the sandbox's update feed and for tests).
//
// A public key file is an untrusted comment line and a Base64 line of "Ed", an 8-byte key id
// and the 32-byte key. A signature file is an untrusted comment line, a Base64 line of the
// algorithm ("Ed": the message itself is signed; "ED": its BLAKE2b-512 digest is), the key id
// and the 64-byte signature, a "trusted comment: " line and a Base64 line of the global
// signature over the signature bytes followed by the trusted comment's text. A message
// verifies only when the key ids agree and both signatures hold, so the trusted comment is as
// authentic as the message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace quorlane::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

enum class Algorithm : std::uint8_t {
  Pure,       // "Ed": Ed25519 over the message
  Prehashed,  // "ED": Ed25519 over the message's BLAKE2b-512 digest
};

enum class Error : std::uint8_t {
  Malformed,           // not a key or signature file of this format
  CommentNotOneLine,   // a comment holds a carriage return, a line feed or a NUL byte
  KeyIdMismatch,       // the signature was made with another key
  InvalidSignature,    // the message's signature does not hold
  InvalidGlobal,       // the signature over the trusted comment does not hold
  Unavailable,         // the cryptographic library failed
};

std::string_view error_text(Error error);

struct PublicKey {
  std::string key_id;  // kKeyIdBytes raw bytes
  std::string key;     // kPublicKeyBytes raw bytes
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  std::string key_id;            // kKeyIdBytes raw bytes
  std::string signature;         // kSignatureBytes raw bytes
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // kSignatureBytes raw bytes
};

// A public key file, or its Base64 key line alone. A final line feed (or CR LF) is allowed.
std::expected<PublicKey, Error> parse_public_key(std::string_view text);
// A signature file; a final line feed (or CR LF) is allowed, nothing else after it.
std::expected<Signature, Error> parse_signature(std::string_view text);

// Checks the key id, the signature of `message` and the global signature; returns the trusted
// comment.
std::expected<std::string, Error> verify(const PublicKey& key, const Signature& signature,
                                         std::string_view message);

// The key's file: "untrusted comment: minisign public key <id in hex>" and the key line.
std::string public_key_file(const PublicKey& key);
// The key line alone.
std::string public_key_line(const PublicKey& key);

struct KeyPair {
  PublicKey public_key;
  secret::Bytes private_key;  // the 32-byte Ed25519 seed
};

// A new key pair with a random key id.
std::expected<KeyPair, Error> generate();
// The key pair of a 32-byte seed and an 8-byte key id, for reproducible fixtures.
std::expected<KeyPair, Error> from_seed(std::string_view seed, std::string_view key_id);

// A signature file for `message`. Each comment is one line: no carriage return, line feed or NUL.
std::expected<std::string, Error> sign(const KeyPair& pair, std::string_view message,
                                       std::string_view trusted_comment,
                                       Algorithm algorithm = Algorithm::Prehashed,
                                       std::string_view untrusted_comment = "signature");

}  // namespace quorlane::minisign
