/*
 * Builds the router's own answers complete in memory: the version and health reports, the refusals
 * and the timeout. local_route tells from the target's path whether a request belongs to one of
 * the two reports, and it shares target_path with the withheld-key answer, so both read a target
 * the same way. The health builder does no probing and needs a verdict obtained beforehand. Bodies
 * all pass through compact_line, whose key sorting makes the output independent of the order in
 * which members are set.
 */
#include "router/handlers.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/time.h"
#include "contract/redaction.h"

namespace quorlane::router {

namespace {

std::string compact_line(const json::Value& value) {
  std::string body = json::write(value, {.sort_keys = true});
  body.push_back('\n');
  return body;
}

// The path of a request target: the query dropped; an absolute form contributes its path.
std::string_view target_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    // A target with neither a leading slash nor a scheme, such as "*" or "host:443", is returned
    // unchanged and so matches none of the local paths.
    if (scheme == std::string_view::npos) return target;
    auto path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  return target;
}

// The words of the answer to a withheld key; "{program}" stands for the program's name.
constexpr std::string_view kWithheldKeyWords =
    "The local router did not send this request on: {program} is still using your own key, which "
    "was taken out of its settings when they were set to use this router, and that key is never "
    "passed on. End or restart {program} so it reads its settings again.";

std::string withheld_key_words(std::string_view program) {
  constexpr std::string_view kSlot = "{program}";
  std::string words(kWithheldKeyWords);
  for (auto at = words.find(kSlot); at != std::string::npos; at = words.find(kSlot, at)) {
    words.replace(at, kSlot.size(), program);
    // Steps over the inserted name, so a name that itself contained the slot text would not be
    // expanded again and the loop is sure to end.
    at += program.size();
  }
  return words;
}

}  // namespace

BuildInfo BuildInfo::make(std::string version, std::string commit, std::string build_date,
                          std::string deployment_id) {
  return BuildInfo{std::move(version), std::move(commit), std::move(build_date),
                   std::move(deployment_id), false};
}

json::Object StartedAtInfo::info() const { return {{"started_at", json::Value(started_at_)}}; }

// The result views the string stored in the response, so it must not outlive the response or a
// change to its headers.
std::optional<std::string_view> LocalResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

LocalResponse json_response(std::uint16_t status, const json::Value& body, bool allow_get) {
  LocalResponse response{status,
                         {{"content-type", "application/json; charset=utf-8"},
                          {"cache-control", "no-store"}},
                         compact_line(body)};
  if (allow_get) response.headers.emplace_back("allow", "GET");
  return response;
}

LocalResponse method_not_allowed() {
  return json_response(405, json::Object{{"error", json::Value("method not allowed")}}, true);
}

// Put together without json_response, which would add the charset and the "cache-control" header.
LocalResponse timeout_response() {
  return LocalResponse{504,
                       {{"content-type", "application/json"}},
                       compact_line(contract::redaction::proxy_error_json(504))};
}

LocalResponse withheld_key_response(std::string_view target, std::string_view program) {
  std::string_view path = target_path(target);
  json::Value message(withheld_key_words(program));
  // The slash in the second test keeps a mere prefix out: "/v1/messages/x" matches,
  // "/v1/messagesx" does not.
  if (path == "/v1/messages" || path.starts_with("/v1/messages/")) {
    return json_response(
        401,
        json::Object{{"error", json::Value(json::Object{{"message", std::move(message)},
                                                        {"type", json::Value("authentication_error")}})},
                     {"type", json::Value("error")}},
        false);
  }
  return json_response(401,
                       json::Object{{"error", json::Value(json::Object{
                                                  {"code", json::Value("invalid_api_key")},
                                                  {"message", std::move(message)},
                                                  {"param", json::Value(nullptr)},
                                                  {"type", json::Value("invalid_request_error")}})}},
                       false);
}

// The order of the steps settles who wins when a name occurs twice. Provider members come after
// the first "started_at" and may replace it; the build's values and the pid come after the
// provider and cannot be replaced by it.
LocalResponse handle_version(std::string_view method, const BuildInfo& build,
                             const InfoProvider* info) {
  // The comparison is exact, so "HEAD" gets the 405 as well.
  if (method != "GET") return method_not_allowed();
  json::Value body{json::Object{}};
  // A fallback, the time of this request, which stays when there is no provider or the provider
  // gives no such member.
  body.set("started_at", json::Value(rfc3339_now()));
  if (info != nullptr) {
    // info() returns its object by value and the loop keeps it alive, which is why the members can
    // be moved out.
    for (auto& member : info->info()) body.set(member.key, std::move(member.value));
  }
  body.set("version", json::Value(build.version));
  body.set("commit", json::Value(build.commit));
  body.set("build_date", json::Value(build.build_date));
  body.set("deployment_id", json::Value(build.deployment_id));
  body.set("management_protocol_version", json::Value("4"));
  body.set("pid", json::Value(static_cast<std::int64_t>(getpid())));
  // Drops what a provider may have put under these two names, so that they appear only when
  // per_user_mtls is set.
  body.erase("upstream_auth");
  body.erase("auth_protocol_version");
  if (build.per_user_mtls) {
    body.set("upstream_auth", json::Value("per_user_mtls"));
    body.set("auth_protocol_version", json::Value("1"));
  }
  return json_response(200, body, false);
}

// The status code is 200 for every verdict; a client has to read "status" in the body to tell a
// degraded router from a working one.
LocalResponse health_response(ProbeVerdict verdict) {
  if (verdict == ProbeVerdict::NoDescriptor) {
    return json_response(200,
                         json::Object{{"error", json::Value("router out of file descriptors")},
                                      {"status", json::Value("degraded")},
                                      {"upstream", json::Value("unknown")}},
                         false);
  }
  if (verdict == ProbeVerdict::Reachable) {
    return json_response(200,
                         json::Object{{"status", json::Value("ok")},
                                      {"upstream", json::Value("reachable")}},
                         false);
  }
  return json_response(200,
                       json::Object{{"error", json::Value("upstream probe failed")},
                                    {"status", json::Value("degraded")},
                                    {"upstream", json::Value("unreachable")}},
                       false);
}

// Paths must match exactly: "/health?x=1" is Health, but "/health/" is None.
LocalRoute local_route(std::string_view target) {
  std::string_view path = target_path(target);
  if (path == "/health") return LocalRoute::Health;
  if (path == "/version") return LocalRoute::Version;
  return LocalRoute::None;
}

std::string rfc3339_now() {
  return time::format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace quorlane::router
