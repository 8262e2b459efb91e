#pragma once
// The one error type of the device identity. Only the code text crosses a boundary.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace quorlane::identity {

// The order of the values is fixed; each is known by its code text.
enum class IdentityError : std::uint8_t {
  IdentityStorageUnavailable,
  IdentityStateInvalid,
  IdentityBusy,
  CertOperationConflict,
  ClientCertRejected,
  CertServiceUnavailable,
  IdentityNetworkUnavailable,
  CertReauthRequired,
  OrgMembershipRequired,
};

inline constexpr std::size_t kIdentityErrorCount = 9;

// The upper-case code text, e.g. "IDENTITY_BUSY".
std::string_view code(IdentityError error);

// The error whose code text is exactly `text` (case matters).
std::optional<IdentityError> from_code(std::string_view text);

std::ostream& operator<<(std::ostream& out, IdentityError error);

template <class T>
using Result = std::expected<T, IdentityError>;

}  // namespace quorlane::identity
