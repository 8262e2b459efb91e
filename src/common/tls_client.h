#pragma once
// OpenSSL client contexts for this system's HTTPS and mutual-TLS clients: the server's
// certificate verified (against the system's trusted roots or only against given ones), TLS 1.2
// or later, optionally one ALPN protocol offered and a client certificate presented. The caller
// sets the server name to check on each connection.

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace quorlane::tls {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const noexcept;
};
using ClientContext = std::unique_ptr<SSL_CTX, ContextFree>;

enum class ContextError : std::uint8_t {
  Roots,              // the given roots hold no certificate, or a malformed one
  ClientCertificate,  // no certificate or no key in the client text, or they do not match
  Unavailable,        // the TLS library could not make the context
};

struct ClientOptions {
  // PEM text of the only roots to trust; nothing: the system's trusted roots (OpenSSL's default
  // paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::optional<std::string_view> roots_pem;
  // PEM text holding the client certificate, then its chain, and its private key; empty: none.
  std::string_view client_pem;
  // The one protocol offered by ALPN (e.g. "http/1.1"); empty: none.
  std::string_view alpn;
  bool tls13_only = false;
};

std::expected<ClientContext, ContextError> client_context(const ClientOptions& options);

}  // namespace quorlane::tls
