/*
 * Sends one GET to the relay over mutual TLS and boils the exchange down to success or a
 * StartupError. Prober::probe starts probe_once as a coroutine next to a deadline timer, and both
 * share one ProbeRun; the first to call finish decides the result and the later call does nothing.
 * Within probe_once the verdict on the certificate goes to the identity source before the body is
 * drained, and the status is judged last.
 */
#include "router/probe.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "router/serving.h"
#include "router/upstream_io.h"

namespace quorlane::router {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

using Result = Prober::Result;

// Neither of these two carries an OS error, so the health answer in serve_connection, which looks
// for EMFILE, treats both as an unreachable relay.
constexpr StartupError kSetupFailed{StartupKind::ProbeSetupFailed, std::nullopt};
constexpr StartupError kProbeFailed{StartupKind::UpstreamProbeFailed, std::nullopt};
// The probe could not open its socket: the cause is the router's own, not the relay's.
constexpr StartupError kNoDescriptor{StartupKind::UpstreamProbeFailed, EMFILE};

// Reads the rest of the body and throws it away.
asio::awaitable<bool> drain_body(upstream::TlsStream& stream, beast::flat_buffer& buffer,
                                 http::response_parser<http::buffer_body>& parser) {
  char chunk[8192];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [error, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // need_buffer only says that chunk is full; the next round offers it again from the start. A
    // body of 20,000 bytes fills it twice and leaves 3,616 for the third round.
    if (error == http::error::need_buffer) continue;
    if (error) co_return false;  // a close without close_notify included: the body was cut
  }
  co_return true;
}

// The parameters are taken by value because the coroutine goes on running after Prober::probe has
// returned.
asio::awaitable<Result> probe_once(MtlsTransport transport, asio::thread_pool& blocking, Url url,
                                   std::function<bool()> make_room) {
  auto open = upstream::open_mtls_http1(transport, blocking, url, std::move(make_room));
  auto opened = co_await std::move(open);
  if (!opened) {
    switch (opened.error().kind) {
      case ConnectError::Kind::InvalidUpstream:
        co_return std::unexpected(kSetupFailed);
      case ConnectError::Kind::NoDescriptor:
        co_return std::unexpected(kNoDescriptor);
      // Covers ClientIdentity and Unreachable: a probe does not tell a missing certificate from a
      // relay that is down.
      default:
        co_return std::unexpected(kProbeFailed);
    }
  }
  upstream::Connection& connection = *opened;
  upstream::TlsStream& stream = *connection.stream;

  auto host = upstream_host_header(url);
  if (!host) co_return std::unexpected(kSetupFailed);
  http::request<http::empty_body> request{http::verb::get, origin_form_path(url), 11};
  request.set(http::field::host, *host);

  // A relay on TLS 1.3 may refuse the certificate only now, on the first write or read.
  auto report_failure = [&](const boost::system::error_code& error) -> asio::awaitable<Result> {
    // Other errors say nothing about the certificate, so they leave the identity source's record
    // alone; the probe fails either way.
    if (upstream::peer_certificate_rejected(error)) {
      co_await upstream::feedback(transport, blocking, connection.generation, connection.serial,
                                  true);
    }
    co_return std::unexpected(kProbeFailed);
  };

  auto [write_error, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return co_await report_failure(write_error);

  // Lives outside the loop because a read may bring in bytes beyond an interim head, and those
  // begin the next one.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  do {
    // A parser handles a single message, so each head needs a new one: a 103 followed by a 200
    // takes two rounds, and only the 200 is judged.
    parser.emplace();
    // Beast's default limit would make a long answer fail as an error.
    parser->body_limit(boost::none);
    auto [read_error, n] = co_await http::async_read_header(stream, buffer, *parser,
                                                            asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return co_await report_failure(read_error);
    status = parser->get().result_int();
  } while (upstream::interim_status(status));

  bool rejected = upstream::certificate_rejected(parser->get());
  // Reported before the body is read, so the verdict is not lost when the body is cut short or the
  // deadline passes meanwhile. Unlike a forward, a probe reports an acceptance even with no
  // rejection on record.
  co_await upstream::feedback(transport, blocking, connection.generation, connection.serial,
                              rejected);

  bool drained = co_await drain_body(stream, buffer, *parser);
  if (drained) {
    // Moves the connection away, so stream must not be used after this.
    upstream::close_gracefully(std::move(connection));
  } else {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
  // Any status below 500 shows a relay that answers, so a 404 passes and a 503 fails. A rejected
  // certificate or a truncated body fails the probe whatever the status.
  if (!drained || rejected || status >= 500) co_return std::unexpected(kProbeFailed);
  co_return Result{};
}

// One probe in flight: the first of the exchange and the deadline decides.
struct ProbeRun {
  explicit ProbeRun(asio::io_context& io, std::function<void(Result)> done)
      : timer(io), done(std::move(done)) {}

  void finish(Result result) {
    if (finished) return;
    // Set before the callback runs, so a call to finish from within it returns at once.
    finished = true;
    timer.cancel();
    // Moved out first, so that whatever the callback captured is released when this call ends and
    // not when the last holder of the run lets go.
    auto callback = std::move(done);
    callback(std::move(result));
  }

  asio::steady_timer timer;
  asio::cancellation_signal abandon;
  std::function<void(Result)> done;
  bool finished = false;
};

}  // namespace

Prober::Prober(MtlsTransport transport, Url upstream, Duration timeout)
    : transport_(std::move(transport)),
      upstream_(std::move(upstream)),
      timeout_(timeout.count() == 0 ? Duration{std::chrono::seconds(5)} : timeout) {}

void Prober::probe(Runtime runtime, std::function<void(Result)> done,
                   std::function<bool()> make_room) const {
  // Shared by the timer's handler and the coroutine's completion, which keeps the timer and the
  // cancellation signal alive until both have run.
  auto run = std::make_shared<ProbeRun>(runtime.io, std::move(done));

  auto deadline = deadline_after(timeout_);
  // A deadline that cannot be represented means none.
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    run->timer.expires_at(deadline);
    run->timer.async_wait([run](const boost::system::error_code& error) {
      // The flag is checked as well as the error: a wait that had already expired when finish
      // cancelled the timer still arrives here without one.
      if (error || run->finished) return;
      // The caller hears of the failure before the exchange is torn down, so it never waits for
      // the cancellation to take effect.
      run->finish(std::unexpected(kProbeFailed));
      run->abandon.emit(asio::cancellation_type::terminal);
    });
  }

  asio::co_spawn(runtime.io, probe_once(transport_, runtime.blocking, upstream_, std::move(make_room)),
                 asio::bind_cancellation_slot(run->abandon.slot(),
                                              [run](std::exception_ptr error, Result result) {
                                                // An exception only comes from abandoning the
                                                // exchange.
                                                if (error) result = std::unexpected(kProbeFailed);
                                                // Does nothing when the deadline has already
                                                // answered.
                                                run->finish(std::move(result));
                                              }));
}

}  // namespace quorlane::router
