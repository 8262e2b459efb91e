#include "manager/agent/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "manager/agent/render.h"

namespace quorlane::agent {
namespace {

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

TEST(ApiUrl, ApiBaseUrlReportsAStaleCatalog) {
  EXPECT_EQ(api_base_url("http://127.0.0.1:19099"), "http://127.0.0.1:19099/v1");
  const auto refused = api_base_url("http://localhost:19099");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ModelCatalogStale);
  EXPECT_EQ(refused.error().message, "model catalog router address is invalid");
  EXPECT_FALSE(refused.error().path);
  EXPECT_FALSE(refused.error().rule);
}

}  // namespace
}  // namespace quorlane::agent
