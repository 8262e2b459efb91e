/*
 * Checks that parse_origin takes only an https scheme, a host and an optional port, fills in 443
 * when no port is given, and refuses anything after the authority.
 */
#include "common/https_origin.h"

#include <gtest/gtest.h>

namespace quorlane::https {
namespace {

TEST(HttpsOrigin, HostPortAndAuthority) {
  struct Case {
    std::string_view text;
    std::string_view host, port;
  } good[] = {{"https://relay.example", "relay.example", "443"},
              {"https://127.0.0.1:8443", "127.0.0.1", "8443"},
              {"https://[::1]:9", "::1", "9"},
              {"https://[::1]", "::1", "443"}};
  for (const auto& c : good) {
    auto origin = parse_origin(c.text);
    ASSERT_TRUE(origin) << c.text;
    EXPECT_EQ(origin->host, c.host);
    EXPECT_EQ(origin->port, c.port);
    EXPECT_EQ(origin->authority, c.text.substr(8));
  }
  for (std::string_view bad :
       {"http://a", "https://", "https://a/", "https://a?x", "https://a#x", "https://u@a",
        "https://a b", "https://a:", "https://a:x1", "https://a:123456", "https://[::1",
        "https://[::1]x", "https://:443"}) {
    EXPECT_FALSE(parse_origin(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorlane::https
