#pragma once
// The relay stand-in: an HTTPS/1.1 server that admits only clients presenting a certificate from
// the configured client roots and answers with whatever a test or benchmark needs to see.
//
//   any  /echo                  JSON: method, target, version, headers (in order, names in lower
//                               case), the client certificate (subject, issuer, serial) and the
//                               request body's byte count and SHA-256, read frame by frame. The
//                               reply carries the relay's identity headers for that certificate.
//   GET  /bytes?n=N[&chunked=1|&close=1]
//                               N bytes ("abc...z" repeated), by Content-Length, chunked, or
//                               ended by closing the connection (after a TLS close_notify).
//   GET  /events?count=N&interval_ms=M
//                               text/event-stream, chunked: N events "data: {"seq":i,
//                               "time_us":T}" and a blank line, one every M ms, the first at
//                               once; T is the emission time in microseconds since the epoch.
//   GET  /cut?n=N[&chunked=1]   announces N bytes (or chunked), sends N/2, then closes the
//                               connection (after a TLS close_notify) without finishing.
//   GET  /reject                200 with "x-halverine-certificate-status: rejected".
//   GET  /status/NNN            that status (200 to 599) with a small JSON body (none for 204
//                               and 304).
//   GET  /slow?ms=M             waits M ms before sending the response head.
//   POST /enroll/renew          renewal of the presented device certificate, when the relay
//                               stands beside an enrollment service (sandbox/enrollment.h).
//
// A bad query gives 400 and an unknown path 404, each with {"error": text}.
//
// The model endpoints answer an account, named by its key ("Authorization: Bearer KEY", or
// "x-api-key: KEY" on "/v1/messages"); an unknown or missing key gets 401 (with no keys
// configured, any non-empty key is an account):
//   GET  /v1/models             {"object":"list","data":[{"id":..}, ..]}: `kCatalogIds`, a dozen
//                               ids, some with "/", one repeated (or the configured chat ids).
//   GET  /v1/models/image       the same form: `kImageCatalogIds` (or the configured image ids).
//   GET  /v1/usage?period=P&start=S&end=E
//                               exactly these three parameters in this order (P a period token,
//                               S and E RFC 3339), else 400: the usage of P with "period",
//                               "as_of" (E), "summary", "by_model", "quota" and "quotas".
// Reserved keys (`fault_key`) are accounts whose answers are faults.
//
// The conversation APIs, for the same accounts. Each takes a JSON object whose "model" the chat
// catalog lists (or a fault id of `chat_model`): another model gets 404, a missing one 400, each
// error in that API's own shape. Each replies with the set script, else with a reply of its own,
// streamed when "stream" is true (one event per piece, the first at once and then one every
// `chat_pace`, 20 ms unless set), else whole:
//   POST /v1/chat/completions   {"messages": [{"content", "role"}, ..], "model", "stream"}:
//                               streamed as "text/event-stream", chunked, one event per piece
//                               "data: {"choices":[{"delta":{"content":PIECE},"index":0}]}" and a
//                               blank line, then one whose choice has "finish_reason":"stop" and
//                               an empty delta, then "data: [DONE]"; whole, a "chat.completion".
//                               The reply made from the request is a short sentence; when the
//                               last user turn asks for a picture ("画", "图", "draw", "picture",
//                               "image", "paint") or the last message is a system directive to
//                               draw ("必须输出 image 块"), it ends with an "```image" block whose
//                               prompt is that user turn (its marks cut off), with action "edit"
//                               when the directive names edit. The model id (`chat_model`) picks
//                               a fault.
//   POST /v1/messages[?beta=true]
//                               Anthropic's messages {"model", "messages", "stream", ..}: streamed,
//                               the events message_start, content_block_start, one
//                               content_block_delta per piece, content_block_stop, message_delta
//                               (stop reason "end_turn") and message_stop; whole, a "message".
//   POST /v1/responses          OpenAI's responses {"model", "input", "stream", ..}: streamed, the
//                               events response.created, response.output_item.added,
//                               response.content_part.added, one response.output_text.delta per
//                               piece, response.output_text.done, response.content_part.done,
//                               response.output_item.done and response.completed with the usage;
//                               whole, the completed "response".
// The reply made for the last two is one sentence that names the model.
//
// The workbench's image exchange, for the same accounts:
//   POST /v1/images/generations?response_format=binary
//                               JSON {"model", "prompt", "size", "n", and "image"/"images" for an
//                               edit}: by default 200 "image/png", by length, a real 64x64 PNG
//                               whose colours come from the prompt and a counter, so no two
//                               answers are the same image. The model id (`image_model`) picks
//                               another form or a fault.
// Any other path under "/v1/" gets 404 {"error":"no such endpoint"}.
// Every request to "/v1/" is recorded once it is answered (`received`, with its headers, the body
// of a POST, the model it named, whether its key matched and the status), and written to the request log
// when one is set (`set_request_log`): one JSON line of the time, method, path (without its
// query), model, key check and status, never the key. Every chat piece is recorded when it is
// sent (`sent_pieces`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "sandbox/enrollment.h"
#include "sandbox/https_server.h"

namespace quorlane::sandbox {

// The ids of the catalog an account gets, in the order served.
inline constexpr std::string_view kCatalogIds[] = {
    "gpt-sandbox-large",   "gpt-sandbox-mini",  "claude-sandbox-opus", "claude-sandbox-sonnet",
    "sandbox-coder",       "vendor/sandbox-pro", "sandbox-embed",      "meta/sandbox-llama",
    "sandbox-image",       "router/sandbox-free", "sandbox-vision",    "gpt-sandbox-mini",
    "gemini-3.8-flash"};
inline constexpr std::string_view kImageCatalogIds[] = {"ag/gemini-3.1-flash-image"};

// Reserved bearer keys; each is an account of every relay, whatever keys it was given.
namespace fault_key {
// Followed by a status (401, 403, 404, 405, 429, 500, 501, ...): that status on both endpoints.
inline constexpr std::string_view kStatusPrefix = "sandbox-fault-status-";
// A valid body padded with white space to exactly 1 MiB, or 1 MiB + 1, by Content-Length ...
inline constexpr std::string_view kBody1MiB = "sandbox-fault-body-1mib";
inline constexpr std::string_view kBody1MiBPlus1 = "sandbox-fault-body-1mib-plus-1";
// ... or chunked.
inline constexpr std::string_view kBody1MiBChunked = "sandbox-fault-body-1mib-chunked";
inline constexpr std::string_view kBody1MiBPlus1Chunked = "sandbox-fault-body-1mib-plus-1-chunked";
// The response head comes after kSlowHeadMs.
inline constexpr std::string_view kSlowHead = "sandbox-fault-slow-head";
inline constexpr int kSlowHeadMs = 3000;
// Half the announced body, then the connection ends.
inline constexpr std::string_view kCutBody = "sandbox-fault-cut-body";
// The catalog lists "sandbox-vanishing" in its first answer only.
inline constexpr std::string_view kCatalogShrinks = "sandbox-fault-catalog-shrinks";
inline constexpr std::string_view kVanishingModel = "sandbox-vanishing";
// Followed by a kind of `malformed_catalog_kinds` or `malformed_usage_kinds`: that endpoint
// answers 200 with a body of that kind; the other endpoint answers normally.
inline constexpr std::string_view kMalformedPrefix = "sandbox-fault-malformed-";
}  // namespace fault_key

// Chat model ids that pick a fault; none holds "/", so the workbench lists them as chat models.
namespace chat_model {
// The response head comes after kSlowStartMs; the stream is then the usual one.
inline constexpr std::string_view kSlowStart = "sandbox-chat-slow-start";
inline constexpr int kSlowStartMs = 1500;
// Followed by N: N pieces, then the stream breaks off (no terminating chunk, no [DONE]).
inline constexpr std::string_view kBreakAfterPrefix = "sandbox-chat-break-after-";
// The stream unframed, ended by closing the connection after TLS close_notify: complete.
inline constexpr std::string_view kUnframed = "sandbox-chat-unframed";
// Followed by N: unframed, N pieces, then a bare TCP close without close_notify: broken off.
inline constexpr std::string_view kCutUnframedAfterPrefix = "sandbox-chat-cut-unframed-after-";
// 500 with a JSON error body.
inline constexpr std::string_view kStatus500 = "sandbox-chat-500";
// The first piece, then nothing more, the connection held open.
inline constexpr std::string_view kStall = "sandbox-chat-stall";
}  // namespace chat_model

// Image model ids that pick another answer; any other id gets the PNG.
namespace image_model {
// Well-formed answers in other forms.
inline constexpr std::string_view kJpeg = "sandbox-image-jpeg";  // a 3x2 JPEG, "image/jpeg"
inline constexpr std::string_view kWebp = "sandbox-image-webp";  // a 3x2 WebP, "image/webp"
// {"created":..,"data":[{"b64_json": the PNG}]}, "application/json", chunked.
inline constexpr std::string_view kB64Json = "sandbox-image-b64-json";
inline constexpr std::string_view kPngLabelledJson = "sandbox-image-png-labelled-json";
inline constexpr std::string_view kJsonLabelledPng = "sandbox-image-json-labelled-png";  // b64 form
// The PNG after kSlowStartMs.
inline constexpr std::string_view kSlowStart = "sandbox-image-slow-start";
inline constexpr int kSlowStartMs = 1500;
// Broken answers (200 unless said otherwise).
inline constexpr std::string_view kCutHeader = "sandbox-image-cut-header";  // 20 bytes of a PNG
inline constexpr std::string_view kOver20MiB = "sandbox-image-over-20mib";  // a PNG of 20 MiB + 1
inline constexpr std::string_view kOver32MiB = "sandbox-image-over-32mib";  // a PNG of 32 MiB + 1
inline constexpr std::string_view kOverPixels = "sandbox-image-over-pixels";  // 4096x2048 PNG head
inline constexpr std::string_view kTwoData = "sandbox-image-two-data";  // "data" of two elements
inline constexpr std::string_view kBadBase64 = "sandbox-image-bad-base64";  // unpadded b64_json
inline constexpr std::string_view kStatus500 = "sandbox-image-500";
inline constexpr std::string_view kStall = "sandbox-image-stall";  // half the body, then nothing
}  // namespace image_model

// The 64x64 PNG the image endpoint draws for a prompt and a counter.
std::string sandbox_png(std::string_view prompt, std::uint64_t counter);

// Kinds of malformed bodies, each one the readers refuse.
std::vector<std::string> malformed_catalog_kinds();
std::vector<std::string> malformed_usage_kinds();

// The accounts of the model endpoints, and what those endpoints received.
class ModelAccounts : public std::enable_shared_from_this<ModelAccounts> {
 public:
  explicit ModelAccounts(std::vector<std::string> keys = {});
  // A new random key: "sk-sandbox-" and 32 hexadecimal digits.
  static std::string generate_key();

  bool known(std::string_view key) const;
  // Whether the chat catalog lists `model`.
  bool serves(std::string_view model) const;
  // Replaces the ids the two catalogs serve.
  void set_catalogs(std::vector<std::string> chat_ids, std::vector<std::string> image_ids);

  // The chat reply's pieces, sent as they are (empty: back to the reply made from the request),
  // and the pause between two pieces.
  void set_chat_script(std::vector<std::string> pieces);
  void set_chat_pace(std::chrono::milliseconds pace);

  // How a request's key fared: none given, not an account, or an account's.
  enum class Key : std::uint8_t { Missing, Unknown, Matched };
  struct Received {
    std::string target;
    std::string authorization;  // the header's value, "" when there was none
    std::string connection;     // the Connection header's value, "" when there was none
    std::string method;
    std::string body;  // of a POST, recorded once it has all arrived
    std::string model = {};  // the body's "model" when it named one
    Key key = Key::Missing;
    unsigned status = 0;
    Headers headers = {};  // every header, as received
  };
  std::vector<Received> received() const;
  void clear_received();

  // Appends a line for every request from now on to the file at `path` (created 0644 when
  // missing); an empty path ends the log.
  std::expected<void, Error> set_request_log(const std::filesystem::path& path);

  // Each chat piece when it went out, in order.
  struct SentPiece {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<SentPiece> sent_pieces() const;

  // The exchange for a request to a path under "/v1/".
  std::unique_ptr<Exchange> open(const Request& request);

  // Used by the exchanges of the chat and image endpoints.
  struct ChatSettings {
    std::vector<std::string> script;
    std::chrono::milliseconds pace;
  };
  ChatSettings chat_settings() const;
  // The request's key checked: its bearer key, or on "/v1/messages" its "x-api-key".
  Key check_key(const Request& request) const;
  void record(Received received);
  void record_piece(std::string text);
  std::uint64_t next_image();
  std::uint64_t next_reply();

 private:
  // The answer of GET /v1/models, /v1/models/image or /v1/usage to a request whose key fared so.
  Reply catalog_or_usage(const Request& request, Key key_check);

  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<Received> received_;
  std::vector<std::string> chat_ids_;
  std::vector<std::string> image_ids_;
  int shrinking_answers_ = 0;
  std::vector<std::string> chat_script_;
  std::chrono::milliseconds chat_pace_{20};
  std::vector<SentPiece> sent_pieces_;
  std::uint64_t images_ = 0;
  std::uint64_t replies_ = 0;
  fs::Fd request_log_;
};

// The exchange of a POST to a conversation API or the image generation.
std::unique_ptr<Exchange> generation_exchange(const Request& request, std::shared_ptr<ModelAccounts> accounts);

// The relay's routes, for hosting on an `HttpsServer`.
// With `enrollment`, "/enroll/renew" renews its certificates; without `models`, the model
// endpoints know only the reserved keys.
std::shared_ptr<Handler> relay_handler(std::shared_ptr<Enrollment> enrollment = nullptr,
                                       std::shared_ptr<ModelAccounts> models = nullptr);

// Starts an `HttpsServer` with the relay's routes.
std::expected<std::unique_ptr<HttpsServer>, Error> start_relay(
    const HttpsServerConfig& config, std::shared_ptr<Enrollment> enrollment = nullptr,
    std::shared_ptr<ModelAccounts> models = nullptr);

}  // namespace quorlane::sandbox
