#pragma once
// The enrollment service stand-in. Routes (POST unless noted):
//
//   /enroll/native/start       begins a login by device authorization (NativeStart ->
//   NativeStarted) /enroll/native/poll        "pending" until the login is approved, then "issued"
//   with a
//                              certificate; approved at once with automatic approval
//   /enroll/native/cancel      cancels a login ("cancelled")
//   GET  /enroll/native/verify?transaction=T   the browser page naming the short code
//   POST /enroll/native/verify?transaction=T   approves the login
//   /enroll/renew/recover      renews a certificate without a client certificate
//   /enroll/device/revoke      revokes a certificate ("revoked")
//
// and, hosted on the relay, /enroll/renew, which requires the current device certificate as the
// TLS client certificate. Renewal, recovery and revocation requests must carry a valid
// signature of their text by the certificate's key. Certificates are signed by the configured
// issuer, so that they pass the device's acceptance rules. Any route can be told to answer its
// next requests with a service error instead.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sandbox/https_server.h"

namespace quorlane::sandbox {

struct EnrollmentConfig {
  PemInput issuer_certificate;  // the issuing authority, directly under the client root
  PemInput issuer_key;
  PemInput client_root;
  std::string enrollment_origin;  // named in verification addresses and signed texts
  std::string relay_origin;       // named in signed renewal texts
  bool auto_approve = false;
  std::int64_t lifetime = 30 * 24 * 60 * 60;  // validity of issued certificates, seconds
};

class Enrollment {
 public:
  static std::expected<std::shared_ptr<Enrollment>, Error> create(const EnrollmentConfig& config);
  ~Enrollment();

  // Changes made while serving: for tests that learn ports only once the servers listen.
  void set_origins(std::string enrollment, std::string relay);
  void set_lifetime(std::int64_t seconds);
  void set_auto_approve(bool on);
  // The next `times` requests to `path` are answered with `status` and {"code": code}.
  void fail(std::string path, unsigned status, std::string code, unsigned times = 1);
  // Approves a started login, as the browser page does; false for an unknown transaction.
  bool approve(std::string_view transaction);
  // Whether the certificate with this serial text was revoked.
  bool revoked(std::string_view serial) const;
  // Whether that certificate, or one renewed from it (at any remove), was revoked: the device
  // it names is then gone, whichever of its certificates the revocation presented.
  bool lineage_revoked(std::string_view serial) const;
  // How many requests reached `path`, failed ones included.
  unsigned requests(std::string_view path) const;

  // One request of the enrollment service's or the relay's routes.
  Reply answer(const Request& request, std::string_view body);

  struct State;

 private:
  explicit Enrollment(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One request to the service's routes, answered once its body has arrived.
std::unique_ptr<Exchange> enrollment_exchange(std::shared_ptr<Enrollment> enrollment,
                                              const Request& request);

// The enrollment service's routes, for an `HttpsServer` that asks for no client certificate
// (`HttpsServerConfig::client_certificates` false).
std::shared_ptr<Handler> enrollment_handler(std::shared_ptr<Enrollment> enrollment);

}  // namespace quorlane::sandbox
