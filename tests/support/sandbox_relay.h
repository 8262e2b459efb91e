#pragma once
// The sandbox relay as tests run it: serving the test PKI's server certificate over mutual TLS,
// admitting client certificates of the PKI's root, with the model endpoints when accounts are
// given. Only for test targets that link the sandbox library.

#include <memory>

#include "sandbox/relay.h"
#include "support/test_pki.h"

namespace quorlane::testing {

inline auto start_test_relay(const TestPki& pki,
                             std::shared_ptr<sandbox::ModelAccounts> accounts = nullptr,
                             unsigned threads = 1) {
  sandbox::HttpsServerConfig relay;
  relay.server_chain = sandbox::PemInput::text(pki.server().certificate_pem);
  relay.server_key = sandbox::PemInput::text(pki.server().key_pem);
  relay.client_roots = sandbox::PemInput::text(pki.root_pem());
  relay.threads = threads;
  return sandbox::start_relay(relay, nullptr, std::move(accounts));
}

}  // namespace quorlane::testing
