#include "router/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is used header-only; this is its one translation unit.

#include <cctype>
#include <charconv>

namespace quorlane::router {

namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Whether a path, or an authority, may begin with this byte: "/" or a character of a path
// segment (unreserved, percent sign, sub-delimiters, ":" and "@").
bool path_start(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("/-._~%!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Boost.URL 1.81 fails an internal assertion (ending the process in builds with assertions on)
// when the byte after the scheme's colon can begin no path: "a:?", "a:#", "a:[", "a: ". Such a
// text is at best a URI with no authority and an empty path, which no caller can use.
bool empty_path_after_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(text[i])) return false;
  }
  return !path_start(text[colon + 1]);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  if (empty_path_after_scheme(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  Url url;
  for (char c : parsed->scheme()) {
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (parsed->has_authority()) {
    url.host = std::string(parsed->encoded_host_and_port());
    if (parsed->has_port()) {
      std::string_view port = parsed->port();
      url.host->resize(url.host->size() - port.size() - 1);
      if (!port.empty()) {  // "host:" names no port
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
          return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(value);
      }
    }
  }
  url.path = std::string(parsed->encoded_path());
  if (parsed->has_query()) url.query = std::string(parsed->encoded_query());
  return url;
}

std::optional<std::string> upstream_host_header(const Url& url) {
  if (!url.host || url.host->empty()) return std::nullopt;
  std::string value = *url.host;
  if (url.port) value += ":" + std::to_string(*url.port);
  return value;
}

std::string origin_form_path(const Url& url) {
  std::string target = url.path.empty() ? std::string("/") : url.path;
  if (url.query) target += "?" + *url.query;
  return target;
}

}  // namespace quorlane::router
