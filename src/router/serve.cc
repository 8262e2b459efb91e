// One accepted connection: HTTP/1.1 requests read one after another, "/health" and "/version"
// answered here, everything else forwarded to the relay with its body streamed both ways.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "contract/redaction.h"
#include "router/header_policy.h"
#include "router/serving.h"
#include "router/upstream_io.h"

namespace quorlane::router {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFrameSize = 16 * 1024;
// A chunk's size line and the line end after its data, for a chunk of a frame or less.
constexpr std::size_t kChunkFraming = 8;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// --- Small helpers ----------------------------------------------------------------------------

// Waits until the peer has acknowledged everything sent on `socket`, for at most `bound`.
asio::awaitable<void> until_taken(tcp::socket& socket, Duration bound) {
  auto deadline = deadline_after(bound);
  asio::steady_timer pause(socket.get_executor());
  auto interval = std::chrono::milliseconds(1);
  int unacknowledged = 0;
  while (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pause.expires_at(std::min<std::chrono::steady_clock::time_point>(deadline, now + interval));
    auto [error] = co_await pause.async_wait(kAwait);
    if (error) break;  // cancelled: the connection is being aborted
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

const std::string& http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(text, n);
    cached_second = now;
  }
  return cached;
}

// Beast reads no more than the buffer has room for (and at least 512 bytes), and a buffer that
// held only heads has little: bodies would move 512 bytes at a time. Made ready before a body is
// read, a buffer takes a whole piece of `size` per read. (A read larger than the piece would
// leave a little behind, which goes on as a small piece of its own.)
void read_pieces(beast::flat_buffer& buffer, std::size_t size = kFrameSize) {
  buffer.reserve(size);
}

void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// --- The client's side of a connection ----------------------------------------------------------

// Runs `expire` at a deadline unless the deadline is lifted or moved first. One timer serves
// every bound and moves only when a bound comes sooner than it is set for; a later bound is
// picked up when it fires. So a stream bounded piece after piece re-arms nothing.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(const asio::any_io_executor& executor, std::function<void()> expire)
      : timer_(executor), expire_(std::move(expire)) {}
  ~Watchdog() { *alive_ = false; }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on `expire` runs at `at`; Clock::time_point::max() lifts the bound.
  void bound(Clock::time_point at) {
    deadline_ = at;
    if (at == Clock::time_point::max()) return;
    if (watching_ && timer_.expiry() <= at) return;
    timer_.expires_at(at);  // a wait under way ends as a stale one
    watching_ = true;
    timer_.async_wait([this, alive = alive_, wait = ++waits_](const error_code&) {
      if (!*alive || wait != waits_) return;
      watching_ = false;
      if (deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < deadline_) {
        bound(deadline_);
        return;
      }
      deadline_ = Clock::time_point::max();
      expire_();
    });
  }

 private:
  asio::steady_timer timer_;
  std::function<void()> expire_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
  Clock::time_point deadline_ = Clock::time_point::max();
  bool watching_ = false;   // a wait of `timer_` is under way
  std::uint64_t waits_ = 0;  // the current wait's number; older ones are stale
};

struct ClientSide {
  using Clock = std::chrono::steady_clock;

  explicit ClientSide(tcp::socket socket)
      : stream(std::move(socket)), reads(stream.get_executor(), [this] {
          error_code ignored;
          stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          stream.socket().close(ignored);
        }) {}

  // Bounds the client's reads from now on: at `at` the connection is closed, which ends a read
  // under way. Clock::time_point::max() lifts the bound.
  void bound_reads(Clock::time_point at) { reads.bound(at); }

  beast::tcp_stream stream;
  Watchdog reads;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  // The response was cut short in a way the client cannot see from its framing: the connection
  // ends with a reset rather than an orderly close.
  bool reset_on_close = false;
  // Where a relay's body (or a dropped request body) passes through, one frame at a time; one
  // per connection rather than one per request.
  char frame[kFrameSize];
};

// Writes a complete response. A HEAD request gets the head alone.
asio::awaitable<bool> write_local(ClientSide& client, const LocalResponse& local, unsigned version,
                                  bool keep_alive, bool head_only) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(local.status);
  response.set(http::field::date, http_date());
  for (const auto& [name, value] : local.headers) response.set(name, value);
  response.keep_alive(keep_alive);
  if (head_only) {
    response.content_length(local.body.size());
    http::response_serializer<http::string_body> serializer(response);
    auto [error, n] = co_await http::async_write_header(client.stream, serializer, kAwait);
    co_return !error;
  }
  response.body() = local.body;
  response.prepare_payload();
  auto [error, n] = co_await http::async_write(client.stream, response, kAwait);
  co_return !error;
}

// Reads and drops the rest of the request body.
asio::awaitable<bool> discard_body(ClientSide& client) {
  if (!client.parser->is_done()) read_pieces(client.buffer);
  while (!client.parser->is_done()) {
    client.parser->get().body().data = client.frame;
    client.parser->get().body().size = sizeof client.frame;
    auto [error, n] = co_await http::async_read(client.stream, client.buffer, *client.parser, kAwait);
    if (error && error != http::error::need_buffer) co_return false;
  }
  co_return true;
}

// The answer to a request head that could not be read, or nothing when the client is gone.
std::optional<LocalResponse> head_failure_response(const error_code& error) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;
  }
  auto code = static_cast<http::error>(error.value());
  if (code == http::error::end_of_stream || code == http::error::partial_message) return std::nullopt;
  json::Object body{{"error", json::Value(code == http::error::header_limit
                                               ? "Request Header Fields Too Large"
                                               : "Bad Request")}};
  LocalResponse response{static_cast<std::uint16_t>(code == http::error::header_limit ? 431 : 400),
                         {{"content-type", "application/json"}},
                         json::write(json::Value(std::move(body)))};
  response.body.push_back('\n');
  return response;
}

LocalResponse bad_request() { return *head_failure_response(http::error::bad_target); }

// A request target the router can route: origin form ("/path?query"), or absolute form with an
// http or https scheme and a host. Authority form ("host:443", for CONNECT) and anything else
// that merely parses as a URI ("a:b", "x:/health") are refused.
bool routable_target(std::string_view target) {
  if (target.starts_with('/')) return true;
  auto url = parse_url(target);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         !url->host->empty();
}

// Why a request head cannot be served, or nothing when it can. Such a request is answered 400
// and its connection closed, since its body's end cannot be trusted either.
bool refused_head(const http::request_parser<http::buffer_body>& parser) {
  const auto& request = parser.get();
  // A coding that does not end in chunked leaves the body's end unknown; in HTTP/1.0 any
  // transfer coding makes the framing faulty.
  if (request.count(http::field::transfer_encoding) > 0 &&
      (!parser.chunked() || request.version() < 11)) {
    return true;
  }
  // One Host, and in HTTP/1.1 exactly one.
  std::size_t hosts = request.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return true;
  if (request.method() == http::verb::connect) return true;
  return !routable_target(request.target());
}

// The records of a request answered in place because its key is withheld: no forward, and the
// reason says why.
void log_withheld(const AccessLog& access_log, const http::request<http::buffer_body>& request,
                  const LocalResponse& response) {
  if (!access_log) return;
  std::string method(request.method_string());
  std::string path = contract::redaction::request_path(request.target());
  (*access_log)(ProxyLog{ProxyLog::Failed{method, path, response.status, "credential_withheld"}});
  (*access_log)(ProxyLog{ProxyLog::Access{std::move(method), std::move(path), response.status,
                                          response.body.size(), 0}});
}

// --- Forwarding ---------------------------------------------------------------------------------

struct UpstreamResponse {
  upstream::Connection connection;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
};

// The request toward the relay and its serializer, shared by the forward and the body pump.
struct Upload {
  http::request<http::buffer_body> message;
  std::optional<http::request_serializer<http::buffer_body>> serializer;
  std::unique_ptr<char[]> frame;  // made for a request that has a body
};

// One forward up to the relay's response head, shared by the request that waits for it.
struct ForwardState {
  ForwardState(const asio::any_io_executor& executor, Duration stall)
      : wake(executor),
        stall(stall),
        pump_exit(executor),
        relay_writes(executor, [this] {
          // The relay stopped taking the body: the exchange ends as out of time.
          send_error = asio::error::timed_out;
          close_relay();
        }) {}

  // Gives the forward up wherever it stands: connecting, in the handshake or in the exchange.
  void abandon() {
    abandoned = true;
    stop_pump();
    close_relay();
    cancel.emit(asio::cancellation_type::terminal);
  }
  void finish(std::expected<std::shared_ptr<UpstreamResponse>, ProxyErrorKind> outcome) {
    result = std::move(outcome);
    wake.cancel();
  }
  void close_relay() {
    if (upstream && upstream->connection.stream) {
      close_socket(upstream->connection.stream->socket());
    }
  }
  // No more of the request body goes to the relay.
  void stop_pump() {
    if (!pump_running || pump_stopped) return;
    pump_stopped = true;
    pump_cancel.emit(asio::cancellation_type::terminal);
  }

  asio::steady_timer wake;  // expires at the request's deadline; cancelled by `finish`
  std::optional<std::expected<std::shared_ptr<UpstreamResponse>, ProxyErrorKind>> result;
  std::shared_ptr<UpstreamResponse> upstream;  // once connected
  asio::cancellation_signal cancel;            // reaches the forward's pending operation
  bool abandoned = false;
  bool client_body_failed = false;

  // The request body goes up in a task of its own while the forward waits for the answer, so
  // that an answer given before the whole body was read (413, a rejection) is not lost. An
  // answer that accepts the request lets the body go on streaming beside the response.
  // A body that stops flowing for `stall`, on either side, ends the exchange.
  Duration stall;
  asio::cancellation_signal pump_cancel;
  asio::steady_timer pump_exit;  // cancelled when the pump ends
  Watchdog relay_writes;         // bounds each write of the body to the relay
  bool pump_running = false;
  bool pump_stopped = false;
  bool upload_complete = false;  // the whole request went up
  error_code send_error;  // the relay stopped taking the body
};

// An answer by which the relay turns the request down: no more of its body needs to go up.
bool refuses(unsigned status) { return status >= 400; }

ProxyErrorKind classify_send_error(const error_code& error, bool client_body_failed) {
  if (client_body_failed) return ProxyErrorKind::ClientBodyRead;
  if (error == beast::error::timeout || error == asio::error::timed_out) {
    return ProxyErrorKind::UpstreamTimeout;
  }
  if (upstream::peer_certificate_rejected(error)) return ProxyErrorKind::ClientCertRejected;
  return ProxyErrorKind::UpstreamFailure;
}

// The request target toward the relay: the client's path and query in origin form.
std::optional<std::string> upstream_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  if (target.starts_with('/')) return std::string(target);
  auto url = parse_url(target);
  if (!url) return std::nullopt;
  return origin_form_path(*url);
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Carries the client's body to the relay frame by frame as it arrives, until it ends, the
// forward stops it, or either side fails. A client that fails ends the forward; a relay that
// stops reading leaves the verdict to the answer it may still give.
asio::awaitable<void> pump_body(std::shared_ptr<ClientSide> client, std::shared_ptr<Upload> upload,
                                std::shared_ptr<UpstreamResponse> response,
                                std::shared_ptr<ForwardState> state) {
  auto& serializer = *upload->serializer;
  auto& body = upload->message.body();
  upstream::TlsStream& stream = *response->connection.stream;
  upload->frame = std::make_unique_for_overwrite<char[]>(kFrameSize);
  char* frame = upload->frame.get();
  // A piece goes to the relay as one TLS record (of 16 KiB at most), its chunk framing included.
  const std::size_t piece = upload->message.chunked() ? kFrameSize - kChunkFraming : kFrameSize;
  read_pieces(client->buffer, piece);
  const auto unbounded = ClientSide::Clock::time_point::max();
  while (!serializer.is_done() && !state->pump_stopped) {
    if (!client->parser->is_done()) {
      client->parser->get().body().data = frame;
      client->parser->get().body().size = piece;
      // A client that stops sending loses the connection.
      client->bound_reads(deadline_after(state->stall));
      auto [error, n] =
          co_await http::async_read_some(client->stream, client->buffer, *client->parser, kAwait);
      client->bound_reads(unbounded);
      if (state->pump_stopped) break;
      if (error && error != http::error::need_buffer) {
        state->client_body_failed = true;
        close_socket(stream.socket());  // ends the wait for the answer
        break;
      }
      std::size_t size = piece - client->parser->get().body().size;
      // A read may bring framing alone; an empty piece would end a chunked body early.
      if (size == 0 && !client->parser->is_done()) continue;
      body.data = size == 0 ? nullptr : frame;
      body.size = size;
      body.more = !client->parser->is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    state->relay_writes.bound(deadline_after(state->stall));
    auto [error, n] = co_await http::async_write(stream, serializer, kAwait);
    state->relay_writes.bound(unbounded);
    if (state->pump_stopped) break;
    if (error && error != http::error::need_buffer) {
      if (!state->send_error) state->send_error = error;
      break;
    }
  }
  state->upload_complete = serializer.is_done() && !state->pump_stopped && !state->send_error;
  state->pump_running = false;
  state->pump_exit.cancel();
}

// Sends the request with its body and waits for the relay's response head.
asio::awaitable<std::expected<std::shared_ptr<UpstreamResponse>, ProxyErrorKind>> forward(
    std::shared_ptr<ClientSide> client, std::shared_ptr<ForwardState> state, ReverseProxy proxy,
    Runtime runtime, std::function<bool()> make_room) {
  using Outcome = std::expected<std::shared_ptr<UpstreamResponse>, ProxyErrorKind>;
  auto& request = client->parser->get();

  auto target = upstream_target(request.target());
  auto host = upstream_host_header(proxy.upstream);
  if (!target || !host || !valid_header_value(*host)) {
    co_return std::unexpected(ProxyErrorKind::UpstreamFailure);
  }
  auto upload = std::make_shared<Upload>();
  http::request<http::buffer_body>& outgoing = upload->message;
  outgoing.method_string(request.method_string());
  outgoing.target(*target);
  outgoing.version(11);
  for (const auto& field : request.base()) outgoing.insert(field.name_string(), field.value());
  strip_hop_by_hop(outgoing.base());
  strip_second_credentials(outgoing.base());
  bool expects_continue = false;
  if (auto expect = outgoing.find(http::field::expect); expect != outgoing.end()) {
    expects_continue = beast::iequals(expect->value(), "100-continue");
    if (expects_continue) outgoing.erase(http::field::expect);
  }
  // Only an HTTP/1.1 client may be told to go on.
  expects_continue = expects_continue && request.version() >= 11;
  outgoing.set(http::field::host, *host);
  if (client->parser->chunked()) {
    outgoing.chunked(true);
  } else if (auto length = client->parser->content_length()) {
    outgoing.content_length(*length);  // one value, however often the client repeated it
  }

  auto open = upstream::open_mtls_http1(proxy.transport, runtime.blocking, proxy.upstream,
                                        std::move(make_room));
  auto opened = co_await std::move(open);
  if (!opened) {
    co_return std::unexpected(opened.error().kind == ConnectError::Kind::ClientIdentity
                                  ? opened.error().identity_kind
                                  : ProxyErrorKind::UpstreamFailure);
  }
  auto response = std::make_shared<UpstreamResponse>();
  response->connection = std::move(*opened);
  state->upstream = response;
  if (state->abandoned) {
    state->abandon();
    co_return std::unexpected(ProxyErrorKind::UpstreamTimeout);
  }
  upstream::TlsStream& stream = *response->connection.stream;

  auto fail = [&](const error_code& error) -> asio::awaitable<Outcome> {
    state->stop_pump();
    ProxyErrorKind kind = classify_send_error(error, state->client_body_failed);
    if (kind == ProxyErrorKind::UpstreamFailure && state->send_error) {
      kind = classify_send_error(state->send_error, false);
    }
    if (kind == ProxyErrorKind::ClientCertRejected) {
      auto report = upstream::feedback(proxy.transport, runtime.blocking,
                                       response->connection.generation,
                                       response->connection.serial, true);
      co_await std::move(report);
    }
    co_return std::unexpected(kind);
  };

  // The head first; the body, if any, follows from its own task.
  auto& serializer = upload->serializer.emplace(outgoing);
  outgoing.body().data = nullptr;
  outgoing.body().size = 0;
  outgoing.body().more = !client->parser->is_done();
  {
    auto [error, n] = co_await http::async_write_header(stream, serializer, kAwait);
    if (error) co_return co_await fail(error);
  }
  state->upload_complete = client->parser->is_done();
  if (!client->parser->is_done()) {
    if (expects_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, n] = co_await asio::async_write(client->stream, asio::buffer(kContinue), kAwait);
      if (error) {
        state->client_body_failed = true;
        co_return std::unexpected(ProxyErrorKind::ClientBodyRead);
      }
    }
    state->pump_running = true;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pump_body(client, upload, response, state),
                   asio::bind_cancellation_slot(state->pump_cancel.slot(), asio::detached));
  }

  // Interim answers (1xx other than 101) come before the final one.
  unsigned status = 0;
  do {
    response->parser.emplace();
    response->parser->body_limit(boost::none);
    if (request.method() == http::verb::head) response->parser->skip(true);
    auto [error, n] =
        co_await http::async_read_header(stream, response->buffer, *response->parser, kAwait);
    if (error) co_return co_await fail(error);
    status = response->parser->get().result_int();
  } while (upstream::interim_status(status));
  // An answer that refuses the request ends the upload: the relay has decided. Any other answer
  // given before the whole body went up leaves the body to go on (the relay may well be reading
  // it as it answers), until it ends or the relay closes.
  if (refuses(status)) state->stop_pump();

  auto& head = response->parser->get();
  // A rejection is always reported; an acceptance only where the request's snapshot showed a
  // rejection on record, the one state it changes (the store would return at once otherwise,
  // after a hand-off to the blocking pool and back that every request would pay).
  bool rejected = upstream::certificate_rejected(head);
  if (rejected || response->connection.rejection_on_record) {
    auto report = upstream::feedback(proxy.transport, runtime.blocking,
                                     response->connection.generation, response->connection.serial,
                                     rejected);
    co_await std::move(report);
  }
  // The router upgrades no connection.
  if (status == 101) co_return std::unexpected(ProxyErrorKind::UpstreamFailure);
  head.erase(upstream::kCertificateStatus);
  strip_hop_by_hop(head.base());
  normalize_sse_headers(head.base());
  co_return response;
}

// Runs `forward` and hands its outcome to the waiting request, unless that gave up.
asio::awaitable<void> run_forward(std::shared_ptr<ClientSide> client,
                                  std::shared_ptr<ForwardState> state, ReverseProxy proxy,
                                  Runtime runtime, std::function<bool()> make_room) {
  std::expected<std::shared_ptr<UpstreamResponse>, ProxyErrorKind> outcome =
      std::unexpected(ProxyErrorKind::UpstreamFailure);
  try {
    auto work = forward(client, state, std::move(proxy), runtime, std::move(make_room));
    outcome = co_await std::move(work);
  } catch (...) {
  }
  if (state->abandoned) {
    state->abandon();
    co_return;
  }
  state->finish(std::move(outcome));
}

// Holds a request's permit and its place in the in-flight count until the response head.
class InFlight {
 public:
  InFlight(std::shared_ptr<Permits> permits, std::shared_ptr<SharedState> shared)
      : permits_(std::move(permits)), shared_(std::move(shared)) {
    shared_->request_started();
  }
  ~InFlight() { finish(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void finish() {
    if (done_) return;
    done_ = true;
    shared_->request_finished();
    permits_->release();
  }

 private:
  std::shared_ptr<Permits> permits_;
  std::shared_ptr<SharedState> shared_;
  bool done_ = false;
};

// Streams the relay's body to the client. True when the connection can serve another request.
asio::awaitable<bool> stream_response(ClientSide& client, UpstreamResponse& upstream,
                                      AccessLogBody& log, bool keep_alive) {
  auto& request = client.parser->get();
  auto& head = upstream.parser->get();
  unsigned status = head.result_int();

  http::response<http::buffer_body> outgoing;
  outgoing.version(request.version());
  outgoing.result(status);
  outgoing.reason(head.reason());
  for (const auto& field : head.base()) outgoing.insert(field.name_string(), field.value());
  if (status == 204) {
    outgoing.erase(http::field::content_length);  // a 204 has no body to measure
  } else if (auto length = upstream.parser->content_length()) {
    outgoing.content_length(*length);  // one value, however often the relay repeated it
  }
  if (outgoing.find(http::field::date) == outgoing.end()) {
    outgoing.set(http::field::date, http_date());
  }

  bool no_body = request.method() == http::verb::head || status == 204 || status == 304 ||
                 (status >= 100 && status < 200);
  bool until_close = false;
  if (!no_body && !upstream.parser->content_length()) {
    // An event stream ends when the connection does, unframed, so a reader that takes the raw
    // bytes sees the events as sent; HTTP/1.0 clients know no other way either.
    if (is_event_stream(outgoing.base()) || request.version() < 11) {
      until_close = true;
    } else {
      outgoing.chunked(true);
    }
  }
  keep_alive = keep_alive && !until_close;
  outgoing.keep_alive(keep_alive);

  http::response_serializer<http::buffer_body> serializer(outgoing);
  char* frame = client.frame;
  // Body bytes that came in with the head go out with it, in one write; the head never waits
  // for more of the body than has arrived.
  std::size_t early = 0;
  error_code early_error;
  if (!no_body && upstream.buffer.size() > 0) {
    upstream.parser->get().body().data = frame;
    upstream.parser->get().body().size = kFrameSize;
    upstream.buffer.consume(upstream.parser->put(upstream.buffer.data(), early_error));
    early = kFrameSize - upstream.parser->get().body().size;
    if (early_error == http::error::need_more || early_error == http::error::need_buffer) {
      early_error = {};
    }
  }
  outgoing.body().data = early == 0 ? nullptr : frame;
  outgoing.body().size = early;
  outgoing.body().more = !no_body;
  error_code head_error;
  if (early == 0) {
    auto [error, n] = co_await http::async_write_header(client.stream, serializer, kAwait);
    head_error = error;
  } else {
    auto [error, n] = co_await http::async_write(client.stream, serializer, kAwait);
    head_error = error;
  }
  if (head_error && head_error != http::error::need_buffer) co_return false;
  if (no_body) {
    log.end();
    co_return keep_alive;
  }
  if (early > 0) log.data(early);
  if (early_error) {
    log.failed();
    client.reset_on_close = until_close;
    co_return false;
  }

  upstream::TlsStream& stream = *upstream.connection.stream;
  if (!upstream.parser->is_done()) read_pieces(upstream.buffer);
  while (!upstream.parser->is_done()) {
    upstream.parser->get().body().data = frame;
    upstream.parser->get().body().size = kFrameSize;
    // One read at a time, so each piece goes on as soon as it arrives. A body that ends with the
    // connection is complete only with TLS close_notify; a bare close is a truncation.
    auto [error, n] =
        co_await http::async_read_some(stream, upstream.buffer, *upstream.parser, kAwait);
    std::size_t size = kFrameSize - upstream.parser->get().body().size;
    if (size > 0) {
      outgoing.body().data = frame;
      outgoing.body().size = size;
      outgoing.body().more = true;
      auto [write_error, written] = co_await http::async_write(client.stream, serializer, kAwait);
      if (write_error && write_error != http::error::need_buffer) co_return false;
      log.data(size);
    }
    if (error && error != http::error::need_buffer) {
      // The relay broke off: the client must not take the body for complete. Without framing
      // toward the client only a reset tells it so.
      log.failed();
      client.reset_on_close = until_close;
      co_return false;
    }
  }
  outgoing.body().data = nullptr;
  outgoing.body().size = 0;
  outgoing.body().more = false;
  auto [error, n] = co_await http::async_write(client.stream, serializer, kAwait);
  log.end();
  co_return !error && keep_alive;
}

// After an answer given before the client's body was all read: the rest is let in and dropped,
// for no longer than a request head may take, so that the close that follows does not reset the
// answer away before the client has read it.
asio::awaitable<void> linger(ClientSide& client, ForwardState& state, Duration bound) {
  if (state.pump_running) {
    state.pump_exit.expires_at(std::chrono::steady_clock::time_point::max());
    [[maybe_unused]] auto [error] = co_await state.pump_exit.async_wait(kAwait);
  }
  if (client.parser->is_done() || state.client_body_failed) co_return;
  client.bound_reads(deadline_after(bound));
  co_await discard_body(client);
  client.bound_reads(ClientSide::Clock::time_point::max());
}

// A forwarded request, from the permit to the end of its response. True when the connection can
// serve another request.
asio::awaitable<bool> serve_proxied(std::shared_ptr<ClientSide> client, const Serving& serving,
                                    ConnectionTimeouts timeouts,
                                    const std::shared_ptr<SharedState>& shared,
                                    ConnectionControl& control, Runtime runtime) {
  auto started = std::chrono::steady_clock::now();
  auto& request = client->parser->get();
  std::string method(request.method_string());
  std::string path(request.target());
  if (path.empty()) path = "/";
  unsigned version = request.version();
  bool keep_alive = request.keep_alive();

  auto acquire = serving.permits->acquire(timeouts.request);
  bool permitted = co_await std::move(acquire);
  if (!permitted) {
    co_await write_local(*client, timeout_response(), version, false, false);
    co_return false;
  }

  std::optional<InFlight> in_flight(std::in_place, serving.permits, shared);
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ForwardState>(executor, timeouts.request);
  state->wake.expires_at(deadline_after(timeouts.request));
  control.close_upstream = [state] { state->abandon(); };
  struct AbandonUnlessDone {
    ~AbandonUnlessDone() {
      if (!state->result) state->abandon();
    }
    std::shared_ptr<ForwardState> state;
  } abandon_guard{state};

  asio::co_spawn(executor, run_forward(client, state, serving.proxy, runtime, serving.make_room),
                 asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  if (!state->result) {
    [[maybe_unused]] auto [error] = co_await state->wake.async_wait(kAwait);
  }
  in_flight.reset();

  if (!state->result) {
    // Out of time: the exchange is abandoned and leaves no record.
    state->abandon();
    control.close_upstream = nullptr;
    co_await write_local(*client, timeout_response(), version, false, false);
    co_return false;
  }
  auto outcome = std::move(*state->result);
  const AccessLog& access_log = serving.proxy.access_log;
  if (!outcome) {
    control.close_upstream = nullptr;
    ProxyErrorKind kind = outcome.error();
    std::uint16_t status = error_status(kind);
    std::string logged_path = contract::redaction::request_path(path);
    if (access_log) {
      (*access_log)(ProxyLog{ProxyLog::Failed{method, logged_path, status,
                                              std::string(error_reason(kind))}});
    }
    ErrorResponse error = proxy_error_response(kind);
    LocalResponse response{error.status, {{"content-type", error.content_type}}, std::move(error.body)};
    if (access_log) {
      (*access_log)(ProxyLog{ProxyLog::Access{method, logged_path, status,
                                              error_body_len(kind), elapsed_ms(started)}});
    }
    // A body left unread, or broken off, leaves the connection unusable for another request.
    keep_alive = keep_alive && client->parser->is_done() && kind != ProxyErrorKind::ClientBodyRead;
    bool written = co_await write_local(*client, response, version, keep_alive,
                                        request.method() == http::verb::head);
    if (written && !client->parser->is_done()) co_await linger(*client, *state, timeouts.header_read);
    co_return written && keep_alive;
  }

  std::shared_ptr<UpstreamResponse> upstream = std::move(*outcome);
  std::weak_ptr<UpstreamResponse> weak = upstream;
  control.close_upstream = [weak] {
    if (auto live = weak.lock()) close_socket(live->connection.stream->socket());
  };
  AccessLogBody log(method, path, started, static_cast<std::uint16_t>(upstream->parser->get().result_int()),
                    access_log);
  keep_alive = keep_alive && client->parser->is_done();
  bool reusable = co_await stream_response(*client, *upstream, log, keep_alive);
  bool answered = upstream->parser->is_done();
  if (answered && state->pump_running) {
    // An answer that accepted the request came before its body had all gone up: the rest still
    // goes, as long as it flows.
    state->pump_exit.expires_at(std::chrono::steady_clock::time_point::max());
    [[maybe_unused]] auto [error] = co_await state->pump_exit.async_wait(kAwait);
  }
  control.close_upstream = nullptr;
  if (answered && !state->pump_running && state->upload_complete) {
    // The exchange ended cleanly: so does the TLS session.
    upstream::close_gracefully(std::move(upstream->connection));
  } else {
    error_code ignored;
    upstream->connection.stream->socket().close(ignored);
  }
  if (!client->parser->is_done() && !client->reset_on_close) {
    co_await linger(*client, *state, timeouts.header_read);
  }
  co_return reusable;
}

}  // namespace

// --- The probe, as an awaitable that a stop can cancel ------------------------------------------

asio::awaitable<Prober::Result> await_probe(const Prober& prober, Runtime runtime,
                                            std::function<bool()> make_room) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Prober::Result)>(
      [&prober, runtime, make_room = std::move(make_room)](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          std::optional<Handler> handler;
          void complete(Prober::Result result) {
            if (!handler) return;
            Handler h = std::move(*handler);
            handler.reset();
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            auto executor = asio::get_associated_executor(h);
            asio::post(executor, [h = std::move(h), result]() mutable { std::move(h)(result); });
          }
        };
        auto pending = std::make_shared<Pending>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        pending->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([pending](asio::cancellation_type) {
            pending->complete(std::unexpected(StartupError{StartupKind::UpstreamProbeFailed, std::nullopt}));
          });
        }
        prober.probe(runtime, [pending](Prober::Result result) { pending->complete(result); },
                     make_room);
      },
      asio::use_awaitable);
}

// --- Permits ------------------------------------------------------------------------------------

asio::awaitable<bool> Permits::acquire(Duration timeout) {
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    co_return true;
  }
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_at(deadline_after(timeout));
  waiters_.push_back(waiter);
  // Settles the waiter however the wait ends, an abort included: a permit granted to a request
  // that is gone goes back.
  struct Settle {
    ~Settle() {
      if (taken) return;
      if (waiter->granted) {
        permits.release();
        return;
      }
      std::erase(permits.waiters_, waiter);
    }
    Permits& permits;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
  } settle{*this, waiter};
  [[maybe_unused]] auto [error] = co_await waiter->timer.async_wait(kAwait);
  settle.taken = waiter->granted;
  co_return waiter->granted;
}

void Permits::release() {
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->granted = true;
    waiter->timer.cancel();
    return;
  }
  ++available_;
}

// --- Connections --------------------------------------------------------------------------------

void ConnectionControl::waiting_for_head(bool waiting) {
  if (!idle_) return;
  idle_hook_.unlink();
  if (waiting && !aborted_) idle_->list_.push_back(*this);
}

void ConnectionControl::abort() {
  aborted_ = true;
  idle_hook_.unlink();
  if (close_client) close_client();
  if (close_upstream) close_upstream();
  cancel.emit(asio::cancellation_type::terminal);
}

std::uint32_t default_connection_bound(std::uint64_t open_file_limit) {
  // Logs, pipes, the runtime's own descriptors and, in the desktop, everything else the
  // process holds.
  constexpr std::uint64_t kOtherDescriptors = 128;
  constexpr std::uint64_t kLeast = 16;
  constexpr std::uint64_t kMost = 8192;
  if (open_file_limit <= kOtherDescriptors) return kLeast;
  return static_cast<std::uint32_t>(
      std::clamp((open_file_limit - kOtherDescriptors) / 2, kLeast, kMost));
}

std::chrono::steady_clock::time_point deadline_after(Duration timeout) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

asio::awaitable<void> serve_connection(tcp::socket socket, Serving serving,
                                       ConnectionTimeouts timeouts,
                                       std::shared_ptr<SharedState> shared,
                                       std::shared_ptr<ConnectionControl> control,
                                       Runtime runtime) {
  auto client = std::make_shared<ClientSide>(std::move(socket));
  std::weak_ptr<ClientSide> weak_client = client;
  control->close_client = [weak_client] {
    if (auto live = weak_client.lock()) close_socket(live->stream.socket());
  };
  struct Release {
    ~Release() {
      control->close_client = nullptr;
      control->close_upstream = nullptr;
    }
    ConnectionControl* control;
  } release{control.get()};

  for (;;) {
    client->parser.emplace();
    client->parser->header_limit(kHeaderLimit);
    client->parser->body_limit(boost::none);
    client->bound_reads(deadline_after(timeouts.header_read));
    control->waiting_for_head(true);
    auto [error, n] = co_await http::async_read_header(client->stream, client->buffer,
                                                       *client->parser, kAwait);
    control->waiting_for_head(false);
    client->bound_reads(ClientSide::Clock::time_point::max());
    if (error) {
      if (auto answer = head_failure_response(error)) {
        co_await write_local(*client, *answer, 11, false, false);
      }
      break;
    }
    if (refused_head(*client->parser)) {
      // Nothing of it is served, and its body must not be read as the next request.
      co_await write_local(*client, bad_request(), 11, false, false);
      break;
    }
    auto& request = client->parser->get();
    bool keep_alive = request.keep_alive();
    unsigned version = request.version();
    bool head_only = request.method() == http::verb::head;

    LocalRoute route = local_route(request.target());
    bool reusable = false;
    // A key of the user's own that must not reach the relay: the request is answered here.
    std::optional<std::string> withheld;
    if (route == LocalRoute::None && serving.withheld) {
      withheld = withheld_holder(request.base(), *serving.withheld);
    }
    if (route == LocalRoute::None && control->local_only) {
      break;  // nothing is forwarded beyond the bound
    } else if (route == LocalRoute::None && !withheld) {
      auto proxied = serve_proxied(client, serving, timeouts, shared, *control, runtime);
      reusable = co_await std::move(proxied);
    } else {
      LocalResponse response;
      if (withheld) {
        response = withheld_key_response(request.target(), *withheld);
        log_withheld(serving.proxy.access_log, request, response);
      } else if (route == LocalRoute::Version) {
        StartedAtInfo info(serving.started_at);
        response = handle_version(request.method_string(), serving.build, &info);
      } else if (request.method() != http::verb::get) {
        response = method_not_allowed();
      } else {
        auto probe = await_probe(serving.prober, runtime, serving.make_room);
        Prober::Result probed = co_await std::move(probe);
        ProbeVerdict verdict = ProbeVerdict::Reachable;
        if (!probed) {
          verdict = probed.error().os_error == EMFILE ? ProbeVerdict::NoDescriptor
                                                      : ProbeVerdict::Unreachable;
        }
        response = health_response(verdict);
      }
      // The answer goes out at once; a body that came with the request is read and dropped
      // afterwards, for no longer than a head may take. The connection serves another request
      // only when that body ends in time.
      bool written = co_await write_local(*client, response, version, keep_alive, head_only);
      client->bound_reads(deadline_after(timeouts.header_read));
      bool drained = false;
      if (written) {
        auto discard = discard_body(*client);
        drained = co_await std::move(discard);
      }
      client->bound_reads(ClientSide::Clock::time_point::max());
      reusable = drained && keep_alive;
    }
    if (!reusable) break;
  }
  error_code ignored;
  if (client->reset_on_close) {
    // A reset throws away what the client has not taken yet: what it was sent, and what the
    // access log counts, reaches it first, for no longer than a head may take.
    auto drain = until_taken(client->stream.socket(), timeouts.header_read);
    co_await std::move(drain);
    client->stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    client->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  client->stream.socket().close(ignored);
}

}  // namespace quorlane::router
