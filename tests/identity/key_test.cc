#include "identity/key.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <functional>

#include "common/base64.h"
#include "common/openssl.h"
#include "support/test_pki.h"

namespace quorlane::identity {
namespace {

using testing::make_key;

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A PEM block with 64-character lines.
std::string pem(std::string_view label, std::string_view der) {
  std::string body = base64::encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

std::string csr_der(const DeviceKey& key) {
  auto blocks = base64::decode([&] {
    std::string body;
    std::string_view text = key.csr_pem;
    text.remove_prefix(text.find('\n') + 1);
    text.remove_suffix(text.size() - text.find("-----END"));
    for (char c : text) {
      if (c != '\n') body += c;
    }
    return body;
  }());
  return blocks.value_or("");
}

TEST(DeviceKey, GeneratedKeyValidates) {
  DeviceKey key = make_key();
  EXPECT_TRUE(key.validate());
  EXPECT_TRUE(lower_hex64(key.csr_digest)) << key.csr_digest;
  EXPECT_TRUE(lower_hex64(key.spki_digest)) << key.spki_digest;
  EXPECT_TRUE(key.private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key.csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(key.csr_digest, digest(csr_der(key)));
  EXPECT_NE(make_key().spki_digest, key.spki_digest);
}

TEST(DeviceKey, ValidationRefusesEveryDefect) {
  const DeviceKey good = make_key();
  const DeviceKey other = make_key();
  ossl::Ptr<EVP_PKEY> p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ASSERT_TRUE(p384);
  std::string p384_pem = [&] {
    ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), p384.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  std::string broken_signature = csr_der(good);
  broken_signature.back() ^= 1;

  struct Case {
    const char* name;
    std::function<void(DeviceKey&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"trailing whitespace after the request", [](DeviceKey& k) { k.csr_pem += "\n\n \t\r\f"; }, true},
      {"leading whitespace before the request", [](DeviceKey& k) { k.csr_pem = " \n" + k.csr_pem; }, true},
      {"leading spaces on the request's line", [](DeviceKey& k) { k.csr_pem = "  " + k.csr_pem; }, true},
      {"a leading tab", [](DeviceKey& k) { k.csr_pem = "\t" + k.csr_pem; }, true},
      {"a leading form feed", [](DeviceKey& k) { k.csr_pem = "\f" + k.csr_pem; }, true},
      {"a leading carriage return", [](DeviceKey& k) { k.csr_pem = "\r" + k.csr_pem; }, true},
      {"a leading no-break space", [](DeviceKey& k) { k.csr_pem = "\xC2\xA0" + k.csr_pem; }, true},
      {"a leading line feed", [](DeviceKey& k) { k.csr_pem = "\n" + k.csr_pem; }, true},
      {"text after the request", [](DeviceKey& k) { k.csr_pem += "x"; }, false},
      {"text before the request", [](DeviceKey& k) { k.csr_pem = "x\n" + k.csr_pem; }, false},
      {"upper-case request digest",
       [](DeviceKey& k) { for (char& c : k.csr_digest) c = static_cast<char>(std::toupper(c)); }, false},
      {"wrong public key digest", [&](DeviceKey& k) { k.spki_digest = other.spki_digest; }, false},
      {"private key of another key", [&](DeviceKey& k) { k.private_key_pem = other.private_key_pem; }, false},
      {"request of another key",
       [&](DeviceKey& k) {
         k.csr_pem = other.csr_pem;
         k.csr_digest = other.csr_digest;
       },
       false},
      {"private key too long",
       [](DeviceKey& k) { k.private_key_pem = secret::SecretString(k.private_key_pem.str() + std::string(8193 - k.private_key_pem.size(), '\n')); },
       false},
      {"private key of exactly the limit",
       [](DeviceKey& k) { k.private_key_pem = secret::SecretString(k.private_key_pem.str() + std::string(8192 - k.private_key_pem.size(), '\n')); },
       true},
      {"request too long", [](DeviceKey& k) { k.csr_pem += std::string(8193 - k.csr_pem.size(), '\n'); }, false},
      {"garbage private key", [](DeviceKey& k) { k.private_key_pem = secret::SecretString("nonsense"); }, false},
      {"P-384 key", [&](DeviceKey& k) { k.private_key_pem = secret::SecretString(p384_pem); }, false},
      {"request under another label",
       [&](DeviceKey& k) { k.csr_pem = pem("NEW CERTIFICATE REQUEST", csr_der(k)); }, false},
      {"request with a broken signature",
       [&](DeviceKey& k) {
         k.csr_pem = pem("CERTIFICATE REQUEST", broken_signature);
         k.csr_digest = digest(broken_signature);
       },
       false},
      {"request with bytes after its DER",
       [&](DeviceKey& k) {
         std::string der = csr_der(k) + std::string(1, '\0');
         k.csr_pem = pem("CERTIFICATE REQUEST", der);
         k.csr_digest = digest(der);
       },
       false},
      {"no request", [](DeviceKey& k) { k.csr_pem.clear(); }, false},
  };
  for (const Case& c : cases) {
    DeviceKey key = good;
    c.change(key);
    auto result = key.validate();
    if (c.valid) {
      EXPECT_TRUE(result) << c.name;
    } else {
      EXPECT_EQ(result, std::unexpected(IdentityError::IdentityStateInvalid)) << c.name;
    }
  }
}

TEST(DeviceKey, JsonFormHasExactlyFourKeys) {
  DeviceKey key = make_key();
  std::string text = write_wire(key);
  EXPECT_TRUE(text.starts_with(R"({"private_key_pem":"-----BEGIN PRIVATE KEY-----\n)"));
  auto back = read_wire<DeviceKey>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);

  std::string fifth = text;
  fifth.insert(fifth.size() - 1, R"(,"label":"x")");
  EXPECT_FALSE(read_wire<DeviceKey>(fifth));
  std::string missing = text.substr(0, text.find(R"(,"spki_digest")")) + "}";
  EXPECT_FALSE(read_wire<DeviceKey>(missing));
}

TEST(DeviceKey, SignatureIsDerOverTheExactMessage) {
  DeviceKey key = make_key();
  const std::string message = "halverine-router-revoke-v1\nline\n";
  auto signature = key.sign(message);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->find('='), std::string::npos);
  auto der = base64::decode_url(*signature);
  ASSERT_TRUE(der);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data()) + der->size());
  ECDSA_SIG_free(sig);

  auto bio = ossl::read_bio(key.csr_pem);
  ossl::Ptr<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  auto verify = [&](std::string_view text) {
    ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_REQ_get0_pubkey(req.get()));
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  };
  EXPECT_TRUE(verify(message));
  EXPECT_FALSE(verify(message + "\n"));

  DeviceKey broken = key;
  broken.private_key_pem = secret::SecretString("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(broken.sign(message), std::unexpected(IdentityError::IdentityStateInvalid));
}

TEST(StableId, Rules) {
  for (std::string_view good : {"a", "7", "org_1.x-y", "A-b_c.9"}) {
    EXPECT_TRUE(stable_id(good)) << good;
  }
  EXPECT_TRUE(stable_id(std::string(128, 'a')));
  EXPECT_FALSE(stable_id(std::string(129, 'a')));
  for (std::string_view bad : {"", "-a", ".a", "_a", "a b", "a/b", "a\n", "é"}) {
    EXPECT_FALSE(stable_id(bad)) << bad;
  }
}

TEST(Certificates, ReadsCertificateBlocksOnly) {
  testing::TestPki pki;
  const DeviceKey key = make_key();
  auto none = certificates("no PEM here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto mixed = certificates(key.csr_pem + pki.issuer_pem() + "text between\n" + pki.root_pem());
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ(mixed->at(1), *certificates(pki.root_pem()).value().begin());

  std::string malformed = pki.root_pem();
  malformed.replace(malformed.find('\n') + 1, 4, "!!!!");
  EXPECT_EQ(certificates(malformed), std::unexpected(IdentityError::ClientCertRejected));
  std::string padded = pki.root_pem() + std::string(32768 - pki.root_pem().size(), '\n');
  EXPECT_TRUE(certificates(padded));
  EXPECT_EQ(certificates(padded + "\n"), std::unexpected(IdentityError::ClientCertRejected));
}

}  // namespace
}  // namespace quorlane::identity
