/*
 * Listens on loopback as a proxy and plain HTTP server, keeps the requests it reads and answers
 * them with a 401 instead of passing them on. An acceptor thread hands each connection to a thread
 * of its own, where a Channel does the reading and writing. For a CONNECT the thread opens the
 * tunnel itself, presents a certificate issued for that host by the recorder's own authority, and
 * reads the request inside the TLS session. Clients must therefore trust the root written to the
 * root file. One mutex guards the records, the TLS contexts and the open sockets, so results can
 * be read while connections are running.
 */
#include "recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/json.h"
#include "common/openssl.h"
#include "support/files.h"
#include "support/test_pki.h"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;

struct FreeContext {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct FreeSsl {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};

// Checked before each read rather than after, so the buffer can pass it by one read: at most 65536
// + 16384 = 81920 bytes while looking for the end of a head or line.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr std::string_view kRefusal =
    R"({"error":{"message":"this stand-in serves nothing","type":"authentication_error","code":"invalid_api_key"}})";

// One connection, plain or, once its tunnel is open, through TLS.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}

  // From here on reads and writes go through `ssl`, which stays the caller's and must outlive its
  // last use here. Bytes read ahead in the clear are dropped, so they cannot be taken for content
  // of the tunnel.
  void secure(SSL* ssl) {
    ssl_ = ssl;
    pending_.clear();
  }

  // The head up to its blank line (without it); nothing when the peer stops first.
  std::optional<std::string> head() { return until("\r\n\r\n"); }

  // `n` bytes of the body.
  std::optional<std::string> bytes(std::size_t n) {
    // One read may bring more than asked for; the surplus stays in `pending_` for the next call.
    while (pending_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  std::optional<std::string> line() { return until("\r\n"); }

  // A chunked body, its trailer read and dropped.
  std::optional<std::string> chunked() {
    std::string body;
    for (;;) {
      auto size_line = line();
      if (!size_line) return std::nullopt;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // ";" is ignored: "1a;x=y" gives 26.
      const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) break;
      if (body.size() + size > kMaxBody) return std::nullopt;
      // The chunk's data is followed by its own CRLF, which has to be consumed before the next
      // size line. For "5\r\nhello\r\n" this takes 7 bytes and appends 5.
      auto piece = bytes(size + 2);
      if (!piece) return std::nullopt;
      body.append(*piece, 0, size);
    }
    // Ends at the empty line after the trailer fields, or when the peer stops; the body is
    // complete by then and is returned either way.
    for (auto trailer = line(); trailer && !trailer->empty(); trailer = line()) {
    }
    return body;
  }

  // Loops because a send may take only part of the bytes. False means the peer is gone or the
  // write failed, possibly after some of it went out.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                         : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // What comes before `end`, which is taken too.
  std::optional<std::string> until(std::string_view end) {
    for (;;) {
      if (const auto at = pending_.find(end); at != std::string::npos) {
        std::string out = pending_.substr(0, at);
        pending_.erase(0, at + end.size());
        return out;
      }
      if (pending_.size() > kMaxHead || !fill()) return std::nullopt;
    }
  }

  // False on a closed connection, an error or the receive timeout set in run(); callers treat the
  // three alike and give up on the message.
  bool fill() {
    char buffer[16384];
    const int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer)
                       : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may have.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The host of an authority ("host:port", "[v6]:port" or "host").
std::string host_of(std::string_view authority) {
  // For "[::1]:443" the bracket closes at 4, so 3 characters from position 1 give "::1". Without
  // brackets the last colon ends the host, and with no colon the whole text is the host.
  if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.rfind(':')));
}

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // `name` must be in lower case, as parse_head stores the names. The first of repeated fields
  // wins, and an absent field reads the same as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// Expects the head without its closing blank line, so the last field has no CRLF after it and `at`
// becomes npos there, ending the loop.
Head parse_head(const std::string& text) {
  Head head;
  std::size_t at = text.find("\r\n");
  const std::string first = text.substr(0, at);
  const auto space = first.find(' ');
  head.method = first.substr(0, space);
  // The target lies between the first and the last space: in "POST /v1/messages HTTP/1.1" these
  // are at 4 and 17, leaving 12 characters, "/v1/messages".
  head.target = first.substr(space + 1, first.rfind(' ') - space - 1);
  while (at != std::string::npos) {
    const std::size_t from = at + 2;
    at = text.find("\r\n", from);
    const std::string field = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    const auto colon = field.find(':');
    if (colon == std::string::npos) continue;
    head.headers.emplace_back(lower(field.substr(0, colon)), trimmed(std::string_view(field).substr(colon + 1)));
  }
  return head;
}

}  // namespace

// Looks in the body and the header values; the path and the header names are not searched.
bool Recorder::Request::carries(std::string_view text) const {
  if (body.find(text) != std::string::npos) return true;
  return std::ranges::any_of(headers, [&](const auto& h) { return h.second.find(text) != std::string::npos; });
}

std::string Recorder::Request::line() const {
  return method + " " + host + " " + path + " " + (model.empty() ? "-" : model);
}

struct Recorder::Impl {
  HostAuthority authority;
  fs::path root_file;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::vector<Request> requests;
  std::vector<std::string> tunnels;
  std::map<std::string, std::unique_ptr<SSL_CTX, FreeContext>> contexts;
  // Sockets of connections still being served. A descriptor is erased here before it is closed,
  // under the same lock, so the destructor cannot shut down a number the system has since reused.
  std::set<int> open;
  std::vector<std::thread> connections;
  std::thread acceptor;

  // The TLS context that presents a certificate for `host`.
  SSL_CTX* context_for(const std::string& host) {
    // Held while the certificate is issued, so two connections to one host cannot both fill the
    // slot. A filled slot is not replaced, which keeps the returned pointer valid after the lock
    // is released.
    std::lock_guard lock(mutex);
    auto& slot = contexts[host];
    if (slot) return slot.get();
    const ServerCredentials credentials = authority.issue(host);
    std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
    auto cert_bio = ossl::read_bio(credentials.certificate_pem);
    ossl::Ptr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    auto key_bio = ossl::read_bio(credentials.key_pem);
    ossl::Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!context || !cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
      // The slot stays empty, so the next connection to this host tries again.
      return nullptr;
    }
    slot = std::move(context);
    return slot.get();
  }

  void serve(int fd) {
    Channel channel(fd);
    auto text = channel.head();
    if (!text) return;
    Head head = parse_head(*text);
    std::string host;
    bool tls = false;
    std::unique_ptr<SSL, FreeSsl> ssl;
    if (head.method == "CONNECT") {
      {
        std::lock_guard lock(mutex);
        // Noted before the handshake, so a client that rejects the certificate still leaves its
        // target, port included.
        tunnels.push_back(head.target);
      }
      host = host_of(head.target);
      SSL_CTX* context = context_for(host);
      // The context comes first: without one the connection ends before the client is told that a
      // tunnel exists.
      if (context == nullptr || !channel.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      ssl.reset(SSL_new(context));
      if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
      channel.secure(ssl.get());
      tls = true;
      text = channel.head();
      if (!text) return;
      // The CONNECT head has served its purpose; from here `head` is the request sent inside the
      // tunnel.
      head = parse_head(*text);
    }
    Request request;
    request.tls = tls;
    request.method = head.method;
    request.path = head.target;
    if (const auto scheme = head.target.find("://"); scheme != std::string::npos) {
      const auto slash = head.target.find('/', scheme + 3);
      host = host_of(head.target.substr(scheme + 3, slash == std::string::npos ? std::string::npos
                                                                                : slash - scheme - 3));
      request.path = slash == std::string::npos ? "/" : head.target.substr(slash);
    }
    const std::string named = head.header("host");
    // The host of the tunnel or of a full target goes before the Host header, which counts only
    // when neither is there.
    request.host = host.empty() ? host_of(named) : host;
    request.headers = head.headers;
    // Starts as an empty body, which is what a request without either length header keeps. It
    // becomes nothing when the body is cut short or over the limit; the request is then still
    // recorded, with an empty body.
    std::optional<std::string> body = std::string();
    if (lower(head.header("transfer-encoding")).find("chunked") != std::string::npos) {
      body = channel.chunked();
    } else if (const std::string length = head.header("content-length"); !length.empty()) {
      const std::size_t n = std::strtoul(length.c_str(), nullptr, 10);
      body = n <= kMaxBody ? channel.bytes(n) : std::nullopt;
    }
    if (body) {
      request.body = std::move(*body);
      if (auto parsed = json::parse(request.body); parsed && parsed->is_object()) {
        const json::Value* model = parsed->find("model");
        if (model && model->is_string()) request.model = model->as_string();
      }
    }
    {
      // Recorded before the answer is written, so a client that has seen the 401 can rely on its
      // request being in requests().
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
    }
    channel.write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(kRefusal.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kRefusal));
    if (ssl) SSL_shutdown(ssl.get());
  }

  void run() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // Wakes every 50 ms at the latest, so `stop` is noticed without a new connection arriving.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A peer that goes quiet is let go rather than waited for.
      timeval quiet{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
      std::lock_guard lock(mutex);
      if (stop) {
        ::close(fd);
        break;
      }
      open.insert(fd);
      connections.emplace_back([this, fd] {
        // A peer gone before the answer ends this connection, not the process: TLS writes with
        // no way to ask for that per call.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // serve() leaves the descriptor open on every path; it is closed below, once the TLS
        // session has been freed.
        serve(fd);
        std::lock_guard done(mutex);
        open.erase(fd);
        ::close(fd);
      });
    }
  }
};

Recorder::Recorder(const fs::path& dir, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // The object's address in the name keeps recorders that live at the same time in one folder from
  // overwriting each other's root.
  impl_->root_file = dir / ("recorder-root-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem");
  put_file(impl_->root_file, impl_->authority.root_pem());
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // With port 0 the system picks a free port, and getsockname reads back which one. On failure the
  // socket is closed by hand, as the destructor does not run for an object whose constructor
  // throws.
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(impl_->listener);
    throw std::runtime_error("recorder: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  impl_->port = ntohs(address.sin_port);
  // Started last, since run() uses the listener from its first round.
  impl_->acceptor = std::thread([this] { impl_->run(); });
}

Recorder::~Recorder() {
  impl_->stop = true;
  // Once the acceptor has ended, no connection can be added to the lists handled below.
  impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes threads blocked in a read, which would otherwise hold up the joins until their
    // timeout.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  // Joined with the mutex released, because each thread takes it to remove its socket before it
  // ends.
  for (std::thread& t : connections) t.join();
  ::close(impl_->listener);
}

std::uint16_t Recorder::port() const { return impl_->port; }

const fs::path& Recorder::root_file() const { return impl_->root_file; }

std::vector<Recorder::Request> Recorder::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Recorder::Request> Recorder::carrying(std::string_view text) const {
  std::vector<Request> out;
  // requests() returns a copy, so moving out of it leaves the stored records untouched.
  for (Request& r : requests()) {
    if (r.carries(text)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Recorder::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

}  // namespace quorlane::testing
