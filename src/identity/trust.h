#pragma once
// The trust anchor of issued device certificates and the acceptance of a certificate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "identity/error.h"
#include "identity/key.h"
#include "identity/wire.h"

namespace quorlane::identity {

// The URI that names a certificate's claims: this prefix and the base64url of their JSON.
inline constexpr std::string_view kIdentityUriPrefix = "urn:halverine:router:identity:v1:";

// The longest validity left that an accepted certificate may have: 30 days.
inline constexpr std::int64_t kMaxRemainingValidity = 30 * 24 * 60 * 60;

class IdentityTrust {
 public:
  // Holds exactly one root certificate; ClientCertRejected for any other text.
  static Result<IdentityTrust> create(std::string root_pem);

  // Accepts the certificate for the key at the instant `now` (seconds since the epoch), with
  // the claims `expected` when given. The key's own IdentityStateInvalid comes first; every
  // defect of the certificate is ClientCertRejected.
  Result<void> validate(const IssuedCertificate& certificate, const DeviceKey& key,
                        const std::optional<Identity>& expected, std::int64_t now) const;

  const std::string& root_pem() const { return *root_pem_; }

 private:
  explicit IdentityTrust(std::shared_ptr<const std::string> root_pem)
      : root_pem_(std::move(root_pem)) {}
  std::shared_ptr<const std::string> root_pem_;
};

// The text of a serial number: the content bytes of its DER INTEGER in lowercase hexadecimal,
// leading zero digits removed. `der_integer` is the whole DER encoding (tag and length too);
// nothing when it is not one.
std::optional<std::string> serial_text(std::string_view der_integer);

}  // namespace quorlane::identity
