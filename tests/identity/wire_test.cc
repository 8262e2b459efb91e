/*
 * Checks the JSON records exchanged with the enrollment and relay services, and the URLs they go
 * to. read_wire turns text into a typed record and write_wire turns a record back into compact
 * text. Reading tolerates whitespace and any key order but refuses unknown, repeated, missing or
 * mistyped keys, while writing has one fixed form that the tests compare byte for byte. The sample
 * texts are shared and edited in place to break one rule at a time.
 */
#include "identity/wire.h"

#include <gtest/gtest.h>

namespace quorlane::identity {
namespace {

// Compact and in the order write_wire uses, since the round trip compares exact text. Later tests
// edit it by position: they rely on "3," occurring once and on the closing brace being the last
// character.
constexpr std::string_view kIdentity =
    R"({"version":"1","organization_id":"org_1","policy_epoch":3,"user_id":"u1","device_id":"d1"})";

// The identity is spliced in as raw JSON, without quotes, so a caller can nest a broken object
// inside an otherwise good certificate.
std::string issued_json(std::string_view identity = kIdentity) {
  return std::string(R"({"issuer_id":"i","serial":"8a0b","certificate_pem":"C","chain_pem":"CH",)") +
         R"("identity":)" + std::string(identity) + R"(,"not_before":1,"not_after":2,"spki_digest":"s"})";
}

TEST(WireEndpoints, OriginsAndPaths) {
  EXPECT_EQ(endpoint_url(WireEndpoint::LoginStart), std::string(enrollment_origin()) + "/enroll/native/start");
  EXPECT_EQ(endpoint_url(WireEndpoint::LoginPoll), std::string(enrollment_origin()) + "/enroll/native/poll");
  EXPECT_EQ(endpoint_url(WireEndpoint::LoginCancel), std::string(enrollment_origin()) + "/enroll/native/cancel");
  EXPECT_EQ(endpoint_url(WireEndpoint::Recover), std::string(enrollment_origin()) + "/enroll/renew/recover");
  EXPECT_EQ(endpoint_url(WireEndpoint::Revoke), std::string(enrollment_origin()) + "/enroll/device/revoke");
  // Renewal alone goes to the relay origin; the other five endpoints use the enrollment origin.
  EXPECT_EQ(endpoint_url(WireEndpoint::Renew), std::string(relay_origin()) + "/enroll/renew");
  for (std::string_view origin : {enrollment_origin(), relay_origin()}) {
    EXPECT_TRUE(origin.starts_with("https://")) << origin;
    // The paths begin with a slash, so an origin ending in one would give a double slash.
    EXPECT_FALSE(origin.ends_with("/")) << origin;
  }
}

TEST(WireRecords, IssuedCertificateRoundTrips) {
  auto issued = read_wire<IssuedCertificate>(issued_json());
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->serial, "8a0b");
  EXPECT_EQ(issued->identity.policy_epoch, 3);
  // Equality with the input text pins key order, spacing and number format, not just the values.
  EXPECT_EQ(write_wire(*issued), issued_json());
  // Whitespace and any key order read the same.
  auto spaced = read_wire<IssuedCertificate>(
      " {\"spki_digest\":\"s\", \"not_after\":2,\"not_before\":1,\"identity\":" + std::string(kIdentity) +
      ",\"chain_pem\":\"CH\",\"certificate_pem\":\"C\",\"serial\":\"8a0b\",\"issuer_id\":\"i\"}\n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, *issued);
}

TEST(WireRecords, StrictReadersRefuseEveryBrokenRule) {
  const std::string refused[] = {
      // unknown key, at the top and nested
      R"({"status":"revoked","x":1})",
      // key given twice
      R"({"status":"revoked","status":"revoked"})",
      // missing key
      R"({})",
      // wrong type
      R"({"status":1})",
      // trailing text
      R"({"status":"revoked"} x)",
      // not an object
      R"(["revoked"])",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_wire<DeviceRevokeResult>(text)) << text;
  }
  // The counterpart of the refused texts: without it, a reader that refused everything would pass.
  EXPECT_TRUE(read_wire<DeviceRevokeResult>(R"({"status":"revoked"})"));

  std::string nested_unknown(kIdentity);
  // Inserting before the last character puts the key inside the closing brace, so the text stays
  // well-formed JSON and only the strict rule can refuse it.
  nested_unknown.insert(nested_unknown.size() - 1, R"(,"extra":"1")");
  EXPECT_FALSE(read_wire<IssuedCertificate>(issued_json(nested_unknown)));
  std::string nested_twice(kIdentity);
  // The second user_id has another value, so neither the first nor the last may silently win.
  nested_twice.insert(nested_twice.size() - 1, R"(,"user_id":"u2")");
  EXPECT_FALSE(read_wire<IssuedCertificate>(issued_json(nested_twice)));

  // Integers: a JSON integer in the signed 64-bit range, nothing else.
  for (std::string_view epoch : {R"("1")", "1.0", "1e0", "9223372036854775808", "null"}) {
    std::string identity(kIdentity);
    // Replaces just the digit 3 and keeps its comma. 9223372036854775808 is one more than the
    // largest signed 64-bit value.
    identity.replace(identity.find("3,"), 1, epoch);
    EXPECT_FALSE(read_wire<Identity>(identity)) << identity;
  }
  std::string lowest(kIdentity);
  lowest.replace(lowest.find("3,"), 1, "-9223372036854775808");
  // The reader checks only the integer's range. An epoch this low reads well here, and judging
  // whether it is acceptable is left to the trust check.
  EXPECT_TRUE(read_wire<Identity>(lowest));
}

TEST(WireRecords, NativeStartedNeedsEveryKey) {
  const std::string full =
      R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"ABCD-2345",)"
      R"("expires_in":600,"interval":5,"spki_digest":"s"})";
  auto started = read_wire<NativeStarted>(full);
  ASSERT_TRUE(started);
  EXPECT_EQ(write_wire(*started), full);
  // The same text without spki_digest, so the missing key is the only reason to refuse it.
  EXPECT_FALSE(read_wire<NativeStarted>(
      R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"ABCD-2345",)"
      R"("expires_in":600,"interval":5})"));
}

TEST(WireRecords, NativeResultIntervalAndCertificateAreOptional) {
  auto bare = read_wire<NativeResult>(R"({"status":"pending"})");
  ASSERT_TRUE(bare);
  // An absent interval reads as 0, so the record does not tell it from a 0 that was sent.
  EXPECT_EQ(bare->interval, 0);
  EXPECT_FALSE(bare->certificate);

  auto null_certificate = read_wire<NativeResult>(R"({"status":"issued","interval":5,"certificate":null})");
  ASSERT_TRUE(null_certificate);
  EXPECT_EQ(null_certificate->interval, 5);
  EXPECT_FALSE(null_certificate->certificate);

  auto issued = read_wire<NativeResult>(R"({"status":"issued","interval":5,"certificate":)" + issued_json() + "}");
  ASSERT_TRUE(issued);
  ASSERT_TRUE(issued->certificate);
  EXPECT_EQ(issued->certificate->issuer_id, "i");

  // The two optional keys differ on null: the certificate may be null, the interval may only be
  // left out. A certificate that is present must be complete, so an empty object is refused.
  EXPECT_FALSE(read_wire<NativeResult>(R"({"status":"pending","interval":null})"));
  EXPECT_FALSE(read_wire<NativeResult>(R"({"status":"issued","certificate":{}})"));
}

TEST(WireRecords, RequestsAreCompactInDeclaredOrder) {
  NativeStart start{.version = "1",
                    .csr_pem = "-----BEGIN CERTIFICATE REQUEST-----\nAB/C\n-----END CERTIFICATE REQUEST-----\n",
                    .device_id = "d",
                    .device_kind = "desktop",
                    .device_label = "HalverineRouter Desktop",
                    .challenge = "c",
                    .challenge_method = "S256"};
  // The line breaks in csr_pem are written as the two characters \n, as JSON requires, while the
  // slash in AB/C stays unescaped.
  EXPECT_EQ(write_wire(start),
            R"({"version":"1","csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\nAB/C\n-----END CERTIFICATE REQUEST-----\n",)"
            R"("device_id":"d","device_kind":"desktop","device_label":"HalverineRouter Desktop",)"
            R"("challenge":"c","challenge_method":"S256"})");

  // The verifier is held as a SecretString but goes out as a plain JSON string.
  EXPECT_EQ(write_wire(NativeProof{.transaction = "t", .verifier = secret::SecretString("v")}),
            R"({"transaction":"t","verifier":"v"})");
  EXPECT_EQ(write_wire(RenewalRequest{.version = "1", .issuer_id = "i", .serial = "s", .operation_id = "o",
                                      .csr_pem = "p", .timestamp = -5, .signature = "g"}),
            R"({"version":"1","issuer_id":"i","serial":"s","operation_id":"o","csr_pem":"p","timestamp":-5,"signature":"g"})");
  EXPECT_EQ(write_wire(DeviceRevokeRequest{.version = "1", .issuer_id = "i", .serial = "s", .timestamp = 7,
                                           .signature = "g"}),
            R"({"version":"1","issuer_id":"i","serial":"s","timestamp":7,"signature":"g"})");
}

}  // namespace
}  // namespace quorlane::identity
