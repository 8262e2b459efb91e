#include "identity/error.h"

#include <gtest/gtest.h>

namespace quorlane::identity {
namespace {

TEST(IdentityError, CodesInTheirFixedOrderAndBack) {
  const std::string_view codes[] = {
      "IDENTITY_STORAGE_UNAVAILABLE", "IDENTITY_STATE_INVALID",     "IDENTITY_BUSY",
      "CERT_OPERATION_CONFLICT",      "CLIENT_CERT_REJECTED",       "CERT_SERVICE_UNAVAILABLE",
      "IDENTITY_NETWORK_UNAVAILABLE", "CERT_REAUTH_REQUIRED",       "ORG_MEMBERSHIP_REQUIRED",
  };
  ASSERT_EQ(std::size(codes), kIdentityErrorCount);
  for (std::size_t i = 0; i < kIdentityErrorCount; ++i) {
    auto error = static_cast<IdentityError>(i);
    EXPECT_EQ(code(error), codes[i]);
    EXPECT_EQ(from_code(codes[i]), error);
  }
}

TEST(IdentityError, OnlyTheExactTextIsACode) {
  for (std::string_view text : {"client_cert_rejected", "Client_Cert_Rejected", "CLIENT_CERT_REJECTED ",
                                "", "CLIENT_CERT"}) {
    EXPECT_FALSE(from_code(text)) << text;
  }
}

}  // namespace
}  // namespace quorlane::identity
