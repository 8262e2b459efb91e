#pragma once
// The production `WireBackend`: HTTP/1.1 over TLS, one POST per fresh connection. Only "https"
// URLs; no proxy, no redirect, no retry; connecting (TCP and TLS handshake) is limited to 5 s and
// the whole exchange to 20 s; a reply body above 65,536 bytes is refused. The enrollment service
// is verified with the system's trusted roots (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply); the relay only with the given roots, while the active identity's
// certificate is presented.

#include <memory>
#include <string>

#include "identity/wire_backend.h"

namespace quorlane::identity {

// The TLS client settings shared by every enrollment-service exchange. Opaque.
struct HttpsClient;

// Builds the shared client; CertServiceUnavailable when the TLS stack cannot be set up.
Result<std::shared_ptr<const HttpsClient>> builder();

class HttpsBackend final : public WireBackend {
 public:
  // `server_roots_pem`: the only roots the relay's certificate may chain to.
  static Result<std::shared_ptr<HttpsBackend>> create(std::string server_roots_pem);

  Result<Reply> post(WireEndpoint endpoint, secret::Bytes& body,
                     std::optional<ActiveIdentity> identity, std::stop_token stop) override;

 private:
  HttpsBackend(std::string server_roots_pem, std::shared_ptr<const HttpsClient> client)
      : server_roots_pem_(std::move(server_roots_pem)), client_(std::move(client)) {}

  const std::string server_roots_pem_;
  const std::shared_ptr<const HttpsClient> client_;
};

}  // namespace quorlane::identity
