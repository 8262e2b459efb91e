/*
 * Turns the identity state into JSON and back, and decides whether a state may be stored.
 * parse_state checks syntax and shape while validate applies the rules on content, so a reader
 * needs both, in that order, before relying on the result. The json_schema tables serve reading
 * and writing alike. JSON trees and text buffers that held private keys or verifiers are wiped on
 * the way. Whether a state is valid depends on the trust and the enrollment origin as well as on
 * its fields.
 */
#include "identity/state.h"

#include <limits>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/never_destroyed.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace quorlane::identity {
namespace {

// 32 bytes are 256 bits and base64url carries 6 bits a character, so unpadded text takes 43
// characters.
constexpr std::size_t kVerifierLength = 43;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::int64_t kStartedInterval = 5;
constexpr std::int64_t kStartedExpiresIn = 600;
constexpr std::string_view kVerifyPath = "/enroll/native/verify?transaction=";
constexpr std::size_t kSerializedReserve = 512 * 1024 + 1;

// Decodes base64url text into exactly 32 bytes, wiping what it decoded.
bool decodes_to_secret(std::string_view text) {
  auto bytes = base64::decode_url(text);
  if (!bytes) return false;
  bool ok = bytes->size() == kSecretBytes;
  secret::wipe(*bytes);
  return ok;
}

// Four characters, a hyphen and four more from A-Z and 2-7: "ABCD-2345" passes, "ABCD-2318" fails
// on the 1. The length is tested first, so code[4] exists when it is read.
bool valid_short_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// The instant at which a stored certificate is checked: its last valid second, so that every
// rule but the comparison with the current time applies.
std::int64_t last_valid_instant(const IssuedCertificate& certificate) {
  // The smallest 64-bit value is kept as it is, because subtracting 1 from it would overflow. A
  // period from 100 to 200 gives 199; an empty one from 100 to 100 gives 99 here, which the
  // maximum below lifts back to 100.
  std::int64_t before_end = certificate.not_after == std::numeric_limits<std::int64_t>::min()
                                ? certificate.not_after
                                : certificate.not_after - 1;
  return std::max(certificate.not_before, before_end);
}

// Judging a certificate at an instant of its own period keeps a state readable after its identity
// has expired. No expected identity is passed, unlike at a renewal.
Result<void> validate_stored(const ActiveIdentity& active, const IdentityTrust& trust) {
  return trust.validate(active.certificate, active.key, std::nullopt,
                        last_valid_instant(active.certificate));
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  return uuid::parse(text);
}

bool is_uuid_v4(std::string_view text) {
  auto uuid = parse_uuid(text);
  // The version is the high half of byte 6: 0x4f shifted right by 4 gives 4.
  return uuid && ((*uuid)[6] >> 4) == 4;
}

bool valid_device_kind(std::string_view kind) { return kind == "desktop" || kind == "linux_cli"; }

bool valid_device_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  for (std::size_t pos = 0; pos < label.size();) {
    auto decoded = utf8::decode(label, pos);
    if (!decoded) return false;
    char32_t c = decoded->code_point;
    // Refuses the control characters U+0000 to U+001F and U+007F to U+009F. The test is on code
    // points, since bytes 0x80 to 0x9f also occur inside ordinary characters, as in C3 89 for
    // U+00C9.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    pos += decoded->length;
  }
  return true;
}

// The hash is taken over the verifier's text characters, not over the 32 bytes they encode, so a
// service later given that text can repeat it.
NativeStart PendingIdentity::request() const {
  return NativeStart{
      .version = "1",
      .csr_pem = key.csr_pem,
      .device_id = device_id,
      .device_kind = device_kind,
      .device_label = device_label,
      .challenge = base64::encode_url(crypto::sha256(verifier.view())),
      .challenge_method = "S256",
  };
}

// Key errors are passed on unchanged, a failed rule of the login itself gives
// IdentityStateInvalid, and a bad start answer gives ClientCertRejected.
Result<void> PendingIdentity::validate() const {
  const auto invalid = std::unexpected(IdentityError::IdentityStateInvalid);
  if (auto valid = key.validate(); !valid) return valid;
  if (!parse_uuid(device_id)) return invalid;
  auto decoded = base64::decode_url(verifier.view());
  if (!decoded) return invalid;
  bool secret_ok = decoded->size() == kSecretBytes;
  // Wiped before the combined test below, so that no return path leaves these decoded bytes
  // behind.
  secret::wipe(*decoded);
  if (!is_uuid_v4(device_id) || !valid_device_kind(device_kind) || !secret_ok ||
      verifier.size() != kVerifierLength || device_label.empty() ||
      device_label.size() > kMaxLabelBytes) {
    return invalid;
  }
  if (!valid_device_label(device_label)) return invalid;
  if (started) return validate_started(key.spki_digest, *started);
  return {};
}

Result<void> PendingIdentity::validate_started(std::string_view spki_digest,
                                               const NativeStarted& started) {
  // The address is rebuilt from the enrollment origin and must match exactly, so an answer cannot
  // send the user to another host or transaction. The result therefore changes with
  // enrollment_origin(), even for the same stored answer.
  std::string verification_uri(enrollment_origin());
  verification_uri += kVerifyPath;
  verification_uri += started.transaction;
  bool ok = started.transaction.size() == kVerifierLength &&
            decodes_to_secret(started.transaction) && valid_short_code(started.short_code) &&
            started.version == "1" && started.spki_digest == spki_digest &&
            started.interval == kStartedInterval && started.expires_in == kStartedExpiresIn &&
            started.verification_uri == verification_uri;
  if (!ok) return std::unexpected(IdentityError::ClientCertRejected);
  return {};
}

Result<void> validate(const State& state, const IdentityTrust& trust) {
  const auto invalid = std::unexpected(IdentityError::IdentityStateInvalid);
  if (state.schema_version != 1) return invalid;
  if (state.revocations.size() > kMaxQueue || state.cancellations.size() > kMaxQueue) {
    return invalid;
  }
  if (state.last_error && !IdentityError::from_code(*state.last_error)) return invalid;
  if (state.active) {
    if (auto valid = validate_stored(*state.active, trust); !valid) return valid;
  }
  if (state.pending) {
    if (auto valid = state.pending->validate(); !valid) return valid;
  }
  // A renewal needs an active identity to replace and a key other than the current one. retire has
  // to clear it along with the identity, or the state would fail here.
  if (state.renewal) {
    if (auto valid = state.renewal->key.validate(); !valid) return valid;
    if (!state.active || !is_uuid_v4(state.renewal->operation_id) ||
        state.renewal->key.spki_digest == state.active->key.spki_digest) {
      return invalid;
    }
  }
  for (const RevokeTodo& queued : state.revocations) {
    if (auto valid = validate_stored(queued.active, trust); !valid) return valid;
    if (queued.renewal) {
      if (auto valid = queued.renewal->key.validate(); !valid) return valid;
    }
  }
  for (const PendingIdentity& login : state.cancellations) {
    if (auto valid = login.validate(); !valid) return valid;
  }
  return {};
}

secret::SecretString serialize(const State& state) {
  json::Value value = State::json_schema().write(state);
  // Room for the largest state that may be stored, so that the text is not reallocated while
  // it is written: a reallocation would release a buffer holding private keys without wiping.
  std::string text;
  text.reserve(kSerializedReserve);
  json::write_to(text, value);
  // The tree has its own copies of the keys and verifiers, which wiping the text does not reach.
  secret::wipe(value);
  // Kept in a buffer of its own size, so that wiping it later costs what it holds; only the
  // written part of the large one held anything.
  secret::SecretString out(std::string(text.data(), text.size()));
  secret::wipe(text.data(), text.size());
  return out;
}

Result<State> parse_state(std::string_view bytes) {
  auto value = json::parse(bytes, strict_read_options());
  if (!value) return std::unexpected(IdentityError::IdentityStateInvalid);
  auto state = State::json_schema().read(*value);
  // Wiped before the result is looked at, so a tree that does not fit the schema is cleared too.
  secret::wipe(*value);
  if (!state) return std::unexpected(IdentityError::IdentityStateInvalid);
  return std::move(*state);
}

const json::Schema<ActiveIdentity>& ActiveIdentity::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ActiveIdentity>("ActiveIdentity", {
      json::required("key", &ActiveIdentity::key),
      json::required("certificate", &ActiveIdentity::certificate),
  }));
  return s;
}

const json::Schema<PendingIdentity>& PendingIdentity::json_schema() {
  static const auto& s = never_destroyed(json::Schema<PendingIdentity>("PendingIdentity", {
      json::required("key", &PendingIdentity::key),
      json::required("verifier", &PendingIdentity::verifier),
      json::required("device_id", &PendingIdentity::device_id),
      json::required("device_kind", &PendingIdentity::device_kind),
      json::required("device_label", &PendingIdentity::device_label),
      json::required("created_at", &PendingIdentity::created_at),
      json::defaulted("started", &PendingIdentity::started),
  }));
  return s;
}

const json::Schema<PendingRenewal>& PendingRenewal::json_schema() {
  static const auto& s = never_destroyed(json::Schema<PendingRenewal>("PendingRenewal", {
      json::required("operation_id", &PendingRenewal::operation_id),
      json::required("key", &PendingRenewal::key),
      json::required("created_at", &PendingRenewal::created_at),
  }));
  return s;
}

const json::Schema<RevokeTodo>& RevokeTodo::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RevokeTodo>("RevokeTodo", {
      json::required("active", &RevokeTodo::active),
      json::defaulted("renewal", &RevokeTodo::renewal),
  }));
  return s;
}

// Fields are written in this order, so moving one changes the stored text. The optional parts are
// `defaulted`; the version, the generation and both queues are `required`.
const json::Schema<State>& State::json_schema() {
  static const auto& s = never_destroyed(json::Schema<State>("State", {
      json::required("schema_version", &State::schema_version),
      json::required("generation", &State::generation),
      json::defaulted("active", &State::active),
      json::defaulted("pending", &State::pending),
      json::defaulted("renewal", &State::renewal),
      json::required("revocations", &State::revocations),
      json::required("cancellations", &State::cancellations),
      json::defaulted("last_error", &State::last_error),
  }));
  return s;
}

}  // namespace quorlane::identity
