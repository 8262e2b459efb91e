#pragma once
// Owning pointers for OpenSSL objects. Include only from .cc files.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

struct PemBlock {
  std::string label;
  std::string der;
  std::size_t end = 0;  // offset in the text just past the block
};

enum class PemRead { Block, End, Malformed };

// Reads the next PEM block of a memory BIO over a text of `text_size` bytes. The decoded bytes
// OpenSSL held are wiped before they are released, as a block may hold a key.
inline PemRead next_pem_block(BIO* bio, std::size_t text_size, PemBlock& block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    unsigned long e = ERR_peek_last_error();
    bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return end ? PemRead::End : PemRead::Malformed;
  }
  block.label = name;
  block.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  block.end = text_size - static_cast<std::size_t>(BIO_ctrl_pending(bio));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return PemRead::Block;
}

}  // namespace quorlane::ossl
