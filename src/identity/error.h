#pragma once
// The one error type of the device identity. Each value is known everywhere by its code text:
// the text is what crosses every boundary (the stored `last_error`, the connection summary,
// command errors). The error carries no message and no cause.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace quorlane::identity {

class IdentityError {
 public:
  // Fixed order; the numbers are part of the type.
  enum Value : std::uint8_t {
    IdentityStorageUnavailable = 0,
    IdentityStateInvalid = 1,
    IdentityBusy = 2,
    CertOperationConflict = 3,
    ClientCertRejected = 4,
    CertServiceUnavailable = 5,
    IdentityNetworkUnavailable = 6,
    CertReauthRequired = 7,
    OrgMembershipRequired = 8,
  };
  static constexpr std::size_t kCount = 9;

  constexpr IdentityError(Value value) noexcept : value_(value) {}

  constexpr Value value() const noexcept { return value_; }
  // The code text, e.g. "IDENTITY_BUSY".
  std::string_view code() const noexcept;
  // The value whose code text is exactly `text` (case matters); nothing for any other text.
  static std::optional<IdentityError> from_code(std::string_view text) noexcept;

  static constexpr std::array<IdentityError, kCount> all() noexcept {
    return {IdentityStorageUnavailable, IdentityStateInvalid,   IdentityBusy,
            CertOperationConflict,      ClientCertRejected,     CertServiceUnavailable,
            IdentityNetworkUnavailable, CertReauthRequired,     OrgMembershipRequired};
  }

  friend constexpr bool operator==(IdentityError, IdentityError) noexcept = default;
  friend std::ostream& operator<<(std::ostream& out, IdentityError error);

 private:
  Value value_;
};

// What every identity operation gives: a value or one IdentityError.
template <class T>
using Result = std::expected<T, IdentityError>;

}  // namespace quorlane::identity
