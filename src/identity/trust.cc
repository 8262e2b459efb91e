/*
 * Decides whether an issued device certificate is acceptable for one device key under one pinned
 * root. `create` checks the root text once and keeps it immutable behind a shared pointer;
 * `validate` runs `accept` and then compares the clock with the period it returns. `accept` works
 * from plain comparisons on the record, through the leaf's and the issuer's own fields, to the
 * signature check by OpenSSL, so later steps can rely on what earlier ones settled. The helpers
 * report failure as false, null or nothing, which `accept` turns into ClientCertRejected.
 */
#include "identity/trust.h"

#include <openssl/err.h>

#include <algorithm>
#include <ctime>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/openssl.h"

namespace quorlane::identity {
namespace {

// Both limits are applied before any PEM is decoded, which bounds the work an oversized record can
// cause; a text of exactly the limit still passes.
constexpr std::size_t kMaxCertificatePem = 16384;
constexpr std::size_t kMaxChainPem = 32768;

// Key usage bits by their position in the BIT STRING (RFC 5280, section 4.2.1.3).
constexpr int kDigitalSignature = 0;
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

// d2i_X509 moves `p` past the bytes it consumed, so with `exact` any bytes left after the
// certificate make the result null, as a failed parse does.
ossl::Ptr<X509> parse_certificate(std::string_view der, bool exact) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  ossl::Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && exact && p != end) return nullptr;
  return cert;
}

// Null when the extension is absent, occurs more than once or does not decode. `T` must be the
// type OpenSSL uses for `nid`, since the cast from void* is unchecked.
template <class T>
ossl::Ptr<T> extension(const X509* cert, int nid) {
  return ossl::Ptr<T>(static_cast<T*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)));
}

// True when the key usage has exactly the given bits set.
bool key_usage_is(const ASN1_BIT_STRING* usage, std::initializer_list<int> bits) {
  // Counts whole bytes, so unused trailing bits are visited too and must be clear. For {5, 6} the
  // single byte 0x06 passes: 0x04 is bit 5 and 0x02 is bit 6.
  int total = ASN1_STRING_length(usage) * 8;
  for (int bit = 0; bit < total; ++bit) {
    bool wanted = std::find(bits.begin(), bits.end(), bit) != bits.end();
    if ((ASN1_BIT_STRING_get_bit(usage, bit) == 1) != wanted) return false;
  }
  // The loop above never reaches a wanted bit beyond the string's end; an empty string, with
  // `total` 0, would otherwise pass for any list.
  for (int bit : bits) {
    if (bit >= total) return false;
  }
  return true;
}

// Client authentication and no other purpose.
bool client_only(const EXTENDED_KEY_USAGE* usage) {
  int n = sk_ASN1_OBJECT_num(usage);
  // The count is -1 for a null stack and 0 for an empty one; without this test both would fall
  // through the loop and count as client only.
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)) != NID_client_auth) return false;
  }
  return true;
}

// The null test matters because ASN1_TIME_to_tm reads a null time as the current time. timegm
// takes the fields as UTC, where mktime would shift them by the local zone.
std::optional<std::int64_t> epoch_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// An absent path length means no limit, so it is refused just like a non-zero one. Zero lets the
// CA issue leaves but no further CA below it.
bool ca_with_path_length_zero(const X509* cert) {
  auto bc = extension<BASIC_CONSTRAINTS>(cert, NID_basic_constraints);
  return bc && bc->ca && bc->pathlen != nullptr && ASN1_INTEGER_get(bc->pathlen) == 0;
}

bool claims_acceptable(const Identity& claims) {
  return claims.version == "1" && stable_id(claims.user_id) &&
         stable_id(claims.organization_id) && claims.policy_epoch >= 1;
}

// The claims named by the leaf's single subject alternative name.
std::optional<Identity> uri_claims(const X509* leaf) {
  auto names = extension<GENERAL_NAMES>(leaf, NID_subject_alt_name);
  // A second name refuses the leaf even when the first is a proper claims URI, so there is never a
  // choice between two identities.
  if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return std::nullopt;
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  // `type` selects the active member of the union `d`, so it must be tested before the URI is
  // read.
  if (name->type != GEN_URI) return std::nullopt;
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  // The length comes from the ASN.1 string, not from a terminator, so an embedded NUL stays in the
  // text. The view points into `names`, which must outlive it.
  std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<std::size_t>(ASN1_STRING_length(uri)));
  if (!text.starts_with(kIdentityUriPrefix)) return std::nullopt;
  auto json = base64::decode_url(text.substr(kIdentityUriPrefix.size()));
  if (!json) return std::nullopt;
  return read_wire<Identity>(*json);
}

// The chain's signatures, names, constraints and purposes; the times are checked by the caller.
bool path_validates(X509* leaf, X509* issuer, X509* root) {
  // Only the root enters the store and can anchor the path; the issuer is merely offered for
  // building it. `ctx` is declared last so that it is destroyed before the store and stack it
  // refers to.
  ossl::Ptr<X509_STORE> store(X509_STORE_new());
  ossl::Ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  ossl::Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
      sk_X509_push(untrusted.get(), issuer) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return false;
  }
  // Keeps the clock out of the result. Otherwise `accept` would give different answers at
  // different moments, and its period could not be used for other instants.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace

std::optional<std::string> serial_text(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x02) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow. For 02 82 01 00, `count` is
  // 2, `length` becomes 256 and `header` 4. A count of 0 is the indefinite form, which DER
  // forbids.
  if (length & 0x80) {
    std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    }
    header += count;
  }
  if (der.size() != header + length) return std::nullopt;
  // Digits are stripped, not bytes: content 00 8F gives "8f" and 0A gives "a". A serial of zero
  // loses all its digits and gives an empty text, not "0".
  std::string text = crypto::hex(der.substr(header));
  text.erase(0, text.find_first_not_of('0') == std::string::npos ? text.size()
                                                                  : text.find_first_not_of('0'));
  return text;
}

Result<IdentityTrust> IdentityTrust::create(std::string root_pem) {
  auto roots = certificates(root_pem);
  if (!roots || roots->size() != 1) return std::unexpected(IdentityError::ClientCertRejected);
  return IdentityTrust(std::make_shared<const std::string>(std::move(root_pem)));
}

Result<void> IdentityTrust::validate(const IssuedCertificate& certificate, const DeviceKey& key,
                                     const std::optional<Identity>& expected,
                                     std::int64_t now) const {
  auto period = accept(certificate, key, expected);
  if (!period) return std::unexpected(period.error());
  if (!period->contains(now)) return std::unexpected(IdentityError::ClientCertRejected);
  return {};
}

Result<AcceptedPeriod> IdentityTrust::accept(const IssuedCertificate& certificate,
                                             const DeviceKey& key,
                                             const std::optional<Identity>& expected) const {
  // Comes first so that a broken key reports its own error instead of being blamed on the
  // certificate.
  if (auto valid = key.validate(); !valid) return std::unexpected(valid.error());
  ossl::ErrorQueueGuard guard;
  const auto rejected = std::unexpected(IdentityError::ClientCertRejected);

  if (certificate.certificate_pem.size() > kMaxCertificatePem ||
      certificate.chain_pem.size() > kMaxChainPem) {
    return rejected;
  }
  if (!claims_acceptable(certificate.identity)) return rejected;
  if (certificate.not_after <= certificate.not_before || certificate.not_after <= 0) {
    return rejected;  // accepted at no instant from the epoch on
  }
  if (expected && *expected != certificate.identity) return rejected;

  auto leaf_ders = certificates(certificate.certificate_pem);
  auto chain_ders = certificates(certificate.chain_pem);
  auto root_ders = certificates(*root_pem_);
  // The chain must be the issuer followed by the root, in that order; the indexes below depend on
  // it.
  if (!leaf_ders || leaf_ders->size() != 1 || !chain_ders || chain_ders->size() != 2 ||
      !root_ders || root_ders->empty()) {
    return rejected;
  }
  const std::string& issuer_der = (*chain_ders)[0];
  const std::string& root_der = (*root_ders)[0];
  // Compares the encoded bytes, so a different certificate with the root's name and key does not
  // match.
  if ((*chain_ders)[1] != root_der) return rejected;
  if (certificate.issuer_id != digest(issuer_der)) return rejected;

  auto leaf = parse_certificate(leaf_ders->front(), /*exact=*/true);
  if (!leaf) return rejected;
  auto leaf_eku = extension<EXTENDED_KEY_USAGE>(leaf.get(), NID_ext_key_usage);
  auto leaf_ku = extension<ASN1_BIT_STRING>(leaf.get(), NID_key_usage);
  if (!leaf_eku || !leaf_ku) return rejected;

  auto leaf_bc = extension<BASIC_CONSTRAINTS>(leaf.get(), NID_basic_constraints);
  // Basic constraints must be present and say "not a CA"; a leaf that leaves the extension out is
  // refused.
  if (!leaf_bc || leaf_bc->ca || !client_only(leaf_eku.get()) ||
      !key_usage_is(leaf_ku.get(), {kDigitalSignature})) {
    return rejected;
  }

  // An unreadable time is an empty optional, which differs from every number and so rejects. The
  // serial comparison below works the same way.
  if (epoch_seconds(X509_get0_notBefore(leaf.get())) != certificate.not_before ||
      epoch_seconds(X509_get0_notAfter(leaf.get())) != certificate.not_after) {
    return rejected;
  }

  if (serial_text(ossl::to_der(X509_get0_serialNumber(leaf.get()), i2d_ASN1_INTEGER)) !=
      certificate.serial) {
    return rejected;
  }

  std::string leaf_spki = ossl::to_der(X509_get_X509_PUBKEY(leaf.get()), i2d_X509_PUBKEY);
  // Ties three things together: the key inside the leaf, the digest in the record and the device's
  // own key.
  if (leaf_spki.empty() || digest(leaf_spki) != certificate.spki_digest ||
      certificate.spki_digest != key.spki_digest) {
    return rejected;
  }

  auto issuer = parse_certificate(issuer_der, /*exact=*/false);
  auto root = parse_certificate(root_der, /*exact=*/false);
  if (!issuer || !root) return rejected;

  auto issuer_eku = extension<EXTENDED_KEY_USAGE>(issuer.get(), NID_ext_key_usage);
  auto issuer_ku = extension<ASN1_BIT_STRING>(issuer.get(), NID_key_usage);
  if (!ca_with_path_length_zero(issuer.get()) || !issuer_eku || !client_only(issuer_eku.get()) ||
      !issuer_ku || !key_usage_is(issuer_ku.get(), {kKeyCertSign, kCrlSign})) {
    return rejected;
  }
  auto issuer_end = epoch_seconds(X509_get0_notAfter(issuer.get()));
  auto root_end = epoch_seconds(X509_get0_notAfter(root.get()));
  // Ending at the same second as the leaf is enough. This is what lets the period below use the
  // leaf's end alone as its `until`.
  if (!issuer_end || *issuer_end < certificate.not_after || !root_end ||
      *root_end < certificate.not_after) {
    return rejected;
  }
  auto issuer_start = epoch_seconds(X509_get0_notBefore(issuer.get()));
  auto root_start = epoch_seconds(X509_get0_notBefore(root.get()));
  // The starts need only be readable here. One later than the leaf's is no defect; it just moves
  // the start of the period.
  if (!issuer_start || !root_start) return rejected;

  if (uri_claims(leaf.get()) != std::optional<Identity>(certificate.identity)) return rejected;

  // The first check of any signature; until here the issuer and root were only matched by digest
  // and bytes.
  if (!path_validates(leaf.get(), issuer.get(), root.get())) return rejected;

  // Each certificate of the path is valid from its start up to, not including, its end; the
  // issuer's and the root's ends are no earlier than the leaf's (above). The leaf is offered at
  // most 30 days before its end, and never before the epoch.
  AcceptedPeriod period{.from = std::max<std::int64_t>(0, certificate.not_before),
                        .until = certificate.not_after};
  // With a leaf from 1000000 to 10000000 and older CAs, `from` is 10000000 - 2592000 = 7408000.
  // The subtraction cannot underflow because `not_after` was found positive above.
  period.from = std::max({period.from, *issuer_start, *root_start,
                          certificate.not_after - kMaxRemainingValidity});
  // Only an issuer or root that starts at or after the leaf's end can empty the period; the other
  // bounds all lie before `until`.
  if (period.from >= period.until) return rejected;
  return period;
}

}  // namespace quorlane::identity
