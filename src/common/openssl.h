#pragma once
// Owning pointers for OpenSSL objects. Include only from .cc files.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorlane::ossl {

template <class T>
struct Free;

#define QUORLANE_OSSL_FREE(T, fn) \
  template <>                     \
  struct Free<T> {                \
    void operator()(T* p) const noexcept { fn(p); } \
  }

QUORLANE_OSSL_FREE(BIO, BIO_free_all);
QUORLANE_OSSL_FREE(BIGNUM, BN_free);
// ASN1_INTEGER, ASN1_BIT_STRING, ASN1_TIME and the other string types are all ASN1_STRING.
QUORLANE_OSSL_FREE(ASN1_STRING, ASN1_STRING_free);
QUORLANE_OSSL_FREE(EVP_PKEY, EVP_PKEY_free);
QUORLANE_OSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
QUORLANE_OSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
QUORLANE_OSSL_FREE(X509, X509_free);
QUORLANE_OSSL_FREE(X509_REQ, X509_REQ_free);
QUORLANE_OSSL_FREE(X509_NAME, X509_NAME_free);
QUORLANE_OSSL_FREE(X509_EXTENSION, X509_EXTENSION_free);
QUORLANE_OSSL_FREE(X509_STORE, X509_STORE_free);
QUORLANE_OSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free);
QUORLANE_OSSL_FREE(BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free);
QUORLANE_OSSL_FREE(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free);
QUORLANE_OSSL_FREE(GENERAL_NAMES, GENERAL_NAMES_free);
QUORLANE_OSSL_FREE(STACK_OF(X509), sk_X509_free);

#undef QUORLANE_OSSL_FREE

template <class T>
using Ptr = std::unique_ptr<T, Free<T>>;

// Clears OpenSSL's per-thread error queue when the scope ends, so that failures examined there
// do not leak into unrelated callers.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// A read-only memory BIO over the bytes; they must outlive it.
inline Ptr<BIO> read_bio(std::string_view bytes) {
  return Ptr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The DER encoding made by an i2d function, or an empty text on failure.
template <class T, class F>
std::string to_der(const T* object, F i2d) {
  int n = i2d(object, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d(object, &p) != n) return {};
  return out;
}

}  // namespace quorlane::ossl
