/*
 * Turns error values into their code texts through one table, and back by searching that table
 * over all values.
 */
#include "identity/error.h"

#include <ostream>

namespace quorlane::identity {

namespace {

// Indexed by the enum's number, so the order must match: IdentityBusy is 2 and reads the third
// text.
constexpr std::array<std::string_view, IdentityError::kCount> kCodes = {
    "IDENTITY_STORAGE_UNAVAILABLE",
    "IDENTITY_STATE_INVALID",
    "IDENTITY_BUSY",
    "CERT_OPERATION_CONFLICT",
    "CLIENT_CERT_REJECTED",
    "CERT_SERVICE_UNAVAILABLE",
    "IDENTITY_NETWORK_UNAVAILABLE",
    "CERT_REAUTH_REQUIRED",
    "ORG_MEMBERSHIP_REQUIRED",
};

}  // namespace

std::string_view IdentityError::code() const noexcept { return kCodes[value_]; }

std::optional<IdentityError> IdentityError::from_code(std::string_view text) noexcept {
  for (IdentityError error : all()) {
    if (error.code() == text) return error;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, IdentityError error) { return out << error.code(); }

}  // namespace quorlane::identity
