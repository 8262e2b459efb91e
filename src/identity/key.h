#pragma once
// The device key: an ECDSA P-256 key pair and the certificate signing request made for it.

#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/json_secret.h"
#include "identity/error.h"

namespace quorlane::identity {

struct DeviceKey {
  secret::SecretString private_key_pem;  // PKCS#8 PEM, "PRIVATE KEY"
  std::string csr_pem;                   // PKCS#10 PEM, "CERTIFICATE REQUEST"
  std::string csr_digest;                // digest of the request's DER
  std::string spki_digest;               // digest of the public key's SubjectPublicKeyInfo DER

  // A new key from the system's secure random source; CertServiceUnavailable when the
  // provider fails.
  static Result<DeviceKey> generate();

  // The DER ECDSA-with-SHA-256 signature of the message, base64url without padding.
  // IdentityStateInvalid for a key that does not load as a P-256 key; CertServiceUnavailable
  // when signing fails.
  Result<std::string> sign(std::string_view message) const;

  // Every rule a stored key must satisfy; IdentityStateInvalid otherwise.
  Result<void> validate() const;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
  static const json::Schema<DeviceKey>& json_schema();
};

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string digest(std::string_view bytes);

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", starting with a letter or digit.
bool stable_id(std::string_view text);

// The DER of every PEM block labelled "CERTIFICATE", in order, other blocks skipped.
// ClientCertRejected for a text over 32,768 bytes or a malformed block.
Result<std::vector<std::string>> certificates(std::string_view pem);

}  // namespace quorlane::identity
