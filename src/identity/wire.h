#pragma once
// The records exchanged with the enrollment service and the relay, and the endpoints that carry
// them. Writers give compact JSON with the keys in declared order; readers are strict: any key
// order and whitespace, but an unknown key, a repeated key or a missing required key, a string
// where a number belongs or a number that is not a 64-bit integer makes the read fail. Readers
// check no values: the store and the client do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/json_secret.h"

namespace quorlane::identity {

enum class WireEndpoint : std::uint8_t { LoginStart, LoginPoll, LoginCancel, Recover, Revoke, Renew };

// "https://" and a host name, no port, path or trailing slash; build settings.
std::string_view enrollment_origin();
std::string_view relay_origin();

// Points the device identity at other services (tests and local stand-ins, whose origins may
// carry a port). Call once, before any identity work starts; not safe against concurrent use.
void use_origins(std::string enrollment, std::string relay);

// The origin, path and full URL of an endpoint; only `Renew` goes to the relay.
std::string_view endpoint_origin(WireEndpoint endpoint);
std::string_view endpoint_path(WireEndpoint endpoint);
std::string endpoint_url(WireEndpoint endpoint);

// The claims a certificate carries (not the process identity of the contract).
struct Identity {
  std::string version;
  std::string organization_id;
  std::int64_t policy_epoch = 0;
  std::string user_id;
  std::string device_id;

  friend bool operator==(const Identity&, const Identity&) = default;
  static const json::Schema<Identity>& json_schema();
};

struct IssuedCertificate {
  std::string issuer_id;
  std::string serial;
  std::string certificate_pem;
  std::string chain_pem;
  Identity identity;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string spki_digest;

  friend bool operator==(const IssuedCertificate&, const IssuedCertificate&) = default;
  static const json::Schema<IssuedCertificate>& json_schema();
};

// Request of `LoginStart`.
struct NativeStart {
  std::string version;
  std::string csr_pem;
  std::string device_id;
  std::string device_kind;
  std::string device_label;
  std::string challenge;
  std::string challenge_method;

  friend bool operator==(const NativeStart&, const NativeStart&) = default;
  static const json::Schema<NativeStart>& json_schema();
};

// Success reply of `LoginStart`; kept in the pending login.
struct NativeStarted {
  std::string version;
  std::string transaction;
  std::string verification_uri;
  std::string short_code;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  std::string spki_digest;

  friend bool operator==(const NativeStarted&, const NativeStarted&) = default;
  static const json::Schema<NativeStarted>& json_schema();
};

// Request of `LoginPoll` and `LoginCancel`.
struct NativeProof {
  std::string transaction;
  secret::SecretString verifier;

  static const json::Schema<NativeProof>& json_schema();
};

// Success reply of `LoginPoll` and `LoginCancel`.
struct NativeResult {
  std::string status;
  std::int64_t interval = 0;  // absent reads as 0
  std::optional<IssuedCertificate> certificate;

  static const json::Schema<NativeResult>& json_schema();
};

// Request of `Renew` and `Recover`.
struct RenewalRequest {
  std::string version;
  std::string issuer_id;
  std::string serial;
  std::string operation_id;
  std::string csr_pem;
  std::int64_t timestamp = 0;
  std::string signature;

  static const json::Schema<RenewalRequest>& json_schema();
};

// Request of `Revoke`.
struct DeviceRevokeRequest {
  std::string version;
  std::string issuer_id;
  std::string serial;
  std::int64_t timestamp = 0;
  std::string signature;

  static const json::Schema<DeviceRevokeRequest>& json_schema();
};

// Success reply of `Revoke`.
struct DeviceRevokeResult {
  std::string status;

  static const json::Schema<DeviceRevokeResult>& json_schema();
};

// The strict reading of every identity record: one JSON value, a repeated key refused.
inline const json::ReadOptions& strict_read_options() {
  static const json::ReadOptions options{.duplicates = json::Duplicates::Refuse,
                                         .bom = json::Bom::Refuse};
  return options;
}

// Reads one record; nothing when any rule is broken. The parsed tree is wiped afterwards, since
// some records carry secrets.
template <class R>
std::optional<R> read_wire(std::string_view text) {
  auto value = json::parse(text, strict_read_options());
  if (!value) return std::nullopt;
  auto record = R::json_schema().read(*value);
  secret::wipe(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Compact JSON, keys in declared order. The intermediate tree is wiped.
template <class R>
std::string write_wire(const R& record) {
  json::Value value = R::json_schema().write(record);
  std::string out = json::write(value);
  secret::wipe(value);
  return out;
}

}  // namespace quorlane::identity
