#include "router/mtls_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "router/fake_identity_source.h"
#include "router/tls_relay.h"
#include "router/upstream_io.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::router {
namespace {

using namespace std::chrono_literals;
using identity::IdentityError;
using testing::FakeIdentitySource;
using testing::RelayOptions;
using testing::TestPki;
using testing::TlsRelay;
using Feedback = FakeIdentitySource::Feedback;

constexpr StartupError kTlsMaterialInvalid{StartupKind::TlsMaterialInvalid, std::nullopt};

class TransportTest : public ::testing::Test {
 protected:
  MtlsTransport store_backed(TlsVersion version = TlsVersion::Tls12) {
    auto t =
        MtlsTransport::create(TlsMaterials::from_identity(source, pki.server().root_pem), version);
    EXPECT_TRUE(t);
    return *t;
  }

  RelayOptions relay_options() {
    RelayOptions o;
    o.certificate_pem = pki.server().certificate_pem;
    o.key_pem = pki.server().key_pem;
    o.client_root_pem = pki.root_pem();
    return o;
  }

  // The connector, or the kind of its identity failure.
  std::expected<RequestConnector, ProxyErrorKind> connector(const MtlsTransport& t) {
    auto made = testing::run_on(io, upstream::connector_for_request(t, pool));
    if (made) return std::move(*made);
    EXPECT_EQ(made.error().kind, ConnectError::Kind::ClientIdentity);
    return std::unexpected(made.error().identity_kind);
  }

  std::expected<upstream::Connection, ConnectError> open(const MtlsTransport& t,
                                                         const std::string& url) {
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed) << url;
    return testing::run_on(io, upstream::open_mtls_http1(t, pool, *parsed));
  }

  static std::string relay_url(const TlsRelay& relay, const char* host = "127.0.0.1") {
    return "https://" + std::string(host) + ":" + std::to_string(relay.port());
  }

  TestPki pki;
  std::shared_ptr<FakeIdentitySource> source = std::make_shared<FakeIdentitySource>();
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
};

TEST_F(TransportTest, CreateRefusesUnusableMaterials) {
  TestPki other;
  auto good = testing::issued_identity(pki, 1);
  std::string roots = pki.server().root_pem;
  struct Case {
    const char* what;
    TlsMaterials materials;
  };
  Case cases[] = {
      {"empty roots", TlsMaterials::from_identity(source, "")},
      {"roots without a certificate", TlsMaterials::from_identity(source, "not a pem")},
      {"malformed root block",
       TlsMaterials::from_identity(source,
                                   "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n")},
      {"static without key",
       TlsMaterials::from_pem(good.certificate_pem + good.chain_pem, "", roots)},
      {"static without chain", TlsMaterials::from_pem("", good.private_key_pem, roots)},
      {"static key of another certificate",
       TlsMaterials::from_pem(good.certificate_pem,
                              testing::issued_identity(other, 1).private_key_pem, roots)},
      {"static key that is no key", TlsMaterials::from_pem(good.certificate_pem, roots, roots)},
  };
  for (Case& c : cases) {
    auto t = MtlsTransport::create(c.materials, TlsVersion::Tls12);
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), kTlsMaterialInvalid) << c.what;
  }
  EXPECT_TRUE(MtlsTransport::create(
      TlsMaterials::from_pem(good.certificate_pem + good.chain_pem, good.private_key_pem, roots),
      TlsVersion::Tls13));
}

TEST_F(TransportTest, ParsePemTakesCertificatesInOrderAndTheFirstKey) {
  auto a = testing::issued_identity(pki, 1);
  auto certs =
      parse_pem_certificates("junk before\n" + a.private_key_pem + a.certificate_pem + a.chain_pem);
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 3u);  // leaf, issuer, root
  EXPECT_EQ(parse_pem_certificates(a.private_key_pem), std::nullopt);
  EXPECT_EQ(parse_pem_certificates(""), std::nullopt);
  std::string truncated = a.certificate_pem.substr(0, a.certificate_pem.size() - 20);
  EXPECT_EQ(parse_pem_certificates(a.chain_pem + truncated), std::nullopt);

  EXPECT_TRUE(parse_pem_private_key(a.certificate_pem + a.private_key_pem));
  EXPECT_FALSE(parse_pem_private_key(a.certificate_pem));
  EXPECT_FALSE(
      parse_pem_private_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(IdentityFailureKind, MapsEveryIdentityError) {
  for (IdentityError e : IdentityError::all()) {
    ProxyErrorKind expected = ProxyErrorKind::CertServiceUnavailable;
    if (e == IdentityError::ClientCertRejected) expected = ProxyErrorKind::ClientCertRejected;
    if (e == IdentityError::CertReauthRequired) expected = ProxyErrorKind::ClientCertExpired;
    EXPECT_EQ(identity_failure_kind(e), expected) << e;
  }
}

TEST(RejectionAlerts, ExactlyTheNineCertificateAlerts) {
  std::vector<int> rejecting;
  for (int alert = 0; alert < 256; ++alert) {
    if (is_certificate_rejection_alert(alert)) rejecting.push_back(alert);
  }
  EXPECT_THAT(rejecting, ::testing::ElementsAre(42, 43, 44, 45, 46, 48, 49, 51, 116));
}

TEST_F(TransportTest, IdentityFailuresNeverReachTheNetwork) {
  TlsRelay relay(relay_options());
  MtlsTransport t = store_backed();
  std::string url = relay_url(relay);

  auto opened = open(t, url);  // no active identity
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            (ConnectError{ConnectError::Kind::ClientIdentity, ProxyErrorKind::ClientCertRequired}));

  struct Case {
    IdentityError error;
    ProxyErrorKind kind;
  };
  for (Case c : {Case{IdentityError::CertReauthRequired, ProxyErrorKind::ClientCertExpired},
                 Case{IdentityError::IdentityBusy, ProxyErrorKind::CertServiceUnavailable},
                 Case{IdentityError::ClientCertRejected, ProxyErrorKind::ClientCertRejected}}) {
    source->set_error(c.error);
    opened = open(t, url);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), (ConnectError{ConnectError::Kind::ClientIdentity, c.kind}));
  }
  source->throw_on_snapshot(true);
  EXPECT_EQ(connector(t).error(), ProxyErrorKind::CertServiceUnavailable);
  EXPECT_EQ(relay.connections(), 0);
  EXPECT_TRUE(source->feedback().empty());
}

TEST_F(TransportTest, LookupsRunOffTheRouterThreadAtTheClockSecond) {
  auto clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  };
  auto t = MtlsTransport::create(TlsMaterials::from_identity(source, pki.server().root_pem, clock),
                                 TlsVersion::Tls12);
  ASSERT_TRUE(t);
  source->set_identity(testing::issued_identity(pki, 3));
  ASSERT_TRUE(connector(*t));
  EXPECT_EQ(source->last_now(), 1'700'000'000);
  EXPECT_FALSE(source->threads().contains(std::this_thread::get_id()));

  auto before_epoch = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  };
  auto early = MtlsTransport::create(
      TlsMaterials::from_identity(source, pki.server().root_pem, before_epoch), TlsVersion::Tls12);
  ASSERT_TRUE(early);
  EXPECT_EQ(connector(*early).error(), ProxyErrorKind::CertServiceUnavailable);
  EXPECT_EQ(source->snapshots(), 1);
}

TEST_F(TransportTest, ConfigurationIsBuiltOncePerGenerationAndSerial) {
  MtlsTransport t = store_backed();
  auto first = testing::issued_identity(pki, 1);
  source->set_identity(first);
  auto a = connector(t);
  auto b = connector(MtlsTransport(t));  // copies share the cache
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tls_config, b->tls_config);
  EXPECT_EQ(a->generation, 1u);
  EXPECT_EQ(a->serial, first.serial);

  auto renewed = testing::issued_identity(pki, 2);
  source->set_identity(renewed);
  auto c = connector(t);
  ASSERT_TRUE(c);
  EXPECT_NE(c->tls_config, a->tls_config);

  auto same_generation =
      testing::issued_identity(pki, 2);  // another serial under the same generation
  source->set_identity(same_generation);
  auto d = connector(t);
  ASSERT_TRUE(d);
  EXPECT_NE(d->tls_config, c->tls_config);
  EXPECT_EQ(d->serial, same_generation.serial);

  // An identity the TLS stack refuses is a rejected certificate and leaves the cache alone.
  auto broken = testing::issued_identity(pki, 3);
  broken.private_key_pem = first.private_key_pem;
  source->set_identity(broken);
  EXPECT_EQ(connector(t).error(), ProxyErrorKind::ClientCertRejected);
  source->set_identity(same_generation);
  auto e = connector(t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tls_config, d->tls_config);
}

TEST_F(TransportTest, StoreBackedConnectPresentsTheCurrentIdentity) {
  TlsRelay relay(relay_options());
  MtlsTransport t = store_backed();
  auto id = testing::issued_identity(pki, 7);
  source->set_identity(id);

  auto opened = open(t, relay_url(relay, "localhost"));
  ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
  EXPECT_EQ(opened->generation, 7u);
  EXPECT_EQ(opened->serial, id.serial);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(opened->stream->socket().native_handle(), IPPROTO_TCP,
                         TCP_NODELAY, &nodelay, &len),
            0);
  EXPECT_NE(nodelay, 0);
  opened->stream.reset();

  // By address too: no server name is indicated then.
  ASSERT_TRUE(open(t, relay_url(relay, "127.0.0.1")));
  for (int i = 0; i < 200 && relay.server_names().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the relay's side lags
  }
  EXPECT_THAT(relay.server_names(), ::testing::ElementsAre("localhost", ""));
  EXPECT_FALSE(relay.alpn_offered());
  EXPECT_TRUE(source->feedback().empty());
}

TEST_F(TransportTest, StaticTransportNeedsNoIdentitySource) {
  TlsRelay relay(relay_options());
  auto id = testing::issued_identity(pki, 1);
  auto t = MtlsTransport::create(TlsMaterials::from_pem(id.certificate_pem + id.chain_pem,
                                                        id.private_key_pem, pki.server().root_pem),
                                 TlsVersion::Tls12);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->store_backed());
  auto opened = open(*t, relay_url(relay));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->generation, 0u);
  EXPECT_EQ(opened->serial, std::nullopt);
  testing::run_on(io, [&]() -> boost::asio::awaitable<int> {
    co_await upstream::feedback(*t, pool, 1, id.serial, true);
    co_return 0;
  }());
  EXPECT_TRUE(source->feedback().empty());
}

// OpenSSL reads and writes the socket's descriptor itself: once the socket is closed (as a
// deadline closes it), no read, write or close_notify may reach whatever holds that number next.
TEST_F(TransportTest, AClosedStreamLeavesItsFormerDescriptorAlone) {
  RelayOptions o = relay_options();
  o.never_answer = true;
  TlsRelay relay(o);
  source->set_identity(testing::issued_identity(pki, 1));
  auto opened = open(store_backed(), relay_url(relay));
  ASSERT_TRUE(opened);
  upstream::TlsStream& stream = *opened->stream;
  int number = stream.socket().native_handle();
  stream.socket().close();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], number), number);  // a stranger now holds the number
  ::send(pair[1], "stranger's bytes", 16, 0);

  auto results = testing::run_on(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    char in[64];
    std::string out = "GET / HTTP/1.1\r\n\r\n";
    auto [write_error, written] =
        co_await stream.async_write_some(boost::asio::buffer(out), as_tuple(use_awaitable));
    auto [read_error, read] =
        co_await stream.async_read_some(boost::asio::buffer(in), as_tuple(use_awaitable));
    SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    auto [shutdown_error, unused] = co_await stream.async_shutdown(as_tuple(use_awaitable));
    co_return std::vector<std::string>{write_error.message(), read_error.message(),
                                       shutdown_error.message()};
  }());
  std::string bad = boost::system::error_code(boost::asio::error::bad_descriptor).message();
  EXPECT_THAT(results, ::testing::Each(bad));
  char peek[64];
  EXPECT_EQ(::recv(pair[1], peek, sizeof peek, MSG_DONTWAIT), -1);  // nothing was written
  EXPECT_EQ(::recv(number, peek, sizeof peek, MSG_DONTWAIT), 16);   // nor read
  ::close(number);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(TransportTest, HandshakeAlertsDecideBetweenRejectionAndFailure) {
  struct Case {
    int verify_error;
    bool rejected;
  };
  for (Case c : {Case{X509_V_ERR_CERT_REVOKED, true},                  // certificate_revoked
                 Case{X509_V_ERR_CERT_HAS_EXPIRED, true},              // certificate_expired
                 Case{X509_V_ERR_APPLICATION_VERIFICATION, false}}) {  // handshake_failure
    RelayOptions o = relay_options();
    o.refuse_with = c.verify_error;
    o.max_version = TLS1_2_VERSION;  // TLS 1.2 refuses the client certificate in the handshake
    TlsRelay relay(o);
    auto fresh = std::make_shared<FakeIdentitySource>();
    source = fresh;
    auto id = testing::issued_identity(pki, 4);
    source->set_identity(id);
    MtlsTransport t = store_backed();

    auto opened = open(t, relay_url(relay));
    ASSERT_FALSE(opened) << c.verify_error;
    if (c.rejected) {
      EXPECT_EQ(opened.error(), (ConnectError{ConnectError::Kind::ClientIdentity,
                                              ProxyErrorKind::ClientCertRejected}));
      EXPECT_THAT(source->feedback(), ::testing::ElementsAre(Feedback{4, id.serial, true}));
    } else {
      EXPECT_EQ(opened.error().kind, ConnectError::Kind::Unreachable);
      EXPECT_TRUE(source->feedback().empty());
    }
  }
}

// Under TLS 1.3 the relay looks at the client certificate after this side's handshake has
// ended, and its alert comes later. A relay that resets the connection right after its alert
// makes the first write fail before anything has read the alert: the alert still decides.
TEST_F(TransportTest, AFirstWriteFailedByAResetBehindAnAlertReportsTheAlert) {
  struct Case {
    int verify_error;
    int alert;
    bool rejected;
  };
  for (Case c : {Case{X509_V_ERR_CERT_REVOKED, 44, true},                    // certificate_revoked
                 Case{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 48, true},  // unknown_ca
                 Case{X509_V_ERR_APPLICATION_VERIFICATION, 40, false}}) {  // handshake_failure
    SCOPED_TRACE(c.alert);
    RelayOptions o = relay_options();
    o.refuse_with = c.verify_error;
    o.min_version = TLS1_3_VERSION;
    o.hold_refusals = true;
    o.reset_failed_handshake = true;
    TlsRelay relay(o);
    source->set_identity(testing::issued_identity(pki, 4));
    auto opened = open(store_backed(), relay_url(relay));
    ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
    upstream::TlsStream& stream = *opened->stream;

    // The refusal goes ahead only now; the write waits until its reset has arrived here.
    relay.release();
    pollfd reset{stream.socket().native_handle(), 0, 0};  // reports an error or hang-up only
    ASSERT_EQ(::poll(&reset, 1, static_cast<int>(testing::scaled(10s).count())), 1)
        << "the relay's reset never arrived";
    auto error = testing::run_on(io, [&]() -> boost::asio::awaitable<boost::system::error_code> {
      std::string request = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
      auto [write_error, written] = co_await stream.async_write_some(
          boost::asio::buffer(request), boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return write_error;
    }());
    EXPECT_EQ(upstream::received_alert(error), c.alert) << error.message();
    EXPECT_EQ(upstream::peer_certificate_rejected(error), c.rejected) << error.message();
  }
}

TEST_F(TransportTest, VersionAndServerTrustFailuresAreUnreachable) {
  source->set_identity(testing::issued_identity(pki, 1));

  RelayOptions old = relay_options();
  old.max_version = TLS1_2_VERSION;
  TlsRelay tls12_only(old);
  EXPECT_TRUE(open(store_backed(TlsVersion::Tls12), relay_url(tls12_only)));
  auto refused = open(store_backed(TlsVersion::Tls13), relay_url(tls12_only));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectError::Kind::Unreachable);

  TestPki stranger;  // a relay whose certificate comes from a root the transport does not trust
  RelayOptions foreign = relay_options();
  foreign.certificate_pem = stranger.server().certificate_pem;
  foreign.key_pem = stranger.server().key_pem;
  TlsRelay impostor(foreign);
  auto untrusted = open(store_backed(), relay_url(impostor));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ConnectError::Kind::Unreachable);

  // A trusted certificate for other names: "127.1" reaches 127.0.0.1 but is a DNS name the
  // relay's certificate (localhost, 127.0.0.1) does not carry.
  TlsRelay relay(relay_options());
  auto misnamed = open(store_backed(), relay_url(relay, "127.1"));
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, ConnectError::Kind::Unreachable);
  EXPECT_EQ(relay.connections(), 1);

  // Nothing listens on this port any more.
  std::string closed_url;
  {
    TlsRelay gone(relay_options());
    closed_url = relay_url(gone);
  }
  auto unreachable = open(store_backed(), closed_url);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ConnectError::Kind::Unreachable);
  EXPECT_TRUE(source->feedback().empty());
}

TEST_F(TransportTest, HostsThatAreNoServerNameAreInvalidUpstreams) {
  source->set_identity(testing::issued_identity(pki, 1));
  MtlsTransport t = store_backed();
  for (const char* url : {"https://a..b/", "https://-a.example/", "https://a%20b/"}) {
    auto opened = open(t, url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().kind, ConnectError::Kind::InvalidUpstream) << url;
  }
  EXPECT_EQ(source->snapshots(), 0);
}

}  // namespace
}  // namespace quorlane::router
