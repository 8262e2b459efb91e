/*
 * Resolves each endpoint to a URL and defines how the identity records map to JSON. An endpoint
 * selects one of two origins, taken from an override if one was set and from the build settings
 * otherwise, and its path is appended to that. The schemas are the tables that `read_wire` and
 * `write_wire` work from, so a key's name, order and presence rule are fixed here for both
 * directions. `use_origins` must run before other threads ask for an origin, because the overrides
 * are shared without a lock.
 */
#include "identity/wire.h"

#include "common/never_destroyed.h"
#include "identity/settings.h"

namespace quorlane::identity {

namespace {

// Set at most once, before any identity work starts; the build settings otherwise. Never
// destroyed: the router's identity source may still read the store while the process exits.
std::optional<std::string>& origin_override(WireEndpoint kind) {
  // Creating the statics is thread-safe, but assigning through the returned reference is not. Any
  // kind but Renew reaches the enrollment slot; callers pass LoginStart to stand for that whole
  // group.
  static auto& enrollment = never_destroyed<std::optional<std::string>>();
  static auto& relay = never_destroyed<std::optional<std::string>>();
  return kind == WireEndpoint::Renew ? relay : enrollment;
}

}  // namespace

// Sets both origins together. A second call would replace strings that views returned earlier may
// still point into.
void use_origins(std::string enrollment, std::string relay) {
  origin_override(WireEndpoint::LoginStart) = std::move(enrollment);
  origin_override(WireEndpoint::Renew) = std::move(relay);
}

// Returns a view of the stored override, not a copy, so it stays valid only while that override is
// left unchanged.
std::string_view enrollment_origin() {
  const auto& set = origin_override(WireEndpoint::LoginStart);
  return set ? std::string_view(*set) : settings::enrollment_origin();
}

std::string_view relay_origin() {
  const auto& set = origin_override(WireEndpoint::Renew);
  return set ? std::string_view(*set) : settings::relay_origin();
}

// Recover goes to the enrollment origin although its path lies under that of Renew; the path does
// not tell which service is called.
std::string_view endpoint_origin(WireEndpoint endpoint) {
  return endpoint == WireEndpoint::Renew ? relay_origin() : enrollment_origin();
}

// Each path starts with a slash because the origins end without one. There is no default case, so
// compilers can warn when a new endpoint is not handled; a value outside the enum gets an empty
// path.
std::string_view endpoint_path(WireEndpoint endpoint) {
  switch (endpoint) {
    case WireEndpoint::LoginStart:
      return "/enroll/native/start";
    case WireEndpoint::LoginPoll:
      return "/enroll/native/poll";
    case WireEndpoint::LoginCancel:
      return "/enroll/native/cancel";
    case WireEndpoint::Recover:
      return "/enroll/renew/recover";
    case WireEndpoint::Revoke:
      return "/enroll/device/revoke";
    case WireEndpoint::Renew:
      return "/enroll/renew";
  }
  return {};
}

std::string endpoint_url(WireEndpoint endpoint) {
  std::string url(endpoint_origin(endpoint));
  url += endpoint_path(endpoint);
  return url;
}

// Built on the first call and shared by reference from then on, like every schema below. The order
// here is the order written, for example
// {"version":"1","organization_id":"o","policy_epoch":3,"user_id":"u","device_id":"d"}. The claims
// in a leaf's URI are read through this same schema, so a changed key also changes which
// certificates are accepted.
const json::Schema<Identity>& Identity::json_schema() {
  static const auto& s = never_destroyed(json::Schema<Identity>("Identity", {
      json::required("version", &Identity::version),
      json::required("organization_id", &Identity::organization_id),
      json::required("policy_epoch", &Identity::policy_epoch),
      json::required("user_id", &Identity::user_id),
      json::required("device_id", &Identity::device_id),
  }));
  return s;
}

// `identity` is a nested object read by its own schema. Nothing here compares the fields with the
// PEM they describe; `IdentityTrust::accept` does that for the issuer, serial, times, key digest
// and claims.
const json::Schema<IssuedCertificate>& IssuedCertificate::json_schema() {
  static const auto& s = never_destroyed(json::Schema<IssuedCertificate>("IssuedCertificate", {
      json::required("issuer_id", &IssuedCertificate::issuer_id),
      json::required("serial", &IssuedCertificate::serial),
      json::required("certificate_pem", &IssuedCertificate::certificate_pem),
      json::required("chain_pem", &IssuedCertificate::chain_pem),
      json::required("identity", &IssuedCertificate::identity),
      json::required("not_before", &IssuedCertificate::not_before),
      json::required("not_after", &IssuedCertificate::not_after),
      json::required("spki_digest", &IssuedCertificate::spki_digest),
  }));
  return s;
}

// Being required concerns the key only: a present but empty label or challenge still reads.
const json::Schema<NativeStart>& NativeStart::json_schema() {
  static const auto& s = never_destroyed(json::Schema<NativeStart>("NativeStart", {
      json::required("version", &NativeStart::version),
      json::required("csr_pem", &NativeStart::csr_pem),
      json::required("device_id", &NativeStart::device_id),
      json::required("device_kind", &NativeStart::device_kind),
      json::required("device_label", &NativeStart::device_label),
      json::required("challenge", &NativeStart::challenge),
      json::required("challenge_method", &NativeStart::challenge_method),
  }));
  return s;
}

// The two counts must be JSON numbers: 5 reads, "5" fails the whole record. Zero and negative
// values pass, so whoever uses them has to check the range.
const json::Schema<NativeStarted>& NativeStarted::json_schema() {
  static const auto& s = never_destroyed(json::Schema<NativeStarted>("NativeStarted", {
      json::required("version", &NativeStarted::version),
      json::required("transaction", &NativeStarted::transaction),
      json::required("verification_uri", &NativeStarted::verification_uri),
      json::required("short_code", &NativeStarted::short_code),
      json::required("expires_in", &NativeStarted::expires_in),
      json::required("interval", &NativeStarted::interval),
      json::required("spki_digest", &NativeStarted::spki_digest),
  }));
  return s;
}

// `write_wire` wipes its tree but returns a string that still holds the verifier; wiping that
// string is left to whoever receives it.
const json::Schema<NativeProof>& NativeProof::json_schema() {
  static const auto& s = never_destroyed(json::Schema<NativeProof>("NativeProof", {
      json::required("transaction", &NativeProof::transaction),
      json::required("verifier", &NativeProof::verifier),
  }));
  return s;
}

// {"status":"x"} alone is a full record: interval 0 and no certificate. No rule links the status
// to the certificate's presence, so a reader must test the optional before using it.
const json::Schema<NativeResult>& NativeResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<NativeResult>("NativeResult", {
      json::required("status", &NativeResult::status),
      json::defaulted("interval", &NativeResult::interval),
      json::optional("certificate", &NativeResult::certificate),
  }));
  return s;
}

// Apart from the PEM and the signature, these values also appear in the text built by
// `renewal_text`; the two must agree or the signature will not match the request.
const json::Schema<RenewalRequest>& RenewalRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RenewalRequest>("RenewalRequest", {
      json::required("version", &RenewalRequest::version),
      json::required("issuer_id", &RenewalRequest::issuer_id),
      json::required("serial", &RenewalRequest::serial),
      json::required("operation_id", &RenewalRequest::operation_id),
      json::required("csr_pem", &RenewalRequest::csr_pem),
      json::required("timestamp", &RenewalRequest::timestamp),
      json::required("signature", &RenewalRequest::signature),
  }));
  return s;
}

// Has no operation id or CSR, since a revocation brings no new key.
const json::Schema<DeviceRevokeRequest>& DeviceRevokeRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<DeviceRevokeRequest>("DeviceRevokeRequest", {
      json::required("version", &DeviceRevokeRequest::version),
      json::required("issuer_id", &DeviceRevokeRequest::issuer_id),
      json::required("serial", &DeviceRevokeRequest::serial),
      json::required("timestamp", &DeviceRevokeRequest::timestamp),
      json::required("signature", &DeviceRevokeRequest::signature),
  }));
  return s;
}

// A reply with any key besides `status` fails to read, which `interpret` reports as
// ClientCertRejected even after a 200.
const json::Schema<DeviceRevokeResult>& DeviceRevokeResult::json_schema() {
  static const auto& s = never_destroyed(json::Schema<DeviceRevokeResult>("DeviceRevokeResult", {
      json::required("status", &DeviceRevokeResult::status),
  }));
  return s;
}

}  // namespace quorlane::identity
