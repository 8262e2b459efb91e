#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <boost/asio/error.hpp>

#include "router/serving.h"

namespace quorlane::router {
namespace {

TEST(AcceptStep, OnlyAnUnusableListenerStopsAccepting) {
  struct Case {
    int errno_value;
    AcceptStep step;
  };
  std::vector<Case> cases{
      {ECONNABORTED, AcceptStep::Retry}, {EPROTO, AcceptStep::Retry},
      {EPERM, AcceptStep::Retry},        {ENETUNREACH, AcceptStep::Retry},
      {EMFILE, AcceptStep::Backoff},     {ENFILE, AcceptStep::Backoff},
      {ENOBUFS, AcceptStep::Backoff},    {ENOMEM, AcceptStep::Backoff},
      {EBADF, AcceptStep::Fail},         {EINVAL, AcceptStep::Fail},
  };
  for (const auto& c : cases) {
    boost::system::error_code error(c.errno_value, boost::system::system_category());
    EXPECT_EQ(accept_step(error), c.step) << error.message();
  }
}

}  // namespace
}  // namespace quorlane::router
