#pragma once
// The transport of the enrollment records: `WireBackend`, through which the native client does
// all of its network input and output; the reply rule that turns what came back into the
// endpoint's success record or an IdentityError; and the signed texts that prove possession of
// the device key in renewal, recovery and revocation requests.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "identity/error.h"
#include "identity/state.h"
#include "identity/wire.h"

namespace quorlane::identity {

// Largest reply body read from either service.
inline constexpr std::size_t kMaxReplyBody = 65536;

// One exchange before interpretation.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

class WireBackend {
 public:
  virtual ~WireBackend() = default;

  // Sends `body` (the serialised request) to the endpoint and gives whatever reply arrives
  // within the limits, whatever its status. `body` is wiped on every path before this returns.
  // `identity` is presented as the client certificate by `Renew` and ignored by every other
  // endpoint. A stop requested through `stop` abandons the exchange
  // (IdentityNetworkUnavailable).
  virtual Result<Reply> post(WireEndpoint endpoint, secret::Bytes& body,
                             std::optional<ActiveIdentity> identity, std::stop_token stop) = 0;
};

// The IdentityError named by an error reply's body: its top-level member "code", compared
// exactly, whatever the other members (repeated ones included); CertServiceUnavailable for a
// body that is not JSON, has no such code, gives it twice or names an unknown one.
IdentityError service_error(std::string_view body);

// The reply rule: 200 and 201 decode the body as `R` (ClientCertRejected when it does not);
// every other status is an error reply.
template <class R>
Result<R> interpret(Result<Reply> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200 && reply->status != 201) {
    return std::unexpected(service_error(reply->body));
  }
  auto record = read_wire<R>(reply->body);
  if (!record) return std::unexpected(IdentityError::ClientCertRejected);
  return std::move(*record);
}

// --- Signed texts -----------------------------------------------------------------------------

enum class RenewalMode : std::uint8_t { Renew, Recover };

// The ten lines that a renewal (on the relay) or a recovery (at the enrollment service) signs.
std::string renewal_text(const ActiveIdentity& active, const PendingRenewal& renewal,
                         RenewalMode mode, std::int64_t timestamp);
// The seven lines that a revocation signs.
std::string revocation_text(const ActiveIdentity& revoked, std::int64_t timestamp);

// The request renewing or recovering `active` with the renewal's new key, signed with the
// active identity's own key.
Result<RenewalRequest> renewal_request(const ActiveIdentity& active, const PendingRenewal& renewal,
                                       RenewalMode mode, std::int64_t timestamp);
// The request revoking `revoked`, signed with its key.
Result<DeviceRevokeRequest> revoke_request(const ActiveIdentity& revoked, std::int64_t timestamp);

}  // namespace quorlane::identity
