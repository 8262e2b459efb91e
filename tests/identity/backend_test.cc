// The reply rule, the signed texts and the HTTPS backend against a scripted TLS server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/openssl.h"
#include "identity/https_backend.h"
#include "router/tls_relay.h"
#include "sandbox/https_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

// The name "stalled.invalid" resolves as behind a DNS server that never answers: the lookup
// blocks for 7 s and fails. "elsewhere.invalid" is another name for 127.0.0.1. Every other name
// goes to the C library.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** out) {
  // The tests are C++ callers of a C symbol: because the executable defines getaddrinfo itself,
  // the dynamic linker binds lookups made in this process here before it reaches the C library's
  // definition.
  if (node != nullptr && std::string_view(node) == "stalled.invalid") {
    // The wait has to outlast the connect limit of five seconds plus the test's slack. With 1500
    // ms of unscaled slack the bound is 6.5 s, so a post that waited for this lookup to return
    // would be caught at 7 s.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    return EAI_AGAIN;
  }
  // Replacing the node with a numeric address changes where the connection goes, not the name the
  // caller asked for, so certificate checking still sees "elsewhere.invalid".
  if (node != nullptr && std::string_view(node) == "elsewhere.invalid") node = "127.0.0.1";
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  // RTLD_NEXT looks past this definition to the following one; a plain call to getaddrinfo would
  // recurse into this function. The static makes the search happen once, and its initialization is
  // thread-safe.
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, out);
}

namespace quorlane::identity {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using ServerReply = sandbox::Reply;
using ::testing::Each;

struct RuleCase {
  std::uint16_t status;
  std::string body;
  std::optional<IdentityError> error;  // none: the success record
};

// Reading order of the table: 200 and 201 are decoded as the record, and a body that does not fit
// it exactly, even by one extra member or by being an error code, gives ClientCertRejected. Other
// statuses are judged by a recognized top-level "code". Unknown, repeated, nested, non-string or
// differently cased codes and unparsable bodies fall back to CertServiceUnavailable, as does a 202
// carrying a valid record.
TEST(ReplyRule, StatusAndCodeDecideTheOutcome) {
  const std::string revoked = R"({"status":"revoked"})";
  const std::vector<RuleCase> cases = {
      {200, revoked, std::nullopt},
      {201, revoked, std::nullopt},
      {200, R"({"status":"revoked","extra":1})", IdentityError::ClientCertRejected},
      {200, R"({"code":"ENROLL_SLOW_DOWN"})", IdentityError::ClientCertRejected},
      {429, R"({"code":"ENROLL_SLOW_DOWN"})", IdentityError::IdentityBusy},
      {503, R"({"code":"ENROLL_CAPACITY_REACHED"})", IdentityError::IdentityBusy},
      {202, revoked, IdentityError::CertServiceUnavailable},
      {204, "", IdentityError::CertServiceUnavailable},
      {302, "<html>moved</html>", IdentityError::CertServiceUnavailable},
      {500, "<html>oops</html>", IdentityError::CertServiceUnavailable},
      {403, R"({"code":"ORG_MEMBERSHIP_REQUIRED","message":"join"})",
       IdentityError::OrgMembershipRequired},
      {400, R"({"code":"ENROLL_DENIED"})", IdentityError::CertReauthRequired},
      {400, R"({"code":"ENROLL_EXPIRED"})", IdentityError::CertReauthRequired},
      {401, R"({"code":"CERT_REAUTH_REQUIRED"})", IdentityError::CertReauthRequired},
      {400, R"({"code":"ENROLL_CANCELLED"})", IdentityError::ClientCertRejected},
      {403, R"({"code":"CLIENT_CERT_REJECTED"})", IdentityError::ClientCertRejected},
      {409, R"({"code":"CERT_OPERATION_CONFLICT"})", IdentityError::CertOperationConflict},
      {400, R"({"code":"enroll_denied"})", IdentityError::CertServiceUnavailable},
      {400, R"({"code":7})", IdentityError::CertServiceUnavailable},
      {400, R"(["ENROLL_DENIED"])", IdentityError::CertServiceUnavailable},
      {400, R"({"error":"ENROLL_DENIED"})", IdentityError::CertServiceUnavailable},
      // Only the top-level "code" counts; other members may repeat anywhere.
      {429, R"({"code":"ENROLL_SLOW_DOWN","message":"a","message":"b"})",
       IdentityError::IdentityBusy},
      {403, R"({"detail":{"x":1,"x":2},"code":"ORG_MEMBERSHIP_REQUIRED","detail":null})",
       IdentityError::OrgMembershipRequired},
      {400, R"({"code":"ENROLL_DENIED","code":"ENROLL_DENIED"})",
       IdentityError::CertServiceUnavailable},
      {400, R"({"inner":{"code":"ENROLL_DENIED"}})", IdentityError::CertServiceUnavailable},
      {400, R"({"code":"ENROLL_DENIED"} x)", IdentityError::CertServiceUnavailable},
  };
  for (const RuleCase& c : cases) {
    // DeviceRevokeResult stands in for the reply records here because its single member keeps the
    // bodies short; the status and code part of the rule does not need a larger one.
    auto out = interpret<DeviceRevokeResult>(Reply{.status = c.status, .body = c.body});
    if (c.error) {
      // A success is turned into nullopt first, since error() may not be read on a result that
      // holds a value. An unwanted success then compares unequal to the expected error and is
      // reported with its status and body.
      EXPECT_EQ(out.has_value() ? std::nullopt : std::optional(out.error()), c.error)
          << c.status << " " << c.body;
    } else {
      // This must be an ASSERT: the next line dereferences the result.
      ASSERT_TRUE(out.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(out->status, "revoked");
    }
  }
  // A failed exchange stays what it was.
  EXPECT_EQ(
      interpret<DeviceRevokeResult>(std::unexpected(IdentityError::IdentityNetworkUnavailable)),
      std::unexpected(IdentityError::IdentityNetworkUnavailable));
}

// The counterpart of the extra member in the table above: a 200 whose record is one member short
// is refused with the same error, and no partly filled record comes back.
TEST(ReplyRule, StartedAnswerMissingAKeyDoesNotDecode) {
  const std::string body =
      R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"s",)"
      R"("expires_in":600,"interval":5})";
  EXPECT_EQ(interpret<NativeStarted>(Reply{.status = 200, .body = body}),
            std::unexpected(IdentityError::ClientCertRejected));
}

// Holds an identity whose certificate was issued for its own key, and a renewal in progress with a
// second key. Having two keys lets the tests tell the key that signs a request from the key being
// certified.
class SignedTexts : public ::testing::Test {
 protected:
  SignedTexts() {
    active_.key = testing::make_key();
    active_.certificate = pki_.issue(active_.key);
    // The key here is freshly made, so its CSR and digest differ from those of active_.key; a
    // request that mixed up the two would fail the comparisons below.
    renewal_ = PendingRenewal{.operation_id = "9b2f6c1e-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                              .key = testing::make_key(),
                              .created_at = 0};
  }

  // Whether the signature verifies over `text` with the active certificate's key.
  bool verifies(std::string_view text, std::string_view signature) {
    // The signature travels as URL-safe base64 text. A failed decoding is not reported here but
    // makes the chain of conditions below false.
    auto der = base64::decode_url(signature);
    auto bio = ossl::read_bio(active_.certificate.certificate_pem);
    ossl::Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ossl::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // The order matters: der and cert are tested before the later operands use them. The OpenSSL
    // calls are compared with 1 because they can also return negative values on errors, which
    // would count as true in a plain test. The public key is borrowed from cert, so it is not
    // freed.
    return der && cert &&
           EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr,
                                X509_get0_pubkey(cert.get())) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()),
                            der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) == 1;
  }

  testing::TestPki pki_;
  ActiveIdentity active_;
  PendingRenewal renewal_;
};

TEST_F(SignedTexts, RenewalTextNamesModeOriginAndPath) {
  const auto& c = active_.certificate;
  // The part both modes share. Mode, origin and path come before it and the timestamp after it,
  // with each field ended by a newline, the last one included. A change in field order or a
  // dropped final newline changes the signed bytes.
  const std::string tail = "1\n" + c.issuer_id + "\n" + c.serial + "\n" + renewal_.operation_id +
                           "\n" + renewal_.key.csr_digest + "\n";
  // Recover is addressed to the enrollment origin, while Renew below is addressed to the relay
  // origin and has the shorter path.
  EXPECT_EQ(renewal_text(active_, renewal_, RenewalMode::Recover, 1'800'000'000),
            "halverine-router-renew-v1\nrecover\n" + std::string(enrollment_origin()) +
                "\n/enroll/renew/recover\n" + tail + "1800000000\n");
  // The negative time shows that the timestamp is written as a plain signed decimal, without
  // clamping or padding.
  EXPECT_EQ(renewal_text(active_, renewal_, RenewalMode::Renew, -5),
            "halverine-router-renew-v1\nrenew\n" + std::string(relay_origin()) +
                "\n/enroll/renew\n" + tail + "-5\n");
  // Unlike the renewal text, this one has no mode, operation id or CSR digest, and its version
  // line stands after the path.
  EXPECT_EQ(revocation_text(active_, 7),
            "halverine-router-revoke-v1\n" + std::string(enrollment_origin()) +
                "\n/enroll/device/revoke\n1\n" + c.issuer_id + "\n" + c.serial + "\n7\n");
}

TEST_F(SignedTexts, RequestsRepeatTheTextAndAreSignedByTheCurrentKey) {
  auto request = renewal_request(active_, renewal_, RenewalMode::Recover, 42);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->version, "1");
  EXPECT_EQ(request->serial, active_.certificate.serial);
  EXPECT_EQ(request->operation_id, renewal_.operation_id);
  // The request carries the CSR of the new key, while the signature checked below is by the key of
  // the current certificate. That is how the holder of the old identity vouches for the new key.
  EXPECT_EQ(request->csr_pem, renewal_.key.csr_pem);
  EXPECT_EQ(request->timestamp, 42);
  EXPECT_TRUE(
      verifies(renewal_text(active_, renewal_, RenewalMode::Recover, 42), request->signature));
  // Same identity, operation and time, but the other mode: the signature must not carry over,
  // because mode, origin and path are part of what was signed.
  EXPECT_FALSE(
      verifies(renewal_text(active_, renewal_, RenewalMode::Renew, 42), request->signature));

  auto revoke = revoke_request(active_, 43);
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(revoke->issuer_id, active_.certificate.issuer_id);
  EXPECT_TRUE(verifies(revocation_text(active_, 43), revoke->signature));

  // Only the copy is damaged. A private key that does not parse must surface as an error value
  // from the request builder, not as a request with an empty signature.
  ActiveIdentity broken = active_;
  broken.key.private_key_pem = secret::SecretString("not a key");
  EXPECT_EQ(revoke_request(broken, 1), std::unexpected(IdentityError::IdentityStateInvalid));
}

// A TLS server whose replies the test chooses, recording what it receives.
class Scripted final : public sandbox::Handler {
 public:
  // Called by reply() with the mutex held, so a replacement must not lock it again. The tests
  // assign it before they post, when no exchange is using it.
  std::function<ServerReply()> next = [] {
    return sandbox::text_reply(200, "application/json", "{}");
  };

  std::unique_ptr<sandbox::Exchange> open(const sandbox::Request& request) override {
    // One object per request. It collects the body frame by frame and records request and body
    // together when the reply is asked for, so a request whose reply was never asked for is not
    // counted.
    class Exchange final : public sandbox::Exchange {
     public:
      Exchange(Scripted& owner, sandbox::Request request)
          : owner_(owner), request_(std::move(request)) {}
      void body(std::string_view frame) override { body_.append(frame); }
      ServerReply reply() override {
        // Replies are made on the server's side while the test reads the records from its own
        // thread. Both pushes happen under one lock, so requests[i] and bodies[i] belong to the
        // same exchange.
        std::lock_guard lock(owner_.mutex);
        owner_.requests.push_back(request_);
        owner_.bodies.push_back(body_);
        return owner_.next();
      }

     private:
      Scripted& owner_;
      sandbox::Request request_;
      std::string body_;
    };
    // The exchange refers back to this handler, so the handler must outlive it. The request itself
    // is copied.
    return std::make_unique<Exchange>(*this, request);
  }

  std::mutex mutex;
  std::vector<sandbox::Request> requests;
  std::vector<std::string> bodies;
};

// Produces the body in pieces, so a reply reaches the server's framing code as several frames:
// 65537 bytes come as six pieces of 10000 and one of 5537, then nullopt marks the end.
class PatternBody final : public sandbox::BodySource {
 public:
  explicit PatternBody(std::size_t total) : left_(total) {}
  std::optional<std::string> next() override {
    if (left_ == 0) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(left_, 10000);
    left_ -= n;
    return std::string(n, 'x');
  }

 private:
  std::size_t left_;
};

// Chunked framing announces no total in advance, so a cap that looked at Content-Length alone
// would miss it; the cap test therefore uses both framings.
ServerReply sized(std::size_t n, bool chunked) {
  ServerReply reply;
  reply.framing = chunked ? sandbox::Framing::Chunked : sandbox::Framing::Length;
  reply.content_length = n;
  reply.body = std::make_unique<PatternBody>(n);
  return reply;
}

// Runs the backend against a real TLS server on a loopback port, with both origins pointing at it.
// Tests choose replies through handler_->next, or point the origins elsewhere to meet a different
// server.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto files = pki_.write_files(dir_.path());
    // Set before the backend is created. OpenSSL's default trust lookup honours this variable,
    // which makes the test root count as a system root. Overwriting is on, so the value of an
    // earlier test does not remain.
    ASSERT_EQ(setenv("SSL_CERT_FILE", files.server_root.c_str(), 1), 0);
    sandbox::HttpsServerConfig config{
        .server_chain = sandbox::PemInput::text(pki_.server().certificate_pem),
        .server_key = sandbox::PemInput::text(pki_.server().key_pem),
        .client_roots = {},
        .client_certificates = false,
        .limits = {}};
    auto server = sandbox::HttpsServer::start(config, handler_);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
    const std::string origin = "https://127.0.0.1:" + std::to_string(server_->port());
    // The origins are not held by the backend object: tests call this again after creation and the
    // next post goes to the new address. Setting them here for each test undoes what the previous
    // one chose.
    use_origins(origin, origin);
    // The root passed here is for the relay, which Renew talks to; the enrollment endpoints rely
    // on the system's roots set above.
    auto backend = HttpsBackend::create(pki_.server().root_pem);
    ASSERT_TRUE(backend.has_value());
    backend_ = *backend;
  }

  // Makes a new body for each call, since the backend wipes the one it is given. There is no
  // identity, and the empty stop token means the exchange cannot be cancelled.
  Result<Reply> post(std::string_view text = R"({"a":1})",
                     WireEndpoint endpoint = WireEndpoint::Revoke) {
    secret::Bytes body(text);
    return backend_->post(endpoint, body, std::nullopt, {});
  }

  // Takes the handler's mutex, so it must not be called where a test already holds that lock.
  std::size_t requests() {
    std::lock_guard lock(handler_->mutex);
    return handler_->requests.size();
  }

  testing::TestPki pki_;
  testing::TempDir dir_;
  // Declared before server_, so on teardown the server is destroyed first while the handler is
  // still there.
  std::shared_ptr<Scripted> handler_ = std::make_shared<Scripted>();
  std::unique_ptr<sandbox::HttpsServer> server_;
  std::shared_ptr<HttpsBackend> backend_;
};

TEST_F(Backend, PostsJsonAndWipesTheBody) {
  secret::Bytes body(R"({"verifier":"secret"})");
  // Reserving comes before data() is taken: a later growth could move the text and leave the
  // pointer on the old buffer.
  body.reserve(256);
  const char* buffer = body.data();
  const std::size_t capacity = body.capacity();
  auto reply = backend_->post(WireEndpoint::LoginPoll, body, std::nullopt, {});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");
  EXPECT_TRUE(body.empty());
  // The whole capacity is checked, not just the 21 bytes of the text, so leftovers beyond the
  // current size would also be found.
  EXPECT_THAT(std::string_view(buffer, capacity), Each('\0'));

  std::lock_guard lock(handler_->mutex);
  ASSERT_EQ(handler_->requests.size(), 1u);
  const sandbox::Request& request = handler_->requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/enroll/native/poll");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(handler_->bodies[0], R"({"verifier":"secret"})");
  // Names are compared exactly, in the lower-case form the server records them. The nullopt for a
  // missing header is what lets the last check assert that no user agent is sent.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : request.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(header("content-type"), "application/json");
  EXPECT_EQ(header("accept"), "*/*");
  EXPECT_EQ(header("user-agent"), std::nullopt);
}

TEST_F(Backend, HostNamesAreResolvedAndVerified) {
  const std::string origin = "https://localhost:" + std::to_string(server_->port());
  use_origins(origin, origin);
  auto reply = post();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  std::lock_guard lock(handler_->mutex);
  ASSERT_EQ(handler_->requests.size(), 1u);
  for (const auto& [name, value] : handler_->requests[0].headers) {
    if (name == "host") {
      EXPECT_EQ(value, "localhost:" + std::to_string(server_->port()));
    }
  }
}

TEST_F(Backend, CertificateForAnotherNameIsRefused) {
  // The server's certificate names "localhost" and 127.0.0.1 only.
  const std::string origin = "https://elsewhere.invalid:" + std::to_string(server_->port());
  use_origins(origin, origin);
  EXPECT_EQ(post(), std::unexpected(IdentityError::IdentityNetworkUnavailable));
  // The TCP connection reaches the same working server, so the name mismatch is what fails. No
  // recorded request means that nothing was sent over HTTP before the refusal.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Backend, ReplyBodyIsCappedAt64KiB) {
  for (bool chunked : {false, true}) {
    // The limit is inclusive: 65536 bytes arrive complete, and one byte more fails the whole
    // exchange instead of returning a shortened body.
    handler_->next = [chunked] { return sized(65536, chunked); };
    auto whole = post();
    ASSERT_TRUE(whole.has_value()) << chunked;
    EXPECT_EQ(whole->body.size(), 65536u);
    handler_->next = [chunked] { return sized(65537, chunked); };
    EXPECT_EQ(post(), std::unexpected(IdentityError::CertServiceUnavailable)) << chunked;
  }
}

TEST_F(Backend, RedirectIsReturnedNotFollowed) {
  handler_->next = [] {
    ServerReply reply = sandbox::text_reply(302, "text/html", "<a href=/elsewhere>moved</a>");
    reply.headers.emplace_back("location", "/enroll/native/start");
    return reply;
  };
  auto reply = post();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 302);
  // A followed redirect would have shown up as a second request, since the location points back to
  // this same server.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(interpret<DeviceRevokeResult>(std::move(reply)),
            std::unexpected(IdentityError::CertServiceUnavailable));
}

TEST_F(Backend, InterimAnswersAreSkippedForTheFinalOne) {
  const std::string final_answer =
      "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 27\r\n\r\n{\"code\":\"ENROLL_SLOW_DOWN\"}";
  // The interim answers are one alone, one with a header of its own, and two in a row. A client
  // that took the first head as final would report 100 or 103 here, and one that skipped just a
  // single head would fail on the last case.
  for (const std::string interim : {"HTTP/1.1 100 Continue\r\n\r\n",
                                    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
                                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"}) {
    testing::RelayOptions options;
    options.certificate_pem = pki_.server().certificate_pem;
    options.key_pem = pki_.server().key_pem;
    // The relay is given the response as raw bytes, so Content-Length must match the JSON exactly:
    // 27 characters.
    options.response = interim + final_answer;
    testing::TlsRelay relay(std::move(options));
    const std::string origin = "https://127.0.0.1:" + std::to_string(relay.port());
    use_origins(origin, origin);
    auto reply = post();
    ASSERT_TRUE(reply.has_value()) << interim << reply.error();
    EXPECT_EQ(reply->status, 429) << interim;
    EXPECT_EQ(interpret<DeviceRevokeResult>(std::move(reply)),
              std::unexpected(IdentityError::IdentityBusy));
  }
}

TEST_F(Backend, RenewNeedsAnIdentityAndUsableRoots) {
  secret::Bytes body("{}");
  // Renew without an identity ends before the network is touched, but the body is still wiped, as
  // the next check shows. Callers cannot reuse a body after a failure.
  EXPECT_EQ(backend_->post(WireEndpoint::Renew, body, std::nullopt, {}),
            std::unexpected(IdentityError::CertReauthRequired));
  EXPECT_TRUE(body.empty());

  ActiveIdentity identity{.key = testing::make_key(), .certificate = {}};
  identity.certificate = pki_.issue(identity.key);
  // Unusable roots do not stop create() from succeeding; they surface when Renew needs them. The
  // other endpoints do not depend on this argument.
  for (std::string roots : {std::string(), std::string("no certificate here")}) {
    auto backend = HttpsBackend::create(roots);
    ASSERT_TRUE(backend.has_value());
    secret::Bytes again("{}");
    EXPECT_EQ((*backend)->post(WireEndpoint::Renew, again, identity, {}),
              std::unexpected(IdentityError::ClientCertRejected));
  }
  // An identity that is present but has an empty private key is a rejected certificate, a
  // different error from having no identity at all.
  ActiveIdentity keyless = identity;
  keyless.key.private_key_pem = secret::SecretString();
  secret::Bytes again("{}");
  EXPECT_EQ(backend_->post(WireEndpoint::Renew, again, keyless, {}),
            std::unexpected(IdentityError::ClientCertRejected));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Backend, UntrustedServerOrNoServerGivesNoReply) {
  // Trusted for the relay only: the enrollment service must chain to the system's roots.
  ASSERT_EQ(setenv("SSL_CERT_FILE", (dir_ / "client-root.pem").c_str(), 1), 0);
  // A new backend is created after the variable changed, so that it starts from the other root.
  auto strict = HttpsBackend::create(pki_.server().root_pem);
  ASSERT_TRUE(strict.has_value());
  secret::Bytes body("{}");
  EXPECT_EQ((*strict)->post(WireEndpoint::LoginStart, body, std::nullopt, {}),
            std::unexpected(IdentityError::IdentityNetworkUnavailable));

  // The origins still name the port, which no longer has a server behind it: an unreachable server
  // and an untrusted one give the caller the same error.
  server_->stop();
  EXPECT_EQ(post(), std::unexpected(IdentityError::IdentityNetworkUnavailable));
}

TEST_F(Backend, HandshakeThatNeverEndsIsGivenUpAfterFiveSeconds) {
  // A listener that takes connections but never answers the TLS handshake.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  // No accept() is needed: the kernel completes TCP connections into the backlog, so the client
  // connects and then waits for a handshake reply that never comes.
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  use_origins(origin, origin);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(), std::unexpected(IdentityError::IdentityNetworkUnavailable));
  const auto took = std::chrono::steady_clock::now() - start;
  close(silent);
  // The lower bound rules out an early failure such as a refused connection; the upper one allows
  // for a slow machine beyond the limit of five seconds.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 5s + scaled(3s));
}

TEST_F(Backend, StopAbandonsAnExchangeInFlight) {
  handler_->next = [] {
    ServerReply reply = sandbox::text_reply(200, "application/json", "{}");
    reply.head_delay = 10s;
    return reply;
  };
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is joined before the source is destroyed.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // Were the stop missed, the answer would come after its delay, and succeed.
  secret::Bytes body("{}");
  EXPECT_EQ(backend_->post(WireEndpoint::Revoke, body, std::nullopt, stop.get_token()),
            std::unexpected(IdentityError::IdentityNetworkUnavailable));
}

TEST_F(Backend, StalledNameLookupHoldsUpNeitherAStopNorTheConnectLimit) {
  use_origins("https://stalled.invalid", "https://stalled.invalid");
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  secret::Bytes body("{}");
  EXPECT_EQ(backend_->post(WireEndpoint::Revoke, body, std::nullopt, stop.get_token()),
            std::unexpected(IdentityError::IdentityNetworkUnavailable));
  // The lookup is still blocked at this point, as it takes 7 s; returning this early shows that
  // the stop does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + scaled(2s));

  // The connect limit of five seconds covers the name lookup.
  start = std::chrono::steady_clock::now();
  // This call has no stop, so the limit alone can end it before the lookup does.
  EXPECT_EQ(post(), std::unexpected(IdentityError::IdentityNetworkUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s + scaled(1500ms));
}

}  // namespace
}  // namespace quorlane::identity
