#pragma once
// What the router needs from the device identity: the identity to present for one request,
// and a place to report the relay's verdict on it. The desktop backs this with the identity
// store; tests use fakes.
//
// Both calls block (disk, file lock) and are made only from a blocking pool, never from the
// router's own thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/secret.h"
#include "identity/error.h"

namespace quorlane::router {

// The active identity at one moment: the store's generation and the parts of the active
// certificate and key the TLS client needs.
struct IdentitySnapshot {
  std::uint64_t generation = 0;
  std::string serial;           // the issued certificate's serial, as the store records it
  std::string certificate_pem;  // the leaf
  std::string chain_pem;        // the certificates that accompany it
  secret::Bytes private_key_pem;
  // The source holds a rejection of this certificate: only then does an acceptance need
  // reporting (`certificate_feedback` with false changes nothing otherwise).
  bool rejection_on_record = false;
};

class IdentitySource {
 public:
  virtual ~IdentitySource() = default;

  // The identity to present at `now` (seconds since the Unix epoch): nothing when no identity
  // is active; a failure when it cannot be used (expired, unreadable, busy).
  virtual std::expected<std::optional<IdentitySnapshot>, identity::IdentityError> snapshot(
      std::int64_t now) = 0;

  // The relay rejected (true) or accepted (false) the certificate with this serial, presented
  // under this generation. Fails when that certificate is no longer the active one.
  virtual std::expected<void, identity::IdentityError> certificate_feedback(
      std::uint64_t generation, const std::string& serial, bool rejected) = 0;
};

}  // namespace quorlane::router
