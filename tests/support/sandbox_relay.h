#pragma once
// The sandbox relay as tests run it: serving the test PKI's server certificate over mutual TLS,
// admitting client certificates of the PKI's root, with the model endpoints when accounts are
// given. Only for test targets that link the sandbox library.

#include <memory>

#include "sandbox/relay.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::testing {

// A sandbox server's connection limits, each a quiet machine's figure times the time factor. A
// client's TLS handshake is CPU work on both sides, each side one thread of a loaded process: a
// handshake cut off by the server's own limit is answered by the router as an unreachable relay.
inline sandbox::ConnectionLimits test_limits() {
  const sandbox::ConnectionLimits quiet;
  return {.handshake = scaled(quiet.handshake), .io = scaled(quiet.io), .idle = scaled(quiet.idle)};
}

inline auto start_test_relay(const TestPki& pki,
                             std::shared_ptr<sandbox::ModelAccounts> accounts = nullptr,
                             unsigned threads = 1) {
  sandbox::HttpsServerConfig relay;
  relay.server_chain = sandbox::PemInput::text(pki.server().certificate_pem);
  relay.server_key = sandbox::PemInput::text(pki.server().key_pem);
  relay.client_roots = sandbox::PemInput::text(pki.root_pem());
  relay.threads = threads;
  relay.limits = test_limits();
  return sandbox::start_relay(relay, nullptr, std::move(accounts));
}

}  // namespace quorlane::testing
