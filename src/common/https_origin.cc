/*
 * Splits an https origin into the host to connect to, the port and the authority for the Host
 * header, refusing one that carries a path, query, fragment, user part or blank.
 */
#include "common/https_origin.h"

namespace quorlane::https {

std::optional<Origin> parse_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = origin.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  std::string_view port = "443";
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      // After the bracket only a port may follow.
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return Origin{.host = std::string(host), .port = std::string(port),
                .authority = std::string(rest)};
}

}  // namespace quorlane::https
