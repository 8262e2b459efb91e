#pragma once
// The client side of the router's mutual-TLS connection to the relay.
//
// A transport either presents one fixed client certificate (static form) or, backed by an
// identity source, looks up the identity current at each request and presents that one; the
// TLS client configuration for an identity is built once and reused while the identity's
// generation and certificate serial stay the same. Every request opens a fresh connection.
// The asynchronous operations live in router/upstream_io.h (for the router's own .cc files).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "router/config.h"
#include "router/identity_source.h"
#include "router/proxy_error.h"
#include "common/secret.h"
#include "identity/error.h"
#include "router/startup_error.h"

namespace quorlane::router {

// The wall clock the transport reads before each identity lookup.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct TlsMaterials {
  std::string chain_pem;  // client chain, leaf first; empty when backed by an identity source
  secret::Bytes key_pem;  // client key; empty when backed by an identity source
  std::string roots_pem;  // the only authorities trusted for the relay's server certificate
  std::shared_ptr<IdentitySource> identity;
  WallClock clock;  // unset: the system clock

  static TlsMaterials from_pem(std::string chain_pem, std::string_view key_pem,
                               std::string_view roots_pem);
  static TlsMaterials from_identity(std::shared_ptr<IdentitySource> identity,
                                    std::string_view roots_pem, WallClock clock = {});
};

// A built TLS client configuration (trust anchors, versions, client certificate). Opaque.
struct TlsConfig;

// What one request connects with.
struct RequestConnector {
  std::shared_ptr<TlsConfig> tls_config;
  std::uint64_t generation = 0;       // 0 for the static form
  std::optional<std::string> serial;  // absent for the static form
  bool rejection_on_record = false;   // as the request's snapshot said
};

struct ConnectError {
  enum class Kind : std::uint8_t {
    ClientIdentity,   // no usable identity, or the relay refused it during the handshake
    InvalidUpstream,  // the upstream URL names no usable host
    Unreachable,      // TCP connect or TLS handshake failed
    NoDescriptor,     // no socket, or no file of the identity source, could be opened: the
                      // process is out of file descriptors
  };
  Kind kind;
  ProxyErrorKind identity_kind = ProxyErrorKind::ClientCertRequired;  // for ClientIdentity

  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// Cheap to copy: every copy shares the configuration and the identity cache.
class MtlsTransport {
 public:
  // Fails with tls_material_invalid when the roots, chain or key are unusable.
  static std::expected<MtlsTransport, StartupError> create(const TlsMaterials& materials,
                                                           TlsVersion min_version);

  bool store_backed() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit MtlsTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The kind a failed identity lookup answers with.
ProxyErrorKind identity_failure_kind(identity::IdentityError error);

// TLS alert numbers by which a relay refuses a client certificate: bad_certificate (42),
// unsupported_certificate (43), certificate_revoked (44), certificate_expired (45),
// certificate_unknown (46), unknown_ca (48), access_denied (49), decrypt_error (51),
// certificate_required (116).
bool is_certificate_rejection_alert(int alert);

// Every PEM block labelled CERTIFICATE, as DER, in order; nothing when a block is malformed or
// there is none.
std::optional<std::vector<std::string>> parse_pem_certificates(std::string_view text);

using PrivateKey = std::shared_ptr<EVP_PKEY>;
// The first private key block (PKCS#8, SEC1 EC or PKCS#1 RSA); nothing when there is none or it
// is malformed.
std::optional<PrivateKey> parse_pem_private_key(std::string_view text);

}  // namespace quorlane::router
