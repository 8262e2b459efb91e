// The native identity client against the sandbox's enrollment service and relay, over real TLS.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "identity/client.h"
#include "identity/https_backend.h"
#include "identity/maintenance.h"
#include "sandbox/enrollment.h"
#include "sandbox/relay.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::identity {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using sandbox::HttpsServer;
using sandbox::HttpsServerConfig;
using sandbox::PemInput;

constexpr std::int64_t kDay = 86400;

class Online : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto files = pki_.write_files(dir_.path());
    // The enrollment service is verified with the system's roots; the sandbox's root joins them.
    ASSERT_EQ(setenv("SSL_CERT_FILE", files.server_root.c_str(), 1), 0);

    auto made =
        sandbox::Enrollment::create({.issuer_certificate = PemInput::text(pki_.issuer_pem()),
                                     .issuer_key = PemInput::text(pki_.issuer_key_pem()),
                                     .client_root = PemInput::text(pki_.root_pem()),
                                     .enrollment_origin = {},
                                     .relay_origin = {}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    enrollment_ = *made;
    HttpsServerConfig config{.server_chain = PemInput::text(pki_.server().certificate_pem),
                             .server_key = PemInput::text(pki_.server().key_pem),
                             .client_roots = {},
                             .client_certificates = false,
                             .limits = {}};
    auto service = HttpsServer::start(config, sandbox::enrollment_handler(enrollment_));
    ASSERT_TRUE(service.has_value()) << service.error().message;
    service_ = std::move(*service);
    config.client_roots = PemInput::text(pki_.root_pem());
    config.client_certificates = true;
    auto relay = sandbox::start_relay(config, enrollment_);
    ASSERT_TRUE(relay.has_value()) << relay.error().message;
    relay_ = std::move(*relay);

    const std::string enrollment_origin = "https://127.0.0.1:" + std::to_string(service_->port());
    const std::string relay_origin = "https://127.0.0.1:" + std::to_string(relay_->port());
    enrollment_->set_origins(enrollment_origin, relay_origin);
    use_origins(enrollment_origin, relay_origin);

    auto store = IdentityStore::for_runtime(dir_ / "data", pki_.trust(), quorlane::fs::Os::system());
    ASSERT_TRUE(store.has_value());
    auto client = NativeClient::create(*store, pki_.server().root_pem);
    ASSERT_TRUE(client.has_value());
    client_.emplace(std::move(*client));
  }

  // Connects and lets the service approve at once.
  void connected() {
    enrollment_->set_auto_approve(true);
    ASSERT_TRUE(client_->connect().has_value());
    auto summary = client_->poll();
    ASSERT_TRUE(summary.has_value()) << summary.error();
    ASSERT_EQ(summary->phase, "connected");
  }

  std::string active_serial() {
    auto state = client_->store().read();
    return state && state->active ? state->active->certificate.serial : std::string();
  }

  testing::TestPki pki_;
  testing::TempDir dir_;
  std::shared_ptr<sandbox::Enrollment> enrollment_;
  std::unique_ptr<HttpsServer> service_;
  std::unique_ptr<HttpsServer> relay_;
  std::optional<NativeClient> client_;
};

TEST_F(Online, LoginIsAuthorizingUntilApprovedThenConnected) {
  auto started = client_->connect();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->verification_uri,
            std::string(enrollment_origin()) +
                "/enroll/native/verify?transaction=" + started->transaction);
  EXPECT_TRUE(std::regex_match(started->short_code, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}")));

  auto waiting = client_->poll();
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(waiting->phase, "authorizing");

  ASSERT_TRUE(enrollment_->approve(started->transaction));
  auto done = client_->poll();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->phase, "connected");
  EXPECT_EQ(done->user_id, "user-sandbox");
  EXPECT_FALSE(done->device_id->empty());
  EXPECT_EQ(done->error_code, std::nullopt);
}

TEST_F(Online, ServiceErrorsAreMappedAndRefusalsNoted) {
  ASSERT_TRUE(client_->connect().has_value());
  enrollment_->fail("/enroll/native/poll", 429, "ENROLL_SLOW_DOWN");
  EXPECT_EQ(client_->poll(), std::unexpected(IdentityError::IdentityBusy));
  EXPECT_EQ(client_->status()->phase, "authorizing");

  // The same body with 200 is read as a poll answer, which it is not.
  enrollment_->fail("/enroll/native/poll", 200, "ENROLL_SLOW_DOWN");
  EXPECT_EQ(client_->poll(), std::unexpected(IdentityError::ClientCertRejected));
  auto status = client_->status();
  EXPECT_EQ(status->phase, "rejected");
  EXPECT_EQ(status->error_code, "CLIENT_CERT_REJECTED");
}

TEST_F(Online, AbandonedLoginIsCancelled) {
  ASSERT_TRUE(client_->connect().has_value());
  ASSERT_TRUE(client_->connect().has_value());  // the first login joins the cancellation queue
  EXPECT_TRUE(client_->status()->revocation_pending);
  ASSERT_TRUE(client_->flush_deactivations().has_value());
  EXPECT_FALSE(client_->status()->revocation_pending);
  EXPECT_EQ(enrollment_->requests("/enroll/native/cancel"), 1u);
}

TEST_F(Online, RenewalInTheLastWeekGoesThroughRecovery) {
  enrollment_->set_lifetime(3 * kDay);
  connected();
  const std::string old_serial = active_serial();
  const auto old_end = client_->status()->expires_at;

  enrollment_->set_lifetime(10 * kDay);
  auto renewed = client_->renew();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(renewed->phase, "connected");
  EXPECT_GT(*renewed->expires_at, *old_end);
  EXPECT_NE(active_serial(), old_serial);
  EXPECT_EQ(enrollment_->requests("/enroll/renew/recover"), 1u);
  EXPECT_EQ(enrollment_->requests("/enroll/renew"), 0u);
}

TEST_F(Online, RecoveryConflictRenewsOnTheRelayWithTheCertificate) {
  enrollment_->set_lifetime(3 * kDay);
  connected();
  const std::string old_serial = active_serial();
  enrollment_->set_lifetime(10 * kDay);
  enrollment_->fail("/enroll/renew/recover", 409, "CERT_OPERATION_CONFLICT");

  auto renewed = client_->renew();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(renewed->phase, "connected");
  EXPECT_NE(active_serial(), old_serial);
  EXPECT_EQ(enrollment_->requests("/enroll/renew"), 1u);
}

TEST_F(Online, RelayRenewalNeedsTheCurrentCertificate) {
  enrollment_->set_lifetime(3 * kDay);
  connected();
  const ActiveIdentity old = *client_->store().read()->active;
  enrollment_->set_lifetime(10 * kDay);
  ASSERT_TRUE(client_->renew().has_value());
  const ActiveIdentity current = *client_->store().read()->active;

  auto backend = HttpsBackend::create(pki_.server().root_pem);
  ASSERT_TRUE(backend.has_value());
  auto renew_on_relay = [&](const ActiveIdentity& named, const ActiveIdentity& presented) {
    PendingRenewal renewal{.operation_id = "5d7e3a52-8c1b-4f3e-9a0d-2b6c4e8f1a37",
                           .key = testing::make_key(),
                           .created_at = 0};
    auto request = renewal_request(named, renewal, RenewalMode::Renew, system_seconds());
    EXPECT_TRUE(request.has_value());
    secret::Bytes body(write_wire(*request));
    return interpret<IssuedCertificate>((*backend)->post(WireEndpoint::Renew, body, presented, {}));
  };
  // The renewed certificate is no longer current.
  EXPECT_EQ(renew_on_relay(old, old), std::unexpected(IdentityError::CertReauthRequired));
  // The certificate presented must be the one the request names.
  EXPECT_EQ(renew_on_relay(current, old), std::unexpected(IdentityError::ClientCertRejected));
  EXPECT_TRUE(renew_on_relay(current, current).has_value());
}

TEST_F(Online, MaintenanceLoopPollsUntilConnected) {
  auto started = client_->connect();
  ASSERT_TRUE(started.has_value());
  std::vector<std::chrono::milliseconds> waits;
  MaintenanceEnv env{.sleep =
                         [&](std::chrono::milliseconds wait, std::stop_token) {
                           waits.push_back(wait);
                           if (waits.size() == 1) enrollment_->approve(started->transaction);
                           return waits.size() < 3;
                         },
                     .random16 = [] { return std::uint16_t{0}; }};
  run_maintenance(*client_, {}, env);
  EXPECT_THAT(waits, ::testing::ElementsAre(5s, 5s, 30s));
  EXPECT_EQ(client_->status()->phase, "connected");
}

TEST_F(Online, RenewalTooEarlyIsRefusedWithoutARequest) {
  connected();
  EXPECT_EQ(client_->renew(), std::unexpected(IdentityError::CertOperationConflict));
  EXPECT_EQ(enrollment_->requests("/enroll/renew/recover"), 0u);
}

TEST_F(Online, DisconnectDeliversTheRevocation) {
  connected();
  const std::string serial = active_serial();
  auto summary = client_->logout();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->phase, "disconnected");
  EXPECT_FALSE(summary->revocation_pending);
  EXPECT_TRUE(enrollment_->revoked(serial));
}

TEST_F(Online, DisconnectLeavesTheRevocationQueuedWhenTheServiceHangs) {
  connected();
  const std::string serial = active_serial();
  // The service's port now accepts connections but never answers the TLS handshake.
  const std::uint16_t port = service_->port();
  service_->stop();
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  const int on = 1;
  setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 16), 0);

  const auto start = std::chrono::steady_clock::now();
  auto summary = client_->logout();
  const auto took = std::chrono::steady_clock::now() - start;
  close(silent);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->phase, "revocation_pending");
  EXPECT_TRUE(summary->revocation_pending);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2s + scaled(1500ms));
  EXPECT_FALSE(enrollment_->revoked(serial));
}

// The sandbox program with its enrollment service, approved through its browser page.
TEST(SandboxProgram, EnrollsThroughTheBrowserPage) {
  testing::TestPki pki;
  testing::TempDir dir;
  const auto files = pki.write_files(dir.path());
  testing::put_file(dir / "issuer.pem", pki.issuer_pem());
  testing::put_file(dir / "issuer.key", pki.issuer_key_pem());
  ASSERT_EQ(setenv("SSL_CERT_FILE", files.server_root.c_str(), 1), 0);
  testing::SpawnedProcess sandbox(
      {QUORLANE_SANDBOX_EXE, "--cert", files.server_certificate.string(), "--key",
       files.server_key.string(), "--client-ca", files.client_root.string(), "--issuer",
       (dir / "issuer.pem").string(), "--issuer-key", (dir / "issuer.key").string()},
      {.capture_output = true});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const auto relay_port = sandbox.read_line(20s);
  const auto enroll_port = sandbox.read_line(20s);
  ASSERT_TRUE(relay_port && enroll_port);
  use_origins("https://127.0.0.1:" + *enroll_port, "https://127.0.0.1:" + *relay_port);

  auto client = NativeClient::create(*IdentityStore::for_runtime(dir / "data", pki.trust(), quorlane::fs::Os::system()),
                                     pki.server().root_pem);
  ASSERT_TRUE(client.has_value());
  auto started = client->connect();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(client->poll()->phase, "authorizing");

  const std::vector<std::string> curl = {"curl", "-sS",      "--max-time",
                                         "30",   "--cacert", files.server_root.string()};
  auto page = curl;
  page.push_back(started->verification_uri);
  testing::ProcessResult shown = testing::run_process(page);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, ::testing::HasSubstr(started->short_code));
  auto approve = curl;
  approve.insert(approve.end(), {"-X", "POST", started->verification_uri});
  testing::ProcessResult approved = testing::run_process(approve);
  EXPECT_EQ(approved.exit_code, 0) << approved.err;

  auto summary = client->poll();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->phase, "connected");
  kill(sandbox.pid(), SIGTERM);
  const std::optional<int> ended = sandbox.wait_for_exit(10000);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
}

}  // namespace
}  // namespace quorlane::identity
