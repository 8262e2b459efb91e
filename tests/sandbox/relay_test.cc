// The relay stand-in, driven by curl as a real mutual-TLS client.

#include "sandbox/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/time.h"
#include "identity/key.h"
#include "identity/wire.h"
#include "manager/raw_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorlane::testing::scaled;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using quorlane::testing::put_file;
using quorlane::testing::TempDir;
using quorlane::testing::ProcessResult;
using quorlane::testing::run_process;
using quorlane::testing::SpawnedProcess;

// Repeats the 26 letters to length `n`: `alphabet(28)` ends in "zab". The relay's generated bodies
// are compared with it, so lost, repeated or swapped bytes show up by position and not just by
// count.
std::string alphabet(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The test PKI's credentials as files for curl and the sandbox executable: the relay's root and
// server certificate, the client root, a device certificate with its issuer and key, and one
// whose issuer hangs under a foreign root of the same name.
class Credentials {
 public:
  // `files_` is filled from `pki_`, so `pki_` must stay declared before it: members are
  // initialised in declaration order, whatever this list says.
  explicit Credentials(const fs::path& dir) : dir_(dir), files_(pki_.write_files(dir)) {
    const identity::DeviceKey key = quorlane::testing::make_key();
    device_ = pki_.issue(key);
    // Leaf first, then its issuer, the order in which a client presents its chain. The relay is
    // given the root alone, so it needs the issuer from the client; "device.pem", which lacks it,
    // serves the handshake test.
    put_file(path("device-chain.pem"), device_.certificate_pem + device_.chain_pem);
    put_file(path("device.pem"), device_.certificate_pem);
    put_file(path("device.key"), key.private_key_pem.view());
    quorlane::testing::LeafSpec foreign = pki_.leaf();
    // This identity presents its whole chain, so its refusal in the handshake test comes from the
    // root and not from a missing issuer.
    foreign.flaw = quorlane::testing::Flaw::ForeignRoot;
    const identity::DeviceKey foreign_key = quorlane::testing::make_key();
    const identity::IssuedCertificate foreign_cert = pki_.issue(foreign_key, foreign);
    put_file(path("foreign-chain.pem"), foreign_cert.certificate_pem + foreign_cert.chain_pem);
    put_file(path("foreign.key"), foreign_key.private_key_pem.view());
  }

  fs::path path(const std::string& name) const { return dir_ / name; }
  std::string file(const std::string& name) const { return path(name).string(); }
  const quorlane::testing::PemPaths& pem() const { return files_; }
  const quorlane::testing::ServerCredentials& server() const { return pki_.server(); }
  const identity::IssuedCertificate& device() const { return device_; }

  // Each call builds a fresh, working configuration that a test may alter. The server's PEM goes
  // in as text and the client root as a file, so both kinds of input are used whenever a relay
  // starts from it.
  HttpsServerConfig relay_config() const {
    HttpsServerConfig c;
    c.server_chain = PemInput::text(server().certificate_pem);
    c.server_key = PemInput::text(server().key_pem);
    c.client_roots = PemInput::file(files_.client_root);
    return c;
  }

  // curl with the relay's root and, unless `anonymous`, the device's certificate.
  std::vector<std::string> curl(bool anonymous = false) const {
    // `-D /dev/stderr` sends the response heads to standard error, where `-sS` leaves only error
    // messages besides them, so standard output holds the body alone. `-A` pins the user agent
    // that the echo test expects, and `--max-time` ends a transfer that hangs after 30 seconds.
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "-A", "quorlane-test",
                                     "--cacert", files_.server_root.string(), "-D", "/dev/stderr"};
    if (!anonymous) args.insert(args.end(), {"--cert", file("device-chain.pem"), "--key", file("device.key")});
    return args;
  }

 private:
  fs::path dir_;
  quorlane::testing::TestPki pki_;
  quorlane::testing::PemPaths files_;
  identity::IssuedCertificate device_;
};

// One curl transfer: the body on standard output, every response head on standard error.
struct Fetched {
  int exit_code = -1;
  std::string heads;  // all response heads, interim ones included, then curl's error text
  std::string body;
  std::vector<quorlane::testing::OutputChunk> chunks;

  // The status of the final response head; 0 without one.
  int status() const {
    // Searching from the end skips interim heads such as "100 Continue". In "HTTP/1.1 200 OK" the
    // three digits start 9 characters in, after "HTTP/1.1 ".
    const auto at = heads.rfind("HTTP/1.");
    return at == std::string::npos ? 0 : std::stoi(heads.substr(at + 9, 3));
  }
  // A header of the final response head, by name in any case.
  std::optional<std::string> header(std::string_view name) const {
    const auto at = heads.rfind("HTTP/1.");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream lines(heads.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      // Requiring the colon right at the end of the name rules out names that merely share a
      // prefix, and makes sure the line is long enough for `std::equal`, which reads `name.size()`
      // characters of it.
      if (colon != name.size()) continue;
      if (std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        // Skips the colon and the blank after it. The clamp is for an empty value: in "Name:" the
        // colon is at 4 and the size is 5, so `substr` starts at 5 rather than 6, which would
        // throw.
        return line.substr(std::min(line.size(), colon + 2));
      }
    }
    return std::nullopt;
  }
};

// One relay and one set of credentials serve all tests of the suite, created once in
// `SetUpTestSuite`. The tests reach the relay through curl, with `get` for the usual device
// identity and `fetch` for a command line of their own; as they share it, none may leave it in
// another state.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new Credentials(dir_->path());
    auto relay = start_relay(pki_->relay_config());
    ASSERT_TRUE(relay) << relay.error().message;
    // Ownership passes to the raw static pointer here; `TearDownTestSuite` deletes it.
    relay_ = relay->release();
  }

  static void TearDownTestSuite() {
    delete relay_;
    delete pki_;
    delete dir_;
  }

  static std::string url(std::string_view target) {
    return "https://127.0.0.1:" + std::to_string(relay_->port()) + std::string(target);
  }

  static Fetched fetch(std::vector<std::string> args) {
    ProcessResult r = run_process(args);
    return {r.exit_code, std::move(r.err), std::move(r.out), std::move(r.out_chunks)};
  }

  static Fetched get(std::string_view target, std::vector<std::string> extra = {}) {
    auto args = pki_->curl();
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(target));
    return fetch(args);
  }

  static json::Value parse_json(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    // A parse failure is recorded but does not end the test; the caller goes on with a default
    // value.
    return v ? *v : json::Value();
  }

  static inline TempDir* dir_ = nullptr;
  static inline Credentials* pki_ = nullptr;
  static inline HttpsServer* relay_ = nullptr;
};

TEST_F(RelayTest, EchoShowsTheRequestHeadAndTheClientCertificateAsReceived) {
  // The repeated header and the mixed-case name are there to show what the relay preserves: both
  // values in their order, and the value's case, while names come back in lower case.
  Fetched r = get("/echo?x=1", {"-H", "X-Mixed-Case: One", "-H", "x-repeat: a", "-H", "x-repeat: b"});
  ASSERT_EQ(r.exit_code, 0) << r.heads;
  EXPECT_EQ(r.status(), 200);
  json::Value echo = parse_json(r.body);
  EXPECT_EQ(*echo.find("method"), json::Value("GET"));
  EXPECT_EQ(*echo.find("target"), json::Value("/echo?x=1"));
  EXPECT_EQ(*echo.find("version"), json::Value("HTTP/1.1"));
  const auto pair = [](std::string n, std::string v) { return json::Value(json::Array{n, v}); };
  // Compared as an array of pairs, so a missing, extra, merged or reordered header fails the test.
  EXPECT_EQ(*echo.find("headers"),
            json::Value(json::Array{pair("host", "127.0.0.1:" + std::to_string(relay_->port())),
                                    pair("user-agent", "quorlane-test"), pair("accept", "*/*"),
                                    pair("x-mixed-case", "One"), pair("x-repeat", "a"),
                                    pair("x-repeat", "b")}));
  const std::string& serial = pki_->device().serial;
  EXPECT_EQ(*echo.find("client_certificate"),
            json::Value(json::Object{{"subject", "CN=HalverineRouter device,O=Quorlane Test"},
                                     {"issuer", "CN=Quorlane Test Client Issuer,O=Quorlane Test"},
                                     {"serial", serial}}));
  EXPECT_EQ(r.header("x-halverine-client-verify"), "SUCCESS");
  EXPECT_EQ(r.header("x-halverine-serial"), serial);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(RelayTest, EchoCountsAndHashesTheRequestBodyHoweverItIsFramed) {
  // 3145735 bytes, an odd number, so no buffer of even size divides it and the last piece read is
  // a short one.
  const std::string large = alphabet(3 * 1024 * 1024 + 7);
  put_file(dir_->path() / "large.bin", large);
  put_file(dir_->path() / "small.bin", "hello");
  const std::string large_file = "@" + (dir_->path() / "large.bin").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string body;
    // Set where the case itself sends the header. curl may add it to large uploads on its own, so
    // the other cases can see it too.
    bool explicit_expect = false;
  };
  const std::vector<Case> cases = {
      {"no body", {}, ""},
      {"content-length", {"--data-binary", large_file}, large},
      {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", large_file}, large},
      {"expect 100-continue",
       {"-H", "Expect: 100-continue", "--data-binary", "@" + (dir_->path() / "small.bin").string()},
       "hello",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched r = get("/echo", c.args);
    ASSERT_EQ(r.exit_code, 0) << r.heads;
    json::Value echo = parse_json(r.body);
    // Size and hash are over the payload without its framing, so the two large cases must give the
    // same result.
    EXPECT_EQ(*echo.find("body"), json::Value(json::Object{{"bytes", c.body.size()},
                                                            {"sha256", crypto::sha256_hex(c.body)}}));
    // Whoever asks to be told to go on is told so before the body is read.
    const auto& headers = echo.find("headers")->as_array();
    const bool asked = std::find(headers.begin(), headers.end(),
                                 json::Value(json::Array{"expect", "100-continue"})) != headers.end();
    // Guards the case that sets the header: without it, an upload that lost the header would pass
    // as one that never asked.
    EXPECT_TRUE(asked || !c.explicit_expect);
    // `heads` is searched as a whole since the interim head comes before the final one; it must be
    // present when asked for and absent when not.
    EXPECT_EQ(r.heads.find("HTTP/1.1 100 Continue") != std::string::npos, asked);
  }
}

TEST_F(RelayTest, BytesSendsTheRequestedSizeByLengthOrChunked) {
  struct Case {
    std::string target;
    std::size_t size;
    bool chunked;
  };
  // Zero is tried in both framings because it is the body with no data at all, and 200000 is no
  // multiple of 26, so its end falls inside the alphabet.
  for (const auto& c : std::vector<Case>{{"/bytes?n=0", 0, false},
                                         {"/bytes?n=1", 1, false},
                                         {"/bytes?n=200000", 200000, false},
                                         {"/bytes?n=0&chunked=1", 0, true},
                                         {"/bytes?n=200000&chunked=1", 200000, true}}) {
    SCOPED_TRACE(c.target);
    Fetched r = get(c.target);
    ASSERT_EQ(r.exit_code, 0) << r.heads;
    EXPECT_EQ(r.status(), 200);
    EXPECT_TRUE(r.body == alphabet(c.size)) << "got " << r.body.size() << " bytes";
    if (c.chunked) {
      EXPECT_EQ(r.header("transfer-encoding"), "chunked");
      EXPECT_EQ(r.header("content-length"), std::nullopt);
    } else {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.size));
    }
  }
}

TEST_F(RelayTest, BytesEndedByTheConnectionCloseWithCloseNotify) {
  // curl on OpenSSL 3 fails such a body (exit 56) when the TLS close_notify is missing.
  Fetched r = get("/bytes?n=200000&close=1");
  ASSERT_EQ(r.exit_code, 0) << r.heads;
  EXPECT_EQ(r.status(), 200);
  // With neither a length nor chunks, only the end of the connection marks the end of the body,
  // hence the "close" below.
  EXPECT_EQ(r.header("content-length"), std::nullopt);
  EXPECT_EQ(r.header("transfer-encoding"), std::nullopt);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(r.body == alphabet(200000)) << "got " << r.body.size() << " bytes";
}

TEST_F(RelayTest, CutBodiesEndInATransferError) {
  for (const std::string target : {"/cut?n=100000", "/cut?n=100000&chunked=1"}) {
    SCOPED_TRACE(target);
    Fetched r = get(target);
    EXPECT_EQ(r.exit_code, 18) << r.heads;  // partial file
    EXPECT_EQ(r.status(), 200);
    // Half of the 100000 bytes asked for: the relay breaks off there, and curl still writes out
    // what reached it.
    EXPECT_TRUE(r.body == alphabet(50000)) << "got " << r.body.size() << " bytes";
  }
}

TEST_F(RelayTest, StatusRejectionAndBadRequests) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not checked
  };
  // 199 and 600 are numbers but no accepted codes, while "5x3" and "1e3" start with digits, so a
  // parser that stopped at the first other character would take them for 5 and 1. 204 has no body
  // to compare.
  const std::vector<Case> cases = {
      {"/reject", 200, R"({"certificate":"rejected"})"},
      {"/status/503", 503, R"({"status":503})"},
      {"/status/200", 200, R"({"status":200})"},
      {"/status/204", 204, ""},
      {"/status/199", 400, ""},
      {"/status/600", 400, ""},
      {"/status/5x3", 400, ""},
      {"/bytes", 400, R"({"error":"missing query parameter n"})"},
      {"/bytes?n=-1", 400, ""},
      {"/events?count=2", 400, R"({"error":"missing query parameter interval_ms"})"},
      {"/slow?ms=1e3", 400, ""},
      {"/nowhere", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Fetched r = get(c.target);
    ASSERT_EQ(r.exit_code, 0) << r.heads;
    EXPECT_EQ(r.status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // The header belongs to `/reject` alone, so every other case checks that it is absent.
    EXPECT_EQ(r.header("x-halverine-certificate-status"),
              c.target == "/reject" ? std::optional<std::string>("rejected") : std::nullopt);
  }
  // `--request-target` puts "/a b" into the request line as it is, and the blank in it gives that
  // line one part too many. The answer also announces the close of the connection.
  Fetched malformed = get("/", {"--request-target", "/a b"});
  EXPECT_EQ(malformed.status(), 400);
  EXPECT_EQ(malformed.header("connection"), "close");

  Fetched no_content = get("/status/204");
  EXPECT_EQ(no_content.body, "");
  // A 204 response must carry neither a body nor a Content-Length.
  EXPECT_EQ(no_content.header("content-length"), std::nullopt);
}

// A relay given no keys takes any non-empty bearer key; both catalogs answer with their ids.
TEST_F(RelayTest, ModelCatalogsTakeAnyKeyWhenNoneIsConfigured) {
  // Collects the ids of a catalog. A body that is no JSON or has no "data" gives an empty list, so
  // the expectations fail instead of the lambda crashing.
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    auto v = json::parse(body);
    if (!v || !v->find("data")) return out;
    for (const auto& item : v->find("data")->as_array()) out.push_back(item.find("id")->as_string());
    return out;
  };
  Fetched chat = get("/v1/models", {"-H", "Authorization: Bearer any-key"});
  ASSERT_EQ(chat.status(), 200) << chat.heads;
  const auto chat_ids = ids(chat.body);
  EXPECT_NE(std::find(chat_ids.begin(), chat_ids.end(), "gemini-3.8-flash"), chat_ids.end());
  Fetched image = get("/v1/models/image", {"-H", "Authorization: Bearer any-key"});
  ASSERT_EQ(image.status(), 200) << image.heads;
  EXPECT_EQ(ids(image.body), std::vector<std::string>{"ag/gemini-3.1-flash-image"});
  EXPECT_EQ(get("/v1/models/image").status(), 401);
  // An empty key after "Bearer" is refused just like a missing header.
  EXPECT_EQ(get("/v1/models", {"-H", "Authorization: Bearer "}).status(), 401);
}

TEST_F(RelayTest, SlowDelaysTheResponseHead) {
  const auto start = std::chrono::steady_clock::now();
  Fetched r = get("/slow?ms=400");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.heads;
  EXPECT_EQ(r.body, R"({"delay_ms":400})");
  // Only a lower bound holds, since the measured time includes starting curl and the handshake.
  EXPECT_GE(elapsed, 400ms);
}

TEST_F(RelayTest, EventsArriveOneByOneWithTheirEmissionTime) {
  constexpr int kCount = 4;
  constexpr auto kInterval = 300ms;
  // `--no-buffer` makes curl pass on each event as it arrives. Without it, curl could gather
  // several and the arrival times would say nothing about the relay.
  Fetched r = get("/events?count=4&interval_ms=300", {"--no-buffer"});
  ASSERT_EQ(r.exit_code, 0) << r.heads;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");

  struct Event {
    std::int64_t seq;
    // `emitted` is the relay's own stamp and `arrived` the time the test read the bytes; both
    // count from the system clock's epoch on one machine, so they can be compared.
    std::chrono::microseconds emitted;
    std::chrono::system_clock::time_point arrived;
  };
  std::vector<Event> events;
  std::string seen;
  for (const auto& chunk : r.chunks) {
    // A chunk may end inside an event or hold several, so bytes are gathered in `seen` and whole
    // events cut off its front. An event gets the time of the chunk that completed it: with its
    // first half in one chunk and the rest in the next, that of the second.
    seen += chunk.bytes;
    for (auto end = seen.find("\n\n"); end != std::string::npos; end = seen.find("\n\n")) {
      const std::string line = seen.substr(0, end);
      seen.erase(0, end + 2);
      ASSERT_TRUE(line.starts_with("data: ")) << line;
      json::Value event = parse_json(line.substr(6));
      events.push_back({*event.find("seq")->to_i64(),
                        std::chrono::microseconds(*event.find("time_us")->to_i64()), chunk.at});
    }
  }
  EXPECT_EQ(seen, "");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].seq, i);
    // The tolerances of 5 ms and 10 ms absorb small differences between clock readings: intervals
    // of 290 ms or more pass.
    EXPECT_GE(events[i].arrived.time_since_epoch(), events[i].emitted - 5ms);
    if (i + 1 < kCount) {
      EXPECT_GE(events[i + 1].emitted - events[i].emitted, kInterval - 10ms);
      // Delivered as it happened, not held back until the stream ended.
      EXPECT_LT(events[i].arrived.time_since_epoch(), events[i + 1].emitted);
    }
  }
}

TEST_F(RelayTest, HandshakeRefusesClientsWithoutATrustedCertificate) {
  struct Case {
    std::string name;
    std::vector<std::string> identity;
    std::string alert;
  };
  // A client with an incomplete chain gets the same alert as one with a foreign root, since in
  // both cases the relay finds no path to the root it trusts.
  const std::vector<Case> cases = {
      {"no certificate", {}, "certificate required"},
      {"foreign root", {"--cert", pki_->file("foreign-chain.pem"), "--key", pki_->file("foreign.key")},
       "unknown ca"},
      {"leaf without its issuer", {"--cert", pki_->file("device.pem"), "--key", pki_->file("device.key")},
       "unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = pki_->curl(/*anonymous=*/true);
    args.insert(args.end(), c.identity.begin(), c.identity.end());
    args.push_back(url("/echo"));
    Fetched r = fetch(args);
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so the alert may only arrive when curl reads the response: 56 instead of 35.
    EXPECT_THAT(r.exit_code, AnyOf(35, 56));  // handshake failure or receive failure
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(r.heads, HasSubstr(c.alert));
  }
}

TEST_F(RelayTest, ConnectionsAreKeptAliveBetweenRequests) {
  auto args = pki_->curl();
  // Both bodies go to `/dev/null`, one `-o` per URL, which leaves just the `-w` text on standard
  // output. `num_connects` is the number of new connections of a transfer, so "1 0 " means the
  // second request reused the first one's.
  args.insert(args.end(), {"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ",
                           url("/bytes?n=10"), url("/echo")});
  Fetched r = fetch(args);
  ASSERT_EQ(r.exit_code, 0) << r.heads;
  EXPECT_EQ(r.body, "1 0 ");
}

// --- The conversation APIs -------------------------------------------------------------------

constexpr std::string_view kAccountKey = "sk-conversation-0123456789";

// One server-sent event: its name ("" when it has none) and its data.
struct Event {
  std::string name;
  std::string data;
};

// Splits a finished stream at its blank lines. "event: a\ndata: 1\n\ndata: 2\n\n" gives {"a", "1"}
// and {"", "2"}. Lines with another prefix are ignored, and of several data lines in one event the
// last one counts.
std::vector<Event> events_of(std::string_view body) {
  std::vector<Event> events;
  for (auto end = body.find("\n\n"); end != std::string_view::npos; end = body.find("\n\n")) {
    Event event;
    std::string_view block = body.substr(0, end);
    body.remove_prefix(end + 2);
    while (!block.empty()) {
      const auto newline = block.find('\n');
      const std::string_view line = block.substr(0, newline);
      // The last line of a block has no line break behind it; `newline` is then `npos`, and
      // emptying `block` ends the loop.
      block = newline == std::string_view::npos ? std::string_view() : block.substr(newline + 1);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
    }
    events.push_back(std::move(event));
  }
  EXPECT_EQ(body, "") << "a stream that does not end with a whole event";
  return events;
}

// A relay whose one account has a scripted reply sent without pauses, its requests logged.
class ConversationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new Credentials(dir_->path());
    // The relay and the tests share this object, so what a test sets on it takes effect in the
    // running relay. It sits behind a plain pointer like the other statics, deleted in
    // `TearDownTestSuite`.
    accounts_ = new std::shared_ptr<ModelAccounts>(
        std::make_shared<ModelAccounts>(std::vector<std::string>{std::string(kAccountKey)}));
    (*accounts_)->set_chat_pace(0ms);
    auto relay = start_relay(pki_->relay_config(), nullptr, *accounts_);
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = relay->release();
  }

  static void TearDownTestSuite() {
    delete relay_;
    delete accounts_;
    delete pki_;
    delete dir_;
  }

  // Three pieces that join to "Hello, agent", the text the tests below look for. Set before each
  // test, as the accounts outlive it.
  void SetUp() override { (*accounts_)->set_chat_script({"Hel", "lo, ", "agent"}); }

  static Fetched post(std::string_view target, std::vector<std::string> headers, std::string body) {
    auto args = pki_->curl();
    for (auto& header : headers) args.insert(args.end(), {"-H", std::move(header)});
    // curl reads a file when this value starts with "@", so a body passed here must not; the JSON
    // bodies do not.
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", std::move(body),
                             "https://127.0.0.1:" + std::to_string(relay_->port()) + std::string(target)});
    ProcessResult r = run_process(args);
    return {r.exit_code, std::move(r.err), std::move(r.out), {}};
  }

  static Fetched get(std::string_view target, std::vector<std::string> headers) {
    auto args = pki_->curl();
    for (auto& header : headers) args.insert(args.end(), {"-H", std::move(header)});
    args.push_back("https://127.0.0.1:" + std::to_string(relay_->port()) + std::string(target));
    ProcessResult r = run_process(args);
    return {r.exit_code, std::move(r.err), std::move(r.out), {}};
  }

  // The text at `path` in the data of events named `name`.
  static std::function<std::optional<std::string>(const Event&)> piece_of(std::string name,
                                                                         std::vector<std::string_view> path) {
    // Returns a function that owns copies of `name` and `path`. The path's steps are views,
    // though, so they must point to text that outlives the function, as string literals do. An
    // event of another name gives no piece; one of the right name without the text gives "", which
    // still counts as a piece.
    return [name = std::move(name), path = std::move(path)](const Event& e) -> std::optional<std::string> {
      if (e.name != name) return std::nullopt;
      return text_at(parse_json(e.data), path);
    };
  }

  static std::string bearer(std::string_view key = kAccountKey) { return "Authorization: Bearer " + std::string(key); }

  static json::Value parse_json(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  // The text at `path` (members by name, array elements by index) in `value`; "" when absent.
  static std::string text_at(const json::Value& value, const std::vector<std::string_view>& path) {
    // Walks one step at a time: for {"choices", "0", "delta"} it finds the member, takes element 0
    // of the array, then the member of that. An index past the end and a missing member both end
    // in "".
    const json::Value* at = &value;
    for (std::string_view step : path) {
      if (at->is_array()) {
        const std::size_t index = std::stoul(std::string(step));
        at = index < at->as_array().size() ? &at->as_array()[index] : nullptr;
      } else {
        at = at->find(step);
      }
      if (!at) return "";
    }
    // Values that are no strings come back as JSON text, so the number 3 reads "3" and a null
    // reads "null". The sequence numbers and the request log are compared in this form.
    return at->is_string() ? at->as_string() : json::write(*at);
  }

  static inline TempDir* dir_ = nullptr;
  static inline Credentials* pki_ = nullptr;
  static inline std::shared_ptr<ModelAccounts>* accounts_ = nullptr;
  static inline HttpsServer* relay_ = nullptr;
};

// Each API's stream, read as its clients read it: the events in their order, the pieces as the
// deltas, and the end each client waits for (a finish reason, a stop reason, a completed response).
TEST_F(ConversationTest, EachApiStreamsThePiecesInItsOwnEvents) {
  // `delta` turns an event into its piece of text, or nothing for an event that carries none. The
  // loop below uses it both to rename piece events to "delta" and to join the text, so one loop
  // serves all APIs, whatever they call their events.
  struct Case {
    std::string name;
    std::string target;
    std::string auth;
    std::string body;
    std::vector<std::string> events;  // names; "delta" stands for the event of each piece
    std::function<std::optional<std::string>(const Event&)> delta;  // a piece's text, from its event
    std::function<void(const std::vector<Event>&)> end;
  };
  const std::vector<Case> cases = {
      {"chat completions", "/v1/chat/completions", bearer(),
       R"({"model":"gpt-sandbox-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"delta", "delta", "delta", "", ""},
       [](const Event& e) -> std::optional<std::string> {
         // "[DONE]" is not JSON, so it has to be caught before `parse_json`, which would record a
         // failure.
         if (e.data == "[DONE]") return std::nullopt;
         std::string text = text_at(parse_json(e.data), {"choices", "0", "delta", "content"});
         // The closing event has an empty `delta`, so its text is "" and it counts as no piece.
         // These events have no names, which is why the list above ends in two empty ones.
         return text.empty() ? std::nullopt : std::optional(text);
       },
       [](const std::vector<Event>& e) {
         // The finish reason comes before [DONE], with no content of its own.
         EXPECT_EQ(e[3].data, R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}]})");
         EXPECT_EQ(e[4].data, "[DONE]");
       }},
      {"messages, x-api-key", "/v1/messages?beta=true", "x-api-key: " + std::string(kAccountKey),
       R"({"model":"claude-sandbox-sonnet","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"message_start", "content_block_start", "delta", "delta", "delta", "content_block_stop", "message_delta",
        "message_stop"},
       piece_of("content_block_delta", {"delta", "text"}),
       [](const std::vector<Event>& e) {
         EXPECT_EQ(text_at(parse_json(e[0].data), {"message", "model"}), "claude-sandbox-sonnet");
         EXPECT_EQ(text_at(parse_json(e[6].data), {"delta", "stop_reason"}), "end_turn");
         for (const Event& event : e) EXPECT_EQ(text_at(parse_json(event.data), {"type"}), event.name);
       }},
      {"messages, bearer", "/v1/messages", bearer(),
       R"({"model":"claude-sandbox-opus","stream":true,)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       {"message_start", "content_block_start", "delta", "delta", "delta", "content_block_stop", "message_delta",
        "message_stop"},
       piece_of("content_block_delta", {"delta", "text"}),
       [](const std::vector<Event>&) {}},
      {"responses", "/v1/responses", bearer(),
       R"({"model":"gpt-sandbox-large","stream":true,)"
       R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}]})",
       {"response.created", "response.output_item.added", "response.content_part.added", "delta", "delta", "delta",
        "response.output_text.done", "response.content_part.done", "response.output_item.done",
        "response.completed"},
       piece_of("response.output_text.delta", {"delta"}),
       [](const std::vector<Event>& e) {
         // Sequence numbers start at 0 and leave no gap, so each equals the event's position.
         for (std::size_t i = 0; i < e.size(); ++i) {
           const json::Value data = parse_json(e[i].data);
           EXPECT_EQ(text_at(data, {"type"}), e[i].name);
           EXPECT_EQ(text_at(data, {"sequence_number"}), std::to_string(i));
         }
         const json::Value completed = parse_json(e.back().data);
         EXPECT_EQ(text_at(completed, {"response", "status"}), "completed");
         EXPECT_EQ(text_at(completed, {"response", "output", "0", "content", "0", "text"}), "Hello, agent");
         // Event 8 is "response.output_item.done": three opening events, three pieces, then the
         // text, the part and the item being done.
         EXPECT_EQ(text_at(parse_json(e[8].data), {"item", "content", "0", "text"}), "Hello, agent");
         const json::Value* usage = completed.find("response")->find("usage");
         ASSERT_TRUE(usage && usage->is_object());
         EXPECT_EQ(*usage->find("total_tokens")->to_i64(),
                   *usage->find("input_tokens")->to_i64() + *usage->find("output_tokens")->to_i64());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched r = post(c.target, {c.auth}, c.body);
    ASSERT_EQ(r.exit_code, 0) << r.heads;
    ASSERT_EQ(r.status(), 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    const std::vector<Event> events = events_of(r.body);
    std::vector<std::string> names;
    std::string text;
    for (const Event& event : events) {
      const auto piece = c.delta(event);
      names.push_back(piece ? "delta" : event.name);
      text += piece.value_or("");
    }
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(text, "Hello, agent");
    // `end` picks events by position, up to index 8, so it runs only when the sequence is the
    // expected one.
    if (names == c.events) c.end(events);
  }
}

// Without "stream" each API answers with its whole object.
TEST_F(ConversationTest, EachApiAnswersWholeWithoutStream) {
  struct Case {
    std::string target;
    std::string body;
    std::vector<std::pair<std::vector<std::string_view>, std::string>> fields;
  };
  // The second case says "stream":false and the others leave it out; both must give the whole
  // object.
  const std::vector<Case> cases = {
      {"/v1/chat/completions", R"({"model":"gpt-sandbox-mini","messages":[{"role":"user","content":"hi"}]})",
       {{{"object"}, "chat.completion"},
        {{"model"}, "gpt-sandbox-mini"},
        {{"choices", "0", "message", "content"}, "Hello, agent"},
        {{"choices", "0", "finish_reason"}, "stop"}}},
      {"/v1/messages", R"({"model":"claude-sandbox-sonnet","stream":false,"messages":[{"role":"user","content":"hi"}]})",
       {{{"type"}, "message"},
        {{"role"}, "assistant"},
        {{"content", "0", "text"}, "Hello, agent"},
        {{"stop_reason"}, "end_turn"}}},
      {"/v1/responses", R"({"model":"gpt-sandbox-large","input":"hi"})",
       {{{"object"}, "response"},
        {{"status"}, "completed"},
        {{"output", "0", "content", "0", "text"}, "Hello, agent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Fetched r = post(c.target, {bearer()}, c.body);
    ASSERT_EQ(r.status(), 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const json::Value reply = parse_json(r.body);
    for (const auto& [path, wanted] : c.fields) EXPECT_EQ(text_at(reply, path), wanted) << r.body;
  }
}

// What a relay refuses, each refusal in the shape of the API that was asked.
TEST_F(ConversationTest, RefusalsComeInEachApisErrorShape) {
  const std::string anthropic_auth =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  const std::string openai_auth =
      R"({"error":{"message":"invalid api key","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
  // Used as the body of the requests with a bad or missing key, whatever the endpoint. It has no
  // "input", which `/v1/responses` requires, yet the answer there is 401 and not 400: the key is
  // judged before the body.
  const std::string chat = R"({"model":"gpt-sandbox-mini","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string reply;
  };
  // Replies are compared character by character, member order and null members included.
  const std::vector<Case> cases = {
      {"messages: a model not in the catalog", "/v1/messages?beta=true", {bearer()},
       R"({"model":"claude-nowhere","messages":[]})", 404,
       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-nowhere"}})"},
      {"responses: a model not in the catalog", "/v1/responses", {bearer()}, R"({"model":"gpt-nowhere","input":"hi"})",
       404,
       R"({"error":{"message":"The model `gpt-nowhere` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
      {"chat: a model not in the catalog", "/v1/chat/completions", {bearer()},
       R"({"model":"sandbox-nowhere","stream":true,"messages":[]})", 404,
       R"({"error":{"message":"The model `sandbox-nowhere` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
      {"messages: no model", "/v1/messages", {bearer()}, R"({"messages":[]})", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"model: a model id is required"}})"},
      {"responses: no input", "/v1/responses", {bearer()}, R"({"model":"gpt-sandbox-large"})", 400,
       R"({"error":{"message":"input: a string or an array is required","type":"invalid_request_error",)"
       R"("param":null,"code":null}})"},
      {"messages: an unknown key", "/v1/messages", {"x-api-key: sk-someone-else"}, chat, 401, anthropic_auth},
      {"messages: no key", "/v1/messages", {}, chat, 401, anthropic_auth},
      {"responses: an unknown key", "/v1/responses", {bearer("sk-someone-else")}, chat, 401, openai_auth},
      {"responses: x-api-key is not its header", "/v1/responses", {"x-api-key: " + std::string(kAccountKey)}, chat,
       401, openai_auth},
      {"chat: no key", "/v1/chat/completions", {}, chat, 401, openai_auth},
      {"messages: not JSON", "/v1/messages", {bearer()}, "{", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"the body must be a JSON object"}})"},
      {"an endpoint the relay does not have", "/v1/messages/count_tokens", {bearer()}, chat, 404,
       R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched r = post(c.target, c.headers, c.body);
    ASSERT_EQ(r.exit_code, 0) << r.heads;
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The catalog is the account's as configured: a model it no longer lists is refused.
  (*accounts_)->set_catalogs({"only-model"}, {});
  // The accounts are changed under the running relay. `EXPECT` and not `ASSERT`, so that a failure
  // here still reaches the line that puts the catalogs back for the other tests of the suite.
  EXPECT_EQ(post("/v1/chat/completions", {bearer()}, chat).status(), 404);
  EXPECT_EQ(post("/v1/chat/completions", {bearer()}, R"({"model":"only-model","messages":[]})").status(), 200);
  (*accounts_)->set_catalogs({std::begin(kCatalogIds), std::end(kCatalogIds)},
                             {std::begin(kImageCatalogIds), std::end(kImageCatalogIds)});
}

// The request log says of each request to the model endpoints what a user needs to see which
// agent reached the relay and how it fared, one JSON line each, and never the key.
TEST_F(ConversationTest, TheRequestLogHasALinePerRequestWithoutTheKey) {
  const fs::path log = dir_->path() / "requests.log";
  // A line from before shows that the log is appended to, not started over.
  put_file(log, "an earlier run's line\n");
  ASSERT_TRUE((*accounts_)->set_request_log(log));
  EXPECT_EQ(post("/v1/messages?beta=true", {"x-api-key: " + std::string(kAccountKey)},
                 R"({"model":"claude-sandbox-sonnet","stream":true,"messages":[]})")
                .status(),
            200);
  // The key of this request is unknown, the next one has none; the log tells the two apart though
  // both get 401.
  EXPECT_EQ(post("/v1/responses", {bearer("sk-someone-else")}, R"({"model":"gpt-sandbox-large","input":"hi"})").status(),
            401);
  EXPECT_EQ(post("/v1/chat/completions", {}, R"({"model":"gpt-sandbox-mini","messages":[]})").status(), 401);
  EXPECT_EQ(post("/v1/responses", {bearer()}, R"({"model":"gpt-nowhere","input":"hi"})").status(), 404);
  EXPECT_EQ(get("/v1/models", {bearer()}).status(), 200);
  EXPECT_EQ(post("/v1/nowhere?x=1", {bearer()}, "{}").status(), 404);
  // An empty path ends the logging. The request after it must leave no line, so the list below has
  // six entries for seven requests.
  ASSERT_TRUE((*accounts_)->set_request_log({}));
  EXPECT_EQ(get("/v1/models", {bearer()}).status(), 200);  // after the log ended

  const std::string text = quorlane::testing::file_text(log);
  EXPECT_EQ(text.find(kAccountKey), std::string::npos);
  EXPECT_EQ(text.find("sk-someone-else"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "an earlier run's line");
  std::vector<std::string> seen;
  while (std::getline(lines, line)) {
    json::Value entry = parse_json(line);
    EXPECT_TRUE(time::parse_rfc3339(text_at(entry, {"time"}))) << line;
    // Joined into one string per line to compare at a glance. A member that is null reads "null"
    // here, as for requests without a model.
    seen.push_back(text_at(entry, {"method"}) + " " + text_at(entry, {"path"}) + " " + text_at(entry, {"model"}) + " " +
                   text_at(entry, {"key"}) + " " + text_at(entry, {"status"}));
  }
  // Paths come without their query: "/v1/messages?beta=true" is logged as "/v1/messages". An
  // unknown endpoint is logged as well, with its key matched.
  EXPECT_THAT(seen, ::testing::ElementsAre("POST /v1/messages claude-sandbox-sonnet matched 200",
                                           "POST /v1/responses gpt-sandbox-large unknown 401",
                                           "POST /v1/chat/completions gpt-sandbox-mini missing 401",
                                           "POST /v1/responses gpt-nowhere matched 404",
                                           "GET /v1/models null matched 200",
                                           "POST /v1/nowhere null matched 404"));
}

TEST(RelayServer, StartRefusesUnusableConfiguration) {
  TempDir dir;
  Credentials pki(dir.path());
  const auto base = [&] { return pki.relay_config(); };
  struct Case {
    std::string name;
    HttpsServerConfig config;
    std::string message;
  };
  // Each case starts from a working configuration and spoils one member after it was added, so the
  // message can only stem from that member.
  std::vector<Case> cases;
  cases.push_back({"key of another certificate", base(), "server certificate or key refused"});
  cases.back().config.server_key = PemInput::file(pki.path("device.key"));
  cases.push_back({"no client roots", base(), "client roots: no PEM text or file given"});
  cases.back().config.client_roots = PemInput();
  cases.push_back({"client roots without a certificate", base(), "the client roots hold no PEM certificate"});
  // A private key is valid PEM, but no certificate, so the text can be read and still yields no
  // root.
  cases.back().config.client_roots = PemInput::text(pki.server().key_pem);
  cases.push_back({"missing file", base(), "server certificate: cannot read /nonexistent/server.pem"});
  cases.back().config.server_chain = PemInput::file("/nonexistent/server.pem");
  cases.push_back({"host not an address", base(), "not an IP address: localhost"});
  cases.back().config.host = "localhost";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = start_relay(c.config);
    ASSERT_FALSE(relay);
    EXPECT_THAT(relay.error().message, HasSubstr(c.message));
    // OpenSSL keeps errors in a queue per thread. One left here could be taken by a later,
    // unrelated TLS call for its own failure.
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left for the caller's next TLS call";
  }

  auto first = start_relay(base());
  ASSERT_TRUE(first);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left for the caller's next TLS call";
  HttpsServerConfig taken = base();
  taken.port = (*first)->port();
  auto second = start_relay(taken);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("bind"));

  // Relays that all ask to share a port get it; one that does not ask is still refused.
  HttpsServerConfig shared = base();
  // The option is needed on both sides: `partner` copies it along with the port, while `taken` has
  // the same port without it.
  shared.reuse_port = true;
  auto sharing = start_relay(shared);
  ASSERT_TRUE(sharing) << sharing.error().message;
  shared.port = (*sharing)->port();
  auto partner = start_relay(shared);
  ASSERT_TRUE(partner) << partner.error().message;
  taken.port = shared.port;
  auto intruder = start_relay(taken);
  ASSERT_FALSE(intruder);
  EXPECT_THAT(intruder.error().message, HasSubstr("bind"));
}

// Whether the server ends, within `wait`, a connection to `port` on which nothing is sent.
bool closes_a_silent_connection(std::uint16_t port, std::chrono::milliseconds wait) {
  const int fd = quorlane::testing::connect_loopback(port);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  // Readable within the wait and then nothing to read means the end: `recv` gives 0 for an orderly
  // close and -1 for a reset. A timeout makes `poll` return 0, and data that did arrive would give
  // 1, so both count as still open.
  const bool closed = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  ::close(fd);
  return closed;
}

// A client that does not complete its TLS handshake within the configured limit loses the
// connection; one within it keeps it past the limit a server has by default.
TEST(RelayServer, EndsAConnectionThatDoesNotHandshakeWithinItsLimit) {
  TempDir dir;
  Credentials pki(dir.path());
  const std::chrono::milliseconds by_default = ConnectionLimits{}.handshake;
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds watched;
    bool closed;
  };
  // The second case is watched for one second longer than the default limit: a relay that ignored
  // the configured hour would have closed the connection by then. In the first, `poll` returns as
  // soon as the close comes, so the watched time is just an upper bound.
  const std::vector<Case> cases = {
      {"a short limit", 200ms, scaled(by_default), true},
      {"a limit longer than the default", 1h, by_default + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServerConfig config = pki.relay_config();
    config.limits.handshake = c.limit;
    auto relay = start_relay(config);
    ASSERT_TRUE(relay) << relay.error().message;
    EXPECT_EQ(closes_a_silent_connection((*relay)->port(), c.watched), c.closed);
  }
}

TEST(RelayServer, ServesConcurrentClientsOnSeveralThreadsAndStopsWithStreamsOpen) {
  TempDir dir;
  Credentials pki(dir.path());
  HttpsServerConfig config = pki.relay_config();
  config.threads = 4;
  auto relay = start_relay(config);
  ASSERT_TRUE(relay) << relay.error().message;
  const std::string base = "https://127.0.0.1:" + std::to_string((*relay)->port());
  const std::vector<std::string> curl = pki.curl();

  auto parallel = curl;
  parallel.insert(parallel.end(), {"-Z", "--parallel-max", "16", "-w", "%{size_download}\n"});
  for (int i = 0; i < 16; ++i) parallel.insert(parallel.end(), {"-o", "/dev/null", base + "/bytes?n=300000"});
  ProcessResult all = run_process(parallel);
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 16);
  // The argument is a set of characters: a size with a digit other than 3 or 0, such as 299999,
  // fails.
  EXPECT_EQ(all.out.find_first_not_of("300000\n"), std::string::npos) << all.out;

  auto streaming = curl;
  streaming[0] = "/usr/bin/curl";
  // 100000 events at 20 ms apart take over half an hour, so the stream cannot have ended by itself
  // when the relay stops.
  streaming.insert(streaming.end(), {"--no-buffer", base + "/events?count=100000&interval_ms=20"});
  SpawnedProcess stream(streaming, {.capture_output = true});
  ASSERT_TRUE(stream.started()) << stream.error();
  // Waits for the first event, so that the stream is open for certain when `stop` is called.
  ASSERT_TRUE(stream.read_line(10s)) << "no event arrived";
  const auto start = std::chrono::steady_clock::now();
  (*relay)->stop();
  // An open stream must not hold up `stop`. The call after this one has to be accepted on a relay
  // already stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(2s));
  (*relay)->stop();
  const std::optional<int> ended = stream.wait_for_exit(10000);
  ASSERT_TRUE(ended) << "the stream should break off when the relay stops";
  EXPECT_NE(*ended, 0);
}

TEST(SandboxExecutable, PrintsItsPortAndServesUntilTerminated) {
  TempDir dir;
  Credentials pki(dir.path());
  SpawnedProcess sandbox({QUORLANE_SANDBOX_EXE, "--cert", pki.pem().server_certificate.string(), "--key",
                          pki.pem().server_key.string(), "--client-ca", pki.pem().client_root.string(),
                          "--threads", "2", "--api-key", "sk-cli", "--image-model", "img/one", "--image-model",
                          "img/two"},
                         {.capture_output = true});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const std::optional<std::string> port = sandbox.read_line(20s);
  ASSERT_TRUE(port);
  auto args = pki.curl();
  // Asked right after the port was printed, so it must be accepting by then.
  args.push_back("https://127.0.0.1:" + *port + "/status/201");
  ProcessResult r = run_process(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"status":201})");
  // The image catalog as configured; the chat catalog keeps its default.
  for (auto [path, wanted] : {std::pair{"/v1/models/image", "\"img/two\""}, std::pair{"/v1/models", "\"gemini-3.8-flash\""}}) {
    auto get = pki.curl();
    get.insert(get.end(), {"-H", "Authorization: Bearer sk-cli", "https://127.0.0.1:" + *port + path});
    ProcessResult catalog = run_process(get);
    EXPECT_EQ(catalog.exit_code, 0) << catalog.err;
    EXPECT_THAT(catalog.out, HasSubstr(wanted));
  }
  // A second one on the same port names the address it could not take.
  ProcessResult taken = run_process({QUORLANE_SANDBOX_EXE, "--cert", pki.pem().server_certificate.string(), "--key",
                                     pki.pem().server_key.string(), "--client-ca", pki.pem().client_root.string(),
                                     "--port", *port});
  // 1 stands for a start that failed, 2 (below) for a command line that is wrong.
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_THAT(taken.err, HasSubstr("127.0.0.1:" + *port + ": Address already in use"));
  kill(sandbox.pid(), SIGTERM);
  const std::optional<int> ended = sandbox.wait_for_exit(10000);
  ASSERT_TRUE(ended);
  // `ended` is a raw wait status. A process killed by the signal would fail `WIFEXITED`, so this
  // asks for a handler that shuts down and exits with 0.
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;

  ProcessResult bad = run_process({QUORLANE_SANDBOX_EXE, "--port", "http"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("--port takes a port number"));
}

// What `make run` starts: any key is an account, a send's two exchanges and the agents' APIs
// answer, and every request is logged.
TEST(SandboxExecutable, TakesAnyKeyAnswersTheWorkbenchAndTheAgentsAndLogsEachRequest) {
  TempDir dir;
  Credentials pki(dir.path());
  const std::string log = (dir.path() / "requests.log").string();
  SpawnedProcess sandbox({QUORLANE_SANDBOX_EXE, "--cert", pki.pem().server_certificate.string(), "--key",
                          pki.pem().server_key.string(), "--client-ca", pki.pem().client_root.string(),
                          "--any-key", "--chat-pace", "0", "--request-log", log},
                         {.capture_output = true});
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const std::optional<std::string> port = sandbox.read_line(20s);
  ASSERT_TRUE(port);
  // Each request uses the same made-up key, which `--any-key` accepts and the log check looks for
  // at the end.
  auto post = [&](std::string_view path, std::string body) {
    auto args = pki.curl();
    args.insert(args.end(), {"-H", "Authorization: Bearer whatever-i-typed", "-H", "Content-Type: application/json",
                             "--data-binary", std::move(body), "https://127.0.0.1:" + *port + std::string(path)});
    return run_process(args);
  };
  ProcessResult chat = post("/v1/chat/completions",
                            R"({"messages":[{"content":"画一只猫","role":"user"}],"model":"gemini-3.8-flash","stream":true})");
  EXPECT_EQ(chat.exit_code, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("data: {\"choices\":[{\"delta\":{\"content\":"));
  // A finish reason and then [DONE] close the stream. No script is set here, so the text itself is
  // only checked for its presence.
  EXPECT_TRUE(chat.out.ends_with("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n"
                                 "data: [DONE]\n\n"))
      << chat.out;
  ProcessResult image = post("/v1/images/generations?response_format=binary",
                             R"({"model":"ag/gemini-3.1-flash-image","n":1,"prompt":"画一只猫","size":"1024x1024"})");
  EXPECT_EQ(image.exit_code, 0) << image.err;
  // The eight bytes of the PNG signature: the image comes as raw bytes, not as JSON.
  EXPECT_TRUE(image.out.starts_with("\x89PNG\r\n\x1a\n"));
  ProcessResult message = post("/v1/messages?beta=true", R"({"model":"claude-sandbox-sonnet","messages":[]})");
  EXPECT_THAT(message.out, HasSubstr(R"("text":"This is the sandbox relay's answer from claude-sandbox-sonnet.")"));
  ProcessResult response = post("/v1/responses", R"({"model":"gpt-sandbox-large","input":"hi","stream":true})");
  EXPECT_THAT(response.out, HasSubstr("event: response.completed\n"));
  kill(sandbox.pid(), SIGTERM);
  // The log is read only after the process has ended, when it can write no more lines.
  ASSERT_TRUE(sandbox.wait_for_exit(10000));
  const std::string logged = quorlane::testing::file_text(log);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << logged;
  EXPECT_THAT(logged, HasSubstr(R"("method":"POST","path":"/v1/messages","model":"claude-sandbox-sonnet",)"
                                R"("key":"matched","status":200})"));
  EXPECT_EQ(logged.find("whatever-i-typed"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"--any-key", "--api-key", "sk-x"}, 2, "exclude each other"},
      {{"--request-log", ""}, 2, "--request-log takes a file"},
  };
  for (const auto& refusal : refusals) {
    // No files of these three names are created. As the expected message is about the options,
    // these must be judged before files are read.
    std::vector<std::string> args = {QUORLANE_SANDBOX_EXE, "--cert", "c", "--key", "k", "--client-ca", "r"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    ProcessResult refused = run_process(args);
    EXPECT_EQ(refused.exit_code, refusal.status);
    EXPECT_THAT(refused.err, HasSubstr(refusal.message));
  }
  // The directory "missing" does not exist, so the log cannot be opened. The command line itself
  // is in order, hence status 1 and not 2.
  ProcessResult unwritable = run_process({QUORLANE_SANDBOX_EXE, "--cert", pki.pem().server_certificate.string(), "--key",
                                          pki.pem().server_key.string(), "--client-ca", pki.pem().client_root.string(),
                                          "--request-log", (dir.path() / "missing/requests.log").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_THAT(unwritable.err, HasSubstr("request log: open " + (dir.path() / "missing/requests.log").string()));
}

}  // namespace
}  // namespace quorlane::sandbox
