#pragma once
// URLs as the router uses them: the relay's address and the targets of forwarded requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::router {

// A URI reference split into the parts the router needs, texts as written (percent-encoding
// kept).
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  // Present when the URL has an authority ("//..."). An IPv6 literal keeps its brackets.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // only when written explicitly
  std::string path;
  std::optional<std::string> query;

  friend bool operator==(const Url&, const Url&) = default;
};

// An absolute URI (RFC 3986) with a scheme; nothing when the text is not one or its port
// does not fit 16 bits.
std::optional<Url> parse_url(std::string_view text);

// The value of the Host header toward this URL: the host, then ":" and the port when the URL
// names one. Nothing when the URL has no authority or an empty host.
std::optional<std::string> upstream_host_header(const Url& url);

// The request target in origin form: path and query as written; "/" when both are empty.
std::string origin_form_path(const Url& url);

}  // namespace quorlane::router
