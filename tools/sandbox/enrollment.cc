/*
 * Runs an enrollment service from memory: it signs client certificates with a configured issuer
 * key, then renews and revokes them on request. A login starts with a certificate request and a
 * challenge, waits for approval by web page, by call or automatically, and is polled until its
 * certificate is issued. Renewal and revocation are proved by a signature from the key of a
 * certificate issued earlier. The handler opens an exchange for a request; the exchange gathers
 * the body and passes it to answer(), which takes the one mutex and dispatches by path. The State
 * methods do the work without locking, so they must run under that mutex.
 */
#include "sandbox/enrollment.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/openssl.h"
#include "common/random.h"
#include "identity/key.h"
#include "identity/trust.h"
#include "identity/wire.h"

namespace quorlane::sandbox {

namespace {

namespace id = identity;

constexpr std::string_view kVerifyPath = "/enroll/native/verify";
// Seconds a login stays open. start() reports it as expires_in and poll() enforces it, so a login
// created at 1000 is expired from 1600 on.
constexpr std::int64_t kLoginLifetime = 600;
constexpr std::int64_t kBackdate = 300;         // issued certificates start a little in the past
constexpr std::int64_t kSignatureWindow = 600;  // how far a signed timestamp may stray

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

Reply json_reply(unsigned status, std::string body) {
  return text_reply(status, "application/json", std::move(body));
}

// The error body is an object holding the code alone, such as {"code":"ENROLL_DENIED"}.
Reply service_error(unsigned status, std::string_view code) {
  return json_reply(status, json::write(json::Value(json::Object{{"code", json::Value(code)}})));
}

std::string random_text(std::size_t bytes) {
  auto raw = random::bytes(bytes);
  return raw ? base64::encode_url(raw->view()) : std::string();
}

// Eight characters of the Base32 alphabet, as "XXXX-XXXX".
std::string short_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto raw = random::bytes(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    const auto byte = raw ? static_cast<unsigned char>(raw->data()[i]) : 0u;
    // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours no
    // character. A byte of 37 gives 37 % 32 = 5, which is 'F'.
    code += kAlphabet[byte % kAlphabet.size()];
  }
  return code;
}

// The first parameter of that name wins, and its value comes back as written, without
// percent-decoding. "name=" gives an empty string, while a bare "name" without the equals sign
// counts as absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The size test keeps the index inside the pair. The '=' test keeps a longer name with the
    // same beginning from matching: "transactional=1" has 'a' where "transaction" needs '='.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::string pem_of(X509* cert) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the text is copied into the string before
  // the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

ossl::Ptr<X509> read_certificate(std::string_view pem) {
  auto bio = ossl::read_bio(pem);
  return ossl::Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

ossl::Ptr<X509_REQ> read_request(std::string_view pem) {
  auto bio = ossl::read_bio(pem);
  return ossl::Ptr<X509_REQ>(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// `value` is written in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical. The context supplies the issuer, from which the authority key identifier is
// taken. X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it
// after the others.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Verifies a base64url DER ECDSA signature of `text` by the certificate's key.
bool signature_valid(std::string_view certificate_pem, std::string_view text,
                     std::string_view signature) {
  auto der = base64::decode_url(signature);
  auto cert = read_certificate(certificate_pem);
  if (!der || !cert) return false;
  ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Both calls are compared with 1 because EVP_DigestVerify returns 0 for a mismatch and may
  // return a negative value for other errors, which would count as true in a plain test.
  const bool ok =
      md &&
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr,
                           X509_get0_pubkey(cert.get())) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // A failed verification leaves entries in the thread's OpenSSL error queue, where a later,
  // unrelated call that inspects the queue could take them for its own.
  ERR_clear_error();
  return ok;
}

// One enrollment attempt, kept under its transaction id. The challenge is the hash of a verifier
// that the client reveals only in its later proofs, and `issued` stays empty until a poll after
// approval succeeds.
struct Login {
  std::string short_code;
  std::string challenge;
  std::string csr_pem;
  std::string device_id;
  std::string spki_digest;
  std::int64_t created_at = 0;
  bool approved = false;
  bool cancelled = false;
  std::optional<id::IssuedCertificate> issued;
};

// A forced answer waiting in a path's queue, returned for the next `times` requests. `times` is at
// least 1 while queued, since fail() drops zero and forced() removes the entry when it reaches
// zero.
struct Route {
  unsigned status = 0;
  std::string code;
  unsigned times = 0;
};

}  // namespace

// The fields above the mutex are set in create() before the object is shared and stay unchanged;
// those below it are read and written under the mutex. Nothing is erased from `logins` or
// `issued`, and std::map keeps its elements in place on insertion, so the pointers that proven()
// and current() return stay valid while other entries are added.
struct Enrollment::State {
  ossl::Ptr<X509> issuer;
  ossl::Ptr<EVP_PKEY> issuer_key;
  std::string issuer_pem;
  std::string root_pem;
  std::string issuer_id;

  mutable std::mutex mutex;
  std::string enrollment_origin;
  std::string relay_origin;
  bool auto_approve = false;
  // In seconds, applied when a certificate is issued.
  std::int64_t lifetime = 0;
  std::map<std::string, Login, std::less<>> logins;                  // by transaction
  std::map<std::string, id::IssuedCertificate, std::less<>> issued;  // by serial
  struct Renewal {
    std::string from;  // serial of the renewed certificate
    std::string to;    // serial of the certificate issued for it
  };
  // The client chooses the operation id, which lets it repeat a renewal whose reply it lost and
  // receive the same certificate.
  std::map<std::string, Renewal, std::less<>> renewals;            // by operation id
  std::set<std::string, std::less<>> revoked;                      // serials
  std::set<std::string, std::less<>> superseded;                   // serials renewed since
  std::map<std::string, std::deque<Route>, std::less<>> failures;  // by path
  std::map<std::string, unsigned, std::less<>> counts;             // by path
  // Advances as soon as a certificate is given its number, even if a later step of building it
  // fails, so a number is not used twice by one object.
  std::uint64_t next_serial = 0x5a000;

  // A certificate for the request's key with the claims, valid from now for the lifetime but
  // never ending before `after`. Called with the mutex held.
  std::optional<id::IssuedCertificate> issue(std::string_view csr_pem, const id::Identity& claims,
                                             std::int64_t after = 0) {
    auto request = read_request(csr_pem);
    if (!request) return std::nullopt;
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    // The request must be signed by the key it carries, which shows that the requester holds the
    // private half. start() only checks that a key can be read, so a request with a bad signature
    // is refused at the first poll after approval.
    if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    const std::int64_t now = now_seconds();
    const std::int64_t not_before = now - kBackdate;
    // A renewed certificate outlasts its predecessor by at least one second, even after the
    // lifetime was shortened. With now = 1000, lifetime = 3600 and after = 5000, the end is
    // max(4600, 5001) = 5001.
    const std::int64_t not_after = std::max(now + lifetime, after + 1);
    ossl::Ptr<X509> cert(X509_new());
    ossl::Ptr<X509_NAME> subject(X509_NAME_new());
    // The identity travels in the certificate as a URI name. Encoding it as base64url keeps the
    // commas of its JSON out of the extension value, where OpenSSL would read them as separators
    // between names.
    const std::string uri =
        "URI:" + std::string(id::kIdentityUriPrefix) + base64::encode_url(id::write_wire(claims));
    // The chain stops at the first step that fails. Signing comes last because the signature
    // covers all the fields and extensions set before it. "keyid:always" makes the build fail if
    // the issuer certificate has no subject key identifier to copy.
    const bool built =
        cert && subject &&
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("HalverineRouter device"),
                                   -1, -1, 0) == 1 &&
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), next_serial++) == 1 &&
        X509_set_subject_name(cert.get(), subject.get()) == 1 &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get())) == 1 &&
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) &&
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)) &&
        X509_set_pubkey(cert.get(), key) == 1 &&
        add_extension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature") &&
        add_extension(cert.get(), issuer.get(), NID_ext_key_usage, "clientAuth") &&
        add_extension(cert.get(), issuer.get(), NID_subject_alt_name, uri) &&
        add_extension(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always") &&
        X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0;
    ERR_clear_error();
    if (!built) return std::nullopt;
    // Read back from the finished certificate, so the key used in the maps is derived from the
    // number the certificate really carries.
    auto serial =
        id::serial_text(ossl::to_der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER));
    if (!serial) return std::nullopt;
    // The chain lists the issuer before the root. The key digest covers the same
    // SubjectPublicKeyInfo encoding that start() digests, so a client can compare the two.
    id::IssuedCertificate record{
        .issuer_id = issuer_id,
        .serial = *serial,
        .certificate_pem = pem_of(cert.get()),
        .chain_pem = issuer_pem + root_pem,
        .identity = claims,
        .not_before = not_before,
        .not_after = not_after,
        .spki_digest = id::digest(ossl::to_der(X509_get_X509_PUBKEY(cert.get()), i2d_X509_PUBKEY)),
    };
    // The record is what later renewals and revocations look up; a certificate without one is
    // treated as not issued here.
    issued[record.serial] = record;
    return record;
  }

  // The forced failure for the path, if one is due. Called with the mutex held.
  std::optional<Reply> forced(const std::string& path) {
    // Counted before the failure check, so requests() includes the requests that were answered
    // with a forced failure.
    ++counts[path];
    auto found = failures.find(path);
    if (found == failures.end() || found->second.empty()) return std::nullopt;
    Route& route = found->second.front();
    // The reply is built before the entry may be popped, because `route` refers into the queue.
    // With (503, twice) and then (500, once) queued, the next three requests get 503, 503 and 500,
    // and the fourth is handled normally.
    Reply reply = service_error(route.status, route.code);
    if (--route.times == 0) found->second.pop_front();
    return reply;
  }

  Reply start(std::string_view body) {
    auto request = id::read_wire<id::NativeStart>(body);
    // The challenge is an unpadded base64url SHA-256: 32 bytes are 256 bits, which at 6 bits a
    // character take 43 characters.
    if (!request || request->version != "1" || request->challenge_method != "S256" ||
        request->challenge.size() != 43) {
      return service_error(400, "ENROLL_INVALID_REQUEST");
    }
    auto csr = read_request(request->csr_pem);
    EVP_PKEY* key = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
    if (key == nullptr) return service_error(400, "ENROLL_INVALID_REQUEST");
    auto spki = ossl::to_der(key, i2d_PUBKEY);
    Login login{.short_code = short_code(),
                .challenge = request->challenge,
                .csr_pem = request->csr_pem,
                .device_id = request->device_id,
                .spki_digest = id::digest(spki),
                .created_at = now_seconds(),
                .approved = auto_approve,
                .issued = std::nullopt};
    const std::string transaction = random_text(32);
    // Filled in before the login is moved into the map, since it copies the short code and key
    // digest from it.
    id::NativeStarted started{
        .version = "1",
        .transaction = transaction,
        .verification_uri =
            enrollment_origin + std::string(kVerifyPath) + "?transaction=" + transaction,
        .short_code = login.short_code,
        .expires_in = kLoginLifetime,
        .interval = 5,
        .spki_digest = login.spki_digest,
    };
    logins.emplace(transaction, std::move(login));
    return json_reply(200, id::write_wire(started));
  }

  // The login a proof opens; nothing when the proof fails.
  Login* proven(std::string_view body) {
    auto proof = id::read_wire<id::NativeProof>(body);
    if (!proof) return nullptr;
    auto found = logins.find(proof->transaction);
    if (found == logins.end()) return nullptr;
    // The transaction id appears in the verification link, so it is the verifier that ties a poll
    // or cancel to the client that started the login. An unreadable proof, an unknown transaction
    // and a wrong verifier all give null, and the callers answer each with the same code.
    if (base64::encode_url(crypto::sha256(proof->verifier.view())) != found->second.challenge) {
      return nullptr;
    }
    return &found->second;
  }

  // The status and the polling interval are present in each result; the certificate is added only
  // when one is passed.
  static Reply result(std::string_view status,
                      const std::optional<id::IssuedCertificate>& certificate = std::nullopt) {
    json::Object object{{"status", json::Value(status)}, {"interval", json::Value(5)}};
    if (certificate)
      object.push_back({"certificate", id::IssuedCertificate::json_schema().write(*certificate)});
    return json_reply(200, json::write(json::Value(std::move(object))));
  }

  // The order of the checks sets the precedence: a cancelled login says so even after it has
  // expired, and an expired one is reported as expired even if it was approved or its certificate
  // was already issued.
  Reply poll(std::string_view body) {
    Login* login = proven(body);
    if (login == nullptr) return service_error(400, "ENROLL_DENIED");
    if (login->cancelled) return result("cancelled");
    if (now_seconds() >= login->created_at + kLoginLifetime) return result("expired");
    if (!login->approved) return result("pending");
    // Signs once and keeps the result, so repeated polls return the same certificate. If issuing
    // fails, the field stays empty and the next poll tries again.
    if (!login->issued) {
      // The organization, user and epoch are fixed; only the device id comes from the client's
      // start request.
      id::Identity claims{.version = "1",
                          .organization_id = "org-sandbox",
                          .policy_epoch = 1,
                          .user_id = "user-sandbox",
                          .device_id = login->device_id};
      login->issued = issue(login->csr_pem, claims);
      if (!login->issued) return service_error(400, "ENROLL_INVALID_REQUEST");
    }
    return result("issued", login->issued);
  }

  Reply cancel(std::string_view body) {
    Login* login = proven(body);
    if (login == nullptr) return service_error(400, "ENROLL_DENIED");
    login->cancelled = true;
    return result("cancelled");
  }

  // The certificate a signed request names, if it was issued here and is neither revoked nor
  // renewed already (unless `renewed_by` names the renewal that replaced it, which may be asked
  // for again).
  const id::IssuedCertificate* current(std::string_view serial, std::string_view issuer,
                                       std::string_view renewed_by = {}) const {
    auto found = issued.find(serial);
    if (found == issued.end() || found->second.issuer_id != issuer || revoked.contains(serial)) {
      return nullptr;
    }
    // If operation A replaced serial 1 with serial 2, a request naming serial 1 passes only when
    // it carries operation A again. With an unused operation B it gets null, and renew() then asks
    // for a new login.
    if (superseded.contains(serial)) {
      auto renewal = renewals.find(renewed_by);
      if (renewal == renewals.end() || renewal->second.from != serial) return nullptr;
    }
    return &found->second;
  }

  // Both bounds are exclusive: at 10000, timestamps from 9401 to 10599 are accepted.
  static bool timely(std::int64_t timestamp) {
    const std::int64_t now = now_seconds();
    return timestamp > now - kSignatureWindow && timestamp < now + kSignatureWindow;
  }

  // Recovery at the enrollment service, or renewal on the relay with `peer_der` as the client
  // certificate.
  Reply renew(std::string_view body, const std::optional<std::string>& peer_der) {
    auto request = id::read_wire<id::RenewalRequest>(body);
    if (!request || request->version != "1") return service_error(400, "ENROLL_INVALID_REQUEST");
    const id::IssuedCertificate* old =
        current(request->serial, request->issuer_id, request->operation_id);
    if (old == nullptr) return service_error(403, "CERT_REAUTH_REQUIRED");
    // On the relay the client must present the very certificate it is renewing. The stored PEM is
    // turned back into DER so that the two can be compared byte for byte.
    if (peer_der) {
      auto presented = read_certificate(old->certificate_pem);
      if (!presented || ossl::to_der(presented.get(), i2d_X509) != *peer_der) {
        return service_error(403, "CLIENT_CERT_REJECTED");
      }
    }
    auto csr = read_request(request->csr_pem);
    if (!csr) return service_error(400, "ENROLL_INVALID_REQUEST");
    const std::string csr_digest = id::digest(ossl::to_der(csr.get(), i2d_X509_REQ));
    const bool relay = peer_der.has_value();
    // The client must sign exactly this text, line breaks included. The purpose, origin and path
    // are part of it, so a signature made for recovery does not pass as one for the relay's
    // renewal, and the digest binds it to this one certificate request.
    const std::string text =
        std::string("halverine-router-renew-v1\n") +
        (relay ? "renew\n" + relay_origin + "\n/enroll/renew\n"
               : "recover\n" + enrollment_origin + "\n/enroll/renew/recover\n") +
        "1\n" + request->issuer_id + "\n" + request->serial + "\n" + request->operation_id + "\n" +
        csr_digest + "\n" + std::to_string(request->timestamp) + "\n";
    // Checked before the lookup of finished renewals, so a repeated operation also needs a timely,
    // valid signature to get its certificate back.
    if (!timely(request->timestamp) ||
        !signature_valid(old->certificate_pem, text, request->signature)) {
      return service_error(403, "CLIENT_CERT_REJECTED");
    }
    // A repeated operation returns the certificate it produced the first time instead of issuing
    // another. The same id used with a different serial is a conflict. at() finds its entry
    // because issue() recorded the new certificate before the renewal was stored.
    if (auto done = renewals.find(request->operation_id); done != renewals.end()) {
      if (done->second.from != request->serial)
        return service_error(409, "CERT_OPERATION_CONFLICT");
      return json_reply(200, id::write_wire(issued.at(done->second.to)));
    }
    // The identity carries over from the old certificate; the renewal request has no way to change
    // it.
    const id::Identity claims = old->identity;
    auto renewed = issue(request->csr_pem, claims, old->not_after);
    if (!renewed) return service_error(400, "ENROLL_INVALID_REQUEST");
    // These two entries belong together: `superseded` closes the old serial to new operations,
    // while `renewals` lets this operation be repeated and gives lineage_revoked() its link from
    // old to new.
    renewals.emplace(request->operation_id, Renewal{request->serial, renewed->serial});
    superseded.insert(request->serial);
    return json_reply(200, id::write_wire(*renewed));
  }

  Reply revoke(std::string_view body) {
    auto request = id::read_wire<id::DeviceRevokeRequest>(body);
    if (!request || request->version != "1") return service_error(400, "ENROLL_INVALID_REQUEST");
    // Looked up directly and not through current(), so a certificate that was already renewed can
    // still be revoked, and revoking one twice gives the same answer.
    auto found = issued.find(request->serial);
    if (found == issued.end() || found->second.issuer_id != request->issuer_id) {
      return service_error(404, "CLIENT_CERT_REJECTED");
    }
    // Starts with a prefix of its own, so a signature made for a renewal cannot serve as a
    // revocation. The certificate being revoked must itself have signed it.
    const std::string text = "halverine-router-revoke-v1\n" + enrollment_origin +
                             "\n/enroll/device/revoke\n1\n" + request->issuer_id + "\n" +
                             request->serial + "\n" + std::to_string(request->timestamp) + "\n";
    if (!timely(request->timestamp) ||
        !signature_valid(found->second.certificate_pem, text, request->signature)) {
      return service_error(403, "CLIENT_CERT_REJECTED");
    }
    revoked.insert(request->serial);
    return json_reply(200, R"({"status":"revoked"})");
  }

  // A POST approves the login and other methods show the form. Approval only sets the flag; the
  // certificate is made by the client's next poll.
  Reply verify_page(const Request& request) {
    auto transaction = query_value(request.target, "transaction");
    auto found = transaction ? logins.find(*transaction) : logins.end();
    if (found == logins.end()) return text_reply(404, "text/plain", "no such login\n");
    if (request.method == "POST") {
      found->second.approved = true;
      return text_reply(200, "text/html",
                        "<!doctype html><p>Approved. You may close this page.</p>\n");
    }
    // The form names no action, so the browser posts to the page's own address and the transaction
    // in its query comes along. The short code is shown for comparison with the one on the device.
    return text_reply(
        200, "text/html",
        "<!doctype html><form method=\"post\"><p>Approve the device showing the code " +
            found->second.short_code + "?</p><button>Approve</button></form>\n");
  }
};

Enrollment::Enrollment(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because destroying the unique_ptr requires the full type.
Enrollment::~Enrollment() = default;

std::expected<std::shared_ptr<Enrollment>, Error> Enrollment::create(
    const EnrollmentConfig& config) {
  auto issuer = config.issuer_certificate.load();
  auto key = config.issuer_key.load();
  auto root = config.client_root.load();
  if (!issuer || !key || !root)
    return std::unexpected(
        Error{"the issuer certificate, its key and the client root are required"});
  auto state = std::make_unique<State>();
  state->issuer = read_certificate(*issuer);
  auto key_bio = ossl::read_bio(*key);
  state->issuer_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  // Besides both parsing, the key must be the private half of the issuer certificate's public key;
  // otherwise the signatures made with it would not verify against that certificate.
  if (!state->issuer || !state->issuer_key ||
      X509_check_private_key(state->issuer.get(), state->issuer_key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"the issuer certificate and key do not belong together"});
  }
  // Written again from the parsed certificate, so further text in the configured file does not
  // enter the chain. The root is passed on as loaded, without being parsed here.
  state->issuer_pem = pem_of(state->issuer.get());
  state->root_pem = *root;
  state->issuer_id = id::digest(ossl::to_der(state->issuer.get(), i2d_X509));
  state->enrollment_origin = config.enrollment_origin;
  state->relay_origin = config.relay_origin;
  state->auto_approve = config.auto_approve;
  state->lifetime = config.lifetime;
  return std::shared_ptr<Enrollment>(new Enrollment(std::move(state)));
}

// The origins are part of the verification links and of the texts that renewals and revocations
// sign, so requests signed for the previous origins are refused after a change.
void Enrollment::set_origins(std::string enrollment, std::string relay) {
  std::lock_guard lock(state_->mutex);
  state_->enrollment_origin = std::move(enrollment);
  state_->relay_origin = std::move(relay);
}

// Affects certificates issued from now on; those already issued keep their dates.
void Enrollment::set_lifetime(std::int64_t seconds) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = seconds;
}

// Read when a login starts, so logins that are already pending still need their own approval.
void Enrollment::set_auto_approve(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->auto_approve = on;
}

void Enrollment::fail(std::string path, unsigned status, std::string code, unsigned times) {
  // A zero count must not be queued: forced() decrements before comparing with zero, and the
  // unsigned count would wrap around to a huge number.
  if (times == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->failures[std::move(path)].push_back(Route{status, std::move(code), times});
}

bool Enrollment::approve(std::string_view transaction) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->logins.find(transaction);
  if (found == state_->logins.end()) return false;
  found->second.approved = true;
  return true;
}

bool Enrollment::revoked(std::string_view serial) const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked.contains(serial);
}

// Tells whether this serial or one renewed from it, directly or through further renewals, is
// revoked. It follows renewals forward only, so revoking a certificate does not show when asking
// about its successor.
bool Enrollment::lineage_revoked(std::string_view serial) const {
  std::lock_guard lock(state_->mutex);
  std::set<std::string, std::less<>> lineage{std::string(serial)};
  // Renewals are sorted by operation id, not by age, so one pass may miss links. For 1 to 2 under
  // "z" and 2 to 3 under "a", starting from 1, the first pass adds 2, the second adds 3 and the
  // third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [operation, renewal] : state_->renewals) {
      if (lineage.contains(renewal.from) && lineage.insert(renewal.to).second) grew = true;
    }
  }
  return std::ranges::any_of(lineage, [&](const std::string& s) { return state_->revoked.contains(s); });
}

// `path` is given without a query, as answer() counts it. Requests to unknown paths or with a
// wrong method count too.
unsigned Enrollment::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->counts.find(path);
  return found == state_->counts.end() ? 0 : found->second;
}

// Holds the mutex for the whole request, and std::mutex is not recursive, so the State methods
// must not call the public methods that lock it again.
Reply Enrollment::answer(const Request& request, std::string_view body) {
  const std::string path(request.target.substr(0, request.target.find('?')));
  std::lock_guard lock(state_->mutex);
  if (auto failure = state_->forced(path)) return std::move(*failure);
  // Comes before the method check because the approval page is fetched with GET, whereas the other
  // paths take only POST.
  if (path == kVerifyPath) return state_->verify_page(request);
  if (request.method != "POST") return service_error(405, "ENROLL_METHOD_NOT_ALLOWED");
  if (path == "/enroll/native/start") return state_->start(body);
  if (path == "/enroll/native/poll") return state_->poll(body);
  if (path == "/enroll/native/cancel") return state_->cancel(body);
  // Recovery passes no peer certificate, so the signature by the old key is the proof here;
  // renewal on the relay below demands the client certificate as well.
  if (path == "/enroll/renew/recover") return state_->renew(body, std::nullopt);
  if (path == "/enroll/device/revoke") return state_->revoke(body);
  if (path == "/enroll/renew") {
    if (request.peer.der.empty()) return service_error(401, "CLIENT_CERT_REJECTED");
    return state_->renew(body, request.peer.der);
  }
  return service_error(404, "ENROLL_NOT_FOUND");
}

namespace {

// Collects one request's body frames and answers when the reply is asked for. It keeps its own
// copy of the request for that later moment, and its shared pointer keeps the enrollment alive
// until then.
class EnrollmentExchange final : public Exchange {
 public:
  EnrollmentExchange(std::shared_ptr<Enrollment> enrollment, Request request)
      : enrollment_(std::move(enrollment)), request_(std::move(request)) {}
  void body(std::string_view frame) override {
    if (body_.size() + frame.size() <= kMaxBody) body_.append(frame);
  }
  Reply reply() override { return enrollment_->answer(request_, body_); }

 private:
  static constexpr std::size_t kMaxBody = 256 * 1024;
  std::shared_ptr<Enrollment> enrollment_;
  Request request_;
  std::string body_;
};

class EnrollmentHandler final : public Handler {
 public:
  explicit EnrollmentHandler(std::shared_ptr<Enrollment> enrollment)
      : enrollment_(std::move(enrollment)) {}
  std::unique_ptr<Exchange> open(const Request& request) override {
    return enrollment_exchange(enrollment_, request);
  }

 private:
  std::shared_ptr<Enrollment> enrollment_;
};

}  // namespace

std::unique_ptr<Exchange> enrollment_exchange(std::shared_ptr<Enrollment> enrollment,
                                              const Request& request) {
  return std::make_unique<EnrollmentExchange>(std::move(enrollment), request);
}

std::shared_ptr<Handler> enrollment_handler(std::shared_ptr<Enrollment> enrollment) {
  return std::make_shared<EnrollmentHandler>(std::move(enrollment));
}

}  // namespace quorlane::sandbox
