// Minisign key and signature files: whatever reads is written back in the same form and reads
// back equal, and checking a message against it never crashes.
#include <string>

#include "common/base64.h"
#include "common/minisign.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void minisign(std::string_view input) {
  constexpr std::string_view kName = "minisign";
  namespace ms = quorlane::minisign;
  // A text that is no key is not a failure; the same input then goes on to the signature reader.
  if (auto key = ms::parse_public_key(input)) {
    auto again = ms::parse_public_key(ms::public_key_file(*key));
    require(again && *again == *key, kName, "a written public key reads back different", input);
  }
  auto signature = ms::parse_signature(input);
  if (!signature) return;
  // Only the case of the second letter tells the two algorithms apart, so the tag must be rebuilt
  // from the parsed one for it to read back equal.
  const std::string tag = signature->algorithm == ms::Algorithm::Pure ? "Ed" : "ED";
  // The untrusted comment is a fixed text because it is not among the fields compared below.
  const std::string file = "untrusted comment: x\n" +
                           base64::encode(tag + signature->key_id + signature->signature) +
                           "\ntrusted comment: " + signature->trusted_comment + "\n" +
                           base64::encode(signature->global_signature) + "\n";
  auto again = ms::parse_signature(file);
  require(again && again->algorithm == signature->algorithm &&
              again->key_id == signature->key_id && again->signature == signature->signature &&
              again->trusted_comment == signature->trusted_comment &&
              again->global_signature == signature->global_signature,
          kName, "a written signature reads back different", input);
  // Taking the signature's own key id rules out an id mismatch as the cause of a refusal. The key
  // is 32 bytes, the length of an Ed25519 public key.
  const ms::PublicKey key{.key_id = signature->key_id, .key = std::string(32, '\x01')};
  auto verified = ms::verify(key, *signature, input);
  // A refusal is an accepted outcome here; only a success has a result to compare.
  require(!verified || *verified == signature->trusted_comment, kName,
          "a verified signature names another trusted comment", input);
}

}  // namespace quorlane::fuzz
