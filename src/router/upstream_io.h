#pragma once
// The asynchronous side of the mutual-TLS transport, for the router's own .cc files (the probe
// and the reverse proxy). Brings in Asio and Beast: include it only from .cc files.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "common/http.h"
#include "router/mtls_transport.h"
#include "router/url.h"

namespace quorlane::router::upstream {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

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

// The configuration and identity for one request. Identity lookups run on `blocking`.
boost::asio::awaitable<std::expected<RequestConnector, ProxyErrorKind>> connector_for_request(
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
