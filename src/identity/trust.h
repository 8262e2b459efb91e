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

// The instants at which an otherwise accepted certificate is accepted: from `from` up to, not
// including, `until`. Every rule on the current time is this one interval: the certificate's own
// period, at most 30 days before its end, and the periods of the issuer and the root.
struct AcceptedPeriod {
  std::int64_t from = 0;
  std::int64_t until = 0;
  bool contains(std::int64_t now) const { return from <= now && now < until; }
};

class IdentityTrust {
 public:
  // Holds exactly one root certificate; ClientCertRejected for any other text.
  static Result<IdentityTrust> create(std::string root_pem);

  // Accepts the certificate for the key at the instant `now` (seconds since the epoch), with
  // the claims `expected` when given. The key's own IdentityStateInvalid comes first; every
  // defect of the certificate is ClientCertRejected.
  Result<void> validate(const IssuedCertificate& certificate, const DeviceKey& key,
                        const std::optional<Identity>& expected, std::int64_t now) const;

  // Every rule of `validate` that does not depend on the time, and the period in which the
  // others hold: `validate` at `now` accepts exactly when this accepts and the period contains
  // `now`. For checking one certificate at many instants.
  Result<AcceptedPeriod> accept(const IssuedCertificate& certificate, const DeviceKey& key,
                                const std::optional<Identity>& expected) const;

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
