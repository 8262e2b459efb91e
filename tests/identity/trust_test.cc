/*
 * Checks the trust that accepts or refuses an issued client certificate, and the text form of a
 * certificate's serial number. The trust tests issue certificates from a TestPki and pass them to
 * validate with the device key, optional expected claims and an instant. In the large table a case
 * may change how the certificate is issued, the record returned with it, or the arguments of the
 * check, so a fault inside the certificate is told apart from a record that disagrees with it.
 * Instants are fixed around kNow, except in the last test, which follows the wall clock.
 */
#include "identity/trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorlane::identity {
namespace {

using testing::Flaw;
using testing::LeafSpec;
using testing::TestPki;

// In seconds, and fixed, so that cases lying one second either side of a limit give the same
// answer whenever the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// Text without a certificate and text with two are refused with the same error. The second
// certificate is appended after a good root, so a reader that took the first and ignored the rest
// would fail here.
TEST(IdentityTrust, HoldsExactlyOneRoot) {
  TestPki pki(kNow);
  EXPECT_TRUE(IdentityTrust::create(pki.root_pem()));
  EXPECT_EQ(IdentityTrust::create("").error(), IdentityError::ClientCertRejected);
  EXPECT_EQ(IdentityTrust::create(pki.root_pem() + pki.issuer_pem()).error(),
            IdentityError::ClientCertRejected);
}

// The input is a whole DER INTEGER: tag 02, a length byte, then the content. 02 03 00 8a 0b has
// the content 00 8a 0b, written 008a0b and then stripped to 8a0b. The lengths passed to
// std::string are needed because a zero byte would otherwise end the literal early.
TEST(SerialText, ContentBytesWithoutLeadingZeroDigits) {
  EXPECT_EQ(serial_text(std::string("\x02\x03\x00\x8a\x0b", 5)), "8a0b");
  // Zeros are dropped by hex digit, not by byte: 0a 0b gives a0b.
  EXPECT_EQ(serial_text(std::string("\x02\x02\x0a\x0b", 4)), "a0b");
  EXPECT_EQ(serial_text(std::string("\x02\x01\x7f", 3)), "7f");
  EXPECT_EQ(serial_text(std::string("\x02\x01\xff", 3)), "ff");  // a negative serial as it stands
  // Refused for its tag, 04 instead of 02; the next one announces two content bytes and holds one.
  EXPECT_FALSE(serial_text(std::string("\x04\x01\x7f", 3)));
  EXPECT_FALSE(serial_text(std::string("\x02\x02\x7f", 3)));
}

// Every acceptance rule of an issued certificate, one case each, from one test PKI.
TEST(IdentityTrust, AcceptanceRules) {
  TestPki pki(kNow);
  const IdentityTrust trust = pki.trust();
  const DeviceKey key = testing::make_key();
  const DeviceKey other_key = testing::make_key();

  // The defaults describe a refused certificate, so a refusing case names only what it changes,
  // while an accepting case must set error to nullopt. Designated initializers have to follow the
  // order of these fields.
  struct Case {
    const char* name;
    std::function<void(LeafSpec&)> leaf = {};             // how the certificate is issued
    std::function<void(IssuedCertificate&)> record = {};  // how the record differs from it
    std::int64_t at = kNow;                             // the instant of the check
    std::optional<Identity> expected = std::nullopt;
    std::optional<IdentityError> error = IdentityError::ClientCertRejected;
    // Null means the key the certificate was issued for. Otherwise it points to a key local to
    // this test, which outlives the table.
    const DeviceKey* with_key = nullptr;
  };
  // Both helpers capture by value, because the function they return runs in the loop, long after
  // their own parameter is gone.
  auto flaw = [](Flaw f) { return [f](LeafSpec& s) { s.flaw = f; }; };
  auto claims = [](std::function<void(Identity&)> change) {
    return [change](LeafSpec& s) { change(s.claims); };
  };
  // Kept as locals because the record changes below capture them by reference and run only in the
  // loop.
  const std::string issuer_pem = pki.issuer_pem();
  const std::string root_pem = pki.root_pem();
  DeviceKey broken_key = key;
  // The choice guarantees a different first character: 'a' becomes 'b', anything else becomes 'a'.
  // The damaged key is expected to give IdentityStateInvalid, which separates bad local state from
  // a bad certificate.
  broken_key.csr_digest[0] = broken_key.csr_digest[0] == 'a' ? 'b' : 'a';

  // Limits come in pairs, one case on each side. not_before is inclusive and not_after exclusive:
  // with either equal to kNow, the first is accepted and the second refused. At most 30 days may
  // remain, so 2592000 seconds pass and 2592001 do not. Padding the leaf text with newlines to
  // 16384 bytes is accepted and to 16385 refused, which leaves size as the only reason.
  const Case cases[] = {
      {.name = "a good certificate", .error = std::nullopt},
      {.name = "now at not_before", .leaf = [](LeafSpec& s) { s.not_before = kNow; }, .error = std::nullopt},
      {.name = "now a second before not_before", .leaf = [](LeafSpec& s) { s.not_before = kNow + 1; }},
      {.name = "now at not_after", .leaf = [](LeafSpec& s) { s.not_after = kNow; }},
      {.name = "expired a day ago", .leaf = [](LeafSpec& s) { s.not_after = kNow - kDay; }},
      {.name = "exactly 30 days left", .leaf = [](LeafSpec& s) { s.not_after = kNow + 30 * kDay; },
       .error = std::nullopt},
      {.name = "30 days and a second left", .leaf = [](LeafSpec& s) { s.not_after = kNow + 30 * kDay + 1; }},
      {.name = "negative now", .leaf = [](LeafSpec& s) { s.not_before = -10; }, .at = -1},
      // The issuer (and the root) begin 365 days before kNow; a leaf may begin earlier.
      {.name = "before the issuer begins",
       .leaf = [](LeafSpec& s) { s.not_before = kNow - 366 * kDay; s.not_after = kNow - 364 * kDay; },
       .at = kNow - 365 * kDay - 1},
      {.name = "as the issuer begins",
       .leaf = [](LeafSpec& s) { s.not_before = kNow - 366 * kDay; s.not_after = kNow - 364 * kDay; },
       .at = kNow - 365 * kDay, .error = std::nullopt},
      {.name = "record not_before differs", .record = [](IssuedCertificate& c) { c.not_before -= 1; }},
      {.name = "record not_after differs", .record = [](IssuedCertificate& c) { c.not_after -= 1; }},
      {.name = "serial 00 8a 0b reads 8a0b", .leaf = [](LeafSpec& s) { s.serial = 0x8a0b; },
       .record = [](IssuedCertificate& c) { ASSERT_EQ(c.serial, "8a0b"); }, .error = std::nullopt},
      {.name = "serial written with its zero byte", .leaf = [](LeafSpec& s) { s.serial = 0x8a0b; },
       .record = [](IssuedCertificate& c) { c.serial = "008a0b"; }},
      {.name = "serial in upper case", .leaf = [](LeafSpec& s) { s.serial = 0x8a0b; },
       .record = [](IssuedCertificate& c) { c.serial = "8A0B"; }},
      {.name = "issuer id of another certificate", .record = [&](IssuedCertificate& c) { c.issuer_id = digest(root_pem); }},
      {.name = "record key digest differs", .record = [&](IssuedCertificate& c) { c.spki_digest = other_key.spki_digest; }},
      {.name = "certificate for another device key", .error = IdentityError::ClientCertRejected,
       .with_key = &other_key},
      {.name = "invalid device key", .error = IdentityError::IdentityStateInvalid, .with_key = &broken_key},
      {.name = "chain of the issuer only", .record = [&](IssuedCertificate& c) { c.chain_pem = issuer_pem; }},
      {.name = "chain with a third certificate", .record = [&](IssuedCertificate& c) { c.chain_pem += root_pem; }},
      {.name = "chain not ending with the root",
       .record = [&](IssuedCertificate& c) { c.chain_pem = issuer_pem + issuer_pem; }},
      {.name = "two leaf certificates", .record = [&](IssuedCertificate& c) { c.certificate_pem += issuer_pem; }},
      {.name = "leaf text over 16384 bytes",
       .record = [](IssuedCertificate& c) { c.certificate_pem.resize(16385, '\n'); }},
      {.name = "leaf text of 16384 bytes",
       .record = [](IssuedCertificate& c) { c.certificate_pem.resize(16384, '\n'); }, .error = std::nullopt},
      {.name = "chain text over 32768 bytes", .record = [](IssuedCertificate& c) { c.chain_pem.resize(32769, '\n'); }},
      {.name = "claims version 2", .leaf = claims([](Identity& i) { i.version = "2"; })},
      {.name = "claims user id not stable", .leaf = claims([](Identity& i) { i.user_id = "-user"; })},
      {.name = "claims organization id not stable", .leaf = claims([](Identity& i) { i.organization_id = "org 1"; })},
      {.name = "claims policy epoch 0", .leaf = claims([](Identity& i) { i.policy_epoch = 0; })},
      {.name = "expected claims equal", .expected = TestPki::claims(), .error = std::nullopt},
      {.name = "expected claims differ in policy epoch",
       .expected = [] { Identity i = TestPki::claims(); i.policy_epoch = 2; return i; }()},
      {.name = "record claims differ from the certificate's",
       .record = [](IssuedCertificate& c) { c.identity.device_id = "another"; }},
      {.name = "leaf with an extra key usage", .leaf = flaw(Flaw::LeafExtraKeyUsage)},
      {.name = "leaf for server authentication too", .leaf = flaw(Flaw::LeafServerAuth)},
      {.name = "leaf for any purpose too", .leaf = flaw(Flaw::LeafAnyUsage)},
      {.name = "leaf without extended key usage", .leaf = flaw(Flaw::LeafNoExtendedKeyUsage)},
      {.name = "leaf without key usage", .leaf = flaw(Flaw::LeafNoKeyUsage)},
      {.name = "leaf without basic constraints", .leaf = flaw(Flaw::LeafNoBasicConstraints)},
      {.name = "leaf that is a CA", .leaf = flaw(Flaw::LeafIsCa)},
      {.name = "leaf certifying another key", .leaf = flaw(Flaw::LeafOtherKey)},
      {.name = "leaf signed by a forger", .leaf = flaw(Flaw::LeafForgedSignature)},
      {.name = "identity URI with another prefix", .leaf = flaw(Flaw::SanWrongPrefix)},
      {.name = "identity URI and a DNS name", .leaf = flaw(Flaw::SanExtraDnsName)},
      {.name = "identity URI with padding", .leaf = flaw(Flaw::SanPadded)},
      {.name = "identity URI naming other claims", .leaf = flaw(Flaw::SanOtherClaims)},
      {.name = "no subject alternative name", .leaf = flaw(Flaw::SanMissing)},
      {.name = "issuer path length 1", .leaf = flaw(Flaw::IssuerPathLengthOne)},
      {.name = "issuer without path length", .leaf = flaw(Flaw::IssuerNoPathLength)},
      {.name = "issuer with an extra key usage", .leaf = flaw(Flaw::IssuerExtraKeyUsage)},
      {.name = "issuer for server authentication too", .leaf = flaw(Flaw::IssuerServerAuth)},
      {.name = "issuer ending before the leaf", .leaf = flaw(Flaw::IssuerEndsBeforeLeaf)},
      {.name = "issued under a foreign root of the same name", .leaf = flaw(Flaw::ForeignRoot)},
  };

  // The order matters: the leaf change must come before issuing to end up in the certificate, and
  // the record change after it, to touch only what is returned. Each case starts from a fresh spec
  // and certificate, so no change leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeafSpec leaf_spec = pki.leaf();
    if (c.leaf) c.leaf(leaf_spec);
    const DeviceKey& device = c.with_key ? *c.with_key : key;
    // Issued for key even when the case checks another device, which is what makes the certificate
    // and with_key disagree.
    IssuedCertificate issued = pki.issue(key, leaf_spec);
    if (c.record) c.record(issued);
    auto result = trust.validate(issued, device, c.expected, c.at);
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      // The streamed error() is evaluated only when the expectation fails, that is, when result
      // does hold an error.
      EXPECT_TRUE(result) << result.error().code();
    }
  }
}

// The table shows only that this certificate is refused, and nearly every refusal there carries
// the same error. Here the chain is first shown to end with the very root that is trusted, so
// comparing that certificate cannot be what refuses it.
TEST(IdentityTrust, TheForeignRootIsCaughtByPathValidationAlone) {
  TestPki pki(kNow);
  const DeviceKey key = testing::make_key();
  LeafSpec leaf_spec = pki.leaf();
  leaf_spec.flaw = Flaw::ForeignRoot;
  IssuedCertificate issued = pki.issue(key, leaf_spec);
  // Everything the record says about the chain holds, the last certificate included.
  EXPECT_EQ(certificates(issued.chain_pem)->back(), certificates(pki.root_pem())->front());
  EXPECT_EQ(pki.trust().validate(issued, key, std::nullopt, kNow),
            std::unexpected(IdentityError::ClientCertRejected));
}

TEST(TestPki, WritesPemFilesForTlsPeers) {
  TestPki pki;
  quorlane::testing::TempDir dir;
  auto paths = pki.write_files(dir.path());
  for (const auto& path : {paths.client_root, paths.server_root, paths.server_certificate, paths.server_key}) {
    // The size only catches an empty or cut-off file; the contents are not parsed here.
    EXPECT_GT(std::filesystem::file_size(path), 100u) << path;
  }
  // A certificate issued at the wall clock is acceptable right now.
  const DeviceKey key = testing::make_key();
  // The instant comes from the PKI that issued the certificate, so issuing and checking share one
  // clock.
  EXPECT_TRUE(pki.trust().validate(pki.issue(key), key, std::nullopt, pki.now()));
}

}  // namespace
}  // namespace quorlane::identity
