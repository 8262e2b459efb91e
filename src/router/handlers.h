#pragma once
// The two paths the router answers itself, "/health" and "/version", and the small complete
// responses the router builds on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quorlane::router {

// What "/version" reports about the build.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string build_date;
  std::string deployment_id;
  bool per_user_mtls = false;  // adds "upstream_auth" and "auth_protocol_version"

  static BuildInfo make(std::string version, std::string commit, std::string build_date,
                        std::string deployment_id);
};

// Runtime values merged into the "/version" body.
class InfoProvider {
 public:
  virtual ~InfoProvider() = default;
  virtual json::Object info() const = 0;
};

// The router's own provider: the time serving began.
class StartedAtInfo final : public InfoProvider {
 public:
  explicit StartedAtInfo(std::string started_at) : started_at_(std::move(started_at)) {}
  json::Object info() const override;

 private:
  std::string started_at_;
};

// A response whose body is complete in memory.
struct LocalResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Compact JSON, members in ascending key order, then a line feed; "application/json;
// charset=utf-8" and "no-store"; "allow: GET" when `allow_get`.
LocalResponse json_response(std::uint16_t status, const json::Value& body, bool allow_get);

// 405 {"error":"method not allowed"} with "allow: GET".
LocalResponse method_not_allowed();

// 504 {"error":"Gateway Timeout"}, content type "application/json" alone.
LocalResponse timeout_response();

// The answer to a request whose credential is a key of the user's own that is never forwarded
// (`contract::withheld`): 401 with an error in the shape of the API the path belongs to
// (Anthropic's for "/v1/messages" and below, OpenAI's for anything else), whose words say why and
// that `program` must be ended or restarted.
LocalResponse withheld_key_response(std::string_view target, std::string_view program);

// The "/version" answer for a request with this method.
LocalResponse handle_version(std::string_view method, const BuildInfo& build,
                             const InfoProvider* info);

// What a probe found, as "/health" reports it.
enum class ProbeVerdict : std::uint8_t {
  Reachable,
  Unreachable,
  NoDescriptor,  // the router could not open a socket: its own fault, not the relay's
};

// The "/health" answer after a probe (run only for GET).
LocalResponse health_response(ProbeVerdict verdict);

// Whether a request target's path (query dropped) is one the router answers itself.
enum class LocalRoute : std::uint8_t { None, Health, Version };
LocalRoute local_route(std::string_view target);

// UTC, RFC 3339, whole seconds, "Z".
std::string rfc3339_now();

}  // namespace quorlane::router
