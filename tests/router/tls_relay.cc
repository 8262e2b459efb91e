/*
 * Runs a TLS server on one Asio thread and records what its clients do. The `TlsRelay` constructor
 * sets up the TLS context, listens and starts the thread; `accept_loop` then gives each connection
 * its own `serve` coroutine, which goes through handshake, request head, answer and close as
 * `RelayOptions` directs. What `serve` notes down is read by the test's thread through the
 * accessors, so the lists are guarded by a mutex and the counters are atomic. `release` opens a
 * one-way gate for held handshakes and refusals, and the destructor opens the refusals' gate
 * before it stops and joins the thread.
 */
#include "router/tls_relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace quorlane::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

// Notes that the client offered ALPN, and selects nothing.
int note_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
              void* seen) {
  static_cast<std::atomic<bool>*>(seen)->store(true);
  return SSL_TLSEXT_ERR_NOACK;
}

// How client certificates are refused: with which verification error, and when.
struct Refusal {
  int code = 0;
  bool held = false;  // until released
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;  // under `mutex`

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_changed.notify_all();
  }
  bool is_released() {
    std::lock_guard lock(mutex);
    return released;
  }
};

// Where the context keeps its `Refusal` (Asio owns the app data slot).
int refusal_index() {
  // Allocated once per process on the first call, so the contexts of all relays use the same slot
  // number, each with its own pointer in it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Fails verification of the client certificate with the code stored in the context, once the
// refusal may go ahead.
int refuse_client(int, X509_STORE_CTX* store) {
  SSL* s =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* refusal = static_cast<Refusal*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), refusal_index()));
  if (refusal->held) {
    // This blocks the relay's only thread, so every other connection stands still until `release`
    // as well. The predicate lets a refusal that starts after the release pass at once.
    std::unique_lock lock(refusal->mutex);
    refusal->released_changed.wait(lock, [&] { return refusal->released; });
  }
  // The verdict passed in is ignored, so a certificate with a good chain is refused too. The code
  // is set before returning 0 because OpenSSL derives the alert from it.
  X509_STORE_CTX_set_error(store, refusal->code);
  return 0;
}

}  // namespace

struct TlsRelay::Impl {
  explicit Impl(RelayOptions o) : options(std::move(o)), context(ssl::context::tls_server) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    // No wake-up is lost between the check and the wait: `release` sets the flag first and then
    // posts the cancel to this same thread, so the cancel runs either before the check, which then
    // sees the flag, or after the wait has begun.
    if (options.hold_handshakes && !refusal.is_released()) {
      co_await handshake_gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
    {
      // Recorded before the handshake's result is looked at, so a client whose handshake failed is
      // listed too.
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex);
      names.emplace_back(name != nullptr ? name : "");
    }
    if (handshake_error) {
      if (options.reset_failed_handshake) {
        // Lingering with a timeout of zero makes the close below send a reset instead of an
        // orderly end.
        linger reset{1, 0};
        ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset,
                     sizeof reset);
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
      }
      co_return;
    }
    asio::streambuf head;
    // `n` counts the head with its blank line; `head` may already hold the start of the body
    // behind it.
    auto [read_error, n] = co_await asio::async_read_until(stream, head, "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    {
      std::lock_guard lock(mutex);
      received.emplace_back(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    }
    if (options.never_answer || (options.never_answer_under &&
                                 target_of(head_text(head, n)).starts_with(*options.never_answer_under))) {
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(options.response),
                               asio::as_tuple(asio::use_awaitable));
    if (options.hold) {
      asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (options.after_body) {
      std::string text = head_text(head, n);
      std::size_t length = content_length(text);
      // Body bytes that came along with the head count first: with 300 bytes read, a head of 120
      // and a Content-Length of 1000, `have` starts at 180 and 820 are still to come. Without a
      // Content-Length the loop is skipped.
      std::size_t have = head.size() - n;
      head.consume(head.size());
      body += have;
      char buffer[16384];
      while (have < length) {
        auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        have += got;
        body += got;
      }
      co_await asio::async_write(stream, asio::buffer(*options.after_body),
                                 asio::as_tuple(asio::use_awaitable));
    }
    if (options.close_notify) {
      auto [error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      if (!error) ++notified;  // the client's close_notify came back
    }
    co_await until_delivered(stream.next_layer());
  }

  static std::string head_text(const asio::streambuf& head, std::size_t n) {
    return std::string(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  }
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from 4 are taken:
  // "/a?x=1".
  static std::string target_of(const std::string& head) {
    auto start = head.find(' ');
    if (start == std::string::npos) return {};
    return head.substr(start + 1, head.find(' ', start + 1) - start - 1);
  }
  static std::size_t content_length(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line; 17 is the length of the
    // searched text, and `stoul` skips the blank after it.
    auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  // Waits until the client has acknowledged everything sent. Closed with a request body still
  // unread, the socket resets the connection and drops what it has not sent yet, the answer
  // among it (Nagle may hold it back briefly); the client keeps what has reached it.
  static asio::awaitable<void> until_delivered(tcp::socket& socket) {
    asio::steady_timer pause(socket.get_executor());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int unacknowledged = 0;
    // Polls the send queue each millisecond, giving up after 30 seconds or when the query fails.
    // Awaiting the timer leaves the thread to other connections meanwhile.
    while (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++accepted;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  RelayOptions options;
  Refusal refusal;  // its release lets held handshakes go ahead too
  ssl::context context;
  // Declared before the timer and the acceptor, which are built on it and must be destroyed first.
  asio::io_context io;
  asio::steady_timer handshake_gate{io, asio::steady_timer::time_point::max()};  // until released
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  mutable std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::string> names;
  std::atomic<bool> alpn{false};
  std::atomic<std::size_t> body{0};
  std::atomic<int> notified{0};
};

TlsRelay::TlsRelay(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  SSL_CTX* ctx = impl.context.native_handle();
  if (impl.options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, impl.options.min_version);
  if (impl.options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, impl.options.max_version);
  SSL_CTX_set_alpn_select_cb(ctx, note_alpn, &impl.alpn);
  impl.context.use_certificate_chain(asio::buffer(impl.options.certificate_pem));
  impl.context.use_private_key(asio::buffer(impl.options.key_pem), ssl::context::pem);
  if (!impl.options.client_root_pem.empty()) {
    impl.context.add_certificate_authority(asio::buffer(impl.options.client_root_pem));
    if (impl.options.refuse_with) {
      impl.refusal.code = *impl.options.refuse_with;
      impl.refusal.held = impl.options.hold_refusals;
      // Attached before the callback is installed, since `refuse_client` reads it from there.
      SSL_CTX_set_ex_data(ctx, refusal_index(), &impl.refusal);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, refuse_client);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  // Queued before the thread starts: `run` returns at once when it finds no work.
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

TlsRelay::~TlsRelay() {
  impl_->refusal.release();  // a refusal held back holds the relay's thread
  // Makes `run` return even with hour-long timers pending, so the join does not wait for them.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TlsRelay::port() const { return impl_->port; }

int TlsRelay::connections() const { return impl_->accepted.load(); }

std::vector<std::string> TlsRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace quorlane::testing

namespace quorlane::testing {

std::vector<std::string> TlsRelay::server_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->names;
}

bool TlsRelay::alpn_offered() const { return impl_->alpn.load(); }

std::size_t TlsRelay::body_bytes() const { return impl_->body.load(); }

int TlsRelay::close_notifies() const { return impl_->notified.load(); }

void TlsRelay::release() {
  impl_->refusal.release();
  // The timer is not thread-safe, so it is cancelled on the relay's thread, which wakes each
  // waiting handshake; later connections see the flag set above and skip the wait.
  asio::post(impl_->io, [impl = impl_.get()] { impl->handshake_gate.cancel(); });
}

}  // namespace quorlane::testing
