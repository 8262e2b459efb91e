#pragma once
// The asynchronous side of the mutual-TLS transport, for the router's own .cc files (the probe
// and the reverse proxy). Brings in Asio and Beast: include it only from .cc files.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "common/http.h"
#include "router/mtls_transport.h"
#include "router/url.h"

namespace quorlane::router::upstream {

// The client end of a TLS connection to the relay. OpenSSL reads and writes the TCP socket
// itself, through a BIO that asks the socket for its descriptor on every call (a closed socket
// reads and writes nothing), and a wait for the socket is an Asio wait on the router's thread.
// So each connection holds only OpenSSL's own record buffers, with no second copy of the
// records on their way to and from the socket. Errors are those of Asio's TLS stream: a
// received alert or other OpenSSL failure in the SSL category, eof after the peer's
// close_notify, stream_truncated for an end without it. A write that the socket refuses on a
// connection that has received an alert fails with that alert. One read and one write may be
// under way at once.
class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A stream with a closed socket, and no OpenSSL connection when it could not be made.
  TlsStream(const executor_type& executor, SSL_CTX* context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run(Call::Handshake, nullptr, 0, std::forward<Token>(token));
  }

  // Sends close_notify (and, unless marked as received, waits for the peer's).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run(Call::Shutdown, nullptr, 0, std::forward<Token>(token));
  }

  // Tries the shutdown once, without waiting: true when it is over (the alert went out, or
  // cannot), false when it has to wait for the socket.
  bool shutdown_now();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return run(Call::Read, b.data(), b.size(), std::forward<Token>(token));
    }
    return run(Call::Read, nullptr, 0, std::forward<Token>(token));
  }

  // Writes from the start of `buffers`: pieces of a sequence (a serialised head, say) are
  // gathered into one record of up to 16 KiB rather than sent as a record each.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (first != end && boost::asio::const_buffer(*first).size() == 0) ++first;
    if (first == end) return run(Call::Write, nullptr, 0, std::forward<Token>(token));
    boost::asio::const_buffer head(*first);
    auto next = first;
    if (head.size() >= kGatherLimit || ++next == end) {
      return run(Call::Write, const_cast<void*>(head.data()), head.size(),
                 std::forward<Token>(token));
    }
    std::size_t size = std::min(boost::asio::buffer_size(buffers), kGatherLimit);
    if (gathered_size_ < size) {
      gathered_ = std::make_unique_for_overwrite<unsigned char[]>(size);
      gathered_size_ = size;
    }
    boost::asio::buffer_copy(boost::asio::buffer(gathered_.get(), size), buffers);
    return run(Call::Write, gathered_.get(), size, std::forward<Token>(token));
  }

 private:
  enum class Call { Handshake, Read, Write, Shutdown };
  enum class Step { Done, WantRead, WantWrite, Failed };
  static constexpr std::size_t kGatherLimit = 16384;

  // One try of the OpenSSL call; `done` is the bytes it moved, `error` why it failed.
  Step attempt(Call call, void* data, std::size_t size, std::size_t& done,
               boost::system::error_code& error);

  // The TLS alert the peer sent, as the error a read reports, when what the connection has
  // received (in OpenSSL's buffer or still in the socket) holds one.
  std::optional<boost::system::error_code> held_alert();

  // Tries the call, waits for the socket as OpenSSL asks, and tries again until it is done.
  struct Op {
    TlsStream* stream;
    Call call;
    void* data;
    std::size_t size;
    bool waited = false;
    bool finished = false;
    boost::system::error_code error;
    std::size_t done = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (!finished) {
        if (wait_error) {
          error = wait_error;
        } else {
          switch (stream->attempt(call, data, size, done, error)) {
            case Step::WantRead:
              waited = true;
              stream->socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
              return;
            case Step::WantWrite:
              waited = true;
              stream->socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
              return;
            case Step::Done:
            case Step::Failed:
              break;
          }
        }
        finished = true;
        // Done without waiting: the completion still comes from the executor, as Asio's do.
        if (!waited) return boost::asio::post(std::move(self));
      }
      self.complete(error, done);
    }
  };

  template <class Token>
  auto run(Call call, void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op{this, call, data, size, false, false, {}, 0}, token, socket_);
  }

  // What a BIO call returns for the socket call's `n`: a retry in `direction` (BIO_FLAGS_READ
  // or BIO_FLAGS_WRITE) when the socket would block, and the errno kept when it failed.
  int socket_result(BIO* bio, ssize_t n, int direction);
  static int bio_read(BIO* bio, char* out, int size);
  static int bio_write(BIO* bio, const char* in, int size);
  static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* bio_method();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  int last_errno_ = 0;  // of the socket call that failed last, when one did
  std::unique_ptr<unsigned char[]> gathered_;  // a sequence's pieces, copied into one record
  std::size_t gathered_size_ = 0;
};

// Whether an error says that the process or the system has no descriptor left.
inline bool out_of_descriptors(const boost::system::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// One connection to the relay carrying one request.
struct Connection {
  std::shared_ptr<TlsConfig> tls_config;  // kept alive as long as the stream
  std::unique_ptr<TlsStream> stream;
  std::uint64_t generation = 0;
  std::optional<std::string> serial;
  bool rejection_on_record = false;  // the identity source held a rejection when it was opened
};

// The configuration and identity for one request, or why there is none: an identity failure
// (ClientIdentity with its kind), or no descriptor for the identity source's files
// (NoDescriptor). Identity lookups run on `blocking`.
boost::asio::awaitable<std::expected<RequestConnector, ConnectError>> connector_for_request(
    const MtlsTransport& transport, boost::asio::thread_pool& blocking);

// Reports the relay's verdict on the certificate of (generation, serial) to the identity
// source, on `blocking`, and waits for it. Does nothing for the static form or without serial.
// Its outcome is ignored.
boost::asio::awaitable<void> feedback(const MtlsTransport& transport,
                                      boost::asio::thread_pool& blocking, std::uint64_t generation,
                                      const std::optional<std::string>& serial, bool rejected);

// Looks up the identity, connects to the upstream's host and port (443 when none is named),
// and completes the TLS handshake. A handshake refused with a certificate rejection alert is
// reported to the identity source before it fails. When the socket finds no descriptor left,
// `make_room` (if given, and called on this coroutine's thread) is asked to free one, and the
// socket is tried again at once, before anything else on the thread can take the room.
boost::asio::awaitable<std::expected<Connection, ConnectError>> open_mtls_http1(
    const MtlsTransport& transport, boost::asio::thread_pool& blocking, const Url& upstream,
    std::function<bool()> make_room = {});

// Ends a connection whose exchange is over: TLS close_notify goes to the relay (its own is not
// waited for), then the socket closes. A relay that does not take the alert within a second is
// closed on all the same. Runs on its own; nothing waits for it.
void close_gracefully(Connection connection);

// The TLS alert the peer sent, when the error is one.
std::optional<int> received_alert(const boost::system::error_code& error);

// True when the error is a received alert by which the relay refuses a client certificate.
bool peer_certificate_rejected(const boost::system::error_code& error);

// The relay's response header that marks the device certificate as rejected.
inline constexpr std::string_view kCertificateStatus = "x-halverine-certificate-status";

// True when a response head carries the rejection mark (the exact value "rejected").
bool certificate_rejected(const boost::beast::http::fields& head);

using quorlane::http::interim_status;

}  // namespace quorlane::router::upstream
