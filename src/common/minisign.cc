/*
 * Turns minisign text into structs of raw bytes and back, and signs or checks messages with
 * OpenSSL's Ed25519. Parsing splits the text into lines, decodes the Base64 ones and cuts them at
 * fixed offsets; checking then takes the parsed key and signature together. Signing and checking
 * must build the same two inputs: the message or its digest, then the raw first signature followed
 * by the trusted comment. A change to either input on one side has to be made on the other.
 */
#include "common/minisign.h"

#include <openssl/evp.h>

#include <cctype>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/openssl.h"
#include "common/random.h"

namespace quorlane::minisign {

namespace {

// Public key lines carry this tag too, whichever algorithm the signatures use. It differs from the
// prehashed tag only in case, so tags must be compared exactly.
constexpr std::string_view kPure = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kBlake2bBytes = 64;

// The text's lines; a final line feed ends the last line rather than starting an empty one, and
// one carriage return before a line feed is dropped. Any other carriage return stays in its line,
// where `one_line` refuses it in a comment: what is read is then exactly what was written.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text` and last only as long as its bytes. "a\r\nb\n" gives "a" and "b",
  // "a\n\n" gives "a" and an empty line, and an empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // An unterminated last line has to stop here: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A comment is one line of bytes: no carriage return, line feed or NUL, so that writing it and
// reading it back gives the same bytes, which for the trusted comment are the signed ones.
bool one_line(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The digest as 64 raw bytes, not hex, because these bytes are what Ed25519 signs in prehashed
// mode.
std::optional<std::string> blake2b512(std::string_view message) {
  unsigned char digest[kBlake2bBytes];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, EVP_blake2b512(), nullptr) != 1 ||
      size != kBlake2bBytes) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Ed25519 verification; nothing when the library fails.
std::optional<bool> ed25519_verify(std::string_view key, std::string_view signature,
                                   std::string_view message) {
  // Declared first so that it is destroyed last, after the context and key have been freed.
  ossl::ErrorQueueGuard guard;
  ossl::Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;  // not a point of the curve
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing. That holds in prehashed
  // mode too, where `message` is already the BLAKE2b digest.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::nullopt;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Gives the raw 64-byte signature, or nothing on failure. A seed of the wrong length makes the key
// creation fail and ends the same way.
std::optional<std::string> ed25519_sign(const secret::Bytes& seed, std::string_view message) {
  ossl::ErrorQueueGuard guard;
  ossl::Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
      seed.size()));
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::nullopt;
  }
  std::string out(kSignatureBytes, '\0');
  // In and out: the room in the buffer before the call, the length written after it.
  std::size_t size = out.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != kSignatureBytes) {
    return std::nullopt;
  }
  return out;
}

// The key id as minisign shows it: the 8 bytes as one little-endian number in upper-case hex.
std::string key_id_text(std::string_view key_id) {
  // The bytes 01 02 03 04 05 06 07 AB come out as "AB07060504030201".
  std::string reversed(key_id.rbegin(), key_id.rend());
  std::string text = crypto::hex(reversed);
  // The cast to unsigned char matters: toupper is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string_view error_text(Error error) {
  switch (error) {
    case Error::Malformed: return "malformed minisign data";
    case Error::CommentNotOneLine:
      return "a comment holds a carriage return, a line feed or a NUL byte";
    case Error::KeyIdMismatch: return "signature made with another key";
    case Error::InvalidSignature: return "signature verification failed";
    case Error::InvalidGlobal: return "trusted comment signature verification failed";
    case Error::Unavailable: return "cryptographic library failure";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new error lacks its text.
  return "minisign failure";
}

std::expected<PublicKey, Error> parse_public_key(std::string_view text) {
  auto found = lines(text);
  // A first line without the prefix is not removed, so two such lines fail the count below. A
  // single line is taken as the key line itself.
  if (found.size() == 2 && found[0].starts_with(kUntrusted)) {
    found.erase(found.begin());
  }
  if (found.size() != 1) return std::unexpected(Error::Malformed);
  auto raw = base64::decode(found[0]);
  // 2 + 8 + 32 = 42 bytes: the tag at 0, the key id at 2 and the key at 10. The exact size keeps
  // both cuts below in range.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || !raw->starts_with(kPure)) {
    return std::unexpected(Error::Malformed);
  }
  return PublicKey{.key_id = raw->substr(2, kKeyIdBytes), .key = raw->substr(2 + kKeyIdBytes)};
}

std::expected<Signature, Error> parse_signature(std::string_view text) {
  const auto found = lines(text);
  // The count is tested first, which makes the indexing valid. The untrusted comment is checked
  // for its prefix and then dropped; `Signature` does not hold it.
  if (found.size() != 4 || !found[0].starts_with(kUntrusted) || !found[2].starts_with(kTrusted)) {
    return std::unexpected(Error::Malformed);
  }
  auto raw = base64::decode(found[1]);
  auto global = base64::decode(found[3]);
  // The first block is 2 + 8 + 64 = 74 bytes, with the signature at offset 10. The global
  // signature is bare, with no tag or key id.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global ||
      global->size() != kSignatureBytes) {
    return std::unexpected(Error::Malformed);
  }
  const std::string_view trusted = found[2].substr(kTrusted.size());
  if (!one_line(trusted)) return std::unexpected(Error::CommentNotOneLine);
  Signature out;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == kPure) {
    out.algorithm = Algorithm::Pure;
  } else if (algorithm == kPrehashed) {
    out.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected(Error::Malformed);
  }
  out.key_id = raw->substr(2, kKeyIdBytes);
  out.signature = raw->substr(2 + kKeyIdBytes);
  out.trusted_comment = std::string(trusted);
  out.global_signature = std::move(*global);
  return out;
}

std::expected<std::string, Error> verify(const PublicKey& key, const Signature& signature,
                                         std::string_view message) {
  // Both structs can be filled in without the parsers, so the lengths are checked again here.
  if (key.key_id.size() != kKeyIdBytes || key.key.size() != kPublicKeyBytes ||
      signature.signature.size() != kSignatureBytes ||
      signature.global_signature.size() != kSignatureBytes) {
    return std::unexpected(Error::Malformed);
  }
  // Compared before any cryptography, so that a wrong key gets its own error instead of
  // InvalidSignature. The id is in neither signed input.
  if (signature.key_id != key.key_id) return std::unexpected(Error::KeyIdMismatch);
  std::optional<std::string> digest;
  if (signature.algorithm == Algorithm::Prehashed) {
    digest = blake2b512(message);
    if (!digest) return std::unexpected(Error::Unavailable);
  }
  // The conditional yields a view, into `digest` when there is one, so `digest` must outlive the
  // call.
  auto valid = ed25519_verify(key.key, signature.signature, digest ? *digest : message);
  if (!valid) return std::unexpected(Error::Unavailable);
  if (!*valid) return std::unexpected(Error::InvalidSignature);
  // The input is the 64 raw signature bytes, then the comment without its prefix: for "v2", 66
  // bytes. The comment is returned only after this check holds.
  valid = ed25519_verify(key.key, signature.global_signature,
                         signature.signature + signature.trusted_comment);
  if (!valid) return std::unexpected(Error::Unavailable);
  if (!*valid) return std::unexpected(Error::InvalidGlobal);
  return signature.trusted_comment;
}

std::string public_key_line(const PublicKey& key) {
  // The reverse of `parse_public_key`. With fields of the right length this is 42 bytes, a
  // multiple of three, so the Base64 needs no padding. The lengths are not checked here.
  return base64::encode(std::string(kPure) + key.key_id + key.key);
}

std::string public_key_file(const PublicKey& key) {
  return std::string(kUntrusted) + "minisign public key " + key_id_text(key.key_id) + "\n" +
         public_key_line(key) + "\n";
}

std::expected<KeyPair, Error> from_seed(std::string_view seed, std::string_view key_id) {
  if (seed.size() != 32 || key_id.size() != kKeyIdBytes) return std::unexpected(Error::Malformed);
  ossl::ErrorQueueGuard guard;
  ossl::Ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
      seed.size()));
  std::string public_key(kPublicKeyBytes, '\0');
  std::size_t size = public_key.size();
  // The public key is derived from the seed, so the two halves of the pair always match.
  if (!pkey || EVP_PKEY_get_raw_public_key(
                   pkey.get(), reinterpret_cast<unsigned char*>(public_key.data()), &size) != 1 ||
      size != kPublicKeyBytes) {
    return std::unexpected(Error::Unavailable);
  }
  // The seed is copied into the pair; the caller's own bytes are left as they were.
  return KeyPair{.public_key = {.key_id = std::string(key_id), .key = std::move(public_key)},
                 .private_key = secret::Bytes(seed)};
}

std::expected<KeyPair, Error> generate() {
  auto seed = random::bytes(32);
  // The id is random, not derived from the key. Both buffers are wiped when this function returns.
  auto key_id = random::bytes(kKeyIdBytes);
  if (!seed || !key_id) return std::unexpected(Error::Unavailable);
  return from_seed(*seed, *key_id);
}

std::expected<std::string, Error> sign(const KeyPair& pair, std::string_view message,
                                       std::string_view trusted_comment, Algorithm algorithm,
                                       std::string_view untrusted_comment) {
  // A line break inside a comment would add a line, and `parse_signature` accepts exactly four.
  if (!one_line(trusted_comment) || !one_line(untrusted_comment)) {
    return std::unexpected(Error::CommentNotOneLine);
  }
  if (pair.public_key.key_id.size() != kKeyIdBytes) return std::unexpected(Error::Malformed);
  std::optional<std::string> digest;
  if (algorithm == Algorithm::Prehashed) {
    digest = blake2b512(message);
    if (!digest) return std::unexpected(Error::Unavailable);
  }
  auto signature = ed25519_sign(pair.private_key, digest ? *digest : message);
  if (!signature) return std::unexpected(Error::Unavailable);
  // Made second because it covers the first signature, in raw form rather than Base64.
  auto global = ed25519_sign(pair.private_key, *signature + std::string(trusted_comment));
  if (!global) return std::unexpected(Error::Unavailable);
  // The tag must follow the branch taken above, as it tells the verifier whether to hash the
  // message first.
  const std::string_view tag = algorithm == Algorithm::Prehashed ? kPrehashed : kPure;
  return std::string(kUntrusted) + std::string(untrusted_comment) + "\n" +
         base64::encode(std::string(tag) + pair.public_key.key_id + *signature) + "\n" +
         std::string(kTrusted) + std::string(trusted_comment) + "\n" + base64::encode(*global) +
         "\n";
}

}  // namespace quorlane::minisign
