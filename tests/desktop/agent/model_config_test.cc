#include "desktop/agent/model_config.h"

#include <gtest/gtest.h>

namespace quorlane::desktop::model_config {
namespace {

TEST(ModelConfigRead, MinimalRecord) {
  auto config = read_text(R"({"version": 1})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->version, 1);
}

}  // namespace
}  // namespace quorlane::desktop::model_config
