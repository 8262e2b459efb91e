/*
 * Builds an OpenSSL client context from PEM text and a few options. Certificates and key are
 * decoded first, so bad input is reported before a context exists; protocol floor, ALPN, trust
 * roots, verification and client certificate are then set on that one context. Owning pointers
 * release everything on an early return. The certificate reader serves both the roots and the
 * client text, and uses OpenSSL's error queue to tell the end of the text from a damaged block.
 */
#include "common/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "common/openssl.h"

namespace quorlane::tls {

// Drops one reference; connections created from the context hold their own.
void ContextFree::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }

namespace {

// Keys are never protected by a passphrase here; without this OpenSSL would ask the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// Every certificate of the text, in order; nothing when one is malformed. Every block is decoded
// into memory that is wiped when freed, since the text may hold a private key too.
std::optional<std::vector<ossl::Ptr<X509>>> read_certificates(std::string_view pem) {
  std::vector<ossl::Ptr<X509>> out;
  auto bio = ossl::read_bio(pem);
  // The check after the loop reads the last queued error, so an older one must not be left there.
  ERR_clear_error();
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio_ex(bio.get(), &name, &header, &data, &length,
                         PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
    const std::string_view kind(name);
    X509* cert = nullptr;
    const bool certificate = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD;
    if (certificate) {
      // d2i_X509 advances the pointer it is given; a copy keeps `data` intact for freeing.
      const unsigned char* cursor = data;
      cert = d2i_X509(nullptr, &cursor, length);
    }
    // Freed before the malformed case returns, with the secure variants that match
    // PEM_FLAG_SECURE.
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
    if (certificate && cert == nullptr) return std::nullopt;
    if (cert != nullptr) out.emplace_back(cert);
  }
  // The loop stops both at the end and at a broken block; only "no start line" means the end. A
  // text without any block therefore yields an empty list, which callers must check for.
  const unsigned long error = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  if (!at_end) return std::nullopt;
  return out;
}

}  // namespace

std::expected<ClientContext, ContextError> client_context(const ClientOptions& options) {
  ossl::ErrorQueueGuard clean;
  std::vector<ossl::Ptr<X509>> roots;
  if (options.roots_pem) {
    auto read = read_certificates(*options.roots_pem);
    // Empty roots are an error, not a fallback to the system's roots.
    if (!read || read->empty()) return std::unexpected(ContextError::Roots);
    roots = std::move(*read);
  }
  std::vector<ossl::Ptr<X509>> chain;
  ossl::Ptr<EVP_PKEY> key;
  if (!options.client_pem.empty()) {
    auto read = read_certificates(options.client_pem);
    // A fresh BIO, since the key may stand before, between or after the certificates.
    auto key_bio = ossl::read_bio(options.client_pem);
    key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
    if (!read || read->empty() || !key) return std::unexpected(ContextError::ClientCertificate);
    chain = std::move(*read);
  }

  ClientContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(ContextError::Unavailable);
  const int min = options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), min) != 1) {
    return std::unexpected(ContextError::Unavailable);
  }
  if (!options.alpn.empty()) {
    if (options.alpn.size() > 255) return std::unexpected(ContextError::Unavailable);
    // ALPN's wire form puts a length byte before each name: "http/1.1" becomes byte 8 and its 8
    // characters. One byte is why 255 is the limit.
    std::string wire(1, static_cast<char>(options.alpn.size()));
    wire += options.alpn;
    // Unlike its neighbours, this call returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return std::unexpected(ContextError::Unavailable);
    }
  }
  if (options.roots_pem) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const auto& root : roots) {
      // The store takes its own reference, so `roots` may be freed on return.
      if (X509_STORE_add_cert(store, root.get()) != 1)
        return std::unexpected(ContextError::Unavailable);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return std::unexpected(ContextError::Unavailable);
  }
  // Without this a client handshake would go on even when the server's certificate fails
  // verification.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!chain.empty()) {
    // The first certificate must be the client's own; the rest are sent as its chain. add1 takes a
    // reference and leaves ownership with `chain`.
    bool usable = SSL_CTX_use_certificate(ctx.get(), chain.front().get()) == 1;
    for (std::size_t i = 1; usable && i < chain.size(); ++i) {
      usable = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
    }
    usable = usable && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
             SSL_CTX_check_private_key(ctx.get()) == 1;
    if (!usable) return std::unexpected(ContextError::ClientCertificate);
  }
  return ctx;
}

}  // namespace quorlane::tls
