/*
 * Translates error replies into IdentityError values and builds the signed renewal, recovery and
 * revocation requests. `interpret` hands `service_error` the body of any reply other than 200 or
 * 201. Each request function builds its text, signs it with the existing identity's key and copies
 * the same values into the record, so text and record must change together.
 */
#include "identity/wire_backend.h"

#include <fmt/format.h>

#include "common/json.h"

namespace quorlane::identity {

IdentityError service_error(std::string_view body) {
  // Only the top-level "code" is read: every other member, repeated or not, is ignored. A
  // "code" given twice says nothing certain.
  static const json::ReadOptions options{.duplicates = json::Duplicates::Keep,
                                         .bom = json::Bom::Refuse};
  auto value = json::parse(body, options);
  if (!value || !value->is_object()) return IdentityError::CertServiceUnavailable;
  const json::Value* code = nullptr;
  // Runs to the end instead of stopping at the first match: {"code":"ENROLL_DENIED","code":"x"}
  // must give CertServiceUnavailable, not CertReauthRequired.
  for (const json::Member& member : value->as_object()) {
    if (member.key != "code") continue;
    if (code != nullptr) return IdentityError::CertServiceUnavailable;
    code = &member.value;
  }
  if (code == nullptr || !code->is_string()) return IdentityError::CertServiceUnavailable;
  const std::string& text = code->as_string();
  if (text == "ENROLL_DENIED" || text == "ENROLL_EXPIRED" || text == "CERT_REAUTH_REQUIRED") {
    return IdentityError::CertReauthRequired;
  }
  if (text == "ENROLL_CANCELLED" || text == "CLIENT_CERT_REJECTED") {
    return IdentityError::ClientCertRejected;
  }
  if (text == "ENROLL_SLOW_DOWN" || text == "ENROLL_CAPACITY_REACHED") {
    return IdentityError::IdentityBusy;
  }
  if (text == "CERT_OPERATION_CONFLICT") return IdentityError::CertOperationConflict;
  if (text == "ORG_MEMBERSHIP_REQUIRED") return IdentityError::OrgMembershipRequired;
  // A code missing from the lists above looks the same to callers as an unreadable body, so a new
  // service code needs its own entry.
  return IdentityError::CertServiceUnavailable;
}

// Line order and the final newline are part of what is signed. The mode, origin and path keep a
// renewal's signature from fitting a recovery. The fixed "1" repeats the request's `version`, and
// the CSR enters by its digest, not its PEM.
std::string renewal_text(const ActiveIdentity& active, const PendingRenewal& renewal,
                         RenewalMode mode, std::int64_t timestamp) {
  const bool renew = mode == RenewalMode::Renew;
  const WireEndpoint endpoint = renew ? WireEndpoint::Renew : WireEndpoint::Recover;
  return fmt::format(
      "halverine-router-renew-v1\n{}\n{}\n{}\n1\n{}\n{}\n{}\n{}\n{}\n", renew ? "renew" : "recover",
      endpoint_origin(endpoint), endpoint_path(endpoint), active.certificate.issuer_id,
      active.certificate.serial, renewal.operation_id, renewal.key.csr_digest, timestamp);
}

// The first line differs from that of `renewal_text`, so a signature for one kind of request
// cannot serve for the other.
std::string revocation_text(const ActiveIdentity& revoked, std::int64_t timestamp) {
  return fmt::format("halverine-router-revoke-v1\n{}\n{}\n1\n{}\n{}\n{}\n",
                     endpoint_origin(WireEndpoint::Revoke), endpoint_path(WireEndpoint::Revoke),
                     revoked.certificate.issuer_id, revoked.certificate.serial, timestamp);
}

// `active.key` signs, while the CSR comes from `renewal.key`: the old key vouches for the new one.
// If signing fails, its error is returned and no request is made.
Result<RenewalRequest> renewal_request(const ActiveIdentity& active, const PendingRenewal& renewal,
                                       RenewalMode mode, std::int64_t timestamp) {
  auto signature = active.key.sign(renewal_text(active, renewal, mode, timestamp));
  if (!signature) return std::unexpected(signature.error());
  return RenewalRequest{.version = "1",
                        .issuer_id = active.certificate.issuer_id,
                        .serial = active.certificate.serial,
                        .operation_id = renewal.operation_id,
                        .csr_pem = renewal.key.csr_pem,
                        .timestamp = timestamp,
                        .signature = std::move(*signature)};
}

// The one `timestamp` goes into both the signed text and the record; taking the time twice could
// make them disagree.
Result<DeviceRevokeRequest> revoke_request(const ActiveIdentity& revoked, std::int64_t timestamp) {
  auto signature = revoked.key.sign(revocation_text(revoked, timestamp));
  if (!signature) return std::unexpected(signature.error());
  return DeviceRevokeRequest{.version = "1",
                             .issuer_id = revoked.certificate.issuer_id,
                             .serial = revoked.certificate.serial,
                             .timestamp = timestamp,
                             .signature = std::move(*signature)};
}

}  // namespace quorlane::identity
