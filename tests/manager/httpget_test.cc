// The loopback GET client against a raw socket that sends exact bytes.

#include "manager/httpget.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <thread>

#include "manager/raw_server.h"
#include "support/time_factor.h"

namespace quorlane::manager::httpget {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using testing::RawServer;

// Runs the GET client over real loopback connections to a RawServer that replies with a prepared
// string, so framing, limits and deadlines are tested to the byte. connect opens a stream to a
// numeric address; request then sends one GET on its descriptor and parses the reply, and both
// give an empty result on failure. The close flag of a response tells whether the connection may
// carry another request. Deadlines are points in time, not durations, so one deadline can span
// several waits; the helper below makes one from a duration.
Deadline in(std::chrono::nanoseconds d) { return Clock::now() + d; }

// Bytes waiting unread on the client's socket, once `expected` have arrived (or 2 s passed).
int unread(int fd, int expected) {
  // FIONREAD counts the waiting bytes without taking them, so polling does not disturb what is
  // being measured.
  int waiting = 0;
  // The server's bytes may arrive in pieces, and a single look could come too early. The sleep
  // stands in the loop's last clause, so reaching the expected count leaves at once.
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    ::ioctl(fd, FIONREAD, &waiting);
    if (waiting >= expected) break;
  }
  // The last count is returned even when time ran out or more arrived than expected, so the
  // caller's equality check fails with the real number.
  return waiting;
}

// Most rows keep the default limit; the row about a chunk past the limit sets 5.
struct Case {
  std::string name;
  std::string reply;
  std::optional<HttpResponse> expected;  // nothing: no response
  std::size_t limit = 65536;
};

// Two missing responses are equal, a missing and a present one are not. After the first line, an
// empty a means that b is empty too, so b is dereferenced only when both hold a value.
bool same(const std::optional<HttpResponse>& a, const std::optional<HttpResponse>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->status == b->status && a->body == b->body && a->close == b->close);
}

// The default deadline is evaluated anew at each call, so a row gets its full five seconds however
// long the earlier rows took.
std::optional<HttpResponse> ask(RawServer& server, std::size_t limit, Deadline deadline = in(5s)) {
  auto stream = connect(server.address(), in(5s));
  if (!stream) {
    // An empty result is also what many rows expect. Without this failure, a connection that never
    // came about would pass for a refused reply.
    ADD_FAILURE() << "connect failed";
    return std::nullopt;
  }
  return request(stream->get(), server.address(), "/version", std::nullopt, deadline, limit);
}

HttpResponse ok(std::uint16_t status, std::string body, bool close) { return HttpResponse{status, std::move(body), close}; }

// A reply needs one clear end: a single Content-Length, chunked coding, or a 204 or 304 status,
// which has no body. A 200 with none of these is refused instead of being read until the server
// closes. Two lengths are refused even when they agree, and so is a length beside chunked in
// either order. A Transfer-Encoding without chunked does not count as framing, so the length then
// applies.
TEST(HttpGet, ResponsesAsTheyAreFramed) {
  const std::string exact_head = [] {
    // A header block of exactly 65,536 bytes that ends with its blank line.
    std::string head = "HTTP/1.1 204 No Content\r\nX-Pad: ";
    // The 4 stands for the two line ends appended below. The text so far is 32 bytes, so 65,500
    // letters are added and 32 + 65,500 + 4 gives exactly 65,536. Status 204 needs no length, so
    // nothing has to follow the head.
    head.append(kMaxHeaderBytes - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  }();
  // Some rows sit right on a boundary. 18446744073709551616 is 2^64, one more than 64 bits can
  // hold, and 70000 is above 65535. The chunk size of 17 digits has the value 2 and is still
  // refused, so the number of digits is bounded, not just the value. With a limit of 5, chunks of
  // 3 and 3 make 6: the result is nothing, not the first three bytes.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ok(200, "hello", false)},
      {"plus sign length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nhi", ok(200, "hi", false)},
      {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", ok(204, "", false)},
      {"304 without length", "HTTP/1.1 304 Not Modified\r\n\r\n", ok(304, "", false)},
      {"200 without framing", "HTTP/1.1 200 OK\r\n\r\nhello", std::nullopt},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ok(200, "", true)},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       ok(200, "", false)},
      {"close token in any case", "HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\nContent-Length: 0\r\n\r\n",
       ok(200, "", true)},
      {"later connection header decides",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nconnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       ok(200, "", false)},
      {"names without case", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok", ok(200, "ok", false)},
      {"exact limit read", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'),
       ok(200, std::string(65536, 'x'), false)},
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5;name=x\r\nhello\r\n0\r\n\r\n",
       ok(200, "hello", false)},
      {"chunked repeated", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       ok(200, "ab", false)},
      {"transfer-encoding without chunked is ignored",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", ok(200, "ab", false)},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", std::nullopt},
      {"length then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"chunked then length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", std::nullopt},
      {"two plus signs", "HTTP/1.1 200 OK\r\nContent-Length: ++1\r\n\r\nx", std::nullopt},
      {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", std::nullopt},
      {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\nab", std::nullopt},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      // The status line is the head's first line, its pieces cut at each white-space character.
      {"tab after the version", "HTTP/1.1\t204\tNo Content\r\n\r\n", ok(204, "", false)},
      {"status without a reason", "HTTP/1.1 204\r\n\r\n", ok(204, "", false)},
      {"space before the version", " HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"carriage returns before the version", "\r\rHTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"empty line before the status line", "\r\nHTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
      {"two spaces before the status", "HTTP/1.1  204 No Content\r\n\r\n", std::nullopt},
      {"version alone", "HTTP/1.1\r\n\r\n", std::nullopt},
      {"version and a space alone", "HTTP/1.1 \r\n\r\n", std::nullopt},
      {"plus sign status", "HTTP/1.1 +204 No Content\r\n\r\n", std::nullopt},
      {"status past 16 bits", "HTTP/1.1 70000 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"chunk data without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
       std::nullopt},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt},
      {"chunk size of 17 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000002\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"chunk line of 1,024 bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1024, '1'),
       std::nullopt},
      {"lone line feed ends no line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"head of 65,536 bytes without its end", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'p'),
       std::nullopt},
      {"head of exactly 65,536 bytes", exact_head, ok(204, "", false)},
      {"chunk past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       std::nullopt, 5},
  };
  for (const Case& c : cases) {
    // A new server and connection for each row, so bytes left over from a refused reply cannot be
    // read as the start of the next one.
    RawServer server(c.reply);
    auto got = ask(server, c.limit);
    // Bodies can be 65,536 bytes long, so a failure prints the size instead of the content.
    EXPECT_TRUE(same(got, c.expected)) << c.name << ": got "
                                       << (got ? std::to_string(got->status) + " close=" + std::to_string(got->close) +
                                                     " body bytes " + std::to_string(got->body.size())
                                               : "nothing");
  }
}

TEST(HttpGet, SendsOneExactRequest) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  // The host differs from the address connected to, which shows that the Host header comes from
  // the argument and not from the socket.
  ASSERT_TRUE(request(stream->get(), "127.0.0.1:1", "/v1/models", "Bearer x", in(5s), 10));
  // Must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(server.heads().size(), 1u);
  // The whole text is compared, so order, spacing and line ends of the headers count. The
  // authorization value goes out as given, with no scheme put before it.
  EXPECT_EQ(server.heads()[0].text,
            "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer x\r\n"
            "Connection: keep-alive\r\n\r\n");
}

// Input that would break the request's own lines must be refused before the first byte goes out,
// not after part of a head was written.
TEST(HttpGet, BadInputSendsNothing) {
  struct Input {
    std::string host, path;
    std::optional<std::string> authorization;
  };
  // Each row has one bad field: a host with a space, an empty one or one with a carriage return; a
  // path without its leading slash, empty, or with white space; and an authorization value whose
  // line end would start a header of its own.
  for (const Input& input : std::vector<Input>{{"a b", "/p", {}},
                                               {"", "/p", {}},
                                               {"h\r", "/p", {}},
                                               {"h", "p", {}},
                                               {"h", "", {}},
                                               {"h", "/a b", {}},
                                               {"h", "/p\n", {}},
                                               {"h", "/p", "Bearer a\r\nX-Injected: 1"}}) {
    // The server would answer a request properly, so the empty result below can only come from the
    // client's refusal.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    {
      auto stream = connect(server.address(), in(5s));
      ASSERT_TRUE(stream);
      std::optional<std::string_view> authorization;
      // The view borrows the row's string, which outlives the call.
      if (input.authorization) authorization = *input.authorization;
      EXPECT_FALSE(request(stream->get(), input.host, input.path, authorization, in(5s), 10))
          << input.host << " " << input.path;
    }
    // Once the client is gone the server has seen all it will see.
    for (int i = 0; i < 100 && server.connections() == 0; ++i) std::this_thread::sleep_for(5ms);
    // The loop above ends as soon as a connection is counted, which can be before its bytes are
    // read. The extra pause gives stray bytes time to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.received(), "") << input.host << " " << input.path;
  }
}

TEST(HttpGet, OversizedLengthIsNotReadAndClosesTheConnection) {
  // 70,000 announced, 1,000 sent: the client must leave them on the socket.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(1000, 'b'));
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  auto response = request(stream->get(), server.address(), "/version", std::nullopt, in(5s), 65536);
  // A length past the limit still gives a response, unlike a chunked body past the limit, which
  // gives none.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The body has the size of the limit but holds only zero bytes: none of the server's 'b' bytes
  // may appear in it.
  EXPECT_EQ(response->body, std::string(65536, '\0'));
  // The unread body would be taken for the start of the next reply, so the connection must not be
  // used again.
  EXPECT_TRUE(response->close);
  // Exactly the 1,000 bytes sent after the head are still waiting, so the client took the head and
  // nothing more.
  EXPECT_EQ(unread(stream->get(), 1000), 1000);
}

TEST(HttpGet, HugeChunkSizeFailsBeforeAnyData) {
  // After a first chunk, "so far + size" would wrap to 1: the size is compared with what is left.
  RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nFFFFFFFFFFFFFFFF\r\n" +
                   std::string(500, 'c'));
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  // Two bytes of the limit are used, so 1,048,574 are left and the announced size is far above
  // that. A wrapped sum of 1 would have passed the limit.
  EXPECT_FALSE(request(stream->get(), server.address(), "/version", std::nullopt, in(5s), 1024 * 1024));
  // All 500 bytes still wait on the socket, so the size line alone led to the refusal.
  EXPECT_EQ(unread(stream->get(), 500), 500);
}

TEST(HttpGet, ResponsesOnOneConnectionStayApart) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  // Each round must take exactly one reply off the stream. A byte too few or too many would put
  // the next status line out of place and fail the following round.
  for (int i = 0; i < 3; ++i) {
    auto response = request(stream->get(), server.address(), "/version", std::nullopt, in(5s), 10);
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, "abc");
  }
  // One connection for three requests shows that the client did not quietly reconnect.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpGet, StallFailsAtTheDeadline) {
  RawServer server("HTTP/1.1 200 OK\r\n");  // then nothing
  // The second budget, 500 ns, is shorter than a millisecond, to catch rounding in the socket
  // wait.
  for (auto budget : {std::chrono::nanoseconds(300ms), std::chrono::nanoseconds(500)}) {
    // A new stream for each budget, as the previous one is left with a half-read reply.
    auto stream = connect(server.address(), in(5s));
    ASSERT_TRUE(stream);
    // Taken after connecting, so the time for the connection does not count against the budget.
    const auto start = Clock::now();
    EXPECT_FALSE(request(stream->get(), server.address(), "/version", std::nullopt, start + budget, 10));
    const auto took = Clock::now() - start;
    // Giving up early is as wrong as giving up late, so the time is bounded from both sides.
    EXPECT_GE(took, budget);
    EXPECT_LT(took, budget + scaled(1s)) << budget.count();
  }
  // Half a microsecond left when the socket waits: the wait is 1 ms, never unbounded.
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  const auto start = Clock::now();
  // read_line is called directly because sending a request first could use up the 500 ns, and the
  // wait would never be reached.
  EXPECT_FALSE(read_line(stream->get(), start + std::chrono::nanoseconds(500)));
  EXPECT_LT(Clock::now() - start, scaled(1s));
}

TEST(HttpGet, PassedDeadlineFailsAtOnce) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(connect(server.address(), Clock::now() - 1ms));
  // A deadline of this very moment counts as passed: no time left is treated like time overrun.
  EXPECT_FALSE(connect(server.address(), Clock::now()));
  auto stream = connect(server.address(), in(5s));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(request(stream->get(), server.address(), "/version", std::nullopt, Clock::now() - 1ms, 10));
  // Nothing reached the server, so request looks at the deadline before it sends the head, not
  // just while waiting for the reply.
  EXPECT_EQ(server.received(), "");
}

TEST(HttpGet, ConnectNeedsANumericListeningAddress) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_port());
  EXPECT_FALSE(connect(closed, in(2s)));
  for (std::string bad : {"localhost:80", "127.0.0.1", "127.0.0.1:http", "[::1]80", ""}) {
    EXPECT_FALSE(connect(bad, in(2s))) << bad;
  }
}

TEST(HttpGet, ExactUrls) {
  // On a match the result is the host and port as written, with the brackets of an IPv6 address
  // kept. The path is compared as it stands, so a trailing slash, a capital letter or
  // "/v1/../version" does not match; nothing is normalised first. A query, a fragment, user
  // information, another scheme, a missing host or a port above 65535 is refused as well.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:19099/version", "127.0.0.1:19099"},
      {"http://[::1]:8080/version", "[::1]:8080"},
      {"http://127.0.0.1:19099/version?x=1", std::nullopt},
      {"http://127.0.0.1:19099/version#top", std::nullopt},
      {"https://127.0.0.1:19099/version", std::nullopt},
      {"http://user@127.0.0.1:19099/version", std::nullopt},
      {"http://127.0.0.1:19099/version/", std::nullopt},
      {"http://127.0.0.1:19099/Version", std::nullopt},
      {"http://127.0.0.1:19099/v1/../version", std::nullopt},
      {"http://:19099/version", std::nullopt},
      {"http://127.0.0.1:99999/version", std::nullopt},
      {"127.0.0.1:19099/version", std::nullopt},
      {"ftp://127.0.0.1:19099/version", std::nullopt},
      {"http:///version", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(parse_exact_http_url(url, "/version"), expected) << url;
  }
}

}  // namespace
}  // namespace quorlane::manager::httpget
