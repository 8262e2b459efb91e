/*
 * Applies the router's header rules in place on a Beast field container and answers two questions
 * about it: whose withheld key a request carries, and whether a response is an event stream.
 * strip_second_credentials and withheld_holder depend on the same bearer test and the same
 * kKeyHeaders list; if these drifted apart, a key could be dropped by one and still judged by the
 * other. is_event_stream compares exactly and so relies on normalize_sse_headers having run first.
 */
#include "router/header_policy.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace quorlane::router {

namespace http = boost::beast::http;

namespace {

// These go whether or not a Connection header names them. Beast compares field names without
// regard to case, so lower case is enough here.
constexpr std::string_view kAlwaysRemoved[] = {
    "connection",          "proxy-connection",   "keep-alive",
    "proxy-authenticate",  "proxy-authorization", "te",
    "trailer",             "transfer-encoding",  "upgrade",
    "x-halverine-user",    "x-halverine-device", "x-halverine-issuer",
    "x-halverine-serial",  "x-halverine-session", "x-halverine-client-verify",
    "x-halverine-client-cert",
};

// Credential headers of the API-key kind that coding agents and their SDKs send.
constexpr std::string_view kKeyHeaders[] = {"x-api-key", "api-key", "x-goog-api-key"};

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The token of an Authorization value of the bearer scheme: "Bearer" (any case), white space,
// then the token. Values come trimmed, so anything after the white space is the token.
std::optional<std::string_view> bearer_token(std::string_view value) {
  // A value of just "Bearer" has no white space, yields no token and so does not count as a bearer
  // at all.
  auto space = value.find_first_of(" \t");
  if (space == std::string_view::npos || !boost::beast::iequals(value.substr(0, space), "bearer")) {
    return std::nullopt;
  }
  return trim(value.substr(space));
}

}  // namespace

void strip_hop_by_hop(http::fields& fields) {
  // Names are copied and erased only after the walk: a Connection header can name "connection"
  // itself, and erasing it midway would invalidate both the iterator and the text being split.
  std::vector<std::string> named;
  auto range = fields.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    // Such a value is skipped whole and the fields it names stay, but the header itself is still
    // removed by the fixed list.
    if (!visible_ascii(value)) continue;
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view piece = trim(value.substr(0, comma));
      // Empty pieces, as in "close,,x-a", fail the token test; here "close" and "x-a" are
      // collected.
      if (is_token(piece)) named.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) fields.erase(name);
  for (std::string_view name : kAlwaysRemoved) fields.erase(name);
}

void strip_second_credentials(http::fields& fields) {
  bool bearer = false;
  auto range = fields.equal_range(http::field::authorization);
  for (auto it = range.first; it != range.second && !bearer; ++it) {
    bearer = bearer_token(it->value()).has_value();
  }
  // With another scheme, such as Basic, the key headers stay, as they may be the credential meant.
  if (!bearer) return;
  for (std::string_view name : kKeyHeaders) fields.erase(name);
}

std::optional<std::string> withheld_holder(const http::fields& fields,
                                           const contract::withheld::Registry& withheld) {
  bool bearer = false;
  auto range = fields.equal_range(http::field::authorization);
  for (auto it = range.first; it != range.second; ++it) {
    auto token = bearer_token(it->value());
    // A value of another scheme neither ends the search nor sets `bearer`, so the key headers are
    // still looked at below.
    if (!token) continue;
    bearer = true;
    if (auto holder = withheld.holder(*token)) return holder;
  }
  // Beside a bearer the key headers are the ones `strip_second_credentials` drops: they never go
  // on, and the request stays the bearer's.
  if (bearer) return std::nullopt;
  for (std::string_view name : kKeyHeaders) {
    auto keys = fields.equal_range(name);
    for (auto it = keys.first; it != keys.second; ++it) {
      if (auto holder = withheld.holder(it->value())) return holder;
    }
  }
  return std::nullopt;
}

void normalize_sse_headers(http::fields& fields) {
  auto it = fields.find(http::field::content_type);
  if (it == fields.end()) return;
  std::string_view value = it->value();
  if (!visible_ascii(value)) return;
  // Parameters and letter case are ignored for the test and lost in the rewrite:
  // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream".
  std::string_view type = trim(value.substr(0, value.find(';')));
  if (!boost::beast::iequals(type, "text/event-stream")) return;
  // `value` and `type` view the field replaced here and must not be used from this point on.
  fields.set(http::field::content_type, "text/event-stream");
  fields.set(http::field::cache_control, "no-cache");
  // Tells nginx, if it sits in front, not to buffer the response, which would hold events back.
  fields.set("x-accel-buffering", "no");
}

bool is_event_stream(const http::fields& fields) {
  auto it = fields.find(http::field::content_type);
  return it != fields.end() && it->value() == "text/event-stream";
}

}  // namespace quorlane::router
