#include "identity/state.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "fixture.h"

namespace quorlane::identity {
namespace {

using namespace fixture;

constexpr std::string_view kEmptyJson =
    R"({"schema_version":1,"generation":0,"active":null,"pending":null,"renewal":null,)"
    R"("revocations":[],"cancellations":[],"last_error":null})";

class StateTest : public ::testing::Test {
 protected:
  StateTest() : pki_(kNow), trust_(pki_.trust()) {}

  // A state that uses every part: active identity with a renewal, a started login, one entry
  // in each queue and a last error.
  State full() {
    State s;
    s.generation = 7;
    s.active = active(pki_, key(0));
    s.renewal = renewal(key(1));
    s.pending = login(key(2));
    s.pending->started = started_for(s.pending->key);
    s.revocations.push_back(RevokeTodo{.active = active(pki_, key(3)), .renewal = renewal(key(4))});
    PendingIdentity cancelled = login(key(5));
    cancelled.started = started_for(cancelled.key, "other");
    s.cancellations.push_back(std::move(cancelled));
    s.last_error = "CLIENT_CERT_REJECTED";
    return s;
  }

  const DeviceKey& key(std::size_t i) {
    while (keys_.size() <= i) keys_.push_back(testing::make_key());
    return keys_[i];
  }

  testing::TestPki pki_;
  IdentityTrust trust_;
  std::deque<DeviceKey> keys_;  // references stay valid as it grows
};

TEST_F(StateTest, EmptyStateIsWrittenWithEveryKey) {
  EXPECT_EQ(serialize(State{}).str(), kEmptyJson);
  auto back = parse_state(kEmptyJson);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, State{});
  EXPECT_TRUE(validate(*back, trust_));
}

TEST_F(StateTest, FullStateRoundTripsByteForByte) {
  State s = full();
  ASSERT_TRUE(validate(s, trust_)) << validate(s, trust_).error();
  auto text = serialize(s);
  EXPECT_EQ(text.str().find('\n'), std::string::npos);
  EXPECT_TRUE(text.str().starts_with(
      R"({"schema_version":1,"generation":7,"active":{"key":{"private_key_pem":"-----BEGIN PRIVATE KEY-----\n)"));
  EXPECT_NE(text.str().find(R"(,"last_error":"CLIENT_CERT_REJECTED"})"), std::string::npos);
  auto back = parse_state(text.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(serialize(*back).str(), text.str());
}

TEST_F(StateTest, ReadingIsStrict) {
  const std::string full_text = serialize(full()).str();
  struct Case {
    std::string text;
    bool readable;
  };
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string e(kEmptyJson);
  const Case cases[] = {
      {" \n" + e + "\n ", true},
      {R"({"schema_version":1,"generation":0,"revocations":[],"cancellations":[]})", true},
      {replace(e, R"("last_error":null)", R"("last_error":null,"extra":1)"), false},
      {replace(e, R"("generation":0)", R"("generation":0,"generation":0)"), false},
      {replace(e, R"(,"revocations":[])", ""), false},
      {replace(e, R"(,"cancellations":[])", ""), false},
      {replace(e, R"("generation":0)", R"("generation":-1)"), false},
      {replace(e, R"("generation":0)", R"("generation":1.5)"), false},
      {replace(e, R"("generation":0)", R"("generation":18446744073709551615)"), true},
      {replace(e, R"("generation":0)", R"("generation":18446744073709551616)"), false},
      {replace(e, R"("schema_version":1)", R"("schema_version":4294967296)"), false},
      {replace(e, R"("last_error":null)", R"("last_error":7)"), false},
      {e + "x", false},
      {"[" + e + "]", false},
      {"", false},
      {replace(full_text, R"("spki_digest")", R"("extra":"x","spki_digest")"), false},
      {replace(full_text, R"("created_at")", R"("created_at":1,"created_at")"), false},
      {replace(full_text, R"("started":{)", R"("started":{"extra":1,)"), false},
      {full_text, true},
  };
  for (const Case& c : cases) {
    auto state = parse_state(c.text);
    EXPECT_EQ(state.has_value(), c.readable) << c.text.substr(0, 200);
    if (!c.readable) {
      EXPECT_EQ(state.error(), IdentityError::IdentityStateInvalid);
    }
  }
}

TEST_F(StateTest, ValidationRules) {
  const State good = full();
  ActiveIdentity expired = [&] {
    testing::LeafSpec leaf_spec = pki_.leaf();
    leaf_spec.not_before = kNow - 2 * kDay;
    leaf_spec.not_after = kNow - kDay;
    return ActiveIdentity{.key = key(6), .certificate = pki_.issue(key(6), leaf_spec)};
  }();
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    std::optional<IdentityError> error = IdentityError::IdentityStateInvalid;
  };
  auto label = [](std::string text) { return [text](State& s) { s.pending->device_label = text; }; };
  auto verifier_text = [](std::string text) {
    return [text](State& s) { s.pending->verifier = secret::SecretString(text); };
  };
  auto started = [](std::function<void(NativeStarted&)> change) {
    return [change](State& s) { change(*s.pending->started); };
  };
  const std::string good_transaction = good.pending->started->transaction;
  const Case cases[] = {
      {"the full state", [](State&) {}, std::nullopt},
      {"schema version 2", [](State& s) { s.schema_version = 2; }},
      {"32 revocations",
       [](State& s) { s.revocations.resize(kMaxQueue, s.revocations.front()); }, std::nullopt},
      {"33 revocations", [](State& s) { s.revocations.resize(kMaxQueue + 1, s.revocations.front()); }},
      {"32 cancellations",
       [](State& s) { s.cancellations.resize(kMaxQueue, s.cancellations.front()); }, std::nullopt},
      {"33 cancellations", [](State& s) { s.cancellations.resize(kMaxQueue + 1, s.cancellations.front()); }},
      {"last error in lower case", [](State& s) { s.last_error = "client_cert_rejected"; }},
      {"last error of another text", [](State& s) { s.last_error = "NOT_A_CODE"; }},
      {"last error of each code",
       [](State& s) { s.last_error = "ORG_MEMBERSHIP_REQUIRED"; }, std::nullopt},
      {"an active certificate that expired yesterday",
       [&](State& s) {
         s.active = expired;
         s.renewal.reset();
       },
       std::nullopt},
      {"an active certificate of another key",
       [&](State& s) { s.active->key = key(7); }, IdentityError::ClientCertRejected},
      {"an active key that is malformed",
       [](State& s) { s.active->key.csr_digest = "00"; }},
      {"a revoked certificate that fails its checks",
       [](State& s) { s.revocations.front().active.certificate.serial = "1"; }, IdentityError::ClientCertRejected},
      {"a revocation's renewal with a malformed key",
       [](State& s) { s.revocations.front().renewal->key.spki_digest = "00"; }},
      {"a revocation's renewal with any operation id",
       [](State& s) { s.revocations.front().renewal->operation_id = "x"; }, std::nullopt},
      {"a renewal without an active identity", [](State& s) { s.active.reset(); }},
      {"a renewal with a version-1 operation id",
       [](State& s) { s.renewal->operation_id = "9b2f6c1e-3c4d-1e5f-8a6b-7c8d9e0f1a2b"; }},
      {"a renewal with the active key",
       [](State& s) { s.renewal->key = s.active->key; }},
      {"a renewal with a malformed key", [](State& s) { s.renewal->key.csr_digest = "00"; }},
      {"a label of 128 bytes", label(std::string(128, 'a')), std::nullopt},
      {"a label of 129 bytes", label(std::string(129, 'a'))},
      {"a label of 64 two-byte characters",
       [](State& s) {
         s.pending->device_label.clear();
         for (int i = 0; i < 64; ++i) s.pending->device_label += "é";
       },
       std::nullopt},
      {"a label with a tab", label("Halverine\tRouter")},
      {"a label with U+0085", label("Halverine\xc2\x85Router")},
      {"a label with U+007F", label("Halverine\x7fRouter")},
      {"a label with U+00A0", label("Halverine\xc2\xa0Router"), std::nullopt},
      {"an empty label", label("")},
      {"a kind of linux_cli", [](State& s) { s.pending->device_kind = "linux_cli"; }, std::nullopt},
      {"another kind", [](State& s) { s.pending->device_kind = "laptop"; }},
      {"a device id that is not a UUID", [](State& s) { s.pending->device_id = "device"; }},
      {"a version-1 device id",
       [](State& s) { s.pending->device_id = "0f8fad5b-d9cb-169f-a165-70867728950e"; }},
      {"a device id in braces and upper case",
       [](State& s) { s.pending->device_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }, std::nullopt},
      {"a device id as a URN",
       [](State& s) { s.pending->device_id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }, std::nullopt},
      {"a device id as a URN without hyphens",
       [](State& s) { s.pending->device_id = "urn:uuid:0f8fad5bd9cb469fa16570867728950e"; }},
      {"a device id as a URN in braces",
       [](State& s) { s.pending->device_id = "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}"; }},
      {"a device id of 32 digits",
       [](State& s) { s.pending->device_id = "0f8fad5bd9cb469fa16570867728950e"; }, std::nullopt},
      {"a verifier of 44 characters", verifier_text(verifier() + "A")},
      {"a verifier with padding", verifier_text(verifier() + "=")},
      {"a verifier with non-zero trailing bits",
       verifier_text(verifier().substr(0, 42) + (verifier().back() == 'B' ? "C" : "B"))},
      {"a verifier of 31 bytes", verifier_text(base64::encode_url(std::string(31, 'x')))},
      {"a login key that is malformed", [](State& s) { s.pending->key.csr_digest = "00"; }},
      {"a started answer that fails its checks",
       started([](NativeStarted& a) { a.expires_in = 599; }), IdentityError::ClientCertRejected},
      {"a cancelled login that fails its checks",
       [](State& s) { s.cancellations.front().started->interval = 10; }, IdentityError::ClientCertRejected},
      {"a cancelled login with a bad label", [](State& s) { s.cancellations.front().device_label = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = good;
    c.change(s);
    auto result = validate(s, trust_);
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(result) << result.error().code();
    }
  }
}

TEST_F(StateTest, StartedAnswerChecks) {
  const DeviceKey& k = key(0);
  const NativeStarted good = started_for(k);
  struct Case {
    const char* name;
    std::function<void(NativeStarted&)> change;
    bool accepted = false;
  };
  const Case cases[] = {
      {"the good answer", [](NativeStarted&) {}, true},
      {"expires in 599", [](NativeStarted& a) { a.expires_in = 599; }},
      {"interval 10", [](NativeStarted& a) { a.interval = 10; }},
      {"version 2", [](NativeStarted& a) { a.version = "2"; }},
      {"short code in lower case", [](NativeStarted& a) { a.short_code = "abcd-2345"; }},
      {"short code with a digit for the hyphen", [](NativeStarted& a) { a.short_code = "ABCD22345"; }},
      {"short code with 0, 1, 8 or 9", [](NativeStarted& a) { a.short_code = "ABCD-2381"; }},
      {"short code of every allowed character", [](NativeStarted& a) { a.short_code = "ZZ77-AA22"; }, true},
      {"short code too long", [](NativeStarted& a) { a.short_code = "ABCD-23456"; }},
      {"another key's digest", [&](NativeStarted& a) { a.spki_digest = key(1).spki_digest; }},
      {"verification address of another origin",
       [](NativeStarted& a) {
         a.verification_uri = "https://elsewhere.example/enroll/native/verify?transaction=" + a.transaction;
       }},
      {"verification address of another transaction",
       [](NativeStarted& a) { a.verification_uri += "x"; }},
      {"transaction of 31 bytes",
       [](NativeStarted& a) {
         a.transaction = base64::encode_url(std::string(31, 'x'));
         a.verification_uri = std::string(enrollment_origin()) + "/enroll/native/verify?transaction=" + a.transaction;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeStarted answer = good;
    c.change(answer);
    auto result = PendingIdentity::validate_started(k.spki_digest, answer);
    if (c.accepted) {
      EXPECT_TRUE(result);
    } else {
      EXPECT_EQ(result, std::unexpected(IdentityError::ClientCertRejected));
    }
  }
}

TEST_F(StateTest, LoginRequestCarriesTheChallengeNotTheVerifier) {
  PendingIdentity pending = login(key(0));
  // The S256 example of RFC 7636, appendix B.
  pending.verifier = secret::SecretString("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  NativeStart start = pending.request();
  EXPECT_EQ(start.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(start.challenge_method, "S256");
  EXPECT_EQ(start.version, "1");
  EXPECT_EQ(start.csr_pem, pending.key.csr_pem);
  EXPECT_EQ(start.device_id, kDeviceId);
  EXPECT_EQ(start.device_kind, "desktop");
  EXPECT_EQ(start.device_label, "HalverineRouter Desktop");
  EXPECT_EQ(write_wire(start).find(pending.verifier.str()), std::string::npos);
}

}  // namespace
}  // namespace quorlane::identity
