#pragma once
// The road every workbench exchange takes in the tests: the real router running in this process
// (so its pid is the test's), with a device certificate of the test PKI, before the sandbox
// relay over mutual TLS. One per test suite; for targets that link the router and the sandbox.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/state/build.h"
#include "router/fake_identity_source.h"
#include "router/supervisor.h"
#include "sandbox/relay.h"
#include "support/sandbox_relay.h"
#include "support/test_pki.h"

namespace quorlane::testing {

struct WorkbenchRoad {
  TestPki pki;
  identity::DeviceKey key = make_key();
  identity::IssuedCertificate device = pki.issue(key);
  std::shared_ptr<sandbox::ModelAccounts> accounts;
  std::unique_ptr<sandbox::HttpsServer> relay;
  std::shared_ptr<FakeIdentitySource> identity = std::make_shared<FakeIdentitySource>();
  std::unique_ptr<router::RouterSupervisor> router;
  std::string address;  // where the router listens, "127.0.0.1:port"

  // The relay's model endpoints know `api_key` alone; it serves on `relay_threads` threads.
  WorkbenchRoad(std::string api_key, unsigned relay_threads)
      : accounts(std::make_shared<sandbox::ModelAccounts>(std::vector<std::string>{std::move(api_key)})) {
    auto started = start_test_relay(pki, accounts, relay_threads);
    if (!started) throw std::runtime_error(started.error().message);
    relay = std::move(*started);
    identity->set_identity(
        {7, device.serial, device.certificate_pem, device.chain_pem, std::string(key.private_key_pem.view())});
    router::SupervisorConfig c;
    c.defaults.listen = "127.0.0.1:0";
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay->port());
    c.defaults.tls_min = "tls1.2";
    c.tls = router::TlsMaterials::from_identity(identity, pki.server().root_pem);
    c.build = router::BuildInfo::make("0.6.1", "abc1234", "2026-05-01T08:30:00Z",
                                      std::string(desktop::build::kDeploymentId));
    c.build.per_user_mtls = true;
    router = std::make_unique<router::RouterSupervisor>(router::RouterSupervisor::spawn(std::move(c)));
    auto listening = router->start();
    if (!listening) throw std::runtime_error("the router did not start");
    address = *listening;
  }
};

}  // namespace quorlane::testing
