/*
 * Runs an HTTPS server on its own threads and lets a handler decide every reply, including ones
 * that are cut short or end without a TLS close. Starting it loads the certificates, binds the
 * port and only then launches the threads. The accept loop gives each connection a coroutine on
 * its own strand, which reads a request head, opens an exchange for it, feeds it the body in
 * frames and asks it for the reply. The reply's body is then pulled piece by piece, with any
 * pauses the source wants. Connections refer to the TLS context owned by the server, so stopping
 * joins the threads and destroys the connections before that context goes.
 */
#include "sandbox/https_server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/openssl.h"

namespace quorlane::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using namespace std::chrono_literals;

// Awaited operations return their error code as the first element of a tuple instead of throwing,
// so an ended connection is an ordinary branch.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// How long a closing connection waits for the peer's part of the TLS shutdown before the socket is
// closed anyway.
constexpr auto kShutdownTimeout = 2s;
// A longer head fails in the parser with one of its own errors, so the client gets a 400.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFrameBytes = 64 * 1024;
// Linux takes at most 15 characters for a thread name.
constexpr const char* kThreadName = "sandbox-io";

std::string name_text(const X509_NAME* name) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text has to be copied before the BIO is freed
  // on return. Any failure gives an empty string.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Lower-case hexadecimal without leading zeros, the form the identity records use.
std::string serial_text(const ASN1_INTEGER* serial) {
  ossl::Ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
  if (hex == nullptr) return {};
  // The text was allocated by OpenSSL and must be released with OPENSSL_free, which is why it is
  // copied first.
  std::string out(hex);
  OPENSSL_free(hex);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // OpenSSL writes whole bytes, so a serial of 0x0a3f arrives as "0A3F" and leaves as "a3f". A
  // serial of zero keeps a single "0".
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// All fields stay empty when the client presented no certificate, as on a server that asks for
// none. The certificate is borrowed from the connection and must not be freed here.
PeerCertificate peer_certificate(SSL* ssl) {
  PeerCertificate peer;
  const X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return peer;
  peer.subject = name_text(X509_get_subject_name(cert));
  peer.issuer = name_text(X509_get_issuer_name(cert));
  peer.serial = serial_text(X509_get0_serialNumber(cert));
  peer.der = ossl::to_der(cert, i2d_X509);
  return peer;
}

// Works on ASCII letters only and so does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header names are lowered so that handlers can compare them directly; values, order and repeated
// headers are kept as received.
Request make_request(const http::request<http::buffer_body>& head, const PeerCertificate& peer) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : head) {
    request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  request.peer = peer;
  return request;
}

// A request the parser refused, as opposed to a connection that ended.
bool is_malformed(const beast::error_code& ec) {
  // Any error code of Beast's HTTP category would do here, as only the category is wanted.
  // Timeouts and TLS or socket errors belong to others and get no reply. The two exceptions mean
  // that the peer closed, between requests or in the middle of a head.
  const auto& parse_errors = http::make_error_code(http::error::bad_target).category();
  return ec.category() == parse_errors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool expects_continue(const http::request<http::buffer_body>& head) {
  // HTTP/1.0 has no interim responses, so the header is ignored there.
  return head.version() >= 11 && lower(head[http::field::expect]) == "100-continue";
}

asio::awaitable<void> wait(std::chrono::milliseconds delay) {
  if (delay <= 0ms) co_return;
  // The timer runs on the coroutine's own executor, so the connection resumes on its strand.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(nothrow);
}

// Writes the reply; false when the connection failed on the way.
asio::awaitable<bool> send(Stream& stream, Reply& reply, unsigned version, bool keep_alive,
                           bool head_only, std::chrono::milliseconds io_limit) {
  auto& transport = beast::get_lowest_layer(stream);
  // The delay before the head is the server's own doing and must not use up a deadline left from
  // reading the request.
  transport.expires_never();
  co_await wait(reply.head_delay);

  http::response<http::buffer_body> res;
  res.version(version);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  switch (reply.framing) {
    case Framing::Length: res.content_length(reply.content_length); break;
    case Framing::Chunked: res.chunked(true); break;
    case Framing::None: case Framing::Close: break;
  }
  // The connection is offered for reuse only if the client can tell where this reply ends and the
  // server will not drop it afterwards. The session leaves its loop under the matching conditions.
  res.keep_alive(keep_alive && reply.complete && reply.close_notify && reply.framing != Framing::Close);
  res.body().data = nullptr;
  // No data but more to come: the serializer can then write the head alone and waits for buffers
  // instead of ending the body.
  res.body().more = true;
  http::response_serializer<http::buffer_body> serializer(res);

  // The head leaves together with the first piece when that piece is ready at once, so a small
  // reply takes one write; before a pause, and for a reply without a body, it leaves alone.
  bool head_sent = false;
  const bool has_body = !head_only && reply.framing != Framing::None;
  while (has_body && reply.body) {
    const auto pause = reply.body->pause();
    if (pause > 0ms) {
      if (!head_sent) {
        // The client gets the head before the wait starts, so it sees a reply that has begun and
        // then gone quiet.
        transport.expires_after(io_limit);
        auto [error, bytes] = co_await http::async_write_header(stream, serializer, nothrow);
        if (error) co_return false;
        head_sent = true;
      }
      // The write deadline is lifted for the pause, which may be far longer than the limit for one
      // write.
      transport.expires_never();
      co_await wait(pause);
    }
    std::optional<std::string> piece = reply.body->next();
    if (!piece) break;
    if (piece->empty()) continue;  // an empty chunk would end a chunked body
    // Only the pointer is stored, so `piece` must live until the write below has finished; it
    // does, as both are in the same round of the loop.
    res.body().data = piece->data();
    res.body().size = piece->size();
    transport.expires_after(io_limit);
    auto [error, bytes] = co_await http::async_write(stream, serializer, nothrow);
    // `need_buffer` is the normal result: this piece has been written and the serializer wants
    // another.
    if (error && error != http::error::need_buffer) co_return false;
    head_sent = true;
  }
  transport.expires_after(io_limit);
  // An incomplete reply stops here without its end: a chunked body lacks the last chunk, and one
  // with a length may fall short of it. If nothing has been sent yet, the head still goes out.
  if (!has_body || !reply.complete) {
    if (head_sent) co_return true;
    auto [error, bytes] = co_await http::async_write_header(stream, serializer, nothrow);
    co_return !error;
  }
  // Tells the serializer that the body is over, which writes the last chunk of a chunked reply.
  // For a body that gave no pieces, this write also carries the head.
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [error, bytes] = co_await http::async_write(stream, serializer, nothrow);
  co_return !error;
}

asio::awaitable<void> close(Stream& stream) {
  auto& transport = beast::get_lowest_layer(stream);
  transport.expires_after(kShutdownTimeout);
  // Sends close_notify and waits for the peer's. The result is not used, since the socket is
  // closed in either case.
  co_await stream.async_shutdown(nothrow);
  beast::error_code ignored;
  transport.socket().shutdown(tcp::socket::shutdown_both, ignored);
  transport.close();
}

// The stream lives in the coroutine, so each plain co_return closes the connection at once,
// without a TLS shutdown; `break` leads to the orderly close at the end.
asio::awaitable<void> session(Stream stream, std::shared_ptr<Handler> handler, ConnectionLimits limits) {
  auto& transport = beast::get_lowest_layer(stream);
  transport.expires_after(limits.handshake);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
  if (handshake_error) co_return;  // no client certificate, or one we do not trust
  // Read once after the handshake and handed to each request of the connection.
  const PeerCertificate peer = peer_certificate(stream.native_handle());

  // Kept across requests because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  std::array<char, kFrameBytes> frame;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Beast would otherwise refuse large requests by itself; here the exchange decides how much it
    // accepts.
    parser.body_limit(boost::none);
    // Covers the wait for the next request on a kept connection as well as the reading of its
    // head.
    transport.expires_after(limits.idle);
    auto [read_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (read_error) {
      if (is_malformed(read_error)) {
        Reply bad = text_reply(400, "text/plain", "malformed request\n");
        co_await send(stream, bad, 11, false, false, limits.io);
      }
      break;
    }
    const auto& head = parser.get();
    const bool head_only = head.method() == http::verb::head;
    // The exchange is opened before any of the body is read, so it sees the head first.
    std::unique_ptr<Exchange> exchange = handler->open(make_request(head, peer));

    // A client that sent this expectation may hold its body back until it gets the interim answer.
    // When the parser is already done there is no body to wait for.
    if (expects_continue(head) && !parser.is_done()) {
      http::response<http::empty_body> go_on(http::status::continue_, 11);
      transport.expires_after(limits.io);
      auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, nothrow);
      if (continue_error) co_return;
    }
    // Beast reads only what the buffer has room for: a buffer sized by the head would take the
    // body 512 bytes at a time.
    if (!parser.is_done()) buffer.reserve(frame.size());
    while (!parser.is_done()) {
      // The parser moves the pointer and lowers the size as it fills the frame, so both are set
      // afresh for each read.
      parser.get().body().data = frame.data();
      parser.get().body().size = frame.size();
      transport.expires_after(limits.io);
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, nothrow);
      if (body_error && body_error != http::error::need_buffer) co_return;
      // The size left in the parser is the unused room: with 61440 of 65536 left, 4096 bytes have
      // arrived.
      const std::size_t got = frame.size() - parser.get().body().size;
      // The view is into the frame, which the next read overwrites, so an exchange has to copy
      // what it wants to keep.
      if (got > 0) exchange->body(std::string_view(frame.data(), got));
    }

    const bool keep_alive = parser.get().keep_alive();
    Reply reply = exchange->reply();
    const bool sent = co_await send(stream, reply, parser.get().version(), keep_alive, head_only, limits.io);
    if (!sent) co_return;
    // Closes the TCP connection without close_notify, so that the client sees the TLS stream end
    // without notice. It must not reach close(), which would send one.
    if (!reply.close_notify) {
      beast::error_code ignored;
      transport.socket().shutdown(tcp::socket::shutdown_both, ignored);
      transport.close();
      co_return;
    }
    if (!reply.complete || !keep_alive || reply.framing == Framing::Close) break;
  }
  co_await close(stream);
}

std::expected<int, Error> add_roots(ssl::context& context, const std::string& pem) {
  ossl::Ptr<BIO> bio = ossl::read_bio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int added = X509_STORE_add_cert(store, cert);
    // The store holds its own reference after adding, so this one is released whether or not the
    // adding worked.
    X509_free(cert);
    if (added != 1) return std::unexpected(Error{"a client root could not be added"});
    ++count;
  }
  // With no root at all every client certificate would be refused later, so this is reported at
  // the start.
  if (count == 0) return std::unexpected(Error{"the client roots hold no PEM certificate"});
  return count;
}

}  // namespace

std::expected<std::string, Error> PemInput::load() const {
  // A path takes precedence over the text. The file is read anew on each call.
  if (path_.empty()) {
    if (text_.empty()) return std::unexpected(Error{"no PEM text or file given"});
    return text_;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream content;
  // Inserting a stream buffer that yields no characters counts as a failure, so an empty file is
  // reported as unreadable too.
  if (!(in && content << in.rdbuf())) {
    return std::unexpected(Error{"cannot read " + path_.string()});
  }
  return std::move(content).str();
}

Reply text_reply(unsigned status, std::string content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", std::move(content_type));
  // Must come before the next line, which moves the body away.
  reply.content_length = body.size();
  reply.body = text_body(std::move(body));
  return reply;
}

std::unique_ptr<Exchange> fixed_exchange(Reply reply) {
  class Fixed final : public Exchange {
   public:
    explicit Fixed(Reply reply) : reply_(std::move(reply)) {}
    // The stored reply is moved out, so it can be asked for only once.
    Reply reply() override { return std::move(reply_); }

   private:
    Reply reply_;
  };
  return std::make_unique<Fixed>(std::move(reply));
}

// Gives the whole text as one piece and then the end. Empty text gives an empty piece, which the
// writer skips.
std::unique_ptr<BodySource> text_body(std::string text) {
  class Text final : public BodySource {
   public:
    explicit Text(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> next() override {
      if (done_) return std::nullopt;
      done_ = true;
      return std::move(text_);
    }

   private:
    std::string text_;
    bool done_ = false;
  };
  return std::make_unique<Text>(std::move(text));
}

std::unique_ptr<BodySource> piece_body(std::string text, std::size_t piece) {
  class Pieces final : public BodySource {
   public:
    // A piece size of 0 is raised to 1; otherwise next() would return empty strings forever
    // without advancing. Ten bytes in pieces of 4 come out as 4, 4 and 2.
    Pieces(std::string text, std::size_t piece) : text_(std::move(text)), piece_(std::max<std::size_t>(piece, 1)) {}
    std::optional<std::string> next() override {
      if (at_ >= text_.size()) return std::nullopt;
      std::string piece = text_.substr(at_, piece_);
      at_ += piece.size();
      return piece;
    }

   private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
  };
  return std::make_unique<Pieces>(std::move(text), piece);
}

// Owns the threads, the I/O context and the listening socket. The calls must come in the order
// configure_tls, listen, run; stop may follow at any point, even if one of the first two failed.
class HttpsServer::Impl {
 public:
  Impl(std::shared_ptr<Handler> handler, ConnectionLimits limits)
      : handler_(std::move(handler)), limits_(limits) {}
  ~Impl() { stop(); }

  std::expected<void, Error> configure_tls(const HttpsServerConfig& config) {
    auto chain = config.server_chain.load();
    if (!chain) return std::unexpected(Error{"server certificate: " + chain.error().message});
    auto key = config.server_key.load();
    if (!key) return std::unexpected(Error{"server key: " + key.error().message});
    try {
      // Leaves TLS 1.2 and newer.
      context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      context_.use_certificate_chain(asio::buffer(*chain));
      context_.use_private_key(asio::buffer(*key), ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      return std::unexpected(Error{std::string("server certificate or key refused: ") + e.what()});
    }
    // Without client certificates the roots are not even loaded, and the peer given to handlers
    // stays empty.
    if (!config.client_certificates) return {};
    auto roots = config.client_roots.load();
    if (!roots) return std::unexpected(Error{"client roots: " + roots.error().message});
    if (auto added = add_roots(context_, *roots); !added) return std::unexpected(added.error());
    // The first flag alone would ask for a certificate but accept a client that sends none; the
    // second makes the handshake fail then.
    context_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Without a session id context OpenSSL refuses to resume sessions of verified clients.
    static constexpr unsigned char kSessionContext[] = "quorlane-sandbox";
    SSL_CTX_set_session_id_context(context_.native_handle(), kSessionContext,
                                   sizeof kSessionContext - 1);
    return {};
  }

  std::expected<void, Error> listen(const HttpsServerConfig& config) {
    beast::error_code ec;
    // Only numeric addresses are taken; names are not looked up.
    const auto address = asio::ip::make_address(config.host, ec);
    if (ec) return std::unexpected(Error{"not an IP address: " + config.host});
    const tcp::endpoint endpoint(address, config.port);
    acceptor_.emplace(*ioc_);
    // Each failure names the address, so that a port in use says which one.
    const auto failure = [&](std::string_view what, const beast::error_code& error) {
      return std::unexpected(Error{std::string(what) + " " + config.host + ":" + std::to_string(config.port) +
                                   ": " + error.message()});
    };
    if (acceptor_->open(endpoint.protocol(), ec); ec) return failure("open", ec);
    // Both address options must be set before bind to have an effect. This one allows a restart
    // while old connections on the port are still winding down.
    if (acceptor_->set_option(asio::socket_base::reuse_address(true), ec); ec) {
      return failure("set_option", ec);
    }
    if (config.reuse_port) {
      using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
      if (acceptor_->set_option(reuse_port(true), ec); ec) return failure("set_option", ec);
    }
    if (acceptor_->bind(endpoint, ec); ec) return failure("bind", ec);
    if (acceptor_->listen(asio::socket_base::max_listen_connections, ec); ec) {
      return failure("listen", ec);
    }
    // With port 0 in the configuration the system picks a free one, so the number is read back
    // from the socket.
    port_ = acceptor_->local_endpoint().port();
    return {};
  }

  void run(unsigned threads) {
    asio::co_spawn(*ioc_, accept_loop(), [](const std::exception_ptr&) {});
    // At least one thread runs even when 0 is asked for.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), kThreadName);
        for (;;) {
          try {
            ioc_->run();
            return;
          } catch (...) {
            // A handler failure ends only its own connection; keep serving the others.
          }
        }
      });
    }
  }

  void stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop. The call must
    // come from outside the server's own threads, because it joins them.
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    ioc_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Safe only after the joins, when no thread can still be in the accept loop. The socket also
    // refers to the context, so it has to go before it.
    acceptor_.reset();
    // Destroys every connection still open, before the TLS context and the handler go.
    ioc_.reset();
  }

  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // One strand per connection: its reads, writes and timers never run at the same time,
      // however many threads serve the context.
      asio::any_io_executor strand = asio::make_strand(*ioc_);
      auto [ec, socket] = co_await acceptor_->async_accept(strand, nothrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or a connection reset before it was accepted: try again shortly.
        co_await wait(std::chrono::milliseconds(10));
        continue;
      }
      // Sends small pieces at once instead of holding them back to be merged. A failure here is
      // ignored and the connection is served anyway.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(strand, session(Stream(beast::tcp_stream(std::move(socket)), context_), handler_, limits_),
                     [](const std::exception_ptr&) {});
    }
  }

  ssl::context context_{ssl::context::tls_server};
  std::shared_ptr<Handler> handler_;
  ConnectionLimits limits_;
  // Optional, so that stop() can destroy it early, and with it the suspended connections.
  std::optional<asio::io_context> ioc_{std::in_place};
  // Has to be declared after `ioc_`, whose executor it takes. It keeps run() from returning while
  // there is nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_->get_executor()};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

std::expected<std::unique_ptr<HttpsServer>, Error> HttpsServer::start(
    const HttpsServerConfig& config, std::shared_ptr<Handler> handler) {
  auto impl = std::make_unique<Impl>(std::move(handler), config.limits);
  {
    // Loading leaves OpenSSL errors in this thread's queue (the end of a PEM bundle is one),
    // where the caller's next TLS call would take them for its own.
    ossl::ErrorQueueGuard clear_errors;
    if (auto tls = impl->configure_tls(config); !tls) return std::unexpected(tls.error());
  }
  // Returning early destroys `impl`, which stops cleanly with no threads started.
  if (auto ok = impl->listen(config); !ok) return std::unexpected(ok.error());
  // Last of the three steps. The socket is already listening, so a client that connects before the
  // threads are up waits in the queue.
  impl->run(config.threads);
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is a complete type only in this file; its destructor stops the server.
HttpsServer::~HttpsServer() = default;
std::uint16_t HttpsServer::port() const { return impl_->port(); }
void HttpsServer::stop() { impl_->stop(); }

}  // namespace quorlane::sandbox
