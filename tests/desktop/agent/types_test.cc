#include "desktop/agent/types.h"

#include <gtest/gtest.h>

namespace quorlane::desktop::agent {
namespace {

TEST(AgentRequests, ModelsRequest) {
  auto r = read_request<AgentModelsRequest>(json::Value(json::Object{{"agents", json::Array{"claude"}}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->agents, std::vector<std::string>{"claude"});
}

}  // namespace
}  // namespace quorlane::desktop::agent
