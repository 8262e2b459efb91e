#pragma once
// The ways a forward to the relay can fail, each with one fixed answer.

#include <cstdint>
#include <string_view>

namespace quorlane::router {

enum class ProxyErrorKind : std::uint8_t {
  ClientCertRequired = 0,
  ClientCertExpired = 1,
  ClientCertRejected = 2,
  CertServiceUnavailable = 3,
  ClientBodyRead = 4,
  UpstreamTimeout = 5,
  UpstreamFailure = 6,
};

}  // namespace quorlane::router
