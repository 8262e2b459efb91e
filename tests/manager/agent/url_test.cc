/*
 * Checks how router and agent addresses are read, written and compared. A base URL becomes an API
 * address through `api_url`, which gives no value for anything but a plain loopback address with a
 * port; `api_base_url` gives the same result but turns a refusal into an error. Comparison is more
 * lenient: `address_form` brings a URL to one spelling, and `same_address` tells whether two URLs
 * reach the same place. Most tests are tables, so a new case is usually one more row.
 */
#include "manager/agent/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

// One row of the table: the base as given and the API address expected, where `nullopt` means the
// base must be refused.
struct ApiUrlCase {
  const char* base;
  std::optional<std::string> api;
};

TEST(ApiUrl, AcceptsOnlyLoopbackLiteralsWithAPort) {
  const ApiUrlCase cases[] = {
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099/v1"},
      {"http://127.0.0.1:19099/", "http://127.0.0.1:19099/v1"},
      {"http://127.1.2.3:8080", "http://127.1.2.3:8080/v1"},
      {"http://[::1]:19099", "http://[::1]:19099/v1"},
      {"http://[0:0:0:0:0:0:0:1]:19099", "http://[0:0:0:0:0:0:0:1]:19099/v1"},
      {"http://[127.0.0.1]:19099", "http://127.0.0.1:19099/v1"},
      {"http://127.0.0.1:abc", "http://127.0.0.1:abc/v1"},  // the port is taken as written
      {"http://10.0.0.1:8080", std::nullopt},
      {"http://192.168.1.2:19099", std::nullopt},
      {"http://[::ffff:127.0.0.1]:19099", std::nullopt},
      {"http://[::2]:19099", std::nullopt},
      {"http://::1:19099", std::nullopt},
      {"http://[::1]19099", std::nullopt},
      {"http://[::1]", std::nullopt},
      {"http://[::1]:", std::nullopt},
      {"http://[::1]:1:2", std::nullopt},
      {"http://[]:19099", std::nullopt},
      {"http://[::1:19099", std::nullopt},
      {"http://localhost:19099", std::nullopt},
      {"https://127.0.0.1:19099", std::nullopt},
      {"HTTP://127.0.0.1:19099", std::nullopt},
      {"http://", std::nullopt},
      {"http:/", std::nullopt},
      {"", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://:19099", std::nullopt},
      {"http://127.0.0.1:19099/v1", std::nullopt},
      {"http://127.0.0.1:19099//", std::nullopt},
      {"http:///", std::nullopt},
      {"http://127.0.0.1:19099?x=1", std::nullopt},
      {"http://127.0.0.1:19099#top", std::nullopt},
      {"http://user@127.0.0.1:19099", std::nullopt},
      {"http://127.000.0.1:19099", std::nullopt},
      {"http://127.1:19099", std::nullopt},
      {"http://[::1%lo]:19099", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_url(c.base), c.api) << c.base;
  }
}

TEST(ApiUrl, ValidApiValueNeedsTheExactWrittenForm) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:19099/v1", true},
      {"http://[::1]:19099/v1", true},
      {"/v1", false},
      {"v1", false},
      {"", false},
      {"http://127.0.0.1:19099", false},
      {"http://127.0.0.1:19099/v1/", false},
      {"http://127.0.0.1:19099//v1", false},
      {"http://[127.0.0.1]:19099/v1", false},
      {"http://localhost:19099/v1", false},
      {"http://127.0.0.1:19099/V1", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(valid_api_value(text), valid) << text;
  }
}

// Two spellings of one address as an agent reaches it are one address; a host name is never the
// address it resolves to, and anything beyond scheme, host, port and path is none.
TEST(SameAddress, ComparesSchemeHostPortAndPathAsAnAgentReachesThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Scheme and host ignore case, but the path does not, so `/V1` and `/v1` differ. Trailing
  // slashes and leading zeros in the port are ignored, and a missing port counts as 80 for http
  // and 443 for https. Text that is no such address equals nothing, not even itself, as the last
  // rows show.
  const Case cases[] = {
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099", true},
      {"http://127.0.0.1:19099/", "http://127.0.0.1:19099", true},
      {"http://127.0.0.1:19099//", "http://127.0.0.1:19099", true},
      {"HTTP://127.0.0.1:19099", "http://127.0.0.1:19099", true},
      {"Http://127.0.0.1:019099", "http://127.0.0.1:19099", true},
      {"http://[::1]:19099", "http://[::1]:19099/", true},
      {"http://[FE80::1]:8080", "http://[fe80::1]:8080", true},
      {"http://Example.COM", "http://example.com:80/", true},
      {"https://example.com", "https://example.com:443", true},
      {"http://127.0.0.1:19099/v1/", "http://127.0.0.1:19099/v1", true},
      {"http://127.0.0.1:19099/V1", "http://127.0.0.1:19099/v1", false},
      {"http://127.0.0.1:19099/v1", "http://127.0.0.1:19099", false},
      {"http://127.0.0.1:19098", "http://127.0.0.1:19099", false},
      {"https://127.0.0.1:19099", "http://127.0.0.1:19099", false},
      {"http://localhost:19099", "http://127.0.0.1:19099", false},
      {"http://127.0.0.1", "https://127.0.0.1", false},
      {"http://127.0.0.1:19099?x=1", "http://127.0.0.1:19099", false},
      {"http://127.0.0.1:19099#top", "http://127.0.0.1:19099", false},
      {"http://user@127.0.0.1:19099", "http://127.0.0.1:19099", false},
      {"http://127.0.0.1:port", "http://127.0.0.1:port", false},
      {"ftp://127.0.0.1:19099", "ftp://127.0.0.1:19099", false},
      {"127.0.0.1:19099", "127.0.0.1:19099", false},
      {"http://[::1:19099", "http://[::1:19099", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_address(c.a, c.b), c.same) << c.a << " " << c.b;
    // Each pair is tried both ways round, because the answer must not depend on which address
    // comes first.
    EXPECT_EQ(same_address(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// The one spelling compared is the one the router's addresses are written in: the base URL and
// the API address as `api_url` makes them come back as they are.
TEST(SameAddress, TheFormComparedIsTheSpellingWritten) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:19099", "http://127.0.0.1:19099"},
      {"http://127.0.0.1:19099/v1", "http://127.0.0.1:19099/v1"},
      {"http://[::1]:19099", "http://[::1]:19099"},
      {"HTTP://127.0.0.1:19099/", "http://127.0.0.1:19099"},
      {"http://127.0.0.1:0019099/v1//", "http://127.0.0.1:19099/v1"},
      {"https://Gateway.example", "https://gateway.example:443"},
      {"http://127.0.0.1:19099?x", std::nullopt},
      {"gateway.example", std::nullopt},
  };
  for (const auto& [url, form] : cases) EXPECT_EQ(address_form(url), form) << url;
  for (const char* base : {"http://127.0.0.1:19099", "http://[::1]:19099"}) {
    EXPECT_EQ(address_form(base), base);
    // Dereferencing is fine here because both bases are accepted rows of the first table. Were the
    // form to change an address made by `api_url`, text comparison with a written address would no
    // longer match.
    EXPECT_EQ(address_form(*api_url(base)), api_url(base));
  }
}

// The host name is refused just as `api_url` refuses it, but here the caller receives a
// `ModelCatalogStale` error with no path or rule to point at.
TEST(ApiUrl, ApiBaseUrlReportsAStaleCatalog) {
  EXPECT_EQ(api_base_url("http://127.0.0.1:19099"), "http://127.0.0.1:19099/v1");
  const auto refused = api_base_url("http://localhost:19099");
  // Stops the test if the address was accepted, since `error()` may only be read when there is no
  // value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ModelCatalogStale);
  EXPECT_EQ(refused.error().message, "model catalog router address is invalid");
  EXPECT_FALSE(refused.error().path);
  EXPECT_FALSE(refused.error().rule);
}

}  // namespace
}  // namespace quorlane::agent
