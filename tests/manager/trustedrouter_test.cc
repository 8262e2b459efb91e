// The trusted router channel against a stand-in that records its connections.

#include "manager/trustedrouter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "manager/modelcatalog.h"
#include "manager/raw_server.h"

namespace quorlane::manager::trustedrouter {
namespace {

using namespace std::chrono_literals;
using contract::protocol::ErrorCode;
using testing::RawServer;

// The tests search the bytes the server received for this text to tell whether the key was sent.
constexpr std::string_view kKey = "channel-test-key";

TEST(TrustedRouter, NormalizeListener) {
  // The port follows the last colon, so "::1:8080" reads as host ::1 and port 8080 and gains
  // brackets. Brackets round an IPv4 address are dropped, a long IPv6 form is shortened, and one
  // plus sign before the port is allowed.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"127.0.0.1:19099", "127.0.0.1:19099"}, {"[::1]:8080", "[::1]:8080"}, {"::1:8080", "[::1]:8080"},
      {"[127.0.0.1]:80", "127.0.0.1:80"},     {"127.0.0.1:+80", "127.0.0.1:80"}, {"127.1.2.3:1", "127.1.2.3:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"}, {"[0:0:0:0:0:0:0:1]:9", "[::1]:9"},
  };
  for (const auto& [text, listen] : ok) {
    auto l = normalize_listener(text);
    ASSERT_TRUE(l) << text << ": " << l.error();
    EXPECT_EQ(l->listen, listen);
    EXPECT_EQ(l->base_url, "http://" + listen);
    EXPECT_EQ(l->api_url, "http://" + listen + "/v1");
  }
  // The three messages mark three stages: splitting host from port, judging the address, and
  // reading the port. Names are not resolved, so localhost is refused, as are the short form 127.1
  // and an IPv4 address mapped into IPv6.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"localhost:19099", "listen must use a numeric 127/8 or ::1 address"},
      {"10.0.0.1:19099", "listen must use a numeric 127/8 or ::1 address"},
      {"[::2]:19099", "listen must use a numeric 127/8 or ::1 address"},
      {"[::ffff:127.0.0.1]:1", "listen must use a numeric 127/8 or ::1 address"},
      {"127.1:80", "listen must use a numeric 127/8 or ::1 address"},
      {"127.0.0.1", "listen must be a numeric loopback host:port"},
      {"[::1]8080", "listen must be a numeric loopback host:port"},
      {":80", "listen must be a numeric loopback host:port"},
      {"127.0.0.1:", "listen must be a numeric loopback host:port"},
      {"127.0.0.1:0", "listen port must be between 1 and 65535"},
      {"127.0.0.1:65536", "listen port must be between 1 and 65535"},
      {"127.0.0.1:-1", "listen port must be between 1 and 65535"},
      {"127.0.0.1:+", "listen port must be between 1 and 65535"},
      {"127.0.0.1:++1", "listen port must be between 1 and 65535"},
      {"127.0.0.1:8o", "listen port must be between 1 and 65535"},
  };
  for (const auto& [text, message] : bad) EXPECT_EQ(normalize_listener(text).error(), message) << text;
}

// The discovery of a router that this test process stands for.
Discovery this_process(const Listener& listener) {
  // The values come from the running process, so the real identity check in bind finds a live
  // process with the same start time and executable.
  auto self = contract::process::inspect(::getpid()).value();
  Discovery d;
  d.owner = "desktop";
  d.router_url = listener.base_url;
  d.deployment_id = "halverine-production";
  d.management_protocol_version = "4";
  d.pid = self.pid;
  d.state = DiscoveryState::DesktopOwned;
  d.identity = RouterIdentity{"desktop", listener.base_url, self.executable, self.started_at, self.executable,
                              "halverine-production", "4", self.pid};
  return d;
}

// auth_protocol is inserted as raw JSON, so the caller supplies the quotes. That lets a case send
// the number 1 in place of the text "1".
std::string version_body(std::string_view auth_protocol = "\"1\"", std::int64_t pid = ::getpid(),
                         std::string_view deployment = "halverine-production") {
  return R"({"version": "0.6.1", "pid": )" + std::to_string(pid) + R"(, "deployment_id": ")" +
         std::string(deployment) + R"(", "management_protocol_version": "4", "upstream_auth": "per_user_mtls",)"
         R"( "auth_protocol_version": )" + std::string(auth_protocol) + "}";
}

// Each line in extra_headers must end in CRLF itself, because the blank line that closes the head
// follows directly.
std::string answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(body);
}

// Answers "/version" with `version` and "/v1/models" with a small catalog.
RawServer::Handler router(std::string version, std::string version_headers = "") {
  // The handler captures by value because it outlives this call and its parameters.
  return [=](const std::string& head, int) -> std::optional<std::string> {
    // The space after the path makes the match exact; "/versions" would get the 404.
    if (head.starts_with("GET /version ")) return answer(version, version_headers);
    if (head.starts_with("GET /v1/models ")) return answer(R"({"data": [{"id": "m2"}, {"id": "a/b"}, {"id": "m1"}]})");
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  };
}

httpget::Deadline soon() { return httpget::Clock::now() + 5s; }

// Fetches over the transport it is given rather than opening a connection, so the tests can count
// connections and see where the key went.
std::expected<std::vector<std::string>, modelcatalog::CatalogError> read_catalog(BoundTransport& transport,
                                                                               const Listener& listener) {
  return modelcatalog::Client{true}.fetch_with(
      transport, soon(), modelcatalog::CatalogRequest{listener.api_url + "/models", secret::Bytes(kKey)});
}

// The version check and the keyed request must share a connection. Otherwise the key could reach a
// different process from the one that was checked.
TEST(TrustedRouter, VersionAndKeyTravelOnOneConnection) {
  RawServer server(router(version_body()));
  const Listener listener = normalize_listener(server.address()).value();
  auto transport = Channel().bind(listener, this_process(listener), soon());
  ASSERT_TRUE(transport) << transport.error().message;
  // The catalog comes back sorted and without "a/b", although the server sends m2, a/b, m1.
  EXPECT_EQ(read_catalog(*transport, listener).value(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(server.connections(), 1);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].text.starts_with("GET /version HTTP/1.1\r\n"));
  // The version request goes out before the router has proved its identity, so it must not carry
  // the key.
  EXPECT_EQ(heads[0].text.find("Authorization"), std::string::npos);
  EXPECT_EQ(heads[1].connection, 0);
  EXPECT_TRUE(heads[1].text.find("Authorization: Bearer " + std::string(kKey) + "\r\n") != std::string::npos);
}

// The version reply is valid but ends the connection. bind still succeeds, and the later fetch has
// to fail instead of dialling again, since a new connection would not have been checked.
TEST(TrustedRouter, AClosedConnectionIsNeverReplaced) {
  RawServer server(router(version_body(), "Connection: close\r\n"));
  const Listener listener = normalize_listener(server.address()).value();
  auto transport = Channel().bind(listener, this_process(listener), soon());
  ASSERT_TRUE(transport) << transport.error().message;
  EXPECT_TRUE(transport->closed());
  EXPECT_EQ(read_catalog(*transport, listener).error(),
            (modelcatalog::CatalogError{ErrorCode::ModelDiscoveryFailed, "model catalog request failed"}));
  // Gives a stray second connection time to show up before the count is taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.received().find(kKey), std::string::npos);
}

// Two outcomes are kept apart. A complete 200 reply whose contents or process do not fit gives
// ModelCatalogStale, while a reply that cannot be used as HTTP, or is too long, gives
// ModelDiscoveryFailed.
TEST(TrustedRouter, BindRefusesWhatDoesNotMatch) {
  struct Case {
    std::string name;
    std::string version_reply;
    ErrorCode code;
    std::function<void(Discovery&)> change = [](Discovery&) {};
  };
  // Pads with spaces after the JSON, so only the length changes. The size must be at least that of
  // the plain body, or the unsigned subtraction wraps round.
  auto padded = [](std::size_t size) {
    std::string body = version_body();
    return answer(body + std::string(size - body.size(), ' '));
  };
  // The change function alters the discovery where the reply itself is good. For "pid 0" both
  // sides are set to 0, which shows that agreement is not enough and the pid must be a real one.
  // In "member twice" the first pid is correct, so the reply is refused for the repeated key.
  const std::vector<Case> cases = {
      {"number 1", answer(version_body("1")), ErrorCode::ModelCatalogStale},
      {"pid 0", answer(version_body("\"1\"", 0)), ErrorCode::ModelCatalogStale,
       [](Discovery& d) { d.identity.pid = 0; }},
      {"other pid", answer(version_body("\"1\"", 1)), ErrorCode::ModelCatalogStale},
      {"another deployment", answer(version_body("\"1\"", ::getpid(), "halverine-staging")), ErrorCode::ModelCatalogStale},
      {"another discovered deployment", answer(version_body()), ErrorCode::ModelCatalogStale,
       [](Discovery& d) { d.deployment_id = "halverine-staging"; }},
      {"a changed process", answer(version_body()), ErrorCode::ModelCatalogStale,
       [](Discovery& d) { d.identity.process_started_at = "2020-01-01T00:00:00.000000000Z"; }},
      {"another binary", answer(version_body()), ErrorCode::ModelCatalogStale,
       [](Discovery& d) { d.identity.binary_path = "/usr/bin/true"; }},
      {"other auth", answer(R"({"pid": 1, "deployment_id": "x", "management_protocol_version": "4",)"
                            R"( "upstream_auth": "none", "auth_protocol_version": "1"})"),
       ErrorCode::ModelCatalogStale},
      {"member twice", answer(R"({"pid": )" + std::to_string(::getpid()) + R"(, "pid": 1, "deployment_id":)"
                              R"( "halverine-production", "management_protocol_version": "4",)"
                              R"( "upstream_auth": "per_user_mtls", "auth_protocol_version": "1"})"),
       ErrorCode::ModelCatalogStale},
      {"not json", answer("{"), ErrorCode::ModelCatalogStale},
      {"65,537 bytes", padded(65537), ErrorCode::ModelDiscoveryFailed},
      {"status 503", "HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n", ErrorCode::ModelDiscoveryFailed},
      {"no framing", "HTTP/1.1 200 OK\r\n\r\n{}", ErrorCode::ModelDiscoveryFailed},
  };
  for (const Case& c : cases) {
    RawServer server(c.version_reply);
    const Listener listener = normalize_listener(server.address()).value();
    Discovery discovery = this_process(listener);
    // Applied after this_process, so everything the case does not touch still matches.
    c.change(discovery);
    auto bound = Channel().bind(listener, discovery, soon());
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().code, c.code) << c.name;
    EXPECT_EQ(bound.error().message, c.code == ErrorCode::ModelCatalogStale ? "trusted router identity changed"
                                                                            : "model catalog request failed");
    EXPECT_FALSE(bound.error().details);
  }

  // 65,536 bytes is the largest version body accepted, one less than the refused case above.
  RawServer exact(padded(65536));
  const Listener listener = normalize_listener(exact.address()).value();
  EXPECT_TRUE(Channel().bind(listener, this_process(listener), soon()));

  // With nothing listening on the port, the failed connection is reported as a discovery failure,
  // not as a changed identity.
  const Listener nobody = normalize_listener("127.0.0.1:" + std::to_string(testing::free_port())).value();
  EXPECT_EQ(Channel().bind(nobody, this_process(nobody), soon()).error().code, ErrorCode::ModelDiscoveryFailed);
}

// Channel takes its connector and its identity check as arguments. With both replaced, bind can
// run against a pid that does not belong to this test.
TEST(TrustedRouter, SubstitutesReplaceConnectAndIdentityCheck) {
  RawServer server(router(version_body("\"1\"", 4242)));
  const Listener listener = normalize_listener("127.0.0.1:1").value();  // never dialled
  Discovery discovery = this_process(listener);
  // The version reply also says 4242, and bind compares the two before it accepts the router.
  discovery.identity.pid = 4242;
  int connects = 0;
  std::vector<contract::process::Identity> checked;
  Channel channel(
      [&](const std::string& listen, Deadline deadline) {
        ++connects;
        EXPECT_EQ(listen, "127.0.0.1:1");
        return httpget::connect(server.address(), deadline);
      },
      [&](const contract::process::Identity& identity, std::string_view) {
        checked.push_back(identity);
        return std::expected<contract::process::Status, contract::process::ProcessError>(
            contract::process::Status::Same);
      });
  auto transport = channel.bind(listener, discovery, soon());
  ASSERT_TRUE(transport) << transport.error().message;
  EXPECT_TRUE(read_catalog(*transport, listener));
  // One connect and one identity check cover both the bind and the catalog fetch.
  EXPECT_EQ(connects, 1);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].pid, 4242);
}

// min_deadline limits a wait to five seconds from now and leaves a nearer deadline unchanged.
TEST(TrustedRouter, DeadlinesAndMatching) {
  const auto far = httpget::Clock::now() + 1h;
  const auto bounded = min_deadline(far);
  EXPECT_LE(bounded, httpget::Clock::now() + 5s);
  // The lower bound leaves almost a second for slow test runs between the call and this check.
  EXPECT_GT(bounded, httpget::Clock::now() + 4s);
  const auto near = httpget::Clock::now() + 1s;
  EXPECT_EQ(min_deadline(near), near);

  const Listener listener = normalize_listener("127.0.0.1:19099").value();
  Discovery d = this_process(listener);
  // The last two values are the auth protocol "1" and the management protocol "4". Both are texts,
  // so swapping them would still compile.
  WireVersion v{d.identity.pid, "halverine-production", "per_user_mtls", "1", "4"};
  EXPECT_TRUE(version_matches(v, d));
  v.management_protocol_version = "3";
  EXPECT_FALSE(version_matches(v, d));
}

}  // namespace
}  // namespace quorlane::manager::trustedrouter
