#pragma once
// The identity state kept in "state.json": the active identity, the login and the renewal in
// progress, the queues of work still owed to the enrollment service and the last error, with
// every rule a stored state must satisfy.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/json_secret.h"
#include "identity/error.h"
#include "identity/key.h"
#include "identity/trust.h"
#include "identity/wire.h"

namespace quorlane::identity {

// Most entries each queue of the state may hold.
inline constexpr std::size_t kMaxQueue = 32;

// The identity the device presents to the relay.
struct ActiveIdentity {
  DeviceKey key;
  IssuedCertificate certificate;

  friend bool operator==(const ActiveIdentity&, const ActiveIdentity&) = default;
  static const json::Schema<ActiveIdentity>& json_schema();
};

// A login by device authorization.
struct PendingIdentity {
  DeviceKey key;
  secret::SecretString verifier;  // base64url of 32 random bytes, 43 characters
  std::string device_id;          // a version-4 UUID, hyphenated lower case
  std::string device_kind;        // "desktop" or "linux_cli"
  std::string device_label;
  std::int64_t created_at = 0;
  std::optional<NativeStarted> started = std::nullopt;  // the service's answer once started

  // The request that starts this login: the verifier travels only as its S256 challenge.
  NativeStart request() const;

  // Every rule a stored login must satisfy.
  Result<void> validate() const;

  // The checks a start answer must pass for a login whose key has the given SPKI digest;
  // ClientCertRejected otherwise.
  static Result<void> validate_started(std::string_view spki_digest, const NativeStarted& started);

  friend bool operator==(const PendingIdentity&, const PendingIdentity&) = default;
  static const json::Schema<PendingIdentity>& json_schema();
};

struct PendingRenewal {
  std::string operation_id;  // a version-4 UUID naming the renewal at the relay
  DeviceKey key;             // the key the renewed certificate will bind
  std::int64_t created_at = 0;

  friend bool operator==(const PendingRenewal&, const PendingRenewal&) = default;
  static const json::Schema<PendingRenewal>& json_schema();
};

// A retired identity still to be revoked, with the renewal that was in progress then.
struct RevokeTodo {
  ActiveIdentity active;
  std::optional<PendingRenewal> renewal = std::nullopt;

  friend bool operator==(const RevokeTodo&, const RevokeTodo&) = default;
  static const json::Schema<RevokeTodo>& json_schema();
};

struct State {
  std::uint32_t schema_version = 1;
  std::uint64_t generation = 0;
  std::optional<ActiveIdentity> active;
  std::optional<PendingIdentity> pending;
  std::optional<PendingRenewal> renewal = std::nullopt;
  std::vector<RevokeTodo> revocations;        // oldest first
  std::vector<PendingIdentity> cancellations;  // oldest first
  std::optional<std::string> last_error;      // a code text of IdentityError

  friend bool operator==(const State&, const State&) = default;
  static const json::Schema<State>& json_schema();
};

// Every rule a stored state must satisfy, checked in a fixed order; the first failure is the
// result.
Result<void> validate(const State& state, const IdentityTrust& trust);

// Compact JSON, keys in declared order, absent parts as null.
secret::SecretString serialize(const State& state);

// One JSON value, optionally surrounded by whitespace; unknown and repeated keys refused.
// IdentityStateInvalid for anything unreadable. Applies no validation.
Result<State> parse_state(std::string_view bytes);

// The kinds and labels a login may carry.
bool valid_device_kind(std::string_view kind);
bool valid_device_label(std::string_view label);

// The 16 bytes of a UUID written hyphenated, as 32 digits, in braces or as a URN, digits in
// either case.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
bool is_uuid_v4(std::string_view text);

}  // namespace quorlane::identity
