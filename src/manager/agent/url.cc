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
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return std::nullopt;
    port = authority.substr(close + 2);
    if (port.empty() || port.find(':') != std::string_view::npos) return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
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

bool valid_api_value(std::string_view text) {
  if (text.size() < kApiSuffix.size() || !text.ends_with(kApiSuffix)) return false;
  const auto api = api_url(text.substr(0, text.size() - kApiSuffix.size()));
  return api && *api == text;
}

}  // namespace quorlane::agent
