#pragma once
// The sandbox's enrollment service and relay as the application tests run them, over real TLS
// with the test PKI. Only for test targets that link the sandbox library.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/enrollment.h"
#include "sandbox/relay.h"
#include "support/sandbox_relay.h"
#include "support/test_pki.h"

namespace quorlane::testing {

// The sandbox's enrollment service (server TLS only) and relay (client certificates from `pki`).
struct SandboxServices {
  PemPaths files;
  std::shared_ptr<sandbox::ModelAccounts> accounts;
  std::shared_ptr<sandbox::Enrollment> enrollment;
  std::unique_ptr<sandbox::HttpsServer> service;
  std::unique_ptr<sandbox::HttpsServer> relay;
  std::string enrollment_origin;
  std::string relay_origin;

  // `keys`: the API keys the relay's model endpoints know (none: any key).
  SandboxServices(TestPki& pki, const std::filesystem::path& dir, std::vector<std::string> keys = {})
      : files(pki.write_files(dir)), accounts(std::make_shared<sandbox::ModelAccounts>(std::move(keys))) {
    // The enrollment service is verified with the system's roots; the sandbox's root joins them.
    if (setenv("SSL_CERT_FILE", files.server_root.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
    auto made = sandbox::Enrollment::create({.issuer_certificate = sandbox::PemInput::text(pki.issuer_pem()),
                                             .issuer_key = sandbox::PemInput::text(pki.issuer_key_pem()),
                                             .client_root = sandbox::PemInput::text(pki.root_pem()),
                                             .enrollment_origin = {},
                                             .relay_origin = {}});
    if (!made) throw std::runtime_error(made.error().message);
    enrollment = *made;
    sandbox::HttpsServerConfig config{.server_chain = sandbox::PemInput::text(pki.server().certificate_pem),
                                      .server_key = sandbox::PemInput::text(pki.server().key_pem),
                                      .client_roots = {},
                                      .client_certificates = false,
                                      .limits = test_limits()};
    auto started = sandbox::HttpsServer::start(config, sandbox::enrollment_handler(enrollment));
    if (!started) throw std::runtime_error(started.error().message);
    service = std::move(*started);
    config.client_roots = sandbox::PemInput::text(pki.root_pem());
    config.client_certificates = true;
    auto relayed = sandbox::start_relay(config, enrollment, accounts);
    if (!relayed) throw std::runtime_error(relayed.error().message);
    relay = std::move(*relayed);
    enrollment_origin = "https://127.0.0.1:" + std::to_string(service->port());
    relay_origin = "https://127.0.0.1:" + std::to_string(relay->port());
    enrollment->set_origins(enrollment_origin, relay_origin);
  }
};

}  // namespace quorlane::testing
