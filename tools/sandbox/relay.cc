/*
 * Answers the relay's HTTP requests by the path of their target. Most routes read their query
 * parameters, refuse bad ones with a 400 and a JSON error, and otherwise build a Reply whose
 * framing, delay and body show one kind of server behaviour. Long bodies come from sources that
 * make one piece per call to next(), so their size does not decide the memory used. The echo route
 * instead follows the request body as it arrives and answers afterwards. Enrollment and model
 * paths are passed on to shared objects that the handler keeps alive.
 */
#include "sandbox/relay.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/json.h"
#include "common/openssl.h"
#include "sandbox/query.h"

namespace quorlane::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJson = "application/json";
constexpr std::size_t kPieceBytes = 64 * 1024;
// Ten minutes, or 600000 ms. It bounds both the delay of a slow head and the gap between two
// events.
constexpr std::uint64_t kMaxDelayMs = 10 * 60 * 1000;
constexpr std::uint64_t kMaxEvents = 1'000'000;

Reply json_reply(unsigned status, const json::Value& value) {
  return text_reply(status, std::string(kJson), json::write(value));
}

Reply error_reply(unsigned status, std::string message) {
  return json_reply(status, json::Object{{"error", json::Value(std::move(message))}});
}

std::unique_ptr<Exchange> fixed(Reply reply) { return fixed_exchange(std::move(reply)); }

// Reports a request back to its sender. Frames go through body() in order, and reply() may be
// called only once after the last of them, because it finalizes the digest.
class Echo final : public Exchange {
 public:
  // The request is copied, since reply() reads it after this constructor's argument may be gone.
  explicit Echo(const Request& request)
      : request_(request), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
  }

  // Each frame is counted and hashed but not kept, so a large upload takes no more memory than a
  // small one. How the body is split into frames does not change the digest.
  void body(std::string_view frame) override {
    bytes_ += frame.size();
    EVP_DigestUpdate(digest_.get(), frame.data(), frame.size());
  }

  Reply reply() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_size = 0;
    EVP_DigestFinal_ex(digest_.get(), md, &md_size);

    json::Array headers;
    // Written as an array of [name, value] pairs rather than an object, which keeps the order of
    // the headers and any repeated names.
    for (const auto& [name, value] : request_.headers) {
      headers.emplace_back(json::Array{json::Value(name), json::Value(value)});
    }
    const PeerCertificate& peer = request_.peer;
    json::Value echo(json::Object{
        {"method", json::Value(request_.method)},
        {"target", json::Value(request_.target)},
        {"version", json::Value(request_.version)},
        {"headers", json::Value(std::move(headers))},
        {"client_certificate", json::Object{{"subject", json::Value(peer.subject)},
                                            {"issuer", json::Value(peer.issuer)},
                                            {"serial", json::Value(peer.serial)}}},
        {"body", json::Object{{"bytes", json::Value(bytes_)},
                              {"sha256", json::Value(crypto::hex(std::string_view(reinterpret_cast<const char*>(md), md_size)))}}},
    });
    Reply reply = json_reply(200, echo);
    // What the relay itself adds about the verified client; a router must not pass these on.
    reply.headers.emplace_back("x-halverine-client-verify", "SUCCESS");
    reply.headers.emplace_back("x-halverine-issuer", peer.issuer);
    reply.headers.emplace_back("x-halverine-serial", peer.serial);
    return reply;
  }

 private:
  Request request_;
  ossl::Ptr<EVP_MD_CTX> digest_;
  std::uint64_t bytes_ = 0;
};

// `total` bytes of the repeating alphabet, in pieces of at most kPieceBytes.
class PatternBody final : public BodySource {
 public:
  explicit PatternBody(std::uint64_t total) : left_(total) {}

  std::optional<std::string> next() override {
    if (left_ == 0) return std::nullopt;
    // The 26 extra bytes let a full piece start at any letter: the largest offset is 25, and 25 +
    // 65536 still lies within the 65562 bytes.
    static const std::string kPattern = [] {
      std::string p(kPieceBytes + 26, '\0');
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
      return p;
    }();
    // The minimum is taken in 64 bits before narrowing, so a huge remainder is not truncated.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceBytes));
    // Starts where the last piece stopped in the alphabet. After 65536 bytes the offset is 65536 %
    // 26 = 16, so the second piece begins with 'q' and the joined body has no seam.
    std::string piece = kPattern.substr(static_cast<std::size_t>(sent_ % 26), size);
    sent_ += size;
    left_ -= size;
    return piece;
  }

 private:
  std::uint64_t left_;
  std::uint64_t sent_ = 0;
};

// Server-sent events numbered from 0, made one at a time. With a count of 0 the stream ends
// without any event.
class EventsBody final : public BodySource {
 public:
  EventsBody(std::uint64_t count, std::chrono::milliseconds interval)
      : count_(count), interval_(interval) {}

  // No wait applies before the first event; next() advances seq_, so from then on the interval
  // does.
  std::chrono::milliseconds pause() override { return seq_ == 0 ? 0ms : interval_; }

  std::optional<std::string> next() override {
    if (seq_ == count_) return std::nullopt;
    // Read when the event is made, not when the stream is opened, so each event carries its own
    // time.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const json::Value event(json::Object{{"seq", json::Value(seq_)},
                                         {"time_us", json::Value(now.count())}});
    ++seq_;
    // The blank line ends an event in the event-stream format; without it a client would go on
    // collecting lines.
    return "data: " + json::write(event) + "\n\n";
  }

 private:
  std::uint64_t count_;
  std::chrono::milliseconds interval_;
  std::uint64_t seq_ = 0;
};

// The announced and the supplied sizes are separate so that cut() can promise more than it sends.
Reply pattern_reply(std::uint64_t announced, std::uint64_t sent, bool chunked) {
  Reply reply;
  reply.headers.emplace_back("content-type", "application/octet-stream");
  reply.framing = chunked ? Framing::Chunked : Framing::Length;
  reply.content_length = announced;
  reply.body = std::make_unique<PatternBody>(sent);
  return reply;
}

Reply bytes(const Query& query) {
  auto n = query.number("n", UINT64_MAX);
  if (!n) return error_reply(400, n.error());
  Reply reply = pattern_reply(*n, *n, query.flag("chunked"));
  // Applied last, so "close" wins when "chunked" is given as well.
  if (query.flag("close")) reply.framing = Framing::Close;
  return reply;
}

Reply cut(const Query& query) {
  auto n = query.number("n", UINT64_MAX);
  if (!n) return error_reply(400, n.error());
  // Supplies half of the announced bytes, rounded down: n=5 announces 5 and sends 2.
  Reply reply = pattern_reply(*n, *n / 2, query.flag("chunked"));
  reply.complete = false;
  return reply;
}

// Both parameters are required, as no fallback is passed to number().
Reply events(const Query& query) {
  auto count = query.number("count", kMaxEvents);
  if (!count) return error_reply(400, count.error());
  auto interval = query.number("interval_ms", kMaxDelayMs);
  if (!interval) return error_reply(400, interval.error());
  Reply reply;
  reply.headers.emplace_back("content-type", "text/event-stream");
  reply.headers.emplace_back("cache-control", "no-cache");
  reply.framing = Framing::Chunked;
  reply.body = std::make_unique<EventsBody>(*count, std::chrono::milliseconds(*interval));
  return reply;
}

// The status is 200; the rejection shows only in the body and the added header.
Reply reject() {
  Reply reply = json_reply(200, json::Object{{"certificate", json::Value("rejected")}});
  reply.headers.emplace_back("x-halverine-certificate-status", "rejected");
  return reply;
}

Reply status(std::string_view code_text) {
  auto code = Query::parse_number("status", code_text, 599);
  // The parser enforces the upper bound and this test the lower one. One message covers text that
  // is no number as well as both bounds.
  if (!code || *code < 200) return error_reply(400, "status must be from 200 to 599");
  const auto value = static_cast<unsigned>(*code);
  // HTTP gives these two statuses no body, so they must not go through json_reply.
  if (value == 204 || value == 304) {
    Reply reply;
    reply.status = value;
    reply.framing = Framing::None;
    return reply;
  }
  return json_reply(value, json::Object{{"status", json::Value(value)}});
}

Reply slow(const Query& query) {
  auto ms = query.number("ms", kMaxDelayMs);
  if (!ms) return error_reply(400, ms.error());
  Reply reply = json_reply(200, json::Object{{"delay_ms", json::Value(*ms)}});
  reply.head_delay = std::chrono::milliseconds(*ms);
  return reply;
}

class RelayHandler final : public Handler {
 public:
  // Without a given account object it makes its own, so models_ is never null. The enrollment may
  // stay null.
  RelayHandler(std::shared_ptr<Enrollment> enrollment, std::shared_ptr<ModelAccounts> models)
      : enrollment_(std::move(enrollment)),
        models_(models ? std::move(models) : std::make_shared<ModelAccounts>()) {}

  std::unique_ptr<Exchange> open(const Request& request) override {
    const std::string_view target = request.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Parsed before the route is chosen. Query copies its text, and the first of two parameters
    // with the same name wins.
    const Query query(question == std::string_view::npos ? std::string_view()
                                                         : target.substr(question + 1));
    if (path == "/echo") return std::make_unique<Echo>(request);
    if (path == "/bytes") return fixed(bytes(query));
    if (path == "/events") return fixed(events(query));
    if (path == "/cut") return fixed(cut(query));
    if (path == "/reject") return fixed(reject());
    if (path == "/slow") return fixed(slow(query));
    // 8 is the length of "/status/"; an empty rest is refused by the number parser.
    if (path.starts_with("/status/")) return fixed(status(path.substr(8)));
    // Without an enrollment this path falls through to the 404 below.
    if (path == "/enroll/renew" && enrollment_) return enrollment_exchange(enrollment_, request);
    if (path.starts_with("/v1/")) return models_->open(request);
    return fixed(error_reply(404, "no such endpoint"));
  }

 private:
  std::shared_ptr<Enrollment> enrollment_;
  std::shared_ptr<ModelAccounts> models_;
};

}  // namespace

std::shared_ptr<Handler> relay_handler(std::shared_ptr<Enrollment> enrollment,
                                       std::shared_ptr<ModelAccounts> models) {
  return std::make_shared<RelayHandler>(std::move(enrollment), std::move(models));
}

// The handler made here takes over both shared pointers; either may be null, with the effects
// described at RelayHandler.
std::expected<std::unique_ptr<HttpsServer>, Error> start_relay(const HttpsServerConfig& config,
                                                               std::shared_ptr<Enrollment> enrollment,
                                                               std::shared_ptr<ModelAccounts> models) {
  return HttpsServer::start(config, relay_handler(std::move(enrollment), std::move(models)));
}

}  // namespace quorlane::sandbox
