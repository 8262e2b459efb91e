/*
 * Builds X.509 chains in memory with OpenSSL: a client root signs an issuer, the issuer signs
 * device certificates, and servers get certificates under roots of their own. Certificates are put
 * together in make_cert from a CertSpec that only borrows its keys, names and issuer, so these
 * must outlive the call. TestPki::issue can plant one chosen Flaw in an otherwise regular chain,
 * so that a test can tell which defect was noticed. Failed steps end in a std::runtime_error from
 * require.
 */
#include "support/test_pki.h"

#include <openssl/pem.h>

#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/base64.h"
#include "common/openssl.h"
#include "support/files.h"

namespace quorlane::testing {
namespace {

constexpr std::int64_t kDay = 86400;

// Throws instead of returning, so the helpers below can go on without checking for null or
// half-filled objects.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

ossl::Ptr<EVP_PKEY> new_key() {
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// Equal common names give equal encoded names, and chains are linked by comparing them; the flawed
// issuers and the foreign root rely on this to pass for the regular ones by name. The length -1
// makes OpenSSL measure the C string itself.
ossl::Ptr<X509_NAME> name(const char* common_name) {
  ossl::Ptr<X509_NAME> n(X509_NAME_new());
  require(n && X509_NAME_add_entry_by_txt(n.get(), "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Quorlane Test"),
                                          -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(common_name), -1,
                                         -1, 0) == 1,
          "name");
  return n;
}

// What make_cert needs for one certificate. It owns none of the pointers. `signer` has to be the
// private key of `issuer` (or of the certificate itself when self-signed) for the signature to
// verify; `issue` breaks that pairing on purpose for one flaw.
struct CertSpec {
  const X509_NAME* subject = nullptr;
  EVP_PKEY* public_key = nullptr;
  const X509* issuer = nullptr;  // null: self-signed
  EVP_PKEY* signer = nullptr;
  std::uint64_t serial = 1;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::vector<std::pair<int, std::string>> extensions;  // (nid, OpenSSL configuration value)
};

ossl::Ptr<X509> make_cert(const CertSpec& leaf_spec) {
  ossl::Ptr<X509> cert(X509_new());
  require(cert != nullptr, "certificate");
  // The setters copy the names and take their own reference to the key, so the certificate does
  // not depend on the spec afterwards. ASN1_TIME_set returns a pointer, which is why it is not
  // compared with 1.
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), leaf_spec.serial) == 1 &&
              X509_set_subject_name(cert.get(), leaf_spec.subject) == 1 &&
              X509_set_issuer_name(cert.get(), leaf_spec.issuer ? X509_get_subject_name(leaf_spec.issuer)
                                                           : leaf_spec.subject) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(leaf_spec.not_before)) &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(leaf_spec.not_after)) &&
              X509_set_pubkey(cert.get(), leaf_spec.public_key) == 1,
          "certificate fields");
  X509V3_CTX ctx;
  // The context tells the extension code where to look: "hash" is computed from the subject's
  // public key, and "keyid:always" copies the issuer's subject key identifier. The public key must
  // therefore be set already, and an issuer must carry an identifier of its own.
  X509V3_set_ctx(&ctx, leaf_spec.issuer ? const_cast<X509*>(leaf_spec.issuer) : cert.get(), cert.get(),
                 nullptr, nullptr, 0);
  for (const auto& [nid, value] : leaf_spec.extensions) {
    ossl::Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // Position -1 appends. The certificate stores a copy, so `ext` still frees its own.
    require(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  require(X509_sign(cert.get(), leaf_spec.signer, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string pem_of(const X509* cert) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of_key(EVP_PKEY* key) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // With no cipher and no password callback the key is written unencrypted, so servers can load it
  // without a passphrase.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string der_of(const X509* cert) {
  std::string der = ossl::to_der(cert, i2d_X509);
  require(!der.empty(), "certificate DER");
  return der;
}

// Only the public key is taken from the request; its subject is ignored, as `issue` sets its own.
// X509_REQ_get_pubkey hands over a reference that the returned pointer must release.
ossl::Ptr<EVP_PKEY> public_key_of_request(const std::string& csr_pem) {
  auto bio = ossl::read_bio(csr_pem);
  ossl::Ptr<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  require(req != nullptr, "request");
  EVP_PKEY* key = X509_REQ_get_pubkey(req.get());
  require(key != nullptr, "request key");
  return ossl::Ptr<EVP_PKEY>(key);
}

struct Authority {
  ossl::Ptr<EVP_PKEY> key;
  ossl::Ptr<X509> cert;
};

constexpr const char* kRootName = "Quorlane Test Client Root";
constexpr const char* kIssuerName = "Quorlane Test Client Issuer";

// Self-signed: no issuer is given and the root's own key signs. Each call makes a new key, so two
// roots with the same name are still different authorities. The validity, from 365 days before
// `now` to 3650 after, encloses that of the regular issuers.
Authority make_root(std::int64_t now, const char* common_name) {
  Authority root{new_key(), nullptr};
  auto subject = name(common_name);
  root.cert = make_cert({.subject = subject.get(),
                         .public_key = root.key.get(),
                         .signer = root.key.get(),
                         .serial = 1,
                         .not_before = now - 365 * kDay,
                         .not_after = now + 3650 * kDay,
                         .extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}}});
  return root;
}

// Each flaw handled here changes one extension, and other values of `flaw` give the regular
// issuer. Name and serial 2 stay the same in each case, so the issuers differ in key, and where
// flawed in that extension.
Authority make_issuer(std::int64_t now, const Authority& root, Flaw flaw) {
  Authority issuer{new_key(), nullptr};
  auto subject = name(kIssuerName);
  // A path length of 0 lets the issuer sign end certificates but no further authority below it.
  std::string constraints = "critical,CA:TRUE,pathlen:0";
  if (flaw == Flaw::IssuerPathLengthOne) constraints = "critical,CA:TRUE,pathlen:1";
  if (flaw == Flaw::IssuerNoPathLength) constraints = "critical,CA:TRUE";
  std::string usage = flaw == Flaw::IssuerExtraKeyUsage ? "critical,digitalSignature,keyCertSign,cRLSign"
                                                        : "critical,keyCertSign,cRLSign";
  std::string purposes = flaw == Flaw::IssuerServerAuth ? "clientAuth,serverAuth" : "clientAuth";
  issuer.cert = make_cert({.subject = subject.get(),
                           .public_key = issuer.key.get(),
                           .issuer = root.cert.get(),
                           .signer = root.key.get(),
                           .serial = 2,
                           .not_before = now - 365 * kDay,
                           .not_after = now + 365 * kDay,
                           .extensions = {{NID_basic_constraints, constraints},
                                          {NID_key_usage, usage},
                                          {NID_ext_key_usage, purposes},
                                          {NID_subject_key_identifier, "hash"},
                                          {NID_authority_key_identifier, "keyid:always"}}});
  return issuer;
}

}  // namespace

struct TestPki::Impl {
  Authority root;
  Authority issuer;
  std::string root_pem;
  std::string issuer_pem;
  ServerCredentials server;
  // 4096, clear of the serials 1, 2 and 3 that the root, the issuer and the server certificate
  // use.
  std::uint64_t next_serial = 0x1000;
};

TestPki::TestPki() : TestPki(static_cast<std::int64_t>(std::time(nullptr))) {}

// The root comes first, since its key signs the issuer. `now` is kept in now_, so leaves and
// flawed issuers made later are dated from the same moment and not from the clock.
TestPki::TestPki(std::int64_t now) : now_(now), impl_(std::make_unique<Impl>()) {
  impl_->root = make_root(now, kRootName);
  impl_->issuer = make_issuer(now, impl_->root, Flaw::None);
  impl_->root_pem = pem_of(impl_->root.cert.get());
  impl_->issuer_pem = pem_of(impl_->issuer.cert.get());

  // A separate root, so that trusting client certificates does not also mean trusting the server,
  // or the reverse. It is local: its key is gone when the constructor ends, and only its PEM is
  // kept.
  Authority server_root = make_root(now, "Quorlane Test Server Root");
  auto server_key = new_key();
  auto subject = name("localhost");
  auto server_cert =
      make_cert({.subject = subject.get(),
                 .public_key = server_key.get(),
                 .issuer = server_root.cert.get(),
                 .signer = server_root.key.get(),
                 .serial = 3,
                 .not_before = now - 365 * kDay,
                 .not_after = now + 365 * kDay,
                 .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                {NID_authority_key_identifier, "keyid:always"}}});
  impl_->server = {pem_of(server_root.cert.get()), pem_of(server_cert.get()),
                   pem_of_key(server_key.get())};
}

// Defaulted here because destroying or moving the pointer to Impl needs the complete type. A
// moved-from TestPki has a null impl_, so its accessors must not be called.
TestPki::~TestPki() = default;
TestPki::TestPki(TestPki&&) noexcept = default;
TestPki& TestPki::operator=(TestPki&&) noexcept = default;

const std::string& TestPki::root_pem() const { return impl_->root_pem; }
const std::string& TestPki::issuer_pem() const { return impl_->issuer_pem; }
const ServerCredentials& TestPki::server() const { return impl_->server; }
// Encoded anew on each call and returned by value, unlike the PEM texts above, which are
// references into impl_.
std::string TestPki::issuer_key_pem() const { return pem_of_key(impl_->issuer.key.get()); }

// Built from the client root alone; the issuer is not part of it and has to come with the
// certificate's chain.
identity::IdentityTrust TestPki::trust() const {
  auto trust = identity::IdentityTrust::create(impl_->root_pem);
  require(trust.has_value(), "trust");
  return *trust;
}

identity::Identity TestPki::claims(std::string device_id) {
  return identity::Identity{.version = "1",
                            .organization_id = "org_1",
                            .policy_epoch = 1,
                            .user_id = "user_1",
                            .device_id = std::move(device_id)};
}

// Valid from an hour before now_ to a day after it, well inside the regular issuer's 365 days on
// either side.
LeafSpec TestPki::leaf(std::string device_id) const {
  return LeafSpec{.claims = claims(std::move(device_id)),
                  .not_before = now_ - 3600,
                  .not_after = now_ + kDay};
}

// Picks the issuer, encodes the claims into a URI name, then builds and signs the leaf. A flaw
// alters one of these steps and leaves the others regular.
identity::IssuedCertificate TestPki::issue(const identity::DeviceKey& key, const LeafSpec& leaf_spec) {
  const Flaw flaw = leaf_spec.flaw;
  // Flaws of the chain need an issuer of their own.
  Authority flawed_root;
  // Declared outside the switch because `issuer` may point at it until the end of the function.
  Authority flawed_issuer;
  const Authority* issuer = &impl_->issuer;
  switch (flaw) {
    case Flaw::IssuerPathLengthOne:
    case Flaw::IssuerNoPathLength:
    case Flaw::IssuerExtraKeyUsage:
    case Flaw::IssuerServerAuth:
      flawed_issuer = make_issuer(now_, impl_->root, flaw);
      issuer = &flawed_issuer;
      break;
    case Flaw::ForeignRoot:
      // Same name as the regular root but another key, so the chain looks right by name while the
      // regular root's key did not sign this issuer.
      flawed_root = make_root(now_, kRootName);
      flawed_issuer = make_issuer(now_, flawed_root, Flaw::None);
      issuer = &flawed_issuer;
      break;
    case Flaw::IssuerEndsBeforeLeaf: {
      // Called for its key; the certificate it makes is replaced below.
      flawed_issuer = make_issuer(now_, impl_->root, Flaw::None);
      // Same key and name, but ending a second before the leaf does.
      auto subject = name(kIssuerName);
      // With a leaf ending at now_ + 86400 this issuer ends at now_ + 86399, so the leaf outlives
      // it by one second. The other extensions match those of a regular issuer.
      flawed_issuer.cert = make_cert({.subject = subject.get(),
                                      .public_key = flawed_issuer.key.get(),
                                      .issuer = impl_->root.cert.get(),
                                      .signer = impl_->root.key.get(),
                                      .serial = 2,
                                      .not_before = now_ - 365 * kDay,
                                      .not_after = leaf_spec.not_after - 1,
                                      .extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                     {NID_ext_key_usage, "clientAuth"},
                                                     {NID_subject_key_identifier, "hash"},
                                                     {NID_authority_key_identifier, "keyid:always"}}});
      issuer = &flawed_issuer;
      break;
    }
    default:
      break;
  }

  std::string claims_json = identity::write_wire(
      flaw == Flaw::SanOtherClaims ? [&] {
        // Works on a copy: "user_1" becomes "user_1x" in the certificate, while the result below
        // still reports the claims that were asked for.
        identity::Identity other = leaf_spec.claims;
        other.user_id += "x";
        return other;
      }()
                                   : leaf_spec.claims);
  if (flaw == Flaw::SanPadded) {
    // Trailing spaces, harmless in JSON, until the encoding needs padding.
    while (base64::encode_url(claims_json).size() % 4 == 0) claims_json += ' ';
  }
  std::string encoded = base64::encode_url(claims_json);
  // Fills up to a multiple of 4: 42 characters leave a remainder of 2, so two '=' are added,
  // giving 44.
  if (flaw == Flaw::SanPadded) encoded.append((4 - encoded.size() % 4) % 4, '=');
  std::string prefix(identity::kIdentityUriPrefix);
  if (flaw == Flaw::SanWrongPrefix) prefix = "urn:halverine:router:identity:v2:";
  // OpenSSL splits this value at commas. The URL-safe base64 alphabet has none, so the claims
  // cannot break it up, and the DNS flaw below can add a second name after a comma.
  std::string san = "URI:" + prefix + encoded;
  if (flaw == Flaw::SanExtraDnsName) san += ",DNS:device.example";

  std::string usage = flaw == Flaw::LeafExtraKeyUsage ? "critical,digitalSignature,keyEncipherment"
                                                      : "critical,digitalSignature";
  // Both flawed variants keep clientAuth, so the added purpose is the only thing to object to.
  std::string purposes = "clientAuth";
  if (flaw == Flaw::LeafServerAuth) purposes = "clientAuth,serverAuth";
  if (flaw == Flaw::LeafAnyUsage) purposes = "clientAuth,anyExtendedKeyUsage";

  CertSpec leaf;
  auto subject = name("HalverineRouter device");
  leaf.subject = subject.get();
  auto device_public = public_key_of_request(key.csr_pem);
  // Stays in scope until make_cert has run, because the spec holds only the bare pointer. The same
  // goes for `forger` below.
  ossl::Ptr<EVP_PKEY> other_key;
  leaf.public_key = device_public.get();
  // The certificate is properly signed but names a key that is not the device's.
  if (flaw == Flaw::LeafOtherKey) {
    other_key = new_key();
    leaf.public_key = other_key.get();
  }
  leaf.issuer = issuer->cert.get();
  ossl::Ptr<EVP_PKEY> forger;
  leaf.signer = issuer->key.get();
  // Issuer name and authority key identifier still point to the chosen issuer; only the signature
  // comes from an unrelated key.
  if (flaw == Flaw::LeafForgedSignature) {
    forger = new_key();
    leaf.signer = forger.get();
  }
  // Serial 0 asks for the next free number, starting at 4096. A serial given by the test does not
  // advance the counter, so one of 4096 or above can repeat an automatic one.
  leaf.serial = leaf_spec.serial != 0 ? leaf_spec.serial : impl_->next_serial++;
  leaf.not_before = leaf_spec.not_before;
  leaf.not_after = leaf_spec.not_after;
  // For the missing-extension flaws the extension is left out entirely, not written with an empty
  // value.
  if (flaw != Flaw::LeafNoBasicConstraints) {
    leaf.extensions.emplace_back(NID_basic_constraints,
                                 flaw == Flaw::LeafIsCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  }
  if (flaw != Flaw::LeafNoKeyUsage) leaf.extensions.emplace_back(NID_key_usage, usage);
  if (flaw != Flaw::LeafNoExtendedKeyUsage) leaf.extensions.emplace_back(NID_ext_key_usage, purposes);
  if (flaw != Flaw::SanMissing) leaf.extensions.emplace_back(NID_subject_alt_name, san);
  leaf.extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  auto cert = make_cert(leaf);

  // Digested over the whole issuer certificate, so a flawed issuer gets its own issuer_id although
  // it shares name and serial with the regular one.
  std::string issuer_der = der_of(issuer->cert.get());
  // Taken from the finished certificate and not from the request, so with LeafOtherKey the digest
  // is that of the substituted key.
  std::string spki = ossl::to_der(X509_get_X509_PUBKEY(cert.get()), i2d_X509_PUBKEY);
  auto serial = identity::serial_text(ossl::to_der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER));
  require(serial.has_value(), "serial");
  // Identity and validity repeat the spec, whatever the flaw put into the certificate. The chain
  // is the issuer followed by the regular root, even for ForeignRoot, where that root's key did
  // not sign the issuer.
  return identity::IssuedCertificate{
      .issuer_id = identity::digest(issuer_der),
      .serial = *serial,
      .certificate_pem = pem_of(cert.get()),
      .chain_pem = pem_of(issuer->cert.get()) + impl_->root_pem,
      .identity = leaf_spec.claims,
      .not_before = leaf_spec.not_before,
      .not_after = leaf_spec.not_after,
      .spki_digest = identity::digest(spki),
  };
}

struct HostAuthority::Impl {
  Authority root;
  std::string root_pem;
  // Starts at 256, away from the root's own serial 1.
  std::uint64_t next_serial = 0x100;
};

HostAuthority::HostAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->root = make_root(static_cast<std::int64_t>(std::time(nullptr)), "Quorlane Test Host Root");
  impl_->root_pem = pem_of(impl_->root.cert.get());
}

HostAuthority::~HostAuthority() = default;

const std::string& HostAuthority::root_pem() const { return impl_->root_pem; }

// Signed directly by the host root, with no issuer in between. The clock is read on each call, so
// a certificate issued late in a long run is still valid for a day from then.
ServerCredentials HostAuthority::issue(const std::string& host) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const bool address = !host.empty() && host.find_first_not_of("0123456789.:") == std::string::npos;
  auto key = new_key();
  auto subject = name(host.c_str());
  auto cert = make_cert({.subject = subject.get(),
                         .public_key = key.get(),
                         .issuer = impl_->root.cert.get(),
                         .signer = impl_->root.key.get(),
                         .serial = impl_->next_serial++,
                         .not_before = now - 3600,
                         .not_after = now + kDay,
                         .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, (address ? "IP:" : "DNS:") + host},
                                        {NID_authority_key_identifier, "keyid:always"}}});
  // The root is the same for every host, so a client that trusts it once accepts all certificates
  // issued here.
  return {impl_->root_pem, pem_of(cert.get()), pem_of_key(key.get())};
}

// Writes the two roots and the server's certificate and key. The client issuer and its key stay in
// memory, available through issuer_pem and issuer_key_pem.
PemPaths TestPki::write_files(const std::filesystem::path& dir) const {
  PemPaths paths{dir / "client-root.pem", dir / "server-root.pem", dir / "server-cert.pem",
                 dir / "server-key.pem"};
  put_file(paths.client_root, impl_->root_pem);
  put_file(paths.server_root, impl_->server.root_pem);
  put_file(paths.server_certificate, impl_->server.certificate_pem);
  put_file(paths.server_key, impl_->server.key_pem);
  return paths;
}

// Throws when generation fails, so a test gets a usable key or stops there.
identity::DeviceKey make_key() {
  auto key = identity::DeviceKey::generate();
  require(key.has_value(), "device key");
  return std::move(*key);
}

}  // namespace quorlane::testing
