#pragma once
// The ways a forward to the relay can fail, each with one fixed answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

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

// The HTTP status a kind is answered with.
std::uint16_t error_status(ProxyErrorKind kind);
// The word the access log gives as the reason.
std::string_view error_reason(ProxyErrorKind kind);
// The kind's body: {"code","error"} for the certificate kinds, {"error"} for the others.
json::Value error_json(ProxyErrorKind kind);
// Its compact text followed by a line feed, as sent with content type "application/json".
std::string error_body(ProxyErrorKind kind);
std::size_t error_body_len(ProxyErrorKind kind);

}  // namespace quorlane::router
