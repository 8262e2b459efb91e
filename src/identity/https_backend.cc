/*
 * Sends one POST body to the enrollment service or the relay over a new TLS connection and returns
 * the status and body of the final answer. `HttpsBackend::post` picks the TLS context and splits
 * the origin, then `run_exchange` looks up the host and drives the `exchange` coroutine on an
 * event loop in the calling thread, so the call blocks. One start time yields both deadlines. The
 * coroutine reports through an optional result; if that is still empty when the loop ends, the
 * exchange was abandoned and counts as a network failure.
 */
#include "identity/https_backend.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/http.h"
#include "common/https_origin.h"
#include "common/tls_client.h"

namespace quorlane::identity {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Takes ownership of the native context. The member is mutable because the client is shared as a
// pointer to const while a TLS stream needs a non-const context.
struct HttpsClient {
  explicit HttpsClient(SSL_CTX* native) : context(native) {}
  mutable ssl::context context;
};

namespace {

// Covers the host lookup as well as connecting and the handshake: a lookup of 3 s leaves 2 s for
// the other two.
constexpr auto kConnectLimit = 5s;
// Counted from the same start as the connect limit, not added to it: after 4 s of connecting, 16 s
// remain.
constexpr auto kExchangeLimit = 20s;
// Delivers errors as the first tuple element instead of an exception, so that `exchange` can map
// the outcome of each step to an IdentityError.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAlpn = "http/1.1";

// The relay's client: the given roots only, the identity's certificate and key presented.
Result<tls::ClientContext> relay_context(std::string_view roots_pem,
                                         const ActiveIdentity& identity) {
  secret::Bytes text;
  // Reserving the full size first keeps the appends from moving the text, key included, to a
  // larger buffer.
  text.reserve(identity.certificate.certificate_pem.size() + identity.certificate.chain_pem.size() +
               identity.key.private_key_pem.size());
  text.append(identity.certificate.certificate_pem);
  text.append(identity.certificate.chain_pem);
  text.append(identity.key.private_key_pem.view());
  auto ctx = tls::client_context(
      {.roots_pem = roots_pem, .client_pem = text, .alpn = kAlpn, .tls13_only = false});
  if (ctx) return std::move(*ctx);
  // Any error other than Unavailable is put down to the PEM material and reported as a rejected
  // certificate.
  return std::unexpected(ctx.error() == tls::ContextError::Unavailable
                             ? IdentityError::CertServiceUnavailable
                             : IdentityError::ClientCertRejected);
}

// Where an origin and a path lead.
struct Target {
  std::string host;  // brackets removed from an IPv6 literal
  std::string port;
  std::string authority;  // for the Host header
  std::string path;
  // Decides in `exchange` whether the certificate is matched against an address or a host name.
  bool ip_literal = false;
};

std::optional<Target> parse_target(std::string_view origin, std::string_view path) {
  auto parsed = https::parse_origin(origin);
  if (!parsed) return std::nullopt;
  Target target{.host = std::move(parsed->host),
                .port = std::move(parsed->port),
                .authority = std::move(parsed->authority),
                .path = std::string(path)};
  boost::system::error_code ec;
  // This only parses and looks nothing up; an error means that the host is a name.
  asio::ip::make_address(target.host, ec);
  target.ip_literal = !ec;
  return target;
}

using Clock = std::chrono::steady_clock;

// The addresses of the target's host, or nothing when the lookup fails, is stopped or has not
// finished by `by`. A lookup blocks in the C library and cannot be cancelled, so it runs on a
// thread of its own that is left behind, owning all it touches, when the caller stops waiting.
std::optional<tcp::resolver::results_type> resolve(const Target& target, Clock::time_point by,
                                                   const std::stop_token& stop) {
  // Shared by the waiting caller and the lookup thread; the mutex guards the flag and the result,
  // and whichever side lets go last frees it.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable_any done;
    // Kept apart from the result because a failed lookup also finishes, with no endpoints, and
    // should wake the caller at once rather than at the deadline.
    bool finished = false;
    std::optional<tcp::resolver::results_type> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // Host and port are copied because the thread may outlive the caller's target.
    std::thread([lookup, host = target.host, port = target.port] {
      std::optional<tcp::resolver::results_type> endpoints;
      try {
        asio::io_context own;
        tcp::resolver resolver(own);
        boost::system::error_code error;
        auto found = resolver.resolve(host, port, error);
        if (!error) endpoints = std::move(found);
      } catch (const std::exception&) {
        // An exception leaving the thread function would end the process, so it becomes an empty
        // result.
        endpoints.reset();
      }
      // Locked only after the lookup returns: the caller needs this mutex to come back from its
      // wait, so holding it during the lookup would defeat the deadline.
      std::lock_guard lock(lookup->mutex);
      lookup->endpoints = std::move(endpoints);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Thrown when no thread could be started; treated like a failed lookup.
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  // The wait returns the value of the predicate, so a result that is already there is used even if
  // the deadline or a stop request came at the same moment.
  if (!lookup->done.wait_until(lock, stop, by, [&] { return lookup->finished; })) {
    return std::nullopt;
  }
  return std::move(lookup->endpoints);
}

// The parameters are references, so the caller must keep them alive until the coroutine has
// finished or its frame is destroyed with the loop. Each return inside sets `out` first.
asio::awaitable<void> exchange(ssl::context& context, const Target& target,
                               const tcp::resolver::results_type& endpoints, std::string_view body,
                               Clock::time_point connect_by, Clock::time_point done_by,
                               std::optional<Result<Reply>>& out) {
  auto executor = co_await asio::this_coro::executor;
  const auto network = std::unexpected(IdentityError::IdentityNetworkUnavailable);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  auto& transport = beast::get_lowest_layer(stream);
  // This expiry stays in force through the handshake below, so trying several addresses does not
  // extend the limit.
  transport.expires_at(connect_by);
  auto [connect_error, endpoint] = co_await transport.async_connect(endpoints, nothrow);
  if (connect_error) {
    out = network;
    co_return;
  }
  SSL* ssl = stream.native_handle();
  // Must come before the handshake, which uses these settings. An address is matched against the
  // certificate's IP entries and sends no server name, since that TLS extension carries host names
  // only.
  const bool named = target.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                                                       target.host.c_str()) == 1
                                       : SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                                             SSL_set1_host(ssl, target.host.c_str()) == 1;
  if (!named) {
    out = network;
    co_return;
  }
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
  if (handshake_error) {
    out = network;
    co_return;
  }

  // Replaces the connect deadline, which would otherwise cut off a slow reply after 5 s.
  transport.expires_at(done_by);
  http::request<http::string_body> request(http::verb::post, target.path, 11);
  // The copy of the body is wiped however the exchange ends, abandoned midway included.
  struct WipeCopy {
    // Refers to the request's body, so this guard is declared after the request and destroyed
    // before it.
    std::string& text;
    ~WipeCopy() { secret::wipe(text); }
  } wipe_copy{request.body()};
  request.set(http::field::host, target.authority);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "*/*");
  // Room for the whole body up front, so growing the string leaves no stray copy behind that the
  // wipe would miss.
  request.body().reserve(body.size());
  request.body().append(body);
  // Sets Content-Length from the body, so the body must be complete by now.
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, nothrow);
  // Wiped as soon as the write ends, failed or not, instead of staying in memory while the reply
  // is awaited.
  secret::wipe(request.body());
  if (write_error) {
    out = network;
    co_return;
  }

  beast::flat_buffer buffer;
  // Interim answers (1xx other than 101, such as 100 Continue or 103 Early Hints) come before
  // the final one and carry no body.
  std::optional<http::response_parser<http::string_body>> reading;
  do {
    // A parser handles one message, so each round needs a new one, while the buffer is kept
    // because it may already hold the start of the next answer. A 103 followed by a 200 takes two
    // rounds.
    reading.emplace();
    reading->body_limit(kMaxReplyBody);
    auto [head_error, head_bytes] =
        co_await http::async_read_header(stream, buffer, *reading, nothrow);
    // A declared length above the limit is refused before the body is read: 65,536 passes, 65,537
    // does not.
    if (head_error == http::error::body_limit ||
        (!head_error && reading->content_length() && *reading->content_length() > kMaxReplyBody)) {
      out = std::unexpected(IdentityError::CertServiceUnavailable);
      co_return;
    }
    if (head_error) {
      out = network;
      co_return;
    }
  } while (quorlane::http::interim_status(reading->get().result_int()));
  auto& parser = *reading;
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, nothrow);
  // A reply that declares no length, such as a chunked one, can exceed the limit only here.
  if (body_error == http::error::body_limit) {
    out = std::unexpected(IdentityError::CertServiceUnavailable);
    co_return;
  }
  if (body_error) {
    out = network;
    co_return;
  }
  auto& response = parser.get();
  // Any final status is a reply, 404 or 500 included; judging it is left to the caller.
  out = Reply{.status = static_cast<std::uint16_t>(response.result_int()),
              .body = std::move(response.body())};
  // The reply is already stored, so a failed shutdown changes nothing.
  beast::error_code ignored;
  transport.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// One exchange on a private event loop, abandoned at the time limit or when stopped.
Result<Reply> run_exchange(ssl::context& context, const Target& target, std::string_view body,
                           const std::stop_token& stop) {
  const auto start = Clock::now();
  const auto endpoints = resolve(target, start + kConnectLimit, stop);
  if (!endpoints) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
  // Declared before the loop and so destroyed after it, because the coroutine held by the loop
  // writes to it.
  std::optional<Result<Reply>> out;
  asio::io_context loop;
  asio::co_spawn(loop,
                 exchange(context, target, *endpoints, body, start + kConnectLimit,
                          start + kExchangeLimit, out),
                 asio::detached);
  {
    // Runs on the thread that requests the stop, or right here if that has already happened, in
    // which case the loop does no work. The enclosing block unregisters it before the loop goes
    // away.
    std::stop_callback abandon(stop, [&loop] { loop.stop(); });
    loop.run_until(start + kExchangeLimit);
  }
  if (!out) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
  return std::move(*out);
}

}  // namespace

Result<std::shared_ptr<const HttpsClient>> builder() {
  OPENSSL_init_ssl(0, nullptr);
  // No roots given here means the system's trusted roots, in contrast to the relay's context.
  auto ctx = tls::client_context(
      {.roots_pem = std::nullopt, .client_pem = {}, .alpn = kAlpn, .tls13_only = false});
  if (!ctx) return std::unexpected(IdentityError::CertServiceUnavailable);
  return std::make_shared<const HttpsClient>(ctx->release());
}

Result<std::shared_ptr<HttpsBackend>> HttpsBackend::create(std::string server_roots_pem) {
  auto client = builder();
  if (!client) return std::unexpected(client.error());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<HttpsBackend>(
      new HttpsBackend(std::move(server_roots_pem), std::move(*client)));
}

// Consumes `body`: it comes back wiped and empty on success and on every error, so a caller that
// wants to try again must build it anew.
Result<Reply> HttpsBackend::post(WireEndpoint endpoint, secret::Bytes& body,
                                 std::optional<ActiveIdentity> identity, std::stop_token stop) {
  struct WipeOnExit {
    secret::Bytes& body;
    ~WipeOnExit() {
      // Wiping comes before clearing, because clearing sets the size to 0 and the wipe would then
      // cover nothing.
      secret::wipe(body.data(), body.size());
      body.clear();
    }
  } wipe_on_exit{body};

  std::optional<ssl::context> relay;
  if (endpoint == WireEndpoint::Renew) {
    // A renewal is authenticated by the current certificate, so without an active identity nothing
    // is sent.
    if (!identity) return std::unexpected(IdentityError::CertReauthRequired);
    auto ctx = relay_context(server_roots_pem_, *identity);
    if (!ctx) return std::unexpected(ctx.error());
    relay.emplace(ctx->release());
  }
  // The relay's context has already been built from the certificate and key, so this copy need not
  // last through the exchange.
  identity.reset();
  auto target = parse_target(endpoint_origin(endpoint), endpoint_path(endpoint));
  if (!target) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
  return run_exchange(relay ? *relay : client_->context, *target, body.view(), stop);
}

}  // namespace quorlane::identity
