/*
 * Checks the signed tokens that carry model configuration claims: a claims part and a MAC, both
 * base64url, joined by one dot. The tests climb in layers, from the HMAC primitive through the
 * signer and the claim readers to the catalog, revision and clean-up revision tokens built on
 * them. In the refusal tests a builder makes valid claims, a table entry edits them, and signing
 * or verifying must then give the stated outcome. Where the signing functions would refuse or tidy
 * a bad value, the forging helpers from signer.h put a valid MAC on it, so that the reading side
 * is tested alone. The tests share no mutable state, and each one makes its own signer.
 */
#include "manager/agent/modelconfig/token.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../signer.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"

namespace quorlane::agent::modelconfig {
namespace {

using testing::forge_token;
using testing::forge_value_token;
using testing::kTestGeneration;
using testing::test_signer;

std::string hex(std::string_view bytes) { return crypto::hex(bytes); }

// "/p000", "/p001", ...: absolute and in byte order.
std::string fmt_path(int i) {
  // The min keeps the unsigned subtraction from wrapping once there are more than three digits. 7
  // gives "/p007" and 256 gives "/p256". Byte order matches number order from 0 to 999; "/p1000"
  // would sort before "/p999".
  std::string digits = std::to_string(i);
  return "/p" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

// Two hexadecimal digits become one byte, so "0b10" gives the bytes 0x0b and 0x10. A last digit
// without a partner is dropped, and a pair that does not start with a hexadecimal digit makes
// std::stoi throw.
std::string unhex(std::string_view text) {
  std::string out;
  // Written as i + 1 < size rather than i < size - 1, because size - 1 would wrap to a huge number
  // for empty text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Hmac, Rfc4231Vectors) {
  struct Vector {
    std::string key;
    std::string data;
    std::string mac;  // hexadecimal; case 5 is compared on its first 16 bytes
  };
  // 131 bytes is longer than the 64-byte block of SHA-256, so HMAC has to hash this key before
  // using it. The shorter keys in the table take the other path, where the key is padded with
  // zeros.
  const std::string aa131(131, '\xaa');
  const Vector vectors[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Vector& v : vectors) {
    const std::string mac = hex(crypto::hmac_sha256(v.key, v.data));
    // The expected text sets how much is compared: 64 digits for a full MAC, 32 digits for the
    // truncated vector.
    EXPECT_EQ(mac.substr(0, v.mac.size()), v.mac) << v.data;
  }
  EXPECT_TRUE(crypto::equal_constant_time("abc", "abc"));
  // The difference sits in the last byte, so a comparison that stopped early would miss it. The
  // next line covers a text that is a prefix of the other, where the lengths alone must decide.
  EXPECT_FALSE(crypto::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(crypto::equal_constant_time("abc", "ab"));
}

// A key is exactly 32 bytes, with 31 and 33 both refused. A generation is 1 to 4,096 bytes without
// white space at its ends.
TEST(TokenSigner, RefusesBadKeysAndGenerations) {
  EXPECT_TRUE(TokenSigner::create(std::string(32, 'k'), "g"));
  EXPECT_TRUE(TokenSigner::create(std::string(32, 'k'), std::string(4096, 'g')));
  EXPECT_FALSE(TokenSigner::create(std::string(31, 'k'), "g"));
  EXPECT_FALSE(TokenSigner::create(std::string(33, 'k'), "g"));
  EXPECT_FALSE(TokenSigner::create(std::string(32, 'k'), ""));
  EXPECT_FALSE(TokenSigner::create(std::string(32, 'k'), std::string(4097, 'g')));
  EXPECT_FALSE(TokenSigner::create(std::string(32, 'k'), "g "));
  // U+00A0 is the no-break space, which is outside ASCII. A trim that knew the ASCII blanks alone
  // would let this generation through.
  EXPECT_FALSE(TokenSigner::create(std::string(32, 'k'), "\u00a0g"));
}

// The text with the value of its last character raised by one in the base64url alphabet: the
// same bytes' length but non-zero unused bits when the last character carries any.
std::string bump_last(std::string text) {
  // The alphabet is in value order, so a character's index is its six-bit value. The last
  // character must not be "_", whose value 63 has no successor here. The callers meet this because
  // an encoding with zero unused bits cannot end in 63.
  static constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  text.back() = kUrl[kUrl.find(text.back()) + 1];
  return text;
}

// Each altered token must give the same error, Invalid, whichever part of the check it fails.
TEST(TokenSigner, TamperedTokensAreInvalid) {
  const TokenSigner signer = test_signer();
  // Eight canonical bytes: the claims part has unused bits in its last character.
  const JsonValue claims(json::Object{{"a", JsonValue(1)}});
  // The claims encode as {"a":1}. Its 56 bits need ten base64url characters, which hold 60 bits,
  // so the last character has four unused bits that bump_last can set.
  const std::string token = *signer.sign(kCatalogPurpose, claims, 1000);
  const auto dot = token.find('.');
  const std::string head = token.substr(0, dot);
  const std::string mac = token.substr(dot + 1);
  // The 32 raw bytes, from which the table makes MACs that are one byte short or one byte long but
  // still well-formed base64url.
  const std::string raw_mac = *base64::decode_url(mac);
  // 32 bytes are 256 bits and 43 characters hold 258, so the MAC too ends in a character with
  // unused bits, two of them.
  ASSERT_EQ(mac.size(), 43u);
  ASSERT_EQ(*signer.verify(kCatalogPurpose, token, 1000), claims);
  // The forging helper makes exactly the signer's tokens.
  ASSERT_EQ(forge_token(signer, kCatalogPurpose, R"({"a":1})"), token);

  const TokenSigner other_key = test_signer('o');
  const TokenSigner other_generation = test_signer('o', "fedcba9876543210fedcba9876543210");
  struct Case {
    const char* name;
    std::string token;
    // The two defaults let most entries name a token alone. An entry that gives a verifier must
    // give the purpose as well, since aggregate members are filled in order.
    std::string_view purpose = kCatalogPurpose;
    const TokenSigner* verifier = nullptr;
  };
  // The entries fall into three groups: broken framing or encoding, text that is not canonical
  // JSON although its MAC is valid, and a good token checked under another purpose or signer. The
  // second group shows that a matching MAC is not enough: the bytes must also be the canonical
  // form of what they decode to.
  const Case cases[] = {
      {"second dot at the end", token + "."},
      {"second dot inside the claims", head.substr(0, 2) + "." + head.substr(2) + "." + mac},
      {"no dot", head + mac},
      {"empty", ""},
      {"padding on the claims", head + "=." + mac},
      {"padding on the MAC", head + "." + mac + "="},
      {"unused bits in the claims", bump_last(head) + "." + mac},
      {"unused bits in the MAC", head + "." + bump_last(mac)},
      {"31-byte MAC", head + "." + base64::encode_url(raw_mac.substr(0, 31))},
      {"33-byte MAC", head + "." + base64::encode_url(raw_mac + "x")},
      {"one extra space under a valid MAC", forge_token(signer, kCatalogPurpose, R"({"a": 1})")},
      {"keys out of order under a valid MAC",
       forge_token(signer, kCatalogPurpose, R"({"b":2,"a":1})")},
      {"number not in canonical form", forge_token(signer, kCatalogPurpose, R"({"a":1.0})")},
      {"not JSON under a valid MAC", forge_token(signer, kCatalogPurpose, "{")},
      {"another purpose", token, kRevisionPurpose},
      {"another key", token, kCatalogPurpose, &other_key},
      {"another key generation", token, kCatalogPurpose, &other_generation},
  };
  for (const Case& c : cases) {
    // No verifier in the entry means the signer that made the token.
    const TokenSigner& verifier = c.verifier ? *c.verifier : signer;
    EXPECT_EQ(verifier.verify(c.purpose, c.token, 1000), std::unexpected(TokenError::Invalid))
        << c.name;
  }
}

TEST(TokenSigner, SizeLimitsAreExact) {
  const TokenSigner signer = test_signer();
  // A string of n - 2 characters is n canonical bytes.
  const auto claims_of = [](std::size_t bytes) { return JsonValue(std::string(bytes - 2, 'a')); };
  // With no limit on the token's length, the limit on the claims is the one thing that can refuse
  // these calls.
  const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(signer.sign(kCatalogPurpose, claims_of(kMaxClaimsBytes), unlimited));
  EXPECT_EQ(signer.sign(kCatalogPurpose, claims_of(kMaxClaimsBytes + 1), unlimited),
            std::unexpected(TokenError::TooLarge));
  // With the catalog's limit the token binds first.
  EXPECT_EQ(signer.sign(kCatalogPurpose, claims_of(kMaxClaimsBytes), kMaxCatalogTokenChars),
            std::unexpected(TokenError::TooLarge));

  // 98,271 canonical bytes make a token of exactly 131,072 characters; the decoder's string
  // limit asks for several strings.
  const auto array_of = [](std::size_t last) {
    // Six strings of 14,000 take 6 x 14,002 = 84,012 bytes with their quotation marks. The last
    // string adds 14,251, the six commas 6 and the brackets 2, which gives 98,271 for a last
    // string of 14,249.
    json::Array items(6, JsonValue(std::string(14000, 'b')));
    items.emplace_back(std::string(last, 'b'));
    return JsonValue(std::move(items));
  };
  const auto token = signer.sign(kRevisionPurpose, array_of(14249), kMaxRevisionTokenChars);
  ASSERT_TRUE(token);
  // 98,271 bytes are 32,757 groups of three, so 131,028 characters; the dot and the 43 characters
  // of the MAC bring that to 131,072.
  ASSERT_EQ(token->size(), kMaxRevisionTokenChars);
  EXPECT_TRUE(signer.verify(kRevisionPurpose, *token, kMaxRevisionTokenChars));
  // The limit applies on reading too: a token one character over what the caller allows is refused
  // although its MAC is right.
  EXPECT_FALSE(signer.verify(kRevisionPurpose, *token, kMaxRevisionTokenChars - 1));
  // One more byte starts a new base64 group, which adds two characters: 131,074 is over the limit.
  EXPECT_EQ(signer.sign(kRevisionPurpose, array_of(14250), kMaxRevisionTokenChars),
            std::unexpected(TokenError::TooLarge));

  // A value without a canonical form.
  EXPECT_EQ(signer.sign(kCatalogPurpose, JsonValue(std::string("\xff")), unlimited),
            std::unexpected(TokenError::Invalid));
}

TEST(TokenSigner, SameClaimsAndKeyGiveTheSameBytes) {
  const JsonValue claims(json::Object{{"z", JsonValue("last")}, {"a", JsonValue(json::Array{1, 2})}});
  const std::string first = *test_signer().sign(kCatalogPurpose, claims, 1000);
  // The second token comes from a newly made signer, so nothing random, timed or kept in the
  // signer may enter a token. Code that compares tokens for equality depends on this.
  EXPECT_EQ(*test_signer().sign(kCatalogPurpose, claims, 1000), first);
  EXPECT_NE(*test_signer('o').sign(kCatalogPurpose, claims, 1000), first);
  EXPECT_NE(*test_signer().sign(kRevisionPurpose, claims, 1000), first);
}

// The MAC changes with the kind, the path and the signer's key. The kind enters through the
// derived key, the path and content through the message.
TEST(TokenSigner, FileMacBindsKindPathAndContent) {
  const TokenSigner signer = test_signer();
  const auto mac = signer.revision_mac(kAgentFileKind, "/a/settings.json", "content");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->size(), 43u);
  EXPECT_NE(signer.revision_mac(kJournalEntryKind, "/a/settings.json", "content"), mac);
  EXPECT_NE(signer.revision_mac(kAgentFileKind, "/b/settings.json", "content"), mac);
  EXPECT_NE(test_signer('o').revision_mac(kAgentFileKind, "/a/settings.json", "content"), mac);

  // Empty content: the MAC of the path and the zero byte alone, under the kind's purpose key.
  const std::string purpose = std::string(kFileRevisionPurpose) + '\0' + "agent-file";
  // The message is path, zero byte, content. The zero marks where the path ends: path "/p" with
  // content "x" and path "/px" with no content would otherwise both be "/px". The length 3 is
  // explicit because string_view would stop counting at the zero.
  EXPECT_EQ(signer.revision_mac(kAgentFileKind, "/p", ""),
            base64::encode_url(crypto::hmac_sha256(signer.derived_key(purpose),
                                                   std::string_view("/p\0", 3))));
  // An empty kind, a path with a space at its end and a path over 4,096 bytes give no MAC, so a
  // caller must check the result before using it.
  EXPECT_FALSE(signer.revision_mac("", "/p", "x"));
  EXPECT_FALSE(signer.revision_mac(kAgentFileKind, "/p ", "x"));
  EXPECT_FALSE(signer.revision_mac(kAgentFileKind, std::string(4097, 'p'), "x"));
}

TEST(ClaimReaders, ReadTheirTypesAndDefaults) {
  // "big" is 2^63, one more than a signed 64-bit integer holds. "e" has the whole value 100 but is
  // written with an exponent.
  const auto value = *decode_value(
      R"({"i":-12,"f":1.5,"e":1e2,"big":9223372036854775808,"b":true,"s":"x","a":["x","y"],"mixed":["x",1]})");
  EXPECT_EQ(required_int(value, "i"), -12);
  EXPECT_EQ(optional_int(value, "none"), 0);
  // The written form decides, so 1e2 is refused like 1.5. For a required claim, a missing one
  // fails in the same way as one of the wrong type.
  for (const char* bad : {"f", "e", "big", "s", "none"}) {
    EXPECT_FALSE(required_int(value, bad)) << bad;
  }
  EXPECT_EQ(required_bool(value, "b"), true);
  EXPECT_EQ(optional_bool(value, "none"), false);
  // The default stands in for a missing claim alone. A claim that is present with the wrong type
  // is an error even for the optional readers.
  EXPECT_FALSE(optional_bool(value, "s"));
  EXPECT_EQ(required_string(value, "s"), "x");
  EXPECT_EQ(optional_string(value, "none"), "");
  EXPECT_FALSE(required_string(value, "i"));
  EXPECT_EQ(required_string_array(value, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(optional_string_array(value, "none"), std::vector<std::string>());
  // One element of the wrong type fails the whole array; the strings beside it are not returned.
  EXPECT_FALSE(required_string_array(value, "mixed"));
  // Reading a named claim from a value that is not an object fails cleanly instead of throwing.
  EXPECT_FALSE(required_string(JsonValue(json::Array{}), "s"));
}

// --- Catalog -------------------------------------------------------------------------------------

CatalogClaims catalog() {
  CatalogClaims claims;
  // Models and agents are deliberately out of order, so tests that start from here also pass
  // through the sorting done by normalisation.
  claims.models = {"model-b", "model-a"};
  claims.agents = {Agent::codex, Agent::claude};
  claims.owner = "desktop";
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "halverine-production";
  claims.protocol_version = "4";
  return claims;
}

// Signing sorts models and agents and drops repeats, so models b, a, a are read back as a, b.
// Callers get the normalised lists from verify_catalog, not the ones they passed in.
TEST(CatalogToken, SignsNormalisedClaimsAndReadsThemBack) {
  const TokenSigner signer = test_signer();
  struct Case {
    std::vector<std::string> models;
    std::vector<Agent> agents;
    std::vector<std::string> signed_models;
    std::vector<Agent> signed_agents;
  };
  const Case cases[] = {
      {{"b", "a", "a"}, {Agent::codex, Agent::claude, Agent::codex}, {"a", "b"},
       {Agent::claude, Agent::codex}},
      {{"a"}, {Agent::opencode, Agent::claude}, {"a"}, {Agent::claude, Agent::opencode}},
  };
  for (const Case& c : cases) {
    CatalogClaims claims = catalog();
    claims.models = c.models;
    claims.agents = c.agents;
    // Signing replaces this with the signer's own generation, as the check on key_generation below
    // shows. A caller cannot claim another one.
    claims.key_generation = "chosen by the caller";
    const auto token = sign_catalog(signer, claims);
    ASSERT_TRUE(token);
    const auto read = verify_catalog(signer, *token);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->models, c.signed_models);
    EXPECT_EQ(read->agents, c.signed_agents);
    EXPECT_EQ(read->key_generation, kTestGeneration);
    EXPECT_EQ(read->version, 1);
    EXPECT_EQ(read->canonicalization, kCanonicalization);
    EXPECT_FALSE(read->simplify);
  }
  CatalogClaims simplified = catalog();
  simplified.simplify = true;
  EXPECT_TRUE(verify_catalog(signer, *sign_catalog(signer, simplified))->simplify);
}

TEST(CatalogToken, RefusesClaimsThatBreakARule) {
  const TokenSigner signer = test_signer();
  std::vector<std::string> thousand;
  // The names "m0" to "m999" are distinct, so removing repeats cannot bring the count below the
  // limit being tested.
  for (int i = 0; i < 1000; ++i) thousand.push_back("m" + std::to_string(i));
  struct Case {
    const char* name;
    std::function<void(CatalogClaims&)> edit;
    bool signs;
  };
  // Both sides of each limit are listed: 1,000 models and an id of 4,096 bytes sign, one more of
  // either does not. The owner is matched exactly, including its case. A wrong version or
  // canonicalization is refused, unlike the key generation, which is overwritten.
  const Case cases[] = {
      {"1,000 models", [&](CatalogClaims& c) { c.models = thousand; }, true},
      {"1,001 models", [&](CatalogClaims& c) { c.models = thousand, c.models.push_back("x"); },
       false},
      {"no models", [](CatalogClaims& c) { c.models.clear(); }, false},
      {"no agents", [](CatalogClaims& c) { c.agents.clear(); }, false},
      {"model id of 4,096 bytes", [](CatalogClaims& c) { c.models = {std::string(4096, 'm')}; },
       true},
      {"model id of 4,097 bytes", [](CatalogClaims& c) { c.models = {std::string(4097, 'm')}; },
       false},
      {"owner cli", [](CatalogClaims& c) { c.owner = "cli"; }, true},
      {"owner Desktop", [](CatalogClaims& c) { c.owner = "Desktop"; }, false},
      {"owner with a space", [](CatalogClaims& c) { c.owner = "desktop "; }, false},
      {"router URL with a space", [](CatalogClaims& c) { c.router_base_url += " "; }, false},
      {"empty deployment", [](CatalogClaims& c) { c.deployment_id.clear(); }, false},
      {"version 2", [](CatalogClaims& c) { c.version = 2; }, false},
      {"other canonicalization", [](CatalogClaims& c) { c.canonicalization = "jcs"; }, false},
  };
  for (const Case& c : cases) {
    CatalogClaims claims = catalog();
    c.edit(claims);
    const auto token = sign_catalog(signer, claims);
    EXPECT_EQ(token.has_value(), c.signs) << c.name;
    if (c.signs) {
      // What signs must also verify; otherwise the two sides would disagree about the rules.
      EXPECT_TRUE(verify_catalog(signer, *token)) << c.name;
    } else {
      // Too many models or too long an id is reported as Invalid. TooLarge is the signer's answer
      // for the size of the encoded claims or token.
      EXPECT_EQ(token.error(), TokenError::Invalid) << c.name;
    }
  }
}

// sign_catalog would sort or refuse these claims, so they are forged under the right key. This
// shows that verify_catalog demands the normalised form itself and does not repair what it reads.
TEST(CatalogToken, RefusesValidlySignedClaimsOutOfForm) {
  const TokenSigner signer = test_signer();
  // The claims are completed and normalised first, so that each forged token differs from an
  // acceptable one by its edit alone.
  const CatalogClaims signed_claims = normalize_catalog_claims([] {
    CatalogClaims c = catalog();
    c.version = 1;
    c.canonicalization = std::string(kCanonicalization);
    c.key_generation = std::string(kTestGeneration);
    return c;
  }());
  const auto forged = [&](const std::function<void(JsonValue&)>& edit) {
    // A new value is built on each call, so one case's edit cannot leak into the next.
    JsonValue value = catalog_to_value(signed_claims);
    edit(value);
    return forge_value_token(signer, kCatalogPurpose, value);
  };
  // The unedited forgery is the real token.
  ASSERT_TRUE(verify_catalog(signer, forged([](JsonValue&) {})));
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> edit;
    bool accepted;
  };
  // A claim may be neither added nor left out here, except that simplify may be written out as
  // false, which reads the same as leaving it out.
  const Case cases[] = {
      {"models out of order",
       [](JsonValue& v) { v.set("models", JsonValue(json::Array{"model-b", "model-a"})); }, false},
      {"a model twice",
       [](JsonValue& v) { v.set("models", JsonValue(json::Array{"model-a", "model-a"})); }, false},
      {"an agent twice",
       [](JsonValue& v) { v.set("agents", JsonValue(json::Array{"claude", "claude"})); }, false},
      {"agents out of order",
       [](JsonValue& v) { v.set("agents", JsonValue(json::Array{"codex", "claude"})); }, false},
      {"agent name Codex",
       [](JsonValue& v) { v.set("agents", JsonValue(json::Array{"claude", "Codex"})); }, false},
      {"extra claim", [](JsonValue& v) { v.set("api_base_url", JsonValue("x")); }, false},
      {"version 2", [](JsonValue& v) { v.set("version", JsonValue(2)); }, false},
      {"version 1.5", [](JsonValue& v) { v.set("version", JsonValue::number_text("1.5")); },
       false},
      {"version missing", [](JsonValue& v) { v.erase("version"); }, false},
      {"another key generation",
       [](JsonValue& v) { v.set("key_generation", JsonValue("fedcba9876543210fedcba9876543210")); },
       false},
      {"simplify false", [](JsonValue& v) { v.set("simplify", JsonValue(false)); }, true},
      {"simplify as text", [](JsonValue& v) { v.set("simplify", JsonValue("true")); }, false},
  };
  for (const Case& c : cases) {
    const auto read = verify_catalog(signer, forged(c.edit));
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    // Refused tokens have no claims to look at; dereferencing such a result would be undefined.
    if (read) {
      EXPECT_FALSE(read->simplify) << c.name;
    }
  }
}

// The identity is taken over the normalised claims, so the order of the models does not change it
// while another router address does. Claims must be normalised first for two identities to be
// comparable.
TEST(CatalogToken, IdentityFollowsTheNormalisedClaims) {
  CatalogClaims a = catalog();
  CatalogClaims b = catalog();
  std::swap(b.models[0], b.models[1]);
  EXPECT_EQ(catalog_identity(normalize_catalog_claims(a)), catalog_identity(normalize_catalog_claims(b)));
  b.router_base_url = "http://127.0.0.1:19098";
  EXPECT_NE(catalog_identity(normalize_catalog_claims(a)), catalog_identity(normalize_catalog_claims(b)));
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(catalog_identity(a).size(), 64u);
  // For verified claims the identity is the digest of the token's own claim bytes.
  const TokenSigner signer = test_signer();
  const std::string token = *sign_catalog(signer, a);
  const auto claims = *verify_catalog(signer, token);
  EXPECT_EQ(catalog_identity(claims),
            crypto::sha256_hex(*base64::decode_url(token.substr(0, token.find('.')))));
}

// --- Revision tokens -------------------------------------------------------------------------------

FileRevision present(std::int64_t size, std::uint32_t mode = 0600, std::string digest = "mac") {
  // An existing revision must carry a digest. A file that is absent is written FileRevision{}
  // instead, with no size, mode or digest.
  return FileRevision{true, size, mode, std::move(digest)};
}

// Builds a file entry that is consistent with itself, so that a test can break one rule at a time.
// An existing revision gives "replace" with a backup of the same path; an absent one gives
// "create" and no backup.
RevisionFile in_place(Agent agent, std::string role, std::string format, std::string path,
                      FileRevision revision) {
  RevisionFile file;
  file.agent = agent;
  file.role = std::move(role);
  file.format = std::move(format);
  // The path is copied and not moved, because it is needed again for the target and the backup
  // source.
  file.source_path = path;
  file.target_path = path;
  file.operation = revision.exists ? "replace" : "create";
  file.backup_required = revision.exists;
  file.backup_source = revision.exists ? path : "";
  file.source_revision = revision;
  file.target_revision = revision;
  return file;
}

// Claude Code and Codex, both merged; Codex has only its config file on disk.
RevisionClaims revision_claims() {
  RevisionClaims claims;
  claims.agent_plans = {{Agent::claude, "merge"}, {Agent::codex, "merge"}};
  // This text must already be canonical: keys in order and no spaces. Signing refuses it
  // otherwise.
  claims.canonical_config = R"({"claude":{},"version":1})";
  claims.catalog_identity = std::string(64, 'c');
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "halverine-production";
  claims.protocol_version = "4";
  // The order matters to this function, which sets the flag of the third entry by its index below.
  claims.files = {
      in_place(Agent::claude, "config", "json", "/h/.claude/settings.json", present(10)),
      in_place(Agent::codex, "config", "toml", "/h/.codex/config.toml", present(20)),
      in_place(Agent::codex, "auth", "json", "/h/.codex/auth.json", FileRevision{}),
  };
  // Each Codex entry records whether the other Codex file exists. The config entry keeps its flag
  // unset because auth.json is absent.
  claims.files[2].companion_exists = true;  // config.toml exists
  return claims;
}

// The reference points into claims.files, so adding a file afterwards may leave it dangling. With
// several matches the first is returned.
RevisionFile& file_of(RevisionClaims& claims, Agent agent, std::string_view role) {
  for (RevisionFile& f : claims.files) {
    if (f.agent == agent && f.role == role) return f;
  }
  // Throwing makes a mistyped role fail the test, where a silent miss would leave the claims
  // unedited.
  throw std::runtime_error("no such file");
}

TEST(RevisionToken, OrderOfPlansAndFilesDoesNotMatter) {
  const TokenSigner signer = test_signer();
  const auto token = sign_revision(signer, revision_claims());
  // The message is evaluated only when the assertion fails, so error() is not called on a token
  // that exists.
  ASSERT_TRUE(token) << static_cast<int>(token.error());
  RevisionClaims shuffled = revision_claims();
  std::swap(shuffled.agent_plans[0], shuffled.agent_plans[1]);
  std::swap(shuffled.files[0], shuffled.files[2]);
  // Codex, Claude, Codex must come out as Claude, Codex, the same list that the other claims give
  // directly.
  shuffled.drifted_agents = {Agent::codex, Agent::claude, Agent::codex};
  RevisionClaims drifted = revision_claims();
  drifted.drifted_agents = {Agent::claude, Agent::codex};
  // Comparing whole tokens is enough, since equal claims under one key give equal bytes.
  EXPECT_EQ(sign_revision(signer, shuffled), sign_revision(signer, drifted));
  EXPECT_EQ(sign_revision(signer, revision_claims()), token);

  // The canonical configuration is carried as a value, not as a string.
  const auto value = signer.verify(kRevisionPurpose, *token, kMaxRevisionTokenChars);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->find("canonical_config")->is_object());
  EXPECT_EQ(value->find("key_generation")->as_string(), kTestGeneration);
}

TEST(RevisionToken, RefusesClaimsThatBreakARule) {
  const TokenSigner signer = test_signer();
  struct Case {
    const char* name;
    std::function<void(RevisionClaims&)> edit;
    bool signs;
  };
  // An edit has to keep the other rules intact, or a case would be refused for the wrong reason.
  // The entries show that Codex needs both its files listed even when one is absent on disk, that
  // the operation must agree with whether the target exists, and that an existing source must be
  // backed up from its own path.
  const Case cases[] = {
      {"four agent plans",
       [](RevisionClaims& c) { c.agent_plans.push_back({Agent::opencode, "merge"}),
                               c.agent_plans.push_back({Agent::opencode, "merge"}); },
       false},
      {"an agent twice", [](RevisionClaims& c) { c.agent_plans.push_back({Agent::claude, "merge"}); },
       false},
      {"no agent plan", [](RevisionClaims& c) { c.agent_plans.clear(), c.files.clear(); }, false},
      {"mode other than merge or rebuild",
       [](RevisionClaims& c) { c.agent_plans[0].mode = "replace"; }, false},
      {"rebuild", [](RevisionClaims& c) { c.agent_plans[0].mode = "rebuild"; }, true},
      {"17 files",
       [](RevisionClaims& c) {
         while (c.files.size() < 17) c.files.push_back(c.files[0]);
       },
       false},
      {"a file of an agent without a plan",
       [](RevisionClaims& c) {
         // The file is a well-formed create, so the missing plan for its agent is what refuses it.
         c.files.push_back(in_place(Agent::opencode, "config", "json", "/o.json", FileRevision{}));
       },
       false},
      {"Codex with only its config file", [](RevisionClaims& c) { c.files.pop_back(); }, false},
      // Copies of an earlier write that a write cleans beside an agent's own files: each replaced
      // where it is, once.
      {"two copies beside Codex's files",
       [](RevisionClaims& c) {
         // The copies get different paths, "/h/.codex/a.config.toml" and
         // "/h/.codex/b.config.toml", since the same copy may not be named twice.
         for (const char* name : {"a", "b"}) {
           c.files.push_back(in_place(Agent::codex, "copy", "toml",
                                      "/h/.codex/" + std::string(name) + ".config.toml", present(30)));
         }
       },
       true},
      {"a copy named twice",
       [](RevisionClaims& c) {
         c.files.push_back(in_place(Agent::claude, "copy", "json", "/h/.claude.json", present(30)));
         c.files.push_back(in_place(Agent::claude, "copy", "json", "/h/.claude.json", present(30)));
       },
       false},
      {"a copy to be created",
       [](RevisionClaims& c) {
         // The absent revision makes in_place choose "create", which is not allowed for a copy.
         c.files.push_back(
             in_place(Agent::claude, "copy", "json", "/h/.claude.json", FileRevision{}));
       },
       false},
      {"a copy alone in place of an agent's own file",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").role = "copy"; }, false},
      {"Claude Code file in TOML",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").format = "toml"; }, false},
      {"Codex companion flag that does not match",
       [](RevisionClaims& c) { file_of(c, Agent::codex, "auth").companion_exists = false; }, false},
      {"Codex config companion set while auth.json is absent",
       [](RevisionClaims& c) { file_of(c, Agent::codex, "config").companion_exists = true; },
       false},
      {"create over an existing target",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").operation = "create"; }, false},
      {"replace of an absent target",
       [](RevisionClaims& c) { file_of(c, Agent::codex, "auth").operation = "replace"; }, false},
      {"in-place revisions differing in mode alone",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").target_revision.mode = 0644; },
       false},
      {"backup required without a source",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").backup_source.clear(); }, false},
      {"backup taken of another path",
       [](RevisionClaims& c) { file_of(c, Agent::claude, "config").backup_source = "/other"; },
       false},
      {"backup not required of an existing source",
       [](RevisionClaims& c) {
         auto& f = file_of(c, Agent::claude, "config");
         // Flag and source are cleared together. Clearing one would break the rule that they
         // agree, and the case would no longer be about the missing backup.
         f.backup_required = false, f.backup_source.clear();
       },
       false},
      {"canonical configuration with a space",
       [](RevisionClaims& c) { c.canonical_config = R"({"claude": {},"version":1})"; }, false},
      {"empty canonical configuration", [](RevisionClaims& c) { c.canonical_config.clear(); },
       false},
      {"absent revision with a size",
       [](RevisionClaims& c) {
         // Absent but with a size of 5: an absent revision must have its other fields empty.
         c.sidecar_revision = FileRevision{false, 5, 0, ""};
       },
       false},
      {"revision over 1 GiB",
       [](RevisionClaims& c) {
         auto& f = file_of(c, Agent::claude, "config");
         // Both revisions change together, because a file rewritten in place must have equal ones.
         // Changing one would be refused for the difference and not for the size.
         f.source_revision.size = f.target_revision.size = kMaxRevisionSize + 1;
       },
       false},
      {"revision of exactly 1 GiB",
       [](RevisionClaims& c) {
         auto& f = file_of(c, Agent::claude, "config");
         // The limit itself is allowed; one byte more, as in the case before, is not.
         f.source_revision.size = f.target_revision.size = kMaxRevisionSize;
       },
       true},
      {"negative size",
       [](RevisionClaims& c) {
         auto& f = file_of(c, Agent::claude, "config");
         f.source_revision.size = f.target_revision.size = -5;
       },
       false},
      {"existing revision without digest",
       [](RevisionClaims& c) { c.sidecar_revision = present(3, 0600, ""); }, false},
      {"catalog identity with a space", [](RevisionClaims& c) { c.catalog_identity += " "; },
       false},
  };
  for (const Case& c : cases) {
    // Fresh claims for each case keep the edits from adding up.
    RevisionClaims claims = revision_claims();
    c.edit(claims);
    const auto token = sign_revision(signer, claims);
    EXPECT_EQ(token.has_value(), c.signs) << c.name;
    if (!token) {
      EXPECT_EQ(token.error(), TokenError::Invalid) << c.name;
    }
  }
}

// The source exists under the old name and the target does not exist under the new one. The
// operation follows the target, so this is "create" although there is content to read and back up.
TEST(RevisionToken, OpencodeMigrationIsACreateOfTheNewName) {
  const TokenSigner signer = test_signer();
  const auto migration = [](std::string operation) {
    RevisionClaims claims = revision_claims();
    claims.agent_plans = {{Agent::opencode, "merge"}};
    // in_place fills both sides from the old file, and the next lines replace the target side. The
    // backup still names the old path, which is the file that exists.
    RevisionFile file = in_place(Agent::opencode, "config", "jsonc", "/h/opencode.jsonc",
                                 present(7));
    file.target_path = "/h/opencode.json";
    file.target_revision = FileRevision{};
    file.operation = std::move(operation);
    // The Claude Code and Codex files have to go, because the plans now name opencode alone and a
    // file needs a plan for its agent.
    claims.files = {file};
    return claims;
  };
  EXPECT_TRUE(sign_revision(signer, migration("create")));
  EXPECT_FALSE(sign_revision(signer, migration("replace")));
}

// --- Clean-up revision tokens ----------------------------------------------------------------------

CleanupRevisionFile cleanup_file(std::string path, std::vector<std::string> removed,
                                 std::string operation = "replace") {
  CleanupRevisionFile file;
  file.role = "config";
  // Source, target and backup are the same path, and the two revisions below are equal: a clean-up
  // changes a file where it stands.
  file.source_path = path;
  file.target_path = path;
  file.operation = std::move(operation);
  file.backup_required = true;
  file.backup_source = path;
  file.source_revision = present(10);
  file.target_revision = present(10);
  file.removed_paths = std::move(removed);
  return file;
}

CleanupRevisionClaims cleanup_claims() {
  CleanupRevisionClaims claims;
  claims.agent = Agent::claude;
  // The removed paths are in byte order, as the rules require. Signing does not sort them.
  claims.files = {cleanup_file("/h/.claude/settings.json", {"env.A", "env.B"})};
  claims.state_operation = "delete";
  claims.state_revision = present(100);
  return claims;
}

TEST(CleanupRevisionToken, SignsAndReadsBackTheClaims) {
  const TokenSigner signer = test_signer();
  CleanupRevisionClaims claims = cleanup_claims();
  claims.agent = Agent::codex;
  // Deleting a file needs no list of removed paths, while "replace" with an empty list is refused.
  claims.files.push_back(cleanup_file("/h/.codex/auth.json", {}, "delete"));
  claims.files.back().role = "auth";
  const auto token = sign_cleanup_revision(signer, claims);
  ASSERT_TRUE(token);
  // Comparing the whole structure covers the fields that no other check here reads one by one.
  EXPECT_EQ(verify_cleanup_revision(signer, *token), claims);
  // What becomes of Codex's sign-in is signed too: another outcome is another token.
  claims.sign_in = "given_back";
  const auto given_back = sign_cleanup_revision(signer, claims);
  ASSERT_TRUE(given_back);
  EXPECT_NE(*given_back, *token);
  EXPECT_EQ(verify_cleanup_revision(signer, *given_back), claims);
  EXPECT_FALSE(verify_cleanup_revision(test_signer('o'), *token));
  // A catalog token from the same signer is refused because it was signed for another purpose.
  EXPECT_FALSE(verify_cleanup_revision(signer, *sign_catalog(signer, catalog())));
}

TEST(CleanupRevisionToken, RefusesClaimsThatBreakARule) {
  std::vector<std::string> many;
  // Gives "/p000" to "/p256", sorted and distinct, so that the count is the only rule the list can
  // break.
  for (int i = 0; i < 257; ++i) many.push_back(fmt_path(i));
  struct Case {
    const char* name;
    std::function<void(CleanupRevisionClaims&)> edit;
    bool valid;
  };
  // Describes a file that is already gone: both revisions absent, "delete", no backup and nothing
  // removed. It is accepted only together with managed_config_drift, which the cases using it set
  // or leave out.
  const auto no_op = [](CleanupRevisionClaims& c) {
    CleanupRevisionFile& f = c.files[0];
    f.source_revision = f.target_revision = FileRevision{};
    f.operation = "delete";
    f.backup_required = false;
    f.backup_source.clear();
    f.removed_paths.clear();
  };
  // Unlike the catalog's models, removed paths are not put in order for the caller: unsorted or
  // repeated ones are refused. The sign-in outcome may be left as it is or be one of the known
  // words; "none" is not one.
  const Case cases[] = {
      {"state file absent", [](auto& c) { c.state_revision = FileRevision{}; }, false},
      {"state operation other", [](auto& c) { c.state_operation = "create"; }, false},
      {"removed paths out of order", [](auto& c) { c.files[0].removed_paths = {"/b", "/a"}; },
       false},
      {"removed path twice", [](auto& c) { c.files[0].removed_paths = {"/a", "/a"}; }, false},
      {"removed paths sorted", [](auto& c) { c.files[0].removed_paths = {"/a", "/b"}; }, true},
      {"256 removed paths",
       [&](auto& c) { c.files[0].removed_paths.assign(many.begin(), many.end() - 1); }, true},
      {"257 removed paths", [&](auto& c) { c.files[0].removed_paths = many; }, false},
      {"replace removing nothing", [](auto& c) { c.files[0].removed_paths.clear(); }, false},
      {"delete removing nothing",
       [](auto& c) { c.files[0].removed_paths.clear(), c.files[0].operation = "delete"; }, true},
      {"absent file without drift", no_op, false},
      {"absent file with drift", [&](auto& c) { no_op(c), c.managed_config_drift = true; }, true},
      {"absent file replaced under drift",
       [&](auto& c) { no_op(c), c.managed_config_drift = true, c.files[0].operation = "replace"; },
       false},
      {"relative path",
       [](auto& c) { c.files[0].source_path = c.files[0].target_path = c.files[0].backup_source = "h"; },
       false},
      {"target differs from source", [](auto& c) { c.files[0].target_path = "/elsewhere"; }, false},
      {"revisions differ", [](auto& c) { c.files[0].target_revision.size = 11; }, false},
      {"negative file size",
       [](auto& c) { c.files[0].source_revision.size = c.files[0].target_revision.size = -5; },
       false},
      {"negative state size", [](auto& c) { c.state_revision.size = -5; }, false},
      {"no backup", [](auto& c) { c.files[0].backup_required = false; }, false},
      {"same role and path twice", [](auto& c) { c.files.push_back(c.files[0]); }, false},
      {"sign-in again", [](auto& c) { c.sign_in = "sign_in_again"; }, true},
      {"sign-in outcome other", [](auto& c) { c.sign_in = "none"; }, false},
      {"17 files",
       [](auto& c) {
         // The claims start with one file, so this adds sixteen, "/p000" to "/p015". Each is a
         // valid delete with its own path, which leaves the count as the reason for the refusal.
         for (int i = 0; c.files.size() < 17; ++i) c.files.push_back(cleanup_file(fmt_path(i), {}, "delete"));
       },
       false},
  };
  const TokenSigner signer = test_signer();
  for (const Case& c : cases) {
    CleanupRevisionClaims claims = cleanup_claims();
    c.edit(claims);
    // The rules are checked directly and again through signing, so that signing cannot skip them
    // unnoticed.
    EXPECT_EQ(validate_cleanup_revision_claims(claims).has_value(), c.valid) << c.name;
    EXPECT_EQ(sign_cleanup_revision(signer, claims).has_value(), c.valid) << c.name;
  }
}

TEST(CleanupRevisionToken, RefusesValidlySignedTokensOutOfForm) {
  const TokenSigner signer = test_signer();
  const std::string token = *sign_cleanup_revision(signer, cleanup_claims());
  // This is the raw signed value and not the decoded claims, so that the cases can edit its
  // structure. The agent, files and revisions sit in an inner "claims" object, with the version
  // and key generation outside it.
  const JsonValue good = *signer.verify(kCleanupRevisionPurpose, token, kMaxRevisionTokenChars);
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> edit;
  };
  // Keys are checked at each level: an extra one in the outer object or in a file is refused, and
  // so is a missing one in the inner object.
  const Case cases[] = {
      {"inner object without files", [](JsonValue& v) { v.find("claims")->erase("files"); }},
      {"extra outer key", [](JsonValue& v) { v.set("agent", JsonValue("claude")); }},
      {"agent Claude", [](JsonValue& v) { v.find("claims")->set("agent", JsonValue("Claude")); }},
      {"extra file key",
       [](JsonValue& v) {
         v.find("claims")->find("files")->as_array()[0].set("agent", JsonValue("claude"));
       }},
      {"version 2", [](JsonValue& v) { v.set("version", JsonValue(2)); }},
      {"another generation", [](JsonValue& v) { v.set("key_generation", JsonValue("g")); }},
      {"mode out of range",
       [](JsonValue& v) {
         // 4294967296 is 2^32, one more than an unsigned 32-bit mode can hold. Cut down to 32 bits
         // it would become 0, so the range must be checked before the conversion.
         v.find("claims")->find("state_revision")->set("mode", JsonValue(4294967296LL));
       }},
      {"drift missing", [](JsonValue& v) { v.find("claims")->erase("managed_config_drift"); }},
  };
  // The unedited value must verify when forged; without this, the refusals below could come from
  // the forging and not from the edits.
  ASSERT_TRUE(verify_cleanup_revision(signer, forge_value_token(signer, kCleanupRevisionPurpose, good)));
  for (const Case& c : cases) {
    // The edit works on a copy, which keeps the good value whole for the cases after it.
    JsonValue value = good;
    c.edit(value);
    EXPECT_FALSE(verify_cleanup_revision(signer, forge_value_token(signer, kCleanupRevisionPurpose, value)))
        << c.name;
  }
}

}  // namespace
}  // namespace quorlane::agent::modelconfig
