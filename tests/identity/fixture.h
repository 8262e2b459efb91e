#pragma once
// Valid identity records built from a test PKI, for the state and store tests.

#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "identity/state.h"
#include "support/test_pki.h"

namespace quorlane::identity::fixture {

inline constexpr std::int64_t kNow = 1'800'000'000;
inline constexpr std::int64_t kDay = 86400;
inline constexpr std::string_view kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A verifier made from a seed: 43 characters, 32 bytes.
inline std::string verifier(std::string_view seed = "seed") {
  return base64::encode_url(crypto::sha256(seed));
}

inline NativeStarted started_for(const DeviceKey& key, std::string_view seed = "transaction") {
  std::string transaction = verifier(seed);
  return NativeStarted{
      .version = "1",
      .transaction = transaction,
      .verification_uri = std::string(enrollment_origin()) + "/enroll/native/verify?transaction=" + transaction,
      .short_code = "ABCD-2345",
      .expires_in = 600,
      .interval = 5,
      .spki_digest = key.spki_digest,
  };
}

inline PendingIdentity login(DeviceKey key, std::string device_id = std::string(kDeviceId)) {
  return PendingIdentity{
      .key = std::move(key),
      .verifier = secret::SecretString(verifier()),
      .device_id = std::move(device_id),
      .device_kind = "desktop",
      .device_label = "HalverineRouter Desktop",
      .created_at = kNow,
      .started = std::nullopt,
  };
}

inline ActiveIdentity active(testing::TestPki& pki, DeviceKey key) {
  IssuedCertificate certificate = pki.issue(key);
  return ActiveIdentity{.key = std::move(key), .certificate = std::move(certificate)};
}

inline PendingRenewal renewal(DeviceKey key) {
  return PendingRenewal{.operation_id = "9b2f6c1e-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                        .key = std::move(key),
                        .created_at = kNow};
}

}  // namespace quorlane::identity::fixture
