#pragma once
// The one reader of the "https://host[:port]" origins this system's HTTPS clients connect to.

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::https {

struct Origin {
  std::string host;       // brackets removed from an IPv6 literal
  std::string port;       // decimal digits; "443" when the origin names none
  std::string authority;  // as written, for the Host header
};

// "https://" and an authority without "/", "?", "#", "@" or a blank; a port, when given, is one
// to five decimal digits. Nothing for anything else.
std::optional<Origin> parse_origin(std::string_view origin);

}  // namespace quorlane::https
