#pragma once
// The router's API address: which router base URLs the agents may be pointed at, and the
// address ("<base>/v1") they are given. The router listens on the loopback interface only, so
// only loopback address literals are accepted; host names (localhost included) never are.

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::agent {

// The API address for a router base URL of the form http://<loopback-ip>:<port>[/], or nothing
// when the base URL is not acceptable. The host keeps the text the input used (IPv6 in
// brackets, IPv4 without); the port is taken as written.
std::optional<std::string> api_url(std::string_view base_url);

// True when the text is, byte for byte, an API address that `api_url` produces.
bool valid_api_value(std::string_view text);

// Whether two http(s) URLs name the same address as an agent reaches it: the scheme and host
// without regard to case, the port (the scheme's own when none is written), and the path without
// a trailing '/' ("http://127.0.0.1:19099/" is "http://127.0.0.1:19099"). A host name is never
// the address it resolves to ("localhost" is not "127.0.0.1"). False for anything else, a query,
// a fragment or user information included.
bool same_address(std::string_view a, std::string_view b);

// The one spelling of the address that `same_address` compares: the scheme and host in lower
// case, the port written out (the scheme's own when none is) without leading zeros, the path
// without a trailing '/' ("HTTP://127.0.0.1:19099/" is "http://127.0.0.1:19099"). The router's
// addresses are written in it, so a check made over the text written tells the same address
// however it is spelled since. Nothing for a text `same_address` never finds equal to any.
std::optional<std::string> address_form(std::string_view url);

}  // namespace quorlane::agent
