/*
 * Pins the list of identity errors: the number, text and order of each code, and the lookup from
 * text back to error.
 */
#include "identity/error.h"

#include <gtest/gtest.h>

namespace quorlane::identity {
namespace {

TEST(IdentityError, CodeTextsInTheirFixedOrder) {
  const char* const expected[] = {
      "IDENTITY_STORAGE_UNAVAILABLE", "IDENTITY_STATE_INVALID", "IDENTITY_BUSY",
      "CERT_OPERATION_CONFLICT",      "CLIENT_CERT_REJECTED",   "CERT_SERVICE_UNAVAILABLE",
      "IDENTITY_NETWORK_UNAVAILABLE", "CERT_REAUTH_REQUIRED",   "ORG_MEMBERSHIP_REQUIRED",
  };
  const auto all = IdentityError::all();
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The numeric value equals the position in the list, so inserting or moving a code changes the
    // values after it.
    EXPECT_EQ(static_cast<std::size_t>(all[i].value()), i);
    EXPECT_EQ(all[i].code(), expected[i]);
    EXPECT_EQ(IdentityError::from_code(expected[i]), all[i]);
  }
  static_assert(sizeof(IdentityError) == 1);
}

// Lookup is exact: other letter case, a trailing space and empty text all fail.
TEST(IdentityError, OnlyTheExactCodeTextsAreKnown) {
  for (const char* text : {"client_cert_rejected", "Client_Cert_Rejected", "CLIENT_CERT_REJECTED ",
                           "", "UNKNOWN"}) {
    EXPECT_FALSE(IdentityError::from_code(text)) << text;
  }
}

}  // namespace
}  // namespace quorlane::identity
