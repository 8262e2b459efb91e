#include "router/store_identity_source.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "identity/wire.h"
#include "router/probe.h"
#include "router/tls_relay.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorlane::router {
namespace {

using identity::IdentityError;

// The desktop's arrangement: the probe and the transport reading a real identity store.
class StoreBackedProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = identity::IdentityStore::for_runtime(dir.path(), pki.trust(), quorlane::fs::Os::system());
    ASSERT_TRUE(opened);
    store.emplace(std::move(*opened));
    key = testing::make_key();
    certificate = pki.issue(key);
    auto activated = store->change([&](identity::State& state) -> identity::Result<void> {
      state.generation = 4;
      state.active = identity::ActiveIdentity{.key = key, .certificate = certificate};
      return {};
    });
    ASSERT_TRUE(activated);
  }

  Prober::Result probe_relay(const std::string& response) {
    testing::RelayOptions o;
    o.certificate_pem = pki.server().certificate_pem;
    o.key_pem = pki.server().key_pem;
    o.client_root_pem = pki.root_pem();
    o.response = response;
    testing::TlsRelay relay(o);
    auto transport = MtlsTransport::create(
        TlsMaterials::from_identity(std::make_shared<StoreIdentitySource>(*store),
                                    pki.server().root_pem),
        TlsVersion::Tls12);
    EXPECT_TRUE(transport);
    Prober prober(*transport, *parse_url("https://localhost:" + std::to_string(relay.port())),
                  Duration{std::chrono::seconds(10)});
    std::optional<Prober::Result> result;
    prober.probe(Runtime{io, pool}, [&](Prober::Result r) { result = r; });
    io.restart();
    io.run();
    EXPECT_TRUE(result);
    return result.value_or(std::unexpected(StartupError{StartupKind::RouterFailure, {}}));
  }

  std::optional<std::string> last_error() {
    auto state = store->read();
    EXPECT_TRUE(state);
    return state ? state->last_error : std::nullopt;
  }

  testing::TempDir dir;
  testing::TestPki pki;
  std::optional<identity::IdentityStore> store;
  identity::DeviceKey key;
  identity::IssuedCertificate certificate;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
};

TEST_F(StoreBackedProbeTest, SnapshotCarriesTheActiveCertificate) {
  StoreIdentitySource source(*store);
  auto snapshot = source.snapshot(pki.now());
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->generation, 4u);
  EXPECT_EQ((*snapshot)->serial, certificate.serial);
  EXPECT_EQ((*snapshot)->certificate_pem, certificate.certificate_pem);
  EXPECT_EQ((*snapshot)->chain_pem, certificate.chain_pem);
  EXPECT_EQ((*snapshot)->private_key_pem.view(), key.private_key_pem.view());
  EXPECT_EQ(source.snapshot(certificate.not_after).error(), IdentityError::CertReauthRequired);
  EXPECT_EQ(source.certificate_feedback(3, certificate.serial, true).error(),
            IdentityError::CertOperationConflict);
}

TEST_F(StoreBackedProbeTest, RelayVerdictReachesTheStore) {
  std::string rejected =
      "HTTP/1.1 200 OK\r\nx-halverine-certificate-status: rejected\r\n"
      "Content-Length: 0\r\n\r\n";
  EXPECT_FALSE(probe_relay(rejected));
  EXPECT_EQ(last_error(), "CLIENT_CERT_REJECTED");

  EXPECT_TRUE(probe_relay("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(last_error(), std::nullopt);
}

// The snapshot says whether a rejection of its certificate is on record, which is when the
// router reports an acceptance.
TEST_F(StoreBackedProbeTest, SnapshotSaysWhetherARejectionIsOnRecord) {
  StoreIdentitySource source(*store);
  auto rejection_on_record = [&] {
    auto snapshot = source.snapshot(pki.now());
    EXPECT_TRUE(snapshot && *snapshot);
    return snapshot && *snapshot && (*snapshot)->rejection_on_record;
  };
  EXPECT_FALSE(rejection_on_record());
  ASSERT_TRUE(source.certificate_feedback(4, certificate.serial, true));
  EXPECT_TRUE(rejection_on_record());
  ASSERT_TRUE(source.certificate_feedback(4, certificate.serial, false));
  EXPECT_FALSE(rejection_on_record());
}

// A router start given up on may still read the identity while the process exits, as the static
// destructors run. An exit handler registered before the first read runs after the statics that
// read made are destroyed (and before OpenSSL's exit handler, registered earlier): the source
// must still answer there, with and without an identity, and take a verdict that changes nothing.
// (One that writes the state, or a read of bytes not read before, still reaches the JSON layer's
// schemas, which the static destructors take.)
struct LateRead {
  testing::TempDir* dir = nullptr;
  StoreIdentitySource* source = nullptr;
  std::int64_t now = 0;
  std::optional<std::string> serial;  // of the active identity
};
LateRead* late = nullptr;

void read_late() {
  auto snapshot = late->source->snapshot(late->now);
  bool answered = snapshot && snapshot->has_value() == late->serial.has_value();
  if (answered && late->serial) {
    answered = (*snapshot)->serial == *late->serial && (*snapshot)->rejection_on_record &&
               late->source->certificate_feedback(4, *late->serial, true);
  }
  delete late->dir;
  std::_Exit(answered ? 0 : 3);
}

[[noreturn]] void exit_with_a_late_read(bool active) {
  auto* pki = new testing::TestPki;
  auto key = testing::make_key();
  auto certificate = pki->issue(key);
  late = new LateRead{.dir = new testing::TempDir, .now = pki->now(), .serial = std::nullopt};
  std::atexit(read_late);
  identity::use_origins("https://enrollment.quorlane.invalid", "https://relay.quorlane.invalid");
  auto store = identity::IdentityStore::for_runtime(late->dir->path(), pki->trust(), quorlane::fs::Os::system());
  if (!store) std::_Exit(4);
  if (active) {
    auto activated = store->change([&](identity::State& state) -> identity::Result<void> {
      state.generation = 4;
      state.active = identity::ActiveIdentity{.key = key, .certificate = certificate};
      state.last_error = std::string(IdentityError(IdentityError::ClientCertRejected).code());
      return {};
    });
    if (!activated) std::_Exit(5);
    late->serial = certificate.serial;
  }
  late->source = new StoreIdentitySource(*store);
  if (!late->source->snapshot(late->now)) std::_Exit(6);
  std::exit(0);
}

TEST(StoreIdentitySourceAtExitTest, AnswersAfterTheStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no static made before
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "an active identity" : "no identity");
    EXPECT_EXIT(exit_with_a_late_read(active), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quorlane::router
