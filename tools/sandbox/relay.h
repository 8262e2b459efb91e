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
// The model endpoints answer an account, named by its bearer key ("Authorization: Bearer KEY");
// an unknown or missing key gets 401 (with no keys configured, any non-empty key is an account):
//   GET  /v1/models             {"object":"list","data":[{"id":..}, ..]}: `kCatalogIds`, a dozen
//                               ids, some with "/", one repeated (or the configured chat ids).
//   GET  /v1/models/image       the same form: `kImageCatalogIds` (or the configured image ids).
//   GET  /v1/usage?period=P&start=S&end=E
//                               exactly these three parameters in this order (P a period token,
//                               S and E RFC 3339), else 400: the usage of P with "period",
//                               "as_of" (E), "summary", "by_model", "quota" and "quotas".
// Reserved keys (`fault_key`) are accounts whose answers are faults.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Kinds of malformed bodies, each one the readers refuse.
std::vector<std::string> malformed_catalog_kinds();
std::vector<std::string> malformed_usage_kinds();

// The accounts of the model endpoints, and what those endpoints received.
class ModelAccounts {
 public:
  explicit ModelAccounts(std::vector<std::string> keys = {});
  // A new random key: "sk-sandbox-" and 32 hexadecimal digits.
  static std::string generate_key();

  bool known(std::string_view key) const;
  // Replaces the ids the two catalogs serve.
  void set_catalogs(std::vector<std::string> chat_ids, std::vector<std::string> image_ids);

  struct Received {
    std::string target;
    std::string authorization;  // the header's value, "" when there was none
    std::string connection;     // the Connection header's value, "" when there was none
  };
  std::vector<Received> received() const;
  void clear_received();

  // The exchange for a request to /v1/models, /v1/models/image or /v1/usage.
  std::unique_ptr<Exchange> open(const Request& request);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<Received> received_;
  std::vector<std::string> chat_ids_;
  std::vector<std::string> image_ids_;
  int shrinking_answers_ = 0;
};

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
