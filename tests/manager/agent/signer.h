#pragma once
// Signers and forged tokens for the agent engine's tests.

#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/crypto.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/token.h"

namespace quorlane::testing {

inline constexpr std::string_view kTestGeneration = "0123456789abcdef0123456789abcdef";

// A signer over a fixed key; `fill` varies the key.
inline agent::modelconfig::TokenSigner test_signer(char fill = 'k',
                                                   std::string_view generation = kTestGeneration) {
  return *agent::modelconfig::TokenSigner::create(std::string(32, fill), generation);
}

// A token over exactly these claim bytes with a correct MAC, whatever the bytes are.
inline std::string forge_token(const agent::modelconfig::TokenSigner& signer,
                               std::string_view purpose, std::string_view claims) {
  const auto mac = crypto::hmac_sha256(signer.derived_key(purpose), claims);
  return base64::encode_url(claims) + "." + base64::encode_url(mac);
}

// The same for the canonical text of a value.
inline std::string forge_value_token(const agent::modelconfig::TokenSigner& signer,
                               std::string_view purpose, const json::Value& claims) {
  return forge_token(signer, purpose, std::string_view(*agent::modelconfig::marshal_jcs(claims)));
}

}  // namespace quorlane::testing
