/*
 * Checks and normalizes URLs purely as text, with no name lookup and no state kept between calls.
 * One path is strict: a base URL is cut into host and port, the host must parse as a loopback
 * literal, and the API address is rebuilt from the pieces; validation runs that same path
 * backwards and compares the result. The other path is lenient: it reduces http or https URLs on
 * any host to one spelling, so that equality becomes a string comparison.
 */
#include "manager/agent/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace quorlane::agent {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kApiSuffix = "/v1";

bool is_loopback_literal(std::string_view host) {
  const std::string text(host);  // inet_pton needs a terminated string
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> api_url(std::string_view base_url) {
  if (base_url.size() <= kScheme.size() || !base_url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = base_url.substr(kScheme.size());
  if (rest.find_first_of("@?#") != std::string_view::npos) return std::nullopt;

  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return std::nullopt;  // a path or a second solidus
    authority = rest.substr(0, slash);
  }
  if (authority.empty()) return std::nullopt;

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    // The port is mandatory, and the size test must come first: in "[::1]" the bracket closes at 4
    // and index 5 is past the end.
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return std::nullopt;
    port = authority.substr(close + 2);
    if (port.empty() || port.find(':') != std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A colon left in the host means unbracketed IPv6: "::1:80" splits into "::1" and "80" and is
    // refused.
    if (host.empty() || port.empty() || host.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (!is_loopback_literal(host)) return std::nullopt;

  std::string out(kScheme);
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  out += kApiSuffix;
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> address_form(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  if (rest.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = lower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto at = authority.find(':');
    // Splits at the first colon, so "a:b:80" leaves "b:80" as port, which the digit check below
    // refuses.
    host = lower(authority.substr(0, at));
    if (at != std::string_view::npos) port = authority.substr(at + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string out = scheme + "://" + host + ":";
  out += port;
  out += path;
  return out;
}

bool same_address(std::string_view a, std::string_view b) {
  const auto x = address_form(a);
  const auto y = address_form(b);
  // Two URLs without a form are not equal, even when their texts match.
  return x && y && *x == *y;
}

bool valid_api_value(std::string_view text) {
  if (text.size() < kApiSuffix.size() || !text.ends_with(kApiSuffix)) return false;
  const auto api = api_url(text.substr(0, text.size() - kApiSuffix.size()));
  return api && *api == text;
}

}  // namespace quorlane::agent
