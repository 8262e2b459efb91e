// The router as a client sees it: the real supervisor on its thread, curl or plain sockets as
// clients and the sandbox relay behind it over mutual TLS.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "router/fake_identity_source.h"
#include "router/store_identity_source.h"
#include "router/supervisor.h"
#include "router/tls_relay.h"
#include "sandbox/relay.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/sandbox_relay.h"
#include "support/time_factor.h"

namespace quorlane::router {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using ::testing::HasSubstr;
using ::testing::Not;
using quorlane::testing::run_process;

// --- Clients --------------------------------------------------------------------------------------

struct Response {
  int exit_code = -1;
  int status = 0;
  std::string head;  // the final response head, names as sent
  std::string body;
  std::vector<quorlane::testing::OutputChunk> chunks;

  std::optional<std::string> header(std::string_view name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower_head.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return std::nullopt;
    auto start = at + 3 + name.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Splits curl -i output into the last head and the body.
Response parse_response(std::string out) {
  Response r;
  std::size_t pos = 0;
  for (;;) {
    auto end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos || out.compare(pos, 5, "HTTP/") != 0) break;
    r.head = out.substr(pos, end + 2 - pos);
    r.status = std::stoi(r.head.substr(9, 3));
    pos = end + 4;
    if (r.status >= 200) break;
  }
  r.body = out.substr(pos);
  return r;
}

Response curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  Response r = parse_response(result.out);
  r.exit_code = result.exit_code;
  r.chunks = std::move(result.out_chunks);
  return r;
}

// A plain TCP client for what curl cannot do: partial heads, many connections at once.
class Socket {
 public:
  // With `receive_buffer`, the socket's receive buffer is that small.
  explicit Socket(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void send(std::string_view text) {
    while (!text.empty()) {
      auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the peer closes, or what came before the time ran out.
  std::string read_until_close(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the peer closes or resets the connection, taken a little at a time with a
  // pause before each read, as a slow reader does.
  std::string read_slowly(std::chrono::milliseconds pause) {
    std::string out;
    for (;;) {
      std::this_thread::sleep_for(pause);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buffer[16384];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The port this end of the connection has.
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  // Drops the connection with a reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// --- The access log -------------------------------------------------------------------------------

class Records {
 public:
  AccessLog callback() {
    return std::make_shared<const std::function<void(ProxyLog)>>([this](ProxyLog record) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
      changed_.notify_all();
    });
  }
  // The records once there are `count`, after a moment to show that no more come.
  std::vector<ProxyLog> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return records_.size() >= count; });
    changed_.wait_for(lock, 200ms, [&] { return records_.size() > count; });
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProxyLog> records_;
};

ProxyLog access(std::string method, std::string path, std::uint16_t status, std::uint64_t bytes) {
  return ProxyLog{ProxyLog::Access{std::move(method), std::move(path), status, bytes, 0}};
}

// For each client connected to the router listening on `port`: how many bytes the router has
// received from it and not read yet (the receive queue the system shows for the router's end of
// the connection), by the client's port.
std::map<std::uint16_t, unsigned long> unread_by_router(std::uint16_t port) {
  std::map<std::uint16_t, unsigned long> unread;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  auto port_of = [](const std::string& address) {
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;  // queues: "transmit:receive"
    fields >> slot >> local >> remote >> state >> queues;
    if (port_of(local) == port && port_of(remote) != 0) {
      unread[port_of(remote)] = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return unread;
}

// Latency varies: records compare with it zeroed.
std::vector<ProxyLog> without_latency(std::vector<ProxyLog> records) {
  for (auto& r : records) {
    if (auto* a = std::get_if<ProxyLog::Access>(&r.record)) a->latency_ms = 0;
  }
  return records;
}

// --- Fixture --------------------------------------------------------------------------------------

// Where a router takes its identity from: the test identity held in memory, or the identity
// store the desktop uses (real files, asked on every request).
enum class IdentityForm { Fixed, Store };

class RouterServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new testing::TestPki();
    key_ = new identity::DeviceKey(testing::make_key());
    device_ = new identity::IssuedCertificate(pki_->issue(*key_));
    auto started = testing::start_test_relay(*pki_, nullptr, 2);
    ASSERT_TRUE(started) << started.error().message;
    relay_ = started->release();
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete device_;
    delete key_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    identity_ = std::make_shared<testing::FakeIdentitySource>();
    identity_->set_identity({7, "0A1B", device_->certificate_pem, device_->chain_pem,
                             std::string(key_->private_key_pem.view())});
  }

  SupervisorConfig config() {
    SupervisorConfig c;
    c.defaults.listen = "127.0.0.1:0";
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay_->port());
    c.defaults.tls_min = "tls1.2";
    c.defaults.probe_timeout = std::chrono::seconds(10);
    c.tls = TlsMaterials::from_identity(identity_, pki_->server().root_pem);
    c.build = BuildInfo::make("0.6.1", "abc1234", "2026-05-01T08:30:00Z", "halverine-production");
    c.build.per_user_mtls = true;
    c.access_log = records_.callback();
    return c;
  }

  // Spawns and starts a router; its address.
  std::string start(SupervisorConfig c) {
    router_.emplace(RouterSupervisor::spawn(std::move(c)));
    auto address = router_->start();
    EXPECT_TRUE(address.has_value());
    address_ = address.value_or("");
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
    return address_;
  }
  std::string start() { return start(config()); }
  // A router in front of a relay that answers every request with `response` as soon as the
  // request head has arrived.
  std::unique_ptr<testing::TlsRelay> start_before(std::string response, bool close_notify = true) {
    testing::RelayOptions options;
    options.response = std::move(response);
    options.close_notify = close_notify;
    return start_behind(std::move(options), config());
  }
  // A router with configuration `c` in front of a relay that does what `options` say.
  std::unique_ptr<testing::TlsRelay> start_behind(testing::RelayOptions options, SupervisorConfig c) {
    options.certificate_pem = pki_->server().certificate_pem;
    options.key_pem = pki_->server().key_pem;
    auto relay = std::make_unique<testing::TlsRelay>(options);
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay->port());
    start(std::move(c));
    return relay;
  }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }

  // An identity store of its own holding the test identity, as the desktop's router reads it.
  std::shared_ptr<IdentitySource> identity_store() {
    static int stores = 0;
    auto store = identity::IdentityStore::for_runtime(
        dir_->path() / ("in-process-" + std::to_string(++stores)), pki_->trust(), quorlane::fs::Os::system());
    EXPECT_TRUE(store);
    auto activated = store->change([](identity::State& state) -> identity::Result<void> {
      state.generation = 7;
      state.active = identity::ActiveIdentity{.key = *key_, .certificate = *device_};
      return {};
    });
    EXPECT_TRUE(activated);
    return std::make_shared<StoreIdentitySource>(std::move(*store));
  }

  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
  static identity::DeviceKey* key_;
  static identity::IssuedCertificate* device_;
  static sandbox::HttpsServer* relay_;
  std::shared_ptr<testing::FakeIdentitySource> identity_;
  Records records_;
  std::optional<RouterSupervisor> router_;
  std::string address_;
  std::uint16_t port_ = 0;
};

testing::TempDir* RouterServing::dir_ = nullptr;
testing::TestPki* RouterServing::pki_ = nullptr;
identity::DeviceKey* RouterServing::key_ = nullptr;
identity::IssuedCertificate* RouterServing::device_ = nullptr;
sandbox::HttpsServer* RouterServing::relay_ = nullptr;

// --- Local routes ---------------------------------------------------------------------------------

TEST_F(RouterServing, HealthAndVersionAreAnsweredLocally) {
  start();
  for (std::string path : {"/health", "/health?x=1"}) {
    auto health = curl({url(path)});
    EXPECT_EQ(health.status, 200) << path;
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n") << path;
    EXPECT_EQ(health.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(health.header("cache-control"), "no-store");
  }

  auto version = curl({url("/version")});
  ASSERT_EQ(version.status, 200);
  auto body = json::parse(version.body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& member : body->as_object()) keys.push_back(member.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("auth_protocol_version", "build_date", "commit",
                                           "deployment_id", "management_protocol_version", "pid",
                                           "started_at", "upstream_auth", "version"));
  EXPECT_EQ(body->find("management_protocol_version")->as_string(), "4");
  EXPECT_EQ(body->find("pid")->to_i64(), getpid());
  EXPECT_EQ(body->find("upstream_auth")->as_string(), "per_user_mtls");
  EXPECT_EQ(body->find("version")->as_string(), "0.6.1");
  EXPECT_EQ(records_.wait_for(0).size(), 0u);  // local answers leave no access record
}

TEST_F(RouterServing, VersionKeepsTheConnectionForTheNextRequest) {
  start();
  for (std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
    Socket socket(port_);
    for (int i = 0; i < 2; ++i) {
      socket.send("GET /version " + version + "\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
      auto answer = socket.read_until_close(scaled(500ms));
      EXPECT_TRUE(answer.starts_with(version + " 200")) << answer;
      if (version == "HTTP/1.0") {
        EXPECT_THAT(answer, HasSubstr("Connection: keep-alive\r\n")) << answer;
      } else {
        EXPECT_THAT(answer, Not(HasSubstr("Connection:"))) << answer;
      }
      EXPECT_THAT(answer, HasSubstr("\"upstream_auth\":\"per_user_mtls\"")) << answer;
    }
  }
}

TEST_F(RouterServing, LocalRoutesRefuseOtherMethods) {
  start();
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", "/health"}, {"HEAD", "/version"}, {"POST", "/version"}, {"DELETE", "/health"}}) {
    auto r = method == "HEAD" ? curl({"-I", url(path)}) : curl({"-X", method, url(path)});
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.header("allow"), "GET");
    EXPECT_EQ(r.body, method == "HEAD" ? "" : "{\"error\":\"method not allowed\"}\n");
  }
}

TEST_F(RouterServing, NearMissesOfLocalPathsAreForwarded) {
  start();
  std::vector<ProxyLog> expected;
  for (std::string path : {"/health/", "/Version"}) {
    auto r = curl({url(path)});
    EXPECT_EQ(r.status, 404) << path;  // the relay's answer
    EXPECT_THAT(r.body, HasSubstr("error"));
    expected.push_back(access("GET", path, 404, r.body.size()));
  }
  EXPECT_EQ(without_latency(records_.wait_for(2)), expected);
}

// --- Forwarding -----------------------------------------------------------------------------------

TEST_F(RouterServing, HeadersFollowThePolicyBothWays) {
  start();
  auto r = curl({"-H", "Connection: keep-alive, X-Debug", "-H", "X-Debug: 1", "-H",
                 "x-halverine-user: mallory", "-H", "X-Halverine-Client-Cert: forged", "-H",
                 "te: trailers", "-H", "upgrade: h2c", "-H", "x-kept: yes", "-H",
                 "host: elsewhere.example", url("/echo?q=1")});
  ASSERT_EQ(r.status, 200) << r.body;
  auto echo = json::parse(r.body);
  ASSERT_TRUE(echo) << r.body;
  EXPECT_EQ(echo->find("target")->as_string(), "/echo?q=1");
  std::vector<std::string> names;
  std::string host;
  for (const auto& pair : echo->find("headers")->as_array()) {
    const auto& item = pair.as_array();
    names.push_back(item.at(0).as_string());
    if (item.at(0).as_string() == "host") host = item.at(1).as_string();
  }
  EXPECT_THAT(names, ::testing::Contains("x-kept"));
  for (std::string dropped : {"connection", "x-debug", "x-halverine-user", "x-halverine-client-cert",
                              "te", "upgrade", "keep-alive"}) {
    EXPECT_THAT(names, Not(::testing::Contains(dropped)));
  }
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(relay_->port()));
  // The relay's identity headers stay behind.
  EXPECT_THAT(r.head, Not(HasSubstr("halverine")));
}

TEST_F(RouterServing, AKeyOfTheUsersOwnBesideOurBearerReachesNeitherTheRelayNorTheLog) {
  const std::string ours = "sk-ours-0123456789abcdef";
  const std::string users = "sk-users-own-provider-key-fedcba9876543210";
  testing::RelayOptions options;
  options.response = "";  // the answer comes once the body has been read
  options.after_body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  auto relay = start_behind(options, config());

  // As an agent sends it when the user's own key is in its environment beside the key it was
  // given for the router.
  auto messages = curl({"-H", "Authorization: Bearer " + ours, "-H", "x-api-key: " + users, "-H",
                        "anthropic-version: 2023-06-01", "-H", "content-type: application/json", "-d",
                        R"({"model":"m","max_tokens":1})", url("/v1/messages?beta=true")});
  EXPECT_EQ(messages.status, 200) << messages.body;
  // Other services' key headers, one of them given twice.
  auto models = curl({"-H", "authorization: bearer " + ours, "-H", "api-key: " + users, "-H",
                      "x-goog-api-key: " + users, "-H", "X-Api-Key: " + users, "-H", "x-api-key: " + users,
                      url("/v1/models")});
  EXPECT_EQ(models.status, 200) << models.body;
  // Without a bearer the key header is the credential, and goes on.
  auto keyed = curl({"-H", "x-api-key: " + ours, url("/v1/models")});
  EXPECT_EQ(keyed.status, 200) << keyed.body;

  auto heads = relay->requests();
  ASSERT_EQ(heads.size(), 3u);
  for (const auto& head : heads) {
    EXPECT_THAT(head, Not(HasSubstr(users))) << head;
  }
  EXPECT_THAT(heads[0], HasSubstr("\r\nAuthorization: Bearer " + ours + "\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nanthropic-version: 2023-06-01\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("x-api-key")));
  EXPECT_THAT(heads[1], HasSubstr("\r\nauthorization: bearer " + ours + "\r\n"));
  for (std::string name : {"api-key", "x-goog-api-key", "X-Api-Key", "x-api-key"}) {
    EXPECT_THAT(heads[1], Not(HasSubstr("\r\n" + name + ":"))) << name;
  }
  EXPECT_THAT(heads[2], HasSubstr("\r\nx-api-key: " + ours + "\r\n"));

  // The access log holds the method, the path without its query, the status and the length:
  // no header, so no key.
  EXPECT_EQ(without_latency(records_.wait_for(3)),
            (std::vector<ProxyLog>{access("POST", "/v1/messages", 200, 2), access("GET", "/v1/models", 200, 2),
                                   access("GET", "/v1/models", 200, 2)}));
}

// A key of the user's own that an agent write took out of the agent's settings: a program that
// read it before the write sends it to the router, which answers in the shape of the agent's API
// and never passes it on. Any other credential goes on.
TEST_F(RouterServing, AWithheldKeyIsAnsweredHereAndNeverReachesTheRelay) {
  const std::string users = "sk-users-own-openai-key-0123456789abcdef";
  const std::string users_anthropic = "sk-ant-users-own-key-fedcba9876543210";
  const std::string ours = "sk-ours-0123456789abcdef";
  const std::string digest_key(32, 'k');
  auto withheld = std::make_shared<contract::withheld::Registry>();
  withheld->publish(digest_key, {{contract::withheld::digest(digest_key, users), "Codex"},
                                 {contract::withheld::digest(digest_key, users_anthropic), "Claude Code"}});
  testing::RelayOptions options;
  options.response = "";
  options.after_body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  SupervisorConfig c = config();
  c.withheld = withheld;
  auto relay = start_behind(options, std::move(c));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string path;
    std::uint16_t status;
    std::string program;  // named in the answer; empty: forwarded
    bool anthropic;       // the answer's shape
  };
  const std::vector<Case> cases = {
      {"the user's key as the bearer", {"Authorization: Bearer " + users}, "/v1/responses", 401, "Codex", false},
      {"any case, chat completions", {"authorization: bearer " + users}, "/v1/chat/completions?x=1", 401, "Codex", false},
      {"an API-key header without a bearer", {"x-api-key: " + users_anthropic, "anthropic-version: 2023-06-01"},
       "/v1/messages?beta=true", 401, "Claude Code", true},
      {"counting tokens", {"Authorization: Bearer " + users_anthropic}, "/v1/messages/count_tokens", 401, "Claude Code", true},
      {"another bearer", {"Authorization: Bearer " + ours}, "/v1/responses", 200, "", false},
      // Beside our bearer the key header is dropped: the request is the bearer's.
      {"the user's key beside our bearer", {"Authorization: Bearer " + ours, "x-api-key: " + users_anthropic},
       "/v1/messages", 200, "", false},
  };
  std::vector<ProxyLog> expected;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args;
    for (const std::string& header : k.headers) args.insert(args.end(), {"-H", header});
    args.insert(args.end(), {"-H", "content-type: application/json", "-d", R"({"model":"m"})", url(k.path)});
    auto r = curl(args);
    EXPECT_EQ(r.status, k.status) << r.body;
    std::string path = k.path.substr(0, k.path.find('?'));
    if (k.program.empty()) {
      expected.push_back(access("POST", path, 200, 2));
      continue;
    }
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    const json::Value* error = body->find("error");
    ASSERT_NE(error, nullptr) << r.body;
    EXPECT_EQ(body->find("type") != nullptr && body->find("type")->as_string() == "error", k.anthropic) << r.body;
    EXPECT_EQ(error->find("type")->as_string(), k.anthropic ? "authentication_error" : "invalid_request_error");
    if (!k.anthropic) {
      EXPECT_EQ(error->find("code")->as_string(), "invalid_api_key");
    }
    EXPECT_THAT(error->find("message")->as_string(),
                HasSubstr("End or restart " + k.program + " so it reads its settings again"));
    EXPECT_THAT(r.body, Not(HasSubstr(users)));
    expected.push_back(ProxyLog{ProxyLog::Failed{"POST", path, 401, "credential_withheld"}});
    expected.push_back(access("POST", path, 401, r.body.size()));
  }

  auto heads = relay->requests();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    EXPECT_THAT(head, Not(HasSubstr(users))) << head;
    EXPECT_THAT(head, Not(HasSubstr(users_anthropic))) << head;
    EXPECT_THAT(head, HasSubstr("Bearer " + ours)) << head;
  }
  EXPECT_EQ(without_latency(records_.wait_for(expected.size())), expected);

  // Published anew without the key (its agent cleaned up, no process left that holds it), it goes
  // on like any other.
  withheld->publish(digest_key, {});
  auto r = curl({"-H", "Authorization: Bearer " + users, url("/v1/models")});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(relay->requests().size(), 3u);
}

TEST_F(RouterServing, StreamedRequestBodyReachesTheRelay) {
  start();
  std::string body(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  auto file = dir_->path() / "upload.bin";
  std::ofstream(file, std::ios::binary) << body;
  for (bool chunked : {false, true}) {
    std::vector<std::string> args{"--data-binary", "@" + file.string(), url("/echo")};
    if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    auto r = curl(args);
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    ASSERT_TRUE(echo) << r.body;
    EXPECT_EQ(echo->find("method")->as_string(), "POST");
    EXPECT_EQ(echo->find("body")->find("bytes")->to_u64(), body.size()) << r.body;
  }
}

TEST_F(RouterServing, EachPieceOfAnUploadGoesUpAsItArrives) {
  testing::RelayOptions options;
  options.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  options.after_body = "0\r\n\r\n";
  auto relay = start_behind(options, config());
  Socket socket(port_);
  socket.send("POST /v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  // Pieces far smaller than a frame, each waited for by the relay before the next is sent.
  std::size_t sent = 0;
  for (std::size_t piece : {1, 100, 3000}) {
    socket.send(std::string(piece, 'p'));
    sent += piece;
    auto deadline = std::chrono::steady_clock::now() + scaled(2s);
    while (relay->body_bytes() < sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(relay->body_bytes(), sent) << "held back after " << piece << " bytes";
  }
}

TEST_F(RouterServing, ContentLengthReachesTheRelayAsOneValue) {
  start();
  for (std::string lengths :
       {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 5\r\n",
        "Content-Length: 5\r\nConnection: content-length\r\n"}) {
    Socket socket(port_);
    socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + lengths + "\r\nhello");
    auto answer = socket.read_until_close(10s);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
    auto echo = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(echo) << answer;
    std::vector<std::string> values;
    for (const auto& pair : echo->find("headers")->as_array()) {
      const auto& item = pair.as_array();
      if (item.at(0).as_string() == "content-length") values.push_back(item.at(1).as_string());
    }
    EXPECT_THAT(values, ::testing::ElementsAre("5")) << lengths;
    EXPECT_EQ(echo->find("body")->find("bytes")->to_u64(), 5u);
  }
}

TEST_F(RouterServing, ContentLengthReachesTheClientAsOneValue) {
  for (std::string lengths : {"Content-Length: 5, 5\r\n",
                              "Content-Length: 5\r\nConnection: content-length\r\n"}) {
    testing::RelayOptions options;
    options.certificate_pem = pki_->server().certificate_pem;
    options.key_pem = pki_->server().key_pem;
    options.response = "HTTP/1.1 200 OK\r\n" + lengths + "\r\nhello";
    testing::TlsRelay relay(options);
    auto c = config();
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay.port());
    start(std::move(c));
    Socket socket(port_);
    socket.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answer = socket.read_until_close(10s);
    for (auto& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_THAT(answer, HasSubstr("\r\ncontent-length: 5\r\n")) << lengths << answer;
    EXPECT_THAT(answer, Not(HasSubstr("5, 5"))) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  }
}

TEST_F(RouterServing, RequestWithAnUnframedTransferCodingIsRefused) {
  start();
  Socket socket(port_);
  socket.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
      "GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  auto answer = socket.read_until_close(10s, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 300);
  EXPECT_THAT(answer, Not(HasSubstr("HTTP/1.1 200"))) << answer.substr(0, 300);
  EXPECT_TRUE(closed);
  EXPECT_EQ(records_.wait_for(0).size(), 0u);
}

TEST_F(RouterServing, ALocalRequestBodyThatStallsDoesNotHoldTheConnection) {
  auto c = config();
  c.header_read_timeout = 500ms;
  start(std::move(c));
  Socket socket(port_);
  socket.send("POST /version HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  bool closed = false;
  socket.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
}

// A rejection always reaches the store; an acceptance only while a rejection is on record, the
// one state it changes.
TEST_F(RouterServing, RejectionMarkReachesTheStoreAndTheClientGetsTheAnswer) {
  using Feedback = testing::FakeIdentitySource::Feedback;
  start();
  EXPECT_EQ(curl({url("/status/204")}).status, 204);
  EXPECT_TRUE(identity_->feedback().empty());
  auto r = curl({url("/reject")});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.head, Not(HasSubstr("certificate-status")));
  EXPECT_THAT(identity_->feedback(), ::testing::ElementsAre(Feedback{7, "0A1B", true}));
  auto plain = curl({url("/status/503")});
  EXPECT_EQ(plain.status, 503);
  EXPECT_THAT(identity_->feedback(),
              ::testing::ElementsAre(Feedback{7, "0A1B", true}, Feedback{7, "0A1B", false}));
  EXPECT_EQ(curl({url("/status/204")}).status, 204);
  EXPECT_EQ(identity_->feedback().size(), 2u);
}

TEST_F(RouterServing, EventsArriveAsEmittedAndTheStreamEndsWithTheConnection) {
  start();
  auto r = curl({"--no-buffer", "--raw", url("/events?count=5&interval_ms=300")});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("transfer-encoding"), std::nullopt);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(r.body.starts_with("data: ")) << r.body;  // no chunk framing in the raw bytes
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 10) << r.body;
  // Each event is read close to its emission time.
  int events = 0;
  for (const auto& chunk : r.chunks) {
    for (auto at = chunk.bytes.find("\"time_us\":"); at != std::string::npos;
         at = chunk.bytes.find("\"time_us\":", at + 1)) {
      auto emitted = std::chrono::system_clock::time_point(
          std::chrono::microseconds(std::stoll(chunk.bytes.substr(at + 10))));
      // A buffering proxy holds them for 1.2 s.
      EXPECT_LT(chunk.at - emitted, std::min<std::chrono::nanoseconds>(scaled(250ms), 1s));
      ++events;
    }
  }
  EXPECT_EQ(events, 5);
}

// --- The access log -------------------------------------------------------------------------------

TEST_F(RouterServing, OneAccessRecordPerForwardedResponse) {
  start();
  curl({url("/bytes?n=100000&chunked=1")});
  EXPECT_EQ(without_latency(records_.wait_for(1)),
            std::vector<ProxyLog>{access("GET", "/bytes", 200, 100000)});
  records_.clear();

  auto no_content = curl({url("/status/204")});
  EXPECT_EQ(no_content.status, 204);
  auto head = curl({"-I", url("/bytes?n=10")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(without_latency(records_.wait_for(2)),
            (std::vector<ProxyLog>{access("GET", "/status/204", 204, 0),
                                   access("HEAD", "/bytes", 200, 0)}));
  records_.clear();

  // The client leaves in the middle of an event stream.
  curl({"--max-time", "1", url("/events?count=200&interval_ms=20")});
  auto left = records_.wait_for(1);
  ASSERT_EQ(left.size(), 1u);
  auto* record = std::get_if<ProxyLog::Access>(&left[0].record);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->path, "/events");
  EXPECT_GT(record->bytes, 0u);
}

TEST_F(RouterServing, BrokenUpstreamBodyDoesNotLookComplete) {
  start();
  for (std::string path : {"/cut?n=100000", "/cut?n=100000&chunked=1"}) {
    records_.clear();
    auto r = curl({url(path)});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.exit_code, 0) << path << ": curl took the body for complete";
    auto records = without_latency(records_.wait_for(2));
    ASSERT_EQ(records.size(), 2u) << path;
    EXPECT_EQ(records[0], ProxyLog{ProxyLog::StreamFailed{}});
    auto* a = std::get_if<ProxyLog::Access>(&records[1].record);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->bytes, 50000u);
  }
}

TEST_F(RouterServing, FailedForwardIsAnsweredAndLogged) {
  identity_->clear_identity();
  start();
  auto r = curl({url("/v1/models?limit=5")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"code\":\"CLIENT_CERT_REQUIRED\",\"error\":\"client certificate required\"}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(without_latency(records_.wait_for(2)),
            (std::vector<ProxyLog>{
                ProxyLog{ProxyLog::Failed{"GET", "/v1/models", 401, "CLIENT_CERT_REQUIRED"}},
                access("GET", "/v1/models", 401, 70)}));
}

// --- What the relay answers early, cuts or should not send ---------------------------------------

TEST_F(RouterServing, AnAnswerBeforeTheUploadEndsIsPassedOnWithItsVerdict) {
  // 3 MiB the relay never reads: it answers on the head and closes.
  auto file = dir_->path() / "early.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 * 1024 * 1024, 'u');
  struct Case {
    std::string response;
    int status;
    bool rejected;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
            "too large!\r\n",
            413, false},
           {"HTTP/1.1 403 Forbidden\r\nx-halverine-certificate-status: rejected\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\nrejected\n",
            403, true}}) {
    records_.clear();
    auto relay = start_before(c.response);
    auto r = curl({"--data-binary", "@" + file.string(), url("/v1/upload")});
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_EQ(r.body.size(), c.status == 413 ? 12u : 9u) << r.body;
    EXPECT_THAT(r.head, Not(HasSubstr("certificate-status")));
    // Nothing was on record before the rejection: only the rejection is reported.
    if (c.rejected) {
      EXPECT_EQ(identity_->feedback().back(), (testing::FakeIdentitySource::Feedback{7, "0A1B", true}));
    } else {
      EXPECT_TRUE(identity_->feedback().empty());
    }
    EXPECT_EQ(without_latency(records_.wait_for(1)),
              std::vector<ProxyLog>{access("POST", "/v1/upload", static_cast<std::uint16_t>(c.status),
                                           c.status == 413 ? 12u : 9u)});
  }
}

TEST_F(RouterServing, AnAnswerThatAcceptsTheRequestEarlyLetsTheWholeBodyGoUp) {
  // The relay answers on the head, then reads the body to its end.
  constexpr std::size_t kSize = 200000;
  auto file = dir_->path() / "accepted.bin";
  std::ofstream(file, std::ios::binary) << std::string(kSize, 'a');
  struct Case {
    std::string name;
    std::string response;
    std::string after_body;
    std::string body;  // what the client gets
  };
  for (const auto& c : std::vector<Case>{
           {"complete before the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "ok"},
           {"streamed beside the body",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nearly\r\n",
            "4\r\nlate\r\n0\r\n\r\n", "earlylate"}}) {
    SCOPED_TRACE(c.name);
    testing::RelayOptions options;
    options.response = c.response;
    options.after_body = c.after_body;
    auto relay = start_behind(std::move(options), config());
    auto r = curl({"--max-time", "20", "--data-binary", "@" + file.string(), url("/v1/upload")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    for (int i = 0; i < 100 && relay->body_bytes() < kSize; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relay->body_bytes(), kSize);
  }
}

TEST_F(RouterServing, AnUploadThatStopsFlowingEndsTheExchange) {
  auto stalling = [&] {
    auto c = config();
    c.request_timeout = std::chrono::seconds(1);  // how long a body may stand still
    c.header_read_timeout = std::chrono::seconds(2);  // how long the rest is read and dropped
    return c;
  };
  testing::RelayOptions options;
  options.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nearly\r\n";
  {
    SCOPED_TRACE("the client stops sending while the relay waits for the rest");
    options.after_body = "0\r\n\r\n";
    auto relay = start_behind(options, stalling());
    Socket socket(port_);
    socket.send("POST /v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
                std::string(20000, 'a'));
    bool closed = false;
    auto answer = socket.read_until_close(20s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_TRUE(closed) << "the connection hangs";
    EXPECT_THAT(answer, Not(HasSubstr("\r\n0\r\n\r\n")));  // never taken for complete
  }
  {
    SCOPED_TRACE("the relay stops reading");
    options.after_body.reset();
    options.hold = true;
    // More than the sockets between the router and the relay can hold.
    auto file = dir_->path() / "held.bin";
    std::ofstream(file, std::ios::binary) << std::string(32 * 1024 * 1024, 'h');
    auto relay = start_behind(options, stalling());
    auto r = curl({"--max-time", "20", "--data-binary", "@" + file.string(), url("/v1/upload")});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.exit_code, 0) << "a cut body taken for complete";
    EXPECT_NE(r.exit_code, 28) << "the exchange hung until curl gave up";
  }
}

TEST_F(RouterServing, ACutEventStreamReachesASlowReaderAsLoggedBeforeTheReset) {
  // An event stream the relay ends with a bare close: a truncation, so the client's connection
  // ends with a reset. The client reads slowly through a small window.
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  auto relay = start_before("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" +
                                std::string(kSize, 'e'),
                            false);
  Socket socket(port_, 16384);
  socket.send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = socket.read_slowly(10ms);
  auto records = without_latency(records_.wait_for(2));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], ProxyLog{ProxyLog::StreamFailed{}});
  auto* logged = std::get_if<ProxyLog::Access>(&records[1].record);
  ASSERT_NE(logged, nullptr);
  auto body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.size() - body_at - 4, logged->bytes) << "counted but never delivered";
}

TEST_F(RouterServing, TheRelayHearsEveryExchangeEndWithCloseNotify) {
  auto relay = start_before("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(curl({url("/v1/models")}).body, "ok");
  EXPECT_THAT(curl({url("/health")}).body, HasSubstr("\"upstream\":\"reachable\""));  // the probe
  for (int i = 0; i < 100 && relay->close_notifies() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(relay->close_notifies(), 2);
}

TEST_F(RouterServing, ABodyEndedByTheConnectionIsCompleteOnlyWithCloseNotify) {
  struct Case {
    std::string content_type;
    bool close_notify;
  };
  for (const auto& c : std::vector<Case>{{"text/plain", true},
                                         {"text/plain", false},
                                         {"text/event-stream", true},
                                         {"text/event-stream", false}}) {
    SCOPED_TRACE(c.content_type + (c.close_notify ? " with close_notify" : " without"));
    records_.clear();
    auto relay = start_before("HTTP/1.1 200 OK\r\nContent-Type: " + c.content_type +
                                  "\r\nConnection: close\r\n\r\nhello",
                              c.close_notify);
    auto r = curl({url("/unframed")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.exit_code == 0, c.close_notify) << "curl exit " << r.exit_code;
    std::vector<ProxyLog> expected;
    if (!c.close_notify) expected.push_back(ProxyLog{ProxyLog::StreamFailed{}});
    expected.push_back(access("GET", "/unframed", 200, 5));
    EXPECT_EQ(without_latency(records_.wait_for(expected.size())), expected);
  }
  // The sandbox relay ends such a body with close_notify.
  records_.clear();
  start();
  auto r = curl({url("/bytes?n=100000&close=1")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.body.size(), 100000u);
  EXPECT_EQ(without_latency(records_.wait_for(1)),
            std::vector<ProxyLog>{access("GET", "/bytes", 200, 100000)});
}

TEST_F(RouterServing, RelayAnswersTheRouterMustNotPassOn) {
  // No upgrade is forwarded, so a switch of protocols is a failure.
  auto upgrading = start_before(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
  auto switched = curl({url("/ws")});
  EXPECT_EQ(switched.status, 502);
  EXPECT_EQ(switched.body, "{\"error\":\"Bad Gateway\"}\n");
  // A 204 has no body; a length announced for it does not reach the client.
  auto empty = start_before("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\n");
  auto no_content = curl({url("/empty")});
  EXPECT_EQ(no_content.status, 204);
  EXPECT_EQ(no_content.header("x-kept"), "1");
  EXPECT_EQ(no_content.header("content-length"), std::nullopt);
}

// --- Requests the router refuses or answers early -------------------------------------------------

TEST_F(RouterServing, RequestsWithoutAUsableTargetOrHostAreRefused) {
  start();
  for (std::string request : {
           "GET evil.example:443 HTTP/1.1\r\nHost: x\r\n\r\n",
           "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\n",
           "GET a:b HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET x:/health HTTP/1.1\r\nHost: x\r\n\r\n",
           "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /version HTTP/1.1\r\n\r\n",
           "GET /version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
           // HTTP/1.0 knows no transfer coding: the body's end cannot be trusted.
           "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
           "GET /version HTTP/1.0\r\n\r\n",
       }) {
    Socket socket(port_);
    socket.send(request);
    bool closed = false;
    auto answer = socket.read_until_close(5s, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << request << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << request << answer;  // one answer
    EXPECT_TRUE(closed) << request;
  }
  EXPECT_EQ(records_.wait_for(0).size(), 0u);
  // The absolute form and an HTTP/1.0 request without Host are served.
  auto absolute = curl({"--request-target", "http://elsewhere.example/echo?q=1", url("/")});
  ASSERT_EQ(absolute.status, 200) << absolute.body;
  EXPECT_EQ(json::parse(absolute.body)->find("target")->as_string(), "/echo?q=1");
  Socket old(port_);
  old.send("GET /version HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.read_until_close(5s).starts_with("HTTP/1.0 200"));
}

TEST_F(RouterServing, LocalRoutesAnswerBeforeTheirBodyHasArrived) {
  start();
  for (std::string path : {"/health", "/version"}) {
    Socket socket(port_);
    socket.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
    // Long before the head-read time (10 s) that the rest of the body is given.
    auto answer = socket.read_until_close(std::min<std::chrono::milliseconds>(scaled(2s), 9s));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << path << answer.substr(0, 200);
  }
  // A body that arrives in time still leaves the connection for the next request.
  Socket socket(port_);
  socket.send("GET /version HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
              "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto both = socket.read_until_close(5s);
  EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << both;
}

TEST_F(RouterServing, NoContinueForAnHttp10Client) {
  start();
  Socket socket(port_);
  socket.send("POST /echo HTTP/1.0\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto early = socket.read_until_close(700ms);
  EXPECT_EQ(early, "");  // an HTTP/1.1 client would have been told to go on by now
  socket.send("hello");
  auto answer = early + socket.read_until_close(10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer.substr(0, 200);
  EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
}

// --- Descriptors ----------------------------------------------------------------------------------

// The benchmark's router in a process of its own, with `flags`: the test identity held in memory,
// or an identity store of its own, enrolled at its start under the test PKI's issuer.
class RouterProcess {
 public:
  RouterProcess(const testing::TempDir& dir, const testing::TestPki& pki,
                const identity::DeviceKey& key, const identity::IssuedCertificate& device,
                std::uint16_t relay_port, std::vector<std::string> flags,
                IdentityForm form = IdentityForm::Fixed) {
    auto write = [&](std::string name, std::string_view text) {
      auto path = dir.path() / name;
      std::ofstream(path, std::ios::binary) << text;
      return path.string();
    };
    std::vector<std::string> argv{QUORLANE_BENCH_ROUTER_EXE,
                                  "--upstream", "https://127.0.0.1:" + std::to_string(relay_port),
                                  "--roots", write("roots.pem", pki.server().root_pem)};
    if (form == IdentityForm::Fixed) {
      argv.insert(argv.end(), {"--cert", write("device.pem", device.certificate_pem),
                               "--chain", write("chain.pem", device.chain_pem),
                               "--key", write("device.key", key.private_key_pem.view())});
    } else {
      static int stores = 0;
      auto data = dir.path() / ("store-" + std::to_string(++stores));
      argv.insert(argv.end(), {"--store", data.string(),
                               "--client-root", write("client-root.pem", pki.root_pem()),
                               "--issuer-cert", write("issuer.pem", pki.issuer_pem()),
                               "--issuer-key", write("issuer.key", pki.issuer_key_pem())});
    }
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_.emplace(argv, testing::SpawnedProcess::Options{.capture_output = true});
    auto address = process_->read_line(60s);  // its address, once it serves
    if (address) port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  }

  pid_t pid() const { return process_->pid(); }
  std::uint16_t port = 0;

 private:
  std::optional<testing::SpawnedProcess> process_;
};


// One request on a fresh connection: the answer and how long it took.
std::pair<std::string, std::chrono::milliseconds> timed_get(std::uint16_t port, std::string_view path) {
  auto asked = std::chrono::steady_clock::now();
  Socket socket(port);
  socket.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto answer = socket.read_until_close(30s);
  return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - asked)};
}

TEST_F(RouterServing, IdleConnectionsCannotLockOutTheLocalRoutes) {
  RouterProcess router(*dir_, *pki_, *key_, *device_, relay_->port(), {"--nofile", "64"});
  ASSERT_NE(router.port, 0);
  // Far more idle connections than the router has descriptors: the longest waiting give way.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<Socket>(router.port));
  // Locked out, a request would wait at least until idle connections time out waiting for a
  // head; answered well before that, it was let in by their giving way, however slow the
  // machine.
  const auto locked_out = SupervisorConfig{}.header_read_timeout;
  for (int i = 0; i < 5; ++i) {
    for (std::string path : {"/health", "/version"}) {
      auto [answer, took] = timed_get(router.port, path);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << path << answer.substr(0, 200);
      EXPECT_LT(took, locked_out) << path;
      if (path == "/health") {
        EXPECT_THAT(answer, HasSubstr("\"upstream\":\"reachable\"")) << answer;
      }
    }
  }
}

// The processor time `pid` has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // user and system time
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(RouterServing, OutOfDescriptorsIdleClientsGiveWayAndTheRouterWaitsQuietly) {
  // Connections allowed beyond the descriptors: accepting itself runs out.
  RouterProcess router(*dir_, *pki_, *key_, *device_, relay_->port(),
                       {"--nofile", "64", "--client-connections", "1000"});
  ASSERT_NE(router.port, 0);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Socket>(router.port));
  // The longest waiting gave way to the later ones.
  bool closed = false;
  idle.front()->read_until_close(1s, &closed);
  EXPECT_TRUE(closed);
  // Out of descriptors with nobody waiting, the router waits for the next client: a router that
  // kept trying would use a whole processor meanwhile.
  auto used = cpu_time(router.pid());
  auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  used = cpu_time(router.pid()) - used;
  EXPECT_LT(used, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begun) / 4);
  // The next clients are served, "/health" with a descriptor for its probe.
  for (std::string path : {"/health", "/version"}) {
    auto [answer, took] = timed_get(router.port, path);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << path << answer.substr(0, 200);
    if (path == "/health") {
      EXPECT_THAT(answer, HasSubstr("\"upstream\":\"reachable\"")) << answer;
    }
  }
  // Clients arriving together: the room an idle connection leaves for one's probe must not go
  // to the next client accepted while that probe waits for its turn.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
      answers.push_back(std::async(std::launch::async, [&] { return timed_get(router.port, "/health").first; }));
    }
    for (auto& answer : answers) {
      std::string text = answer.get();
      EXPECT_TRUE(text.starts_with("HTTP/1.1 200")) << text.substr(0, 200);
      EXPECT_THAT(text, HasSubstr("\"upstream\":\"reachable\"")) << text;
    }
  }
}

// The desktop's router takes its identity from the store, whose lock and state files it opens
// for every request, beside the socket to the relay.
TEST_F(RouterServing, OutOfDescriptorsRequestsAreServedAsIdleClientsGiveWay) {
  for (IdentityForm form : {IdentityForm::Fixed, IdentityForm::Store}) {
    SCOPED_TRACE(form == IdentityForm::Store ? "identity store" : "fixed identity");
    RouterProcess router(*dir_, *pki_, *key_, *device_, relay_->port(),
                         {"--nofile", "64", "--client-connections", "1000"}, form);
    ASSERT_NE(router.port, 0);
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Socket>(router.port));
    // Forwards, and "/health" with its probe every third request, while the idle connections
    // give way.
    for (int i = 0; i < 30; ++i) {
      bool health = i % 3 == 2;
      auto [answer, took] = timed_get(router.port, health ? "/health" : "/bytes?n=16");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer.substr(0, 300);
      if (health) {
        EXPECT_THAT(answer, HasSubstr("\"upstream\":\"reachable\"")) << i << ": " << answer;
      } else {
        EXPECT_TRUE(answer.ends_with("\r\n\r\nabcdefghijklmnop")) << i << ": " << answer;
      }
    }
  }
}

// With every descriptor of the test process taken, the sanitizers' own checks in it fail (UBSan's
// type check probes memory through a pipe) and end it; these cases run in a test build without
// them (for instance `cmake -B build/nosan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_TESTS=ON`).
// A router of its own out of descriptors runs with that check's reports suppressed instead
// (tests/router/CMakeLists.txt).
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_IN_PROCESS_OUT_OF_DESCRIPTORS() \
  GTEST_SKIP() << "no descriptor left for the sanitizers' checks in this process"
#else
#define SKIP_IN_PROCESS_OUT_OF_DESCRIPTORS() (void)0
#endif

// Takes every descriptor this process has left, until `release`.
class AllDescriptors {
 public:
  AllDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int next = ::open("/dev/null", O_RDONLY);
    rlimit lowered{static_cast<rlim_t>(next) + 16, saved_.rlim_max};
    ::close(next);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken_.push_back(fd);
  }
  ~AllDescriptors() { release(); }
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(RouterServing, OutOfDescriptorsWithEveryConnectionBusyAWaitingClientIsClosedAtOnce) {
  SKIP_IN_PROCESS_OUT_OF_DESCRIPTORS();
  auto c = config();
  c.client_connections = 1000;
  start(std::move(c));
  Socket busy(port_);
  busy.send("GET /events?count=100&interval_ms=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(busy.read_until_close(scaled(500ms)).starts_with("HTTP/1.1 200"));
  // The next client's socket is made while there are descriptors.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AllDescriptors taken;
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pollfd closed{client, POLLIN, 0};
  int ready = ::poll(&closed, 1, 5000);
  char byte = 0;
  bool ended = ready > 0 && ::recv(client, &byte, 1, 0) <= 0;
  taken.release();
  ::close(client);
  EXPECT_TRUE(ended) << "left waiting in the queue";
}

TEST_F(RouterServing, LocalRoutesAnswerWhenEveryConnectionIsBusy) {
  auto c = config();
  c.client_connections = 2;
  start(std::move(c));
  // Two event streams fill the bound with connections busy for a good while.
  std::vector<std::unique_ptr<Socket>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Socket>(port_));
    streams.back()->send("GET /events?count=100&interval_ms=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& stream : streams) {
    EXPECT_TRUE(stream->read_until_close(scaled(500ms)).starts_with("HTTP/1.1 200"));
  }
  for (std::string path : {"/health", "/version"}) {
    auto [answer, took] = timed_get(port_, path);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << path << ": " << answer.substr(0, 200);
  }
}

TEST_F(RouterServing, ProgramsTheProcessStartsKeepTheOpenFileLimitOfBefore) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit";
  rlimit lowered{saved.rlim_max / 2, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto router = RouterSupervisor::spawn(config());  // raises the limit for the whole process
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Started as GLib starts openers (fork, then exec).
  auto shell = run_process({"sh", "-c", "ulimit -Sn"});
  EXPECT_EQ(shell.out, std::to_string(lowered.rlim_cur) + "\n");
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(RouterServing, AProbeWithoutADescriptorBlamesTheRouterNotTheRelay) {
  SKIP_IN_PROCESS_OUT_OF_DESCRIPTORS();
  struct Case {
    IdentityForm form;
    std::string relay_host;  // a name is resolved first, which needs descriptors too
  };
  for (const Case& c : {Case{IdentityForm::Fixed, "127.0.0.1"},
                        Case{IdentityForm::Store, "127.0.0.1"},
                        Case{IdentityForm::Fixed, "localhost"}}) {
    SCOPED_TRACE((c.form == IdentityForm::Store ? "identity store, " : "fixed identity, ") +
                 c.relay_host);
    auto supervisor = config();
    supervisor.defaults.upstream = "https://" + c.relay_host + ":" + std::to_string(relay_->port());
    if (c.form == IdentityForm::Store) {
      supervisor.tls = TlsMaterials::from_identity(identity_store(), pki_->server().root_pem);
    }
    start(std::move(supervisor));
    Socket socket(port_);
    socket.send("GET /version HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(socket.read_until_close(scaled(1s)).starts_with("HTTP/1.1 200"));  // accepted and served
    // Every descriptor of this process taken, briefly.
    AllDescriptors taken;
    socket.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = socket.read_until_close(2s);
    taken.release();
    EXPECT_THAT(answer, HasSubstr("{\"error\":\"router out of file descriptors\",\"status\":\"degraded\","
                                  "\"upstream\":\"unknown\"}"))
        << answer;
  }
}

// --- Limits and the supervisor --------------------------------------------------------------------

TEST_F(RouterServing, BadRequestHeadsGetACleanAnswerAndAClose) {
  start();
  struct Case {
    std::string request;
    std::string status_line;
  };
  std::vector<Case> cases{
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /x HTTP/1.1\r\nHo st: a\r\n\r\n", "HTTP/1.1 400"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Socket socket(port_);
    socket.send(c.request);
    bool closed = false;
    auto answer = socket.read_until_close(5s, &closed);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(curl({url("/health")}).status, 200);
}

TEST_F(RouterServing, AllPermitsHeldGivesTimeoutWhileHealthStillAnswers) {
  // The relay holds every request for /hold for good and answers the rest (the health probe
  // among them) at once, so only the router's own timeout ends a forward that holds a permit.
  // Its handshakes wait until every request has been read, which the router thus does with no
  // handshake of its own to make meanwhile.
  testing::RelayOptions options;
  options.never_answer_under = "/hold";
  options.hold_handshakes = true;
  auto c = config();
  c.request_timeout = scaled(1500ms);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.request_timeout);
  auto relay = start_behind(std::move(options), std::move(c));

  // 32 forwards take every permit; 32 more requests then wait for permits, and take them in turn
  // as the first run out of time, to hold them for another whole request timeout. A request
  // that waits behind them all finds no permit in its own time, as long as the router has read
  // it before the first forwards ran out of theirs.
  std::vector<std::unique_ptr<Socket>> clients;
  auto ask = [&](std::string_view path) {
    clients.push_back(std::make_unique<Socket>(port_));
    clients.back()->send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  // Permits go to waiting requests in the order the router has read them.
  const auto bound = std::chrono::steady_clock::now() + scaled(30s);
  auto read_by_router = [&](std::size_t first, std::size_t end) {
    for (;;) {
      auto unread = unread_by_router(port_);
      bool all = true;
      for (std::size_t i = first; i < end; ++i) {
        auto queued = unread.find(clients[i]->local_port());
        all = all && queued != unread.end() && queued->second == 0;
      }
      if (all || std::chrono::steady_clock::now() >= bound) return all;
      std::this_thread::sleep_for(1ms);
    }
  };
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) ask("/hold");
  while (router_->status().peak_in_flight < 32 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(router_->status().peak_in_flight, 32u) << "the first 32 requests never held every permit";
  for (int i = 0; i < 32; ++i) ask("/hold");
  ASSERT_TRUE(read_by_router(32, 64)) << "the router never read the 32 waiting requests";
  ask("/now");
  Socket& late = *clients.back();
  ASSERT_TRUE(read_by_router(64, 65)) << "the router never read the late request";
  const auto read_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  if (read_after >= timeout * 3 / 4) {
    GTEST_SKIP() << "premise failed: the router read the late request " << read_after.count()
                 << " ms after the first forwards began, whose permits free after "
                 << timeout.count()
                 << " ms; this machine is slower than QUORLANE_TEST_TIME_FACTOR allows for";
  }
  relay->release();

  // "/health" needs no permit: it is answered while the late request still waits for one.
  auto health = curl({url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n");
  std::string early = late.read_until_close(1ms);
  EXPECT_EQ(early, "") << "the late request was answered before \"/health\": either \"/health\" "
                          "waited for a permit, or its probe took longer than the request timeout ("
                       << timeout.count() << " ms) on this machine";

  Response answer = parse_response(early + late.read_until_close(timeout + scaled(10s)));
  EXPECT_EQ(answer.status, 504) << "the late request was given a permit in its time, though the "
                                   "router read it "
                                << read_after.count() << " ms after the first forwards began";
  EXPECT_EQ(answer.body, "{\"error\":\"Gateway Timeout\"}\n");
  EXPECT_EQ(answer.header("content-type"), "application/json");
  for (auto& client : clients) client->reset();
  EXPECT_EQ(router_->status().peak_in_flight, 32u);
}

TEST_F(RouterServing, ARelayThatNeverAnswersIsGivenUpAtTheRequestTimeout) {
  // A listener that never accepts: the connection completes, the TLS handshake never does.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);

  auto c = config();
  c.defaults.upstream = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  c.request_timeout = std::chrono::seconds(1);
  start(std::move(c));
  auto r = curl({url("/v1/models")});
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "{\"error\":\"Gateway Timeout\"}\n");
  EXPECT_EQ(records_.wait_for(0).size(), 0u);  // an abandoned forward leaves no record
  // Nothing of the abandoned forward keeps the router thread from ending.
  auto begun = std::chrono::steady_clock::now();
  router_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, scaled(3s));
  ::close(silent);
}

TEST_F(RouterServing, StopWithAHungConnectionReportsTheDrainTimeout) {
  start();
  Socket hung(port_);
  hung.send("GET /x HTTP/1.1\r\nHost:");
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  auto stopped = router_->stop();
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (SupervisorError{SupervisorError::Failure{
                                 kStageStopping, contract::protocol::ErrorCode::OperationTimeout}}));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 5s + scaled(3s));
  auto status = router_->status();
  EXPECT_EQ(status.phase, Phase::Stopped);
  EXPECT_EQ(status.detail, StartupKind::ShutdownFailed);
  bool closed = false;
  hung.read_until_close(2s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(RouterServing, PortInUseFailsTheStart) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);

  auto c = config();
  c.defaults.listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto router = RouterSupervisor::spawn(std::move(c));
  auto started = router.start();
  ::close(busy);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            (SupervisorError{SupervisorError::Startup{{StartupKind::ListenFailed, EADDRINUSE}}}));
  auto status = router.status();
  EXPECT_EQ(status.phase, Phase::StartFailed);
  EXPECT_EQ(status.error, (ErrorPair{kStageListening, contract::protocol::ErrorCode::RouterStartFailed}));
}

TEST_F(RouterServing, StartTwiceAndStopTwice) {
  start();
  auto again = router_->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SupervisorError{SupervisorError::AlreadyRunning{}});
  EXPECT_EQ(curl({url("/health")}).status, 200);
  EXPECT_TRUE(router_->stop());
  EXPECT_TRUE(router_->stop());
  EXPECT_EQ(router_->status().phase, Phase::Stopped);
  EXPECT_NE(curl({url("/health")}).exit_code, 0);
}

TEST_F(RouterServing, DroppedConnectionsDoNotStopTheRouter) {
  start();
  for (int i = 0; i < 1000; ++i) {
    Socket s(port_);
    if (i % 2) s.reset();
  }
  EXPECT_EQ(curl({url("/health")}).status, 200);
  EXPECT_TRUE(router_->status().accepting);
}

}  // namespace
}  // namespace quorlane::router
