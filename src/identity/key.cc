/*
 * Creates the device key with its signing request, signs messages with it and checks a stored one.
 * `DeviceKey::generate` records digests of the request and of the public key, and `validate`
 * derives both again from the PEM texts to prove that the four fields belong together. `sign`
 * loads the private key from its PEM text on each call and does not run `validate`, checking just
 * that the key is P-256. The remaining functions are the shared digest, the identifier check and
 * the splitting of a PEM text into certificates.
 */
#include "identity/key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/never_destroyed.h"
#include "common/openssl.h"
#include "common/utf8.h"

namespace quorlane::identity {
namespace {

// Applies to the private key and to the request separately.
constexpr std::size_t kMaxKeyPem = 8192;
constexpr std::size_t kMaxCertificatesPem = 32768;
constexpr std::string_view kCsrLabel = "CERTIFICATE REQUEST";
constexpr std::string_view kCsrBegin = "-----BEGIN CERTIFICATE REQUEST-----";
// The subject of every request: a fixed name that says nothing about the device.
constexpr const char* kCsrCommonName = "HalverineRouter device";

// Encrypted keys are never expected; refusing the password keeps OpenSSL from prompting.
int no_password(char*, int, int, void*) { return -1; }

// What may follow the request in a stored text. This is narrower than the Unicode white space
// accepted before it.
bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text without its leading Unicode white space.
std::string_view leading_space_removed(std::string_view text) {
  std::size_t pos = 0;
  // Advances by the encoded length of each character: a no-break space (two bytes in UTF-8) and a
  // newline move `pos` to 3.
  while (auto decoded = utf8::decode(text, pos)) {
    if (!utf8::is_white_space(decoded->code_point)) break;
    pos += decoded->length;
  }
  return text.substr(pos);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed. Failure gives an empty string, which `generate` treats as an error.
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(n));
}

// Null for a text that cannot be read or is encrypted. Other key types load as well, so callers
// also need `is_p256`.
ossl::Ptr<EVP_PKEY> load_private_key(std::string_view pem) {
  auto bio = ossl::read_bio(pem);
  if (!bio) return nullptr;
  return ossl::Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
}

bool is_p256(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[80];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  // OpenSSL reports the curve under this name even though `generate` asks for it as "P-256".
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

}  // namespace

std::string digest(std::string_view bytes) { return crypto::sha256_hex(bytes); }

bool stable_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Stricter than the loop below: "a-1" passes, "-a1" does not. The emptiness check above makes
  // `front` valid.
  if (!alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Any malformed block discards the certificates collected so far. A text whose blocks all have
// other labels gives an empty list, not an error, and the DER is not parsed here.
Result<std::vector<std::string>> certificates(std::string_view pem) {
  ossl::ErrorQueueGuard guard;
  if (pem.size() > kMaxCertificatesPem) return std::unexpected(IdentityError::ClientCertRejected);
  auto bio = ossl::read_bio(pem);
  if (!bio) return std::unexpected(IdentityError::ClientCertRejected);
  std::vector<std::string> out;
  for (;;) {
    ossl::PemBlock block;
    switch (ossl::next_pem_block(bio.get(), pem.size(), block)) {
      case ossl::PemRead::End:
        return out;
      case ossl::PemRead::Malformed:
        return std::unexpected(IdentityError::ClientCertRejected);
      case ossl::PemRead::Block:
        if (block.label == "CERTIFICATE") out.push_back(std::move(block.der));
        break;
    }
  }
}

Result<DeviceKey> DeviceKey::generate() {
  ossl::ErrorQueueGuard guard;
  const auto unavailable = std::unexpected(IdentityError::CertServiceUnavailable);
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unavailable;

  ossl::Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return unavailable;
  // Owned by the request, so it is not freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The order matters: the signature covers the subject and the public key, so both are set before
  // signing. X509_REQ_sign returns the signature's length, hence the test for 0 or less rather
  // than for 1.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCsrCommonName), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return unavailable;
  }

  // The secure memory BIO wipes its buffer when freed.
  ossl::Ptr<BIO> key_bio(BIO_new(BIO_s_secmem()));
  ossl::Ptr<BIO> csr_bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted, as `load_private_key` requires.
  if (!key_bio || !csr_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509_REQ(csr_bio.get(), req.get()) != 1) {
    return unavailable;
  }

  DeviceKey out;
  out.private_key_pem = secret::SecretString(bio_text(key_bio.get()));
  out.csr_pem = bio_text(csr_bio.get());
  // The digests are taken over DER, so line breaks or white space in the PEM text do not affect
  // them.
  std::string csr_der = ossl::to_der(req.get(), i2d_X509_REQ);
  std::string spki_der = ossl::to_der(key.get(), i2d_PUBKEY);
  if (out.private_key_pem.empty() || out.csr_pem.empty() || csr_der.empty() || spki_der.empty()) {
    return unavailable;
  }
  out.csr_digest = digest(csr_der);
  out.spki_digest = digest(spki_der);
  return out;
}

Result<std::string> DeviceKey::sign(std::string_view message) const {
  ossl::ErrorQueueGuard guard;
  auto key = load_private_key(private_key_pem.view());
  // A stored key that does not load, or lies on another curve, is a fault of the state and not of
  // the signing.
  if (!key || !is_p256(key.get())) return std::unexpected(IdentityError::IdentityStateInvalid);
  ossl::Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign call has no output buffer and just reports the largest possible
  // length, 72 bytes for P-256.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::unexpected(IdentityError::CertServiceUnavailable);
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return std::unexpected(IdentityError::CertServiceUnavailable);
  }
  // A DER signature varies in length, since its two integers are encoded without padding to a
  // fixed size. If 70 of the 72 bytes were used, the last two must go before encoding.
  signature.resize(len);
  return base64::encode_url(signature);
}

// Checks in turn the sizes, the private key, the form of the request, its signature and the
// digests. Every failure gives the same error, so a caller cannot tell which rule was broken.
Result<void> DeviceKey::validate() const {
  ossl::ErrorQueueGuard guard;
  const auto invalid = std::unexpected(IdentityError::IdentityStateInvalid);
  if (private_key_pem.size() > kMaxKeyPem || csr_pem.size() > kMaxKeyPem) return invalid;

  auto key = load_private_key(private_key_pem.view());
  if (!key) return invalid;

  // The request begins after any leading white space, which the PEM reader would otherwise
  // take for part of the BEGIN line (it skips only whole lines before one).
  const std::string_view request = leading_space_removed(csr_pem);
  if (!request.starts_with(kCsrBegin)) return invalid;
  auto bio = ossl::read_bio(request);
  if (!bio) return invalid;
  ossl::PemBlock block;
  if (ossl::next_pem_block(bio.get(), request.size(), block) != ossl::PemRead::Block) {
    return invalid;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const auto* der_end = p + block.der.size();
  ossl::Ptr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block.der.size())));
  // The parser moves `p` past what it read; stopping short of the end means extra bytes after the
  // request inside the block.
  if (!req || p != der_end) return invalid;
  // Nothing but white space may follow, so a second PEM block is refused.
  for (std::size_t i = block.end; i < request.size(); ++i) {
    if (!is_pem_space(request[i])) return invalid;
  }

  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  // The request is signed with the key it carries, so this shows that it was made by the holder of
  // the matching private key and not altered since.
  if (req_key == nullptr || X509_REQ_verify(req.get(), req_key) != 1) return invalid;
  if (!is_p256(key.get()) || block.label != kCsrLabel) return invalid;
  if (digest(block.der) != csr_digest) return invalid;
  // The public key in the request and the one derived from the private key must both match
  // `spki_digest`, which ties the request to this private key.
  std::string req_spki = ossl::to_der(X509_REQ_get_X509_PUBKEY(req.get()), i2d_X509_PUBKEY);
  if (req_spki.empty() || digest(req_spki) != spki_digest) return invalid;
  std::string key_spki = ossl::to_der(key.get(), i2d_PUBKEY);
  if (key_spki.empty() || digest(key_spki) != spki_digest) return invalid;
  return {};
}

const json::Schema<DeviceKey>& DeviceKey::json_schema() {
  // The quoted names are the JSON member names, so renaming one makes records stored under the old
  // name lack a required member.
  static const auto& s = never_destroyed(json::Schema<DeviceKey>("DeviceKey", {
      json::required("private_key_pem", &DeviceKey::private_key_pem),
      json::required("csr_pem", &DeviceKey::csr_pem),
      json::required("csr_digest", &DeviceKey::csr_digest),
      json::required("spki_digest", &DeviceKey::spki_digest),
  }));
  return s;
}

}  // namespace quorlane::identity
