/*
 * Runs Prober over real TLS connections on localhost and checks both its result and the
 * certificate feedback it leaves behind. The base fixture builds a mutual TLS transport from a
 * test PKI and a fake identity source, drives one probe on an io_context and returns what the
 * callback got. The first tests talk to a scripted TlsRelay; the derived fixture starts openssl
 * s_server, so that a real handshake decides about the client certificate. prober() picks up the
 * identity source at the moment it is called, so a test that swaps the source must do so first.
 */
#include "router/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/ssl.h>

#include "router/fake_identity_source.h"
#include "router/tls_relay.h"
#include "support/openssl_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::router {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using testing::FakeIdentitySource;
using testing::OpensslServer;
using testing::RelayOptions;
using testing::TestPki;
using testing::TlsRelay;
using Feedback = FakeIdentitySource::Feedback;

// A missing identity and a timeout count as a failed probe too; the setup error is expected only
// for a host that cannot be used.
constexpr StartupError kProbeFailed{StartupKind::UpstreamProbeFailed, std::nullopt};
constexpr StartupError kSetupFailed{StartupKind::ProbeSetupFailed, std::nullopt};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 5 comes back as the first field of the Feedback expected for this identity.
    id = testing::issued_identity(pki, 5);
    source->set_identity(id);
  }

  Prober prober(const std::string& url, Duration timeout = Duration{5s},
                TlsVersion version = TlsVersion::Tls12) {
    auto t =
        MtlsTransport::create(TlsMaterials::from_identity(source, pki.server().root_pem), version);
    EXPECT_TRUE(t);
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed) << url;
    return Prober(*t, *parsed, timeout);
  }

  // Runs one probe to completion. A result that never arrives turns into RouterFailure, which
  // equals neither constant above, so the caller's comparison fails as well.
  Prober::Result probe(const Prober& p) {
    std::optional<Prober::Result> result;
    p.probe(Runtime{io, pool}, [&](Prober::Result r) { result = r; });
    // An earlier run that ran out of work leaves io stopped; without the restart, the second probe
    // of a looping test would return at once with no result. The 20 s are only a ceiling, as
    // run_for returns early once no work is left.
    io.restart();
    io.run_for(20s);
    EXPECT_TRUE(result) << "the probe never finished";
    return result.value_or(std::unexpected(StartupError{StartupKind::RouterFailure, {}}));
  }

  // The two directions use separate roots: the relay gets pki.root_pem() for client certificates,
  // while prober() trusts pki.server().root_pem.
  RelayOptions answering(std::string response) {
    RelayOptions o;
    o.certificate_pem = pki.server().certificate_pem;
    o.key_pem = pki.server().key_pem;
    o.client_root_pem = pki.root_pem();
    o.response = std::move(response);
    return o;
  }

  static std::string url_of(std::uint16_t port, std::string_view rest = "") {
    return "https://localhost:" + std::to_string(port) + std::string(rest);
  }

  TestPki pki;
  FakeIdentitySource::Identity id;
  std::shared_ptr<FakeIdentitySource> source = std::make_shared<FakeIdentitySource>();
  boost::asio::io_context io;
  // Declared last and so destroyed first: its destructor joins the threads while io and source
  // still exist.
  boost::asio::thread_pool pool{2};
};

// The match covers the whole request, so an added header, a dropped query or a second request
// would fail it. A 204 has no body, which lets the probe finish without a Content-Length.
TEST_F(ProbeTest, SendsOneBareGetForTheUpstreamPath) {
  TlsRelay relay(answering("HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_TRUE(probe(prober(url_of(relay.port(), "/base?x=1"))));
  EXPECT_THAT(relay.requests(),
              ::testing::ElementsAre("GET /base?x=1 HTTP/1.1\r\nHost: localhost:" +
                                     std::to_string(relay.port()) + "\r\n\r\n"));
}

TEST_F(ProbeTest, JudgesTheAnswer) {
  struct Case {
    // Status line and headers without the closing CRLF. The loop appends Content-Length and the
    // blank line, which in the 100 Continue case land on the final 404.
    std::string head;
    bool ok;
    // Separate from ok: a 500 fails the probe, yet the certificate is still reported as not
    // rejected.
    bool rejected;
  };
  // The status limit lies between 499, which passes, and 500, which fails. The rejection header
  // overrides even a 200, but only with the exact lowercase value: its name may be in any case,
  // while "Rejected", a list, or a second header after an "ok" does not count.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true, false},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere", true, false},
      {"HTTP/1.1 401 Unauthorized", true, false},
      {"HTTP/1.1 403 Forbidden", true, false},
      {"HTTP/1.1 404 Not Found", true, false},
      {"HTTP/1.1 499 Client Closed", true, false},
      {"HTTP/1.1 500 Internal Server Error", false, false},
      {"HTTP/1.1 503 Service Unavailable", false, false},
      {"HTTP/1.1 200 OK\r\nx-halverine-certificate-status: rejected", false, true},
      {"HTTP/1.1 200 OK\r\nX-Halverine-Certificate-Status: rejected", false, true},
      {"HTTP/1.1 200 OK\r\nx-halverine-certificate-status: Rejected", true, false},
      {"HTTP/1.1 200 OK\r\nx-halverine-certificate-status: REJECTED", true, false},
      {"HTTP/1.1 200 OK\r\nx-halverine-certificate-status: rejected, ok", true, false},
      {"HTTP/1.1 200 OK\r\nx-halverine-certificate-status: ok\r\n"
       "x-halverine-certificate-status: rejected",
       true, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found", true, false},
  };
  for (const Case& c : cases) {
    // A new source each round keeps earlier verdicts out of the list, since ElementsAre demands
    // exactly one entry.
    auto fresh = std::make_shared<FakeIdentitySource>();
    fresh->set_identity(id);
    source = fresh;
    std::string body = "a body that the probe reads to its end";
    TlsRelay relay(answering(c.head + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body));
    auto result = probe(prober(url_of(relay.port())));
    EXPECT_EQ(result.has_value(), c.ok) << c.head;
    if (!result) {
      EXPECT_EQ(result.error(), kProbeFailed) << c.head;
    }
    EXPECT_THAT(source->feedback(), ::testing::ElementsAre(Feedback{5, id.serial, c.rejected}))
        << c.head;
  }
}

// The relay stands ready with a good answer, so only the missing identity can cause the failure,
// and zero connections show that it is noticed before dialing.
TEST_F(ProbeTest, NoIdentityFailsWithoutConnecting) {
  TlsRelay relay(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  source->clear_identity();
  EXPECT_EQ(probe(prober(url_of(relay.port()))).error(), kProbeFailed);
  EXPECT_EQ(relay.connections(), 0);
}

TEST_F(ProbeTest, UnusableHostIsASetupFailure) {
  // The host has an empty label but must still get through parse_url, as prober() expects; the
  // error comes from the probe itself.
  EXPECT_EQ(probe(prober("https://bad..host/")).error(), kSetupFailed);
}

TEST_F(ProbeTest, TimesOutOnARelayThatNeverAnswers) {
  RelayOptions o = answering("");
  o.never_answer = true;
  TlsRelay relay(o);
  auto started = std::chrono::steady_clock::now();
  std::optional<Prober::Result> result;
  // This prober is a temporary, gone before io runs, so the pending probe cannot depend on it.
  prober(url_of(relay.port()), Duration{300ms}).probe(Runtime{io, pool}, [&](Prober::Result r) {
    result = r;
  });
  io.restart();
  // Stops at the callback instead of draining io as probe() does, so that elapsed measures the
  // deadline and not the cleanup after it.
  while (!result && io.run_one_for(10s) > 0) {
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), kProbeFailed);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 300ms + scaled(2700ms));
  EXPECT_TRUE(source->feedback().empty());  // no answer, no verdict
}

// Zero selects the default instead of an immediate deadline; 10 s is kept as given.
TEST_F(ProbeTest, ZeroTimeoutMeansFiveSeconds) {
  EXPECT_EQ(prober("https://relay.example", Duration{0}).timeout(), Duration{5s});
  EXPECT_EQ(prober("https://relay.example", Duration{10s}).timeout(), Duration{10s});
}

// openssl s_server as the relay: "-www" answers GET with a 200 status page.
class SServerProbeTest : public ProbeTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so without this call the source would hold no
    // identity.
    ProbeTest::SetUp();
    files = pki.write_files(dir.path());
  }

  std::vector<std::string> server_args(std::vector<std::string> extra) {
    std::vector<std::string> args{"-cert", files.server_certificate.string(), "-key",
                                  files.server_key.string(), "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // With a capital V, s_server refuses a client that sends no certificate; the lowercase option
  // would merely ask for one.
  std::vector<std::string> requiring_client_certificate(std::string version) {
    return server_args({version, "-Verify", "1", "-CAfile", files.client_root.string()});
  }

  testing::TempDir dir;
  testing::PemPaths files;
};

TEST_F(SServerProbeTest, AcceptedCertificateOnEitherVersion) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto fresh = std::make_shared<FakeIdentitySource>();
    fresh->set_identity(id);
    source = fresh;
    OpensslServer server(requiring_client_certificate(version));
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(probe(prober(url_of(server.port())))) << version;
    EXPECT_THAT(source->feedback(), ::testing::ElementsAre(Feedback{5, id.serial, false}))
        << version;
  }
}

// The prober still trusts the server's root, so only the client certificate is at issue. Under TLS
// 1.2 the refusal arrives during the handshake; under TLS 1.3 the client may have finished its
// side and see the alert only when reading. Both must end as a reported rejection.
TEST_F(SServerProbeTest, ForeignCertificateIsRejectedAndReported) {
  TestPki foreign;  // a client certificate under a root the relay does not trust
  auto stranger = testing::issued_identity(foreign, 9);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto fresh = std::make_shared<FakeIdentitySource>();
    fresh->set_identity(stranger);
    source = fresh;
    OpensslServer server(requiring_client_certificate(version));
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(probe(prober(url_of(server.port()))).error(), kProbeFailed) << version;
    EXPECT_THAT(source->feedback(), ::testing::ElementsAre(Feedback{9, stranger.serial, true}))
        << version;
  }
}

TEST_F(SServerProbeTest, TlsMinimumAgainstOlderRelay) {
  OpensslServer server(requiring_client_certificate("-tls1_2"));
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(probe(prober(url_of(server.port()), Duration{5s}, TlsVersion::Tls13)).error(),
            kProbeFailed);
  // A version mismatch says nothing about the certificate. This check has to precede the second
  // probe, which shares the source and succeeds.
  EXPECT_TRUE(source->feedback().empty());
  OpensslServer modern(requiring_client_certificate("-tls1_3"));
  ASSERT_NE(modern.port(), 0);
  EXPECT_TRUE(probe(prober(url_of(modern.port()), Duration{5s}, TlsVersion::Tls13)));
}

// Without -Verify the server never requests a certificate, so the status page alone decides.
TEST_F(SServerProbeTest, RelayThatAsksForNoClientCertificate) {
  OpensslServer server(server_args({}));
  ASSERT_NE(server.port(), 0);
  EXPECT_TRUE(probe(prober(url_of(server.port()))));
}

}  // namespace
}  // namespace quorlane::router
