// The trusted loopback channel against scripted servers: byte-level framing in this process
// (which then is the "router": its pid, its executable, its socket), and foreign listeners in
// child processes that record every byte they receive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "contract/process.h"
#include "desktop/workbench/testing.h"
#include "desktop/workbench/channel.h"
#include "support/child_process.h"
#include "support/time_factor.h"

namespace quorlane::desktop::workbench {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using std::chrono::steady_clock;
namespace process = contract::process;

constexpr std::string_view kDeployment = "halverine-production";

// A listening socket on 127.0.0.1 (or ::1) with a free port.
int listen_loopback(std::uint16_t& port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed storage leaves the port at 0, which makes bind pick a free one.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    size = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *sa;
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  // getsockname has overwritten the storage with the port actually assigned, in network byte
  // order.
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// Serves one connection: for each reply, reads one request head, records it and sends the
// reply; after the last reply it ends its sending side (a script without replies stays silent)
// and records whatever else arrives until the client closes. Returns the record.
std::string serve_script(int listener, const std::vector<std::string>& replies) {
  std::string record;
  int c = ::accept(listener, nullptr, nullptr);
  // accept fails when finish() shuts the listener down before a client has come; the record is
  // then empty.
  if (c < 0) return record;
  char byte;
  for (const std::string& reply : replies) {
    std::string head;
    // Heads end at the blank line, and a request body is not parsed. The bytes of a POST body
    // therefore turn up at the front of the next head, which keeps the record in wire order.
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(c, &byte, 1, 0) != 1) goto drain;
      head.push_back(byte);
    }
    record += head;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  // Ending the sending side lets a client that waits for more bytes see the end of the stream at
  // once. A silent script must skip this, or its client would see that end instead of running into
  // its deadline.
  if (!replies.empty()) ::shutdown(c, SHUT_WR);
drain:
  // This loop ends only when the client closes or the connection fails, so whoever waits for the
  // record must hang up first.
  for (char buf[4096];;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    record.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c);
  return record;
}

// Runs serve_script on its own thread for one connection. Declare the server before the session
// that uses it: locals are destroyed in reverse order, so the session closes first and the join in
// finish() can return.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies, bool v6 = false) : replies_(std::move(replies)) {
    // The socket listens before the thread starts, so port() is valid as soon as the constructor
    // returns and an early connection waits in the backlog.
    listener_ = listen_loopback(port_, v6);
    thread_ = std::thread([this] { record_ = serve_script(listener_, replies_); });
  }
  ~ScriptedServer() { finish(); }
  std::uint16_t port() const { return port_; }
  // Waits for the client to hang up; every byte received.
  const std::string& finish() {
    // The joinable check lets a test call finish() and the destructor call it again. The shutdown
    // wakes an accept that no client ever reached, and the descriptor is closed after the join so
    // that the thread cannot use a number that has been given out again.
    if (thread_.joinable()) {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
      ::close(listener_);
    }
    return record_;
  }

 private:
  std::vector<std::string> replies_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // Written by the thread and read after the join in finish(), which is why it needs no lock.
  std::string record_;
  std::thread thread_;
};

// Extra headers are pasted in as they are, so each must bring its own CRLF. For example,
// reply("{}") gives the status line, "Content-Length: 2", a blank line and the two bytes.
std::string reply(std::string_view body, std::string_view headers = "",
                  std::string_view status_line = "HTTP/1.1 200 OK") {
  return std::string(status_line) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The pid is inserted as raw JSON, so a caller can pass a number, a quoted string or padded
// digits.
std::string version_body(std::string pid, std::string_view deployment = kDeployment,
                         bool upstream_auth = true) {
  std::string body = "{\"pid\":" + pid + ",\"deployment_id\":\"" + std::string(deployment) +
                     "\",\"management_protocol_version\":\"4\",\"auth_protocol_version\":\"1\"";
  // Passing false leaves the member out altogether instead of giving it another value.
  if (upstream_auth) body += ",\"upstream_auth\":\"per_user_mtls\"";
  return body + ",\"version\":\"0.6.1\"}";
}

// The pid is that of the test process, which also owns the listening socket, so this answer agrees
// with target_for(getpid(), ...).
std::string version_ok() { return reply(version_body(std::to_string(::getpid())), "Content-Type: application/json\r\n"); }
std::string health_ok() { return reply("{\"status\":\"ok\",\"upstream\":\"reachable\"}"); }

// Describes a live process as the expected router. Start time and executable come from inspecting
// that process, so a test that expects a refusal must differ in the reply or in who owns the
// socket.
TrustTarget target_for(pid_t pid, std::uint16_t port) {
  auto me = process::inspect(pid);
  EXPECT_TRUE(me.has_value());
  TrustTarget t;
  t.listen = "127.0.0.1:" + std::to_string(port);
  t.deployment_id = std::string(kDeployment);
  t.management_protocol_version = "4";
  // EXPECT_TRUE does not leave the helper, so this check keeps a failed inspection from being
  // dereferenced.
  if (me) {
    t.start_identity = me->started_at;
    t.executable = me->executable;
    t.expected_executable = me->executable;
  }
  t.pid = pid;
  return t;
}

// Default arguments are evaluated at each call, so every request that relies on this one gets its
// own five seconds.
Deadline soon(std::chrono::milliseconds d = 5s) { return steady_clock::now() + d; }

CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

Result<BoundSession> connect_to(const ScriptedServer& server, Deadline deadline = soon()) {
  return BoundSession::connect(target_for(::getpid(), server.port()), {}, deadline, no_cancel());
}

// Sends the test key, which makes this the request that must not go out before the identity checks
// have passed.
Result<ChannelReply> get(BoundSession& s, std::string_view path = "/v1/models",
                         std::uint64_t limit = kCatalogBodyLimit) {
  return s.request("GET", path, std::string_view("Bearer sk-test"), {}, soon(), limit, true);
}

// --- Heads and addresses ----------------------------------------------------------------------

TEST(ChannelHead, ParsesTheFieldsThatMatter) {
  struct Case {
    std::string block;
    Result<ReplyHead> expected;
  };
  auto head = [](std::uint16_t status, bool close, std::optional<std::uint64_t> length, bool chunked,
                 std::string type) { return Result<ReplyHead>(ReplyHead{status, close, length, chunked, type}); };
  auto fail = [](WorkbenchError e) { return Result<ReplyHead>(std::unexpected(e)); };
  // The rows fix several choices. HTTP/1.0 closes unless keep-alive is given; a later Connection
  // line overrides an earlier one, while close wins within a single line. "Content-Length : 9" has
  // a space before its colon and is not taken as a length. 65535 is the largest status that fits
  // 16 bits, and 18446744073709551616 is 2^64, one too many for the length. Upgrade is an identity
  // failure, not a malformed head.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", head(200, false, {}, false, "")},
      {"HTTP/1.0 200 OK\r\n\r\n", head(200, true, {}, false, "")},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", head(200, false, {}, false, "")},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n\r\n", head(200, true, {}, false, "")},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", head(200, false, {}, false, "")},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", head(200, false, {}, true, "")},
      {"HTTP/1.1 200 OK\r\ncontent-length: +5\r\n\r\n", head(200, false, 5, false, "")},
      {"HTTP/1.1 200 OK\r\nContent-Type: Application/JSON\r\n\r\n", head(200, false, {}, false, "application/json")},
      {"  HTTP/1.1   +404  \r\nno colon here\r\nContent-Length : 9\r\n\r\n", head(404, false, {}, false, "")},
      {"HTTP/1.1 65535\r\n\r\n", head(65535, false, {}, false, "")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/1.1 65536 OK\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/2 200 OK\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/1.1\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", fail(WorkbenchError::NotReady)},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n\r\n", fail(WorkbenchError::Identity)},
  };
  // Whole results are compared, so a row that fails with the wrong error is caught as well as one
  // that wrongly succeeds.
  for (const auto& c : cases) EXPECT_EQ(parse_headers(c.block), c.expected) << c.block;
}

TEST(ChannelAddress, OnlyLoopbackLiteralsAndNoLookup) {
  // Any address in 127/8 will do, the brackets around ::1 are optional, and a plus sign before the
  // port is accepted.
  for (std::string_view ok : {"127.0.0.1:9000", "127.4.5.6:9000", "[::1]:9000", "::1:80", "127.0.0.1:+80"}) {
    EXPECT_TRUE(parse_listen(ok)) << ok;
  }
  // Besides bad ports and outside addresses, this list holds names that would need a lookup, a
  // short form (127), an octet with a leading zero and an IPv4-mapped address.
  const std::vector<std::string_view> refused = {
      "127.0.0.1:0", "127.0.0.1:", "127.0.0.1", "127.0.0.1:65536", "localhost:8080", "localhost:1",
      "127.evil.example:1", "127:80", "10.0.0.1:80", "0.0.0.0:80", "[::2]:80", "[::1]80",
      "127.0.0.01:80", "::ffff:127.0.0.1:80"};
  int dialled = 0;
  ChannelHooks hooks;
  // Takes the place of the real dial and counts calls. The count must stay 0, which shows that an
  // address is refused before any connection attempt.
  hooks.connect = [&](std::string_view) -> std::expected<fs::Fd, int> {
    ++dialled;
    return std::unexpected(ECONNREFUSED);
  };
  for (std::string_view listen : refused) {
    EXPECT_EQ(failure(parse_listen(listen)), WorkbenchError::Identity) << listen;
    TrustTarget t;
    t.listen = std::string(listen);
    auto s = BoundSession::connect(t, hooks, soon(), no_cancel());
    EXPECT_EQ(failure(s), WorkbenchError::Identity) << listen;
  }
  EXPECT_EQ(dialled, 0);
}

// A chunk size near 2^64 after some bytes must not wrap past the limit.
TEST(ChannelChunks, SizeNearTheTopOfTheRangeIsTooLarge) {
  // The first chunk is 0xa, or 10 bytes, and the empty string is the line that ends its data. The
  // next size is 2^64 - 5, so a plain 64-bit sum of 10 and that size would wrap to 5 and slip
  // under the limit of 100.
  std::vector<std::string> lines = {"a", "", "fffffffffffffffb"};
  std::size_t next = 0;
  std::size_t exact_calls = 0;
  ChunkSource source;
  source.line = [&]() -> Result<std::string> {
    // Running out of lines gives a different error from the expected one, so reading on past the
    // huge size would show up.
    if (next >= lines.size()) return std::unexpected(WorkbenchError::NotReady);
    return lines[next++];
  };
  source.exact = [&](char* into, std::size_t size) -> Result<void> {
    ++exact_calls;
    std::memset(into, 'x', size);
    return {};
  };
  EXPECT_EQ(failure(read_chunked_body(source, 100)), WorkbenchError::ImageTooLarge);
  // The single call is for the 10-byte chunk; the oversized one is refused before any of its data
  // is requested.
  EXPECT_EQ(exact_calls, 1u);

  // Surrounding spaces, a plus sign and an extension are ignored, leaving 0x1F = 31. Sixteen f
  // digits are the largest value that fits; a 1 with sixteen zeros is 2^64 and is refused.
  EXPECT_EQ(parse_chunk_size(" +1F ; ext=1"), 31u);
  EXPECT_EQ(parse_chunk_size("ffffffffffffffff"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(parse_chunk_size("10000000000000000"));
  EXPECT_FALSE(parse_chunk_size("-1"));
  EXPECT_FALSE(parse_chunk_size(""));
  EXPECT_FALSE(parse_chunk_size("0x5"));
}

// --- One connection, byte by byte ---------------------------------------------------------------

TEST(ChannelWire, WritesExactRequestsAndReadsEachFraming) {
  // Pads the head to exactly 65,536 bytes, blank line included, the size that must still be
  // accepted. The next test sends one that is larger.
  const std::string pad(65'536 - std::string("HTTP/1.1 200 OK\r\nX-Pad: \r\n\r\n").size(), 'p');
  // The third reply names both framings but its body is plain, so it reads correctly only if
  // Content-Length wins. In the fourth, 1021 zeros and a 6 make a chunk line of 1,022 bytes, which
  // is accepted; 1,023 is refused in the next test. The fifth has no framing at all and counts as
  // an empty body, so the connection stays usable.
  ScriptedServer server({
      version_ok(),
      health_ok(),
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n" + std::string(1021, '0') +
          "6\r\n world\r\n0\r\nX-Trailer: ignored\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\n\r\n",
      reply("{}", "Connection: close\r\n"),
  });
  auto s = connect_to(server);
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // result that holds a session.
  ASSERT_TRUE(s) << code(s.error());
  EXPECT_FALSE(s->closed());

  auto by_length = get(*s);
  ASSERT_TRUE(by_length) << code(by_length.error());
  EXPECT_EQ(by_length->body, "hello");
  auto chunked = s->request("POST", "/v1/chat", std::string_view("Bearer sk-test"), "{}", soon(), 100, true);
  ASSERT_TRUE(chunked) << code(chunked.error());
  EXPECT_EQ(chunked->body, "hello world");
  // Exactly one line after the last chunk was consumed: the next head reads cleanly.
  auto unframed = get(*s);
  ASSERT_TRUE(unframed) << code(unframed.error());
  EXPECT_EQ(unframed->body, "");
  auto big_head = get(*s);
  ASSERT_TRUE(big_head) << code(big_head.error());
  auto closing = get(*s);
  ASSERT_TRUE(closing) << code(closing.error());
  EXPECT_TRUE(closing->close);
  EXPECT_TRUE(s->closed());
  // Once a reply has announced the close, a further request is turned away with Redial, which
  // tells the caller to open a new connection.
  EXPECT_EQ(failure(get(*s)), WorkbenchError::Redial);
  // Overwriting the result destroys the session and closes its socket. Without that, the server
  // would still be draining and finish() would block.
  s = std::unexpected(WorkbenchError::Busy);  // hangs up

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth_get = "GET /v1/models HTTP/1.1\r\n" + host +
                               "Authorization: Bearer sk-test\r\nConnection: keep-alive\r\n\r\n";
  // The two identity requests carry no Authorization line; the key first appears in the third
  // request. The POST body "{}" is followed directly by the next GET, since nothing separates them
  // on the wire.
  std::string expected = "GET /version HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n" +
                         "GET /health HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n" + auth_get +
                         "POST /v1/chat HTTP/1.1\r\n" + host +
                         "Authorization: Bearer sk-test\r\nContent-Type: application/json\r\n"
                         "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n{}" +
                         auth_get + auth_get + auth_get;
  // Nothing was written for the request refused on the closed connection.
  EXPECT_EQ(server.finish(), expected);
}

TEST(ChannelWire, EachBrokenReplyFailsWithItsError) {
  struct Case {
    std::string name;
    std::string reply;
    WorkbenchError error;
    // Applies to the rows that name no limit. It is why a Content-Length of 101 is refused.
    std::uint64_t limit = 100;
  };
  // The oversized chunk row sends 0x40 = 64 bytes and then announces 64 more. 128 exceeds 100, so
  // the second size line alone must fail, and no data follows it. A redirect or an upgrade header
  // is an identity failure even after a good handshake, while status 101 asks for a redial.
  const std::vector<Case> cases = {
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70'000, 'p'), WorkbenchError::NotReady},
      {"chunk line of 1,023 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1022, '0') + "5\r\nhello\r\n0\r\n\r\n",
       WorkbenchError::NotReady},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", WorkbenchError::NotReady},
      {"chunk data not followed by an empty line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", WorkbenchError::NotReady},
      {"chunk line not UTF-8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;\xff\r\n",
       WorkbenchError::NotReady},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n40\r\n",
       WorkbenchError::ImageTooLarge},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", WorkbenchError::ImageTooLarge},
      {"end inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc",
       WorkbenchError::NotReady},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", WorkbenchError::NotReady},
      {"redirect", reply("{}", "Location: http://example.com/\r\n", "HTTP/1.1 302 Found"), WorkbenchError::Identity},
      {"upgrade header", reply("{}", "Upgrade: h2c\r\n"), WorkbenchError::Identity},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", WorkbenchError::Redial},
  };
  for (const auto& c : cases) {
    // Each row gets a new server and connection, with two good identity replies first, so the
    // error can only come from the third reply.
    ScriptedServer server({version_ok(), health_ok(), c.reply});
    auto s = connect_to(server);
    ASSERT_TRUE(s) << c.name << ": " << code(s.error());
    std::string_view expected_code = code(c.error);
    auto r = get(*s, "/v1/models", c.limit);
    EXPECT_EQ(code(failure(r)), expected_code) << c.name;
  }
}

TEST(ChannelWire, IdentityRepliesOfThisProcess) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::optional<WorkbenchError> error;  // nothing: connected
  };
  // A length of 70000 is refused from the head alone, as no body is sent. The 65,537-byte version
  // is valid JSON padded with spaces, so only its size can be at fault. The repeated pid row drops
  // the opening brace of a good body and puts {"pid":1, in front, giving two pid members. A
  // connection that closes after either identity reply is no use for later requests and gives
  // Redial. Unhealthy answers are NotReady, but a redirect from /health is still Identity.
  const std::vector<Case> cases = {
      {"HTTP/1.0 keep-alive", {reply(version_body(me), "Connection: keep-alive\r\n", "HTTP/1.0 200 OK"), health_ok()}, {}},
      {"HTTP/1.0 without keep-alive", {reply(version_body(me), "", "HTTP/1.0 200 OK")}, WorkbenchError::Redial},
      {"health says close", {version_ok(), reply("{\"status\":\"ok\"}", "Connection: close\r\n")}, WorkbenchError::Redial},
      {"version of 70,000 bytes", {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"}, WorkbenchError::ImageTooLarge},
      {"version of 65,537 bytes",
       {reply(version_body(me) + std::string(65'537 - version_body(me).size(), ' '))}, WorkbenchError::Identity},
      {"upgrade content type", {reply(version_body(me), "Content-Type: application/x-upgrade+json\r\n")}, WorkbenchError::Identity},
      {"version 404", {reply(version_body(me), "", "HTTP/1.1 404 Not Found")}, WorkbenchError::Identity},
      {"pid as text", {reply(version_body("\"" + me + "\""))}, WorkbenchError::Identity},
      {"pid repeated", {reply("{\"pid\":1," + version_body(me).substr(1))}, WorkbenchError::Identity},
      {"trailing bytes", {reply(version_body(me) + " x")}, WorkbenchError::Identity},
      {"other management protocol",
       {reply("{\"pid\":" + me + ",\"deployment_id\":\"halverine-production\",\"upstream_auth\":\"per_user_mtls\","
              "\"auth_protocol_version\":\"1\",\"management_protocol_version\":\"5\"}")},
       WorkbenchError::Identity},
      {"health degraded", {version_ok(), reply("{\"status\":\"degraded\"}")}, WorkbenchError::NotReady},
      {"health 503", {version_ok(), reply("{\"status\":\"ok\"}", "", "HTTP/1.1 503 Unavailable")}, WorkbenchError::NotReady},
      {"health unreadable", {version_ok(), reply("{\"status\":1}")}, WorkbenchError::NotReady},
      {"health redirect", {version_ok(), reply("{}", "", "HTTP/1.1 307 Temporary Redirect")}, WorkbenchError::Identity},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.replies);
    auto s = connect_to(server);
    if (!c.error) {
      EXPECT_TRUE(s) << c.name << ": " << code(s.error());
    } else {
      // Comparing the code texts instead of the enum values makes a failed row readable.
      EXPECT_EQ(code(failure(s)), code(*c.error)) << c.name;
    }
  }
}

// Over ::1 the server end is found in the IPv6 socket table.
TEST(ChannelWire, ConnectsOverIpv6Loopback) {
  ScriptedServer server({version_ok(), health_ok(), reply("{}")}, true);
  TrustTarget target = target_for(::getpid(), server.port());
  // target_for writes an IPv4 address, so it is replaced here; the Host line checked below must
  // carry the same bracketed form.
  target.listen = "[::1]:" + std::to_string(server.port());
  auto s = BoundSession::connect(target, {}, soon(), no_cancel());
  ASSERT_TRUE(s) << code(s.error());
  ASSERT_TRUE(get(*s));
  s = std::unexpected(WorkbenchError::Busy);
  EXPECT_NE(server.finish().find("Host: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

TEST(ChannelWire, DeadlinesRefusalsAndCancelling) {
  // Refused: nothing listens on a port just released.
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  // A refused dial is reported as Timeout, the same error as a server that does not answer.
  auto refused = BoundSession::connect(target_for(::getpid(), port), {}, soon(), no_cancel());
  EXPECT_EQ(failure(refused), WorkbenchError::Timeout);

  // A server that accepts and never answers: the deadline bounds the whole exchange.
  ScriptedServer silent({});
  auto start = steady_clock::now();
  auto quiet = connect_to(silent, soon(300ms));
  EXPECT_EQ(failure(quiet), WorkbenchError::Timeout);
  // The scaled allowance on top of the 300 ms absorbs a slow machine; the point is that the wait
  // is bounded.
  EXPECT_LT(steady_clock::now() - start, 300ms + scaled(3s));

  // A deadline that has already passed fails the same way.
  auto passed = connect_to(silent, steady_clock::now() - 1ms);
  EXPECT_EQ(failure(passed), WorkbenchError::Timeout);

  auto cancel = std::make_shared<std::atomic<bool>>(true);
  ScriptedServer unused({});
  // The flag is set before the call, so connect must notice it without any event on the socket.
  auto c = BoundSession::connect(target_for(::getpid(), unused.port()), {}, soon(), cancel);
  EXPECT_EQ(failure(c), WorkbenchError::Cancelled);

  // Cancelled between requests: nothing more is written.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The third reply stays unsent, because no further request reaches the server.
  ScriptedServer server({version_ok(), health_ok(), reply("{}")});
  auto s = BoundSession::connect(target_for(::getpid(), server.port()), {}, soon(), flag);
  ASSERT_TRUE(s) << code(s.error());
  flag->store(true);
  EXPECT_EQ(failure(get(*s)), WorkbenchError::Cancelled);
  // The cancel flag takes precedence: a path without a leading slash still reports Cancelled.
  EXPECT_EQ(failure(s->request("GET", "no-slash", {}, {}, soon(), 10, true)),
            WorkbenchError::Cancelled);
  // With the flag cleared, bad input is judged on its own. A space in the path would split the
  // request line, and CR LF in the authorization value would add a header line "X: y".
  flag->store(false);
  EXPECT_EQ(failure(s->request("GET", "/a b", {}, {}, soon(), 10, true)),
            WorkbenchError::NotReady);
  EXPECT_EQ(failure(s->request("GET", "/", std::string_view("Bearer a\r\nX: y"), {}, soon(), 10, true)),
            WorkbenchError::NotReady);
  s = std::unexpected(WorkbenchError::Busy);
  EXPECT_EQ(server.finish().find("/v1/models"), std::string::npos);
}

TEST(ChannelWire, MapsIoErrors) {
  // A socket call that runs into its time limit can report EAGAIN, so it counts as a timeout; a
  // reset or a broken pipe means the peer has gone.
  EXPECT_EQ(map_io(EAGAIN), WorkbenchError::Timeout);
  EXPECT_EQ(map_io(EWOULDBLOCK), WorkbenchError::Timeout);
  EXPECT_EQ(map_io(ETIMEDOUT), WorkbenchError::Timeout);
  EXPECT_EQ(map_io(ECONNRESET), WorkbenchError::NotReady);
  EXPECT_EQ(map_io(EPIPE), WorkbenchError::NotReady);
}

// --- Foreign listeners ------------------------------------------------------------------------

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give a negative index after the shift. For
  // example, CR is 0x0d and becomes "0d".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; the bound i + 1 leaves out a lone last digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr std::string_view kOwnPid = "@OWN_PID@";  // 9 bytes, replaced by the child's pid

// A listener in a child process that serves `replies` (with its own pid in place of kOwnPid)
// and reports every byte it received.
class ForeignListener {
 public:
  explicit ForeignListener(std::vector<std::string> replies)
      : child_(testing::ChildProcess::start([replies](testing::ChildChannel& channel) mutable {
          std::uint16_t port = 0;
          int listener = listen_loopback(port);
          char pid[16];
          // Padding to nine characters keeps each body as long as the Content-Length computed
          // while the marker was still in it. Pid 4321 becomes five spaces and 4321, and JSON
          // allows spaces before a number.
          std::snprintf(pid, sizeof pid, "%9d", static_cast<int>(::getpid()));
          for (auto& r : replies) {
            // Searching again from the start ends once every marker is gone, since spaces and
            // digits cannot form a new one.
            for (auto at = r.find(kOwnPid); at != std::string::npos; at = r.find(kOwnPid)) {
              r.replace(at, kOwnPid.size(), pid);
            }
          }
          // Sent after the socket is listening, so the parent can connect as soon as it has read
          // the port. The second message follows once the client has hung up, in hex so that
          // arbitrary bytes travel as plain text.
          channel.send(std::to_string(port));
          channel.send(to_hex(serve_script(listener, replies)));
          return 0;
        })) {
    // Waits for the child's first message. Port 0 stands for a child that sent none, and the test
    // checks for it.
    port_ = static_cast<std::uint16_t>(std::stoi(child_.receive().value_or("0")));
  }
  pid_t pid() const { return child_.pid(); }
  std::uint16_t port() const { return port_; }
  // Takes the child's second and last message, so call it once, after the session is closed.
  std::string record() { return from_hex(child_.receive().value_or("")); }

 private:
  testing::ChildProcess child_;
  std::uint16_t port_ = 0;
};

TEST(ChannelForeign, ListenersThatAreNotTheRouterNeverSeeTheKey) {
  const std::string parent = std::to_string(::getpid());
  const std::string own(kOwnPid);
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    bool target_is_child;  // else the target is this process, the "router"
    WorkbenchError error;
  };
  // In the second row the reply quotes the pid of the expected router, but the socket belongs to
  // the child. Nothing in the reply gives that away, so connect has to look at who owns the other
  // end.
  const std::vector<Case> cases = {
      {"wrong pid", {reply(version_body("1"))}, true, WorkbenchError::Identity},
      {"the router's pid quoted by another process", {reply(version_body(parent)), health_ok()}, false,
       WorkbenchError::Identity},
      {"other deployment id", {reply(version_body(own, "halverine-staging"))}, true, WorkbenchError::Identity},
      {"no upstream_auth", {reply(version_body(own, kDeployment, false))}, true, WorkbenchError::Identity},
      {"redirect", {reply(version_body(own), "Location: /x\r\n", "HTTP/1.1 301 Moved")}, true, WorkbenchError::Identity},
      {"upgrade", {reply(version_body(own), "Upgrade: h2c\r\nConnection: upgrade\r\n")}, true, WorkbenchError::Identity},
      {"HTTP/1.0 without keep-alive", {reply(version_body(own), "", "HTTP/1.0 200 OK")}, true, WorkbenchError::Redial},
      {"health degraded", {reply(version_body(own)), reply("{\"status\":\"degraded\"}")}, true, WorkbenchError::NotReady},
  };
  for (const auto& c : cases) {
    ForeignListener listener(c.replies);
    ASSERT_NE(listener.port(), 0) << c.name;
    auto target = target_for(c.target_is_child ? listener.pid() : ::getpid(), listener.port());
    {
      // The inner scope closes the session, even one that wrongly connected, before record() waits
      // for the child to see the hang-up.
      auto s = BoundSession::connect(target, {}, soon(), no_cancel());
      EXPECT_EQ(code(failure(s)), code(c.error)) << c.name;
    }
    const std::string record = listener.record();
    EXPECT_TRUE(record.starts_with("GET /version HTTP/1.1\r\n")) << c.name;
    // Leaving out the first letter matches the header name with either a capital or a small a.
    EXPECT_EQ(record.find("uthorization"), std::string::npos) << c.name;
    EXPECT_EQ(record.find("sk-"), std::string::npos) << c.name;
    // Identity failures must stop the exchange after /version. The degraded row has to reach
    // /health, so it is not held to this.
    if (c.error == WorkbenchError::Identity) {
      EXPECT_EQ(record.find("/health"), std::string::npos) << c.name;
    }
  }
}

// The child itself, when it tells the truth, passes: the check follows the socket, not the port.
TEST(ChannelForeign, AChildThatIsTheTargetConnects) {
  // This is the counterpart to the refusals above: without it, a connect that turned away every
  // child process would pass them all.
  ForeignListener listener({reply(version_body(std::string(kOwnPid))), health_ok()});
  auto s = BoundSession::connect(target_for(listener.pid(), listener.port()), {}, soon(), no_cancel());
  EXPECT_TRUE(s) << code(s.error());
}

}  // namespace
}  // namespace quorlane::desktop::workbench
