#pragma once
// A small HTTPS/1.1 server for the sandbox's stand-in services. It accepts TLS connections that
// present a client certificate chaining to the configured client roots (unless configured to ask
// for none), reads each request head,
// hands it to a `Handler`, streams the request body to the handler frame by frame and then
// writes the `Reply` the handler produces: its head, optionally after a delay, and its body piece
// by piece, with pauses between pieces when the body asks for them. Connections stay open for
// further requests unless the client or the reply says otherwise.
//
// Handlers are called on the server's I/O threads, concurrently when there are several; they
// must not block.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane::sandbox {

struct Error {
  std::string message;
};

// PEM given as text, or read from a file when the server starts.
class PemInput {
 public:
  PemInput() = default;
  static PemInput text(std::string pem) { return PemInput(std::move(pem), {}); }
  static PemInput file(std::filesystem::path path) { return PemInput({}, std::move(path)); }

  std::expected<std::string, Error> load() const;

 private:
  PemInput(std::string text, std::filesystem::path path)
      : text_(std::move(text)), path_(std::move(path)) {}
  std::string text_;
  std::filesystem::path path_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The client certificate as the server verified it.
struct PeerCertificate {
  std::string subject;  // RFC 2253 form
  std::string issuer;   // RFC 2253 form
  std::string serial;   // lower-case hexadecimal without leading zeros ("0" for zero)
  std::string der;      // the certificate itself; empty when none was presented
};

struct Request {
  std::string method;
  std::string target;   // as received
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;      // in the order received, names in lower case
  PeerCertificate peer;
};

// The body of a reply, produced while it is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // How long to wait before `next` is called; asked before every piece.
  virtual std::chrono::milliseconds pause() { return std::chrono::milliseconds(0); }
  // The next piece, made when it is about to be sent; nothing at the end of the body.
  virtual std::optional<std::string> next() = 0;
};

enum class Framing : std::uint8_t {
  Length,   // Content-Length: `Reply::content_length`
  Chunked,  // Transfer-Encoding: chunked, one chunk per piece
  None,     // no body and no framing header (204, 304)
  Close,    // no framing header: the body ends when the connection closes (after close_notify)
};

struct Reply {
  unsigned status = 200;
  Headers headers;  // framing headers are added by the server
  std::chrono::milliseconds head_delay{0};
  Framing framing = Framing::Length;
  std::uint64_t content_length = 0;  // announced with Framing::Length
  std::unique_ptr<BodySource> body;  // null: no pieces
  // False: once the body source ends, the connection is closed (after a TLS close_notify)
  // without finishing the message: no terminating chunk, or fewer bytes than announced.
  bool complete = true;
  // False: the connection ends with a bare TCP close, no TLS close_notify, after this reply.
  bool close_notify = true;
};

// A reply whose body is one text, framed by its length.
Reply text_reply(unsigned status, std::string content_type, std::string body);
// A body source that yields `text` in one piece.
std::unique_ptr<BodySource> text_body(std::string text);
// A body source that yields `text` in pieces of at most `piece` bytes (one chunk each when
// chunked).
std::unique_ptr<BodySource> piece_body(std::string text, std::size_t piece = 64 * 1024);

// One request in progress.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Each frame of the request body as it arrives.
  virtual void body(std::string_view /*frame*/) {}
  // Called once the whole body has arrived.
  virtual Reply reply() = 0;
};

// An exchange whose reply is known from the request head; any body is read and dropped.
std::unique_ptr<Exchange> fixed_exchange(Reply reply);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::unique_ptr<Exchange> open(const Request& request) = 0;
};

// How long a connection may take over each step before it is closed.
struct ConnectionLimits {
  std::chrono::milliseconds handshake = std::chrono::seconds(10);  // the TLS handshake
  std::chrono::milliseconds io = std::chrono::seconds(30);  // one read or write in an exchange
  std::chrono::milliseconds idle = std::chrono::seconds(60);  // the next request on a kept-alive one
};

struct HttpsServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  unsigned threads = 1;    // I/O threads
  // Shares the port with other servers that set this too (SO_REUSEPORT), so that load tests can
  // spread connections over processes that share no lock.
  bool reuse_port = false;
  PemInput server_chain;   // server certificate first, then its issuers
  PemInput server_key;
  PemInput client_roots;   // roots a client certificate must chain to
  bool client_certificates = true;  // false: none is asked for, and `client_roots` is unused
  ConnectionLimits limits;
};

class HttpsServer {
 public:
  // Binds, listens and starts the I/O threads. The handler is shared by every connection.
  static std::expected<std::unique_ptr<HttpsServer>, Error> start(
      const HttpsServerConfig& config, std::shared_ptr<Handler> handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection and joins the I/O threads. Safe to call twice.
  void stop();

  class Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlane::sandbox
