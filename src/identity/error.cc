#include "identity/error.h"

#include <array>
#include <ostream>

namespace quorlane::identity {
namespace {

constexpr std::array<std::string_view, kIdentityErrorCount> kCodes = {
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

std::string_view code(IdentityError error) { return kCodes.at(static_cast<std::size_t>(error)); }

std::optional<IdentityError> from_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == text) return static_cast<IdentityError>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, IdentityError error) { return out << code(error); }

}  // namespace quorlane::identity
