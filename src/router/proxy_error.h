#pragma once
// The ways a forward to the relay can fail, each with one fixed answer: an HTTP status, a
// small JSON body and a reason word for the access log. The transport produces the first four
// (they concern the device certificate); the reverse proxy the other three.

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

std::uint16_t error_status(ProxyErrorKind kind);

// The reason the access log gives: "CLIENT_CERT_REQUIRED", ..., "upstream_failure".
std::string_view error_reason(ProxyErrorKind kind);

// {"code","error"} for the certificate kinds, {"error"} for the others.
json::Value error_json(ProxyErrorKind kind);

// Bytes of the body, its final line feed included.
std::size_t error_body_len(ProxyErrorKind kind);

struct ErrorResponse {
  std::uint16_t status = 0;
  std::string content_type;  // the only header
  std::string body;          // compact JSON and a line feed
};

ErrorResponse proxy_error_response(ProxyErrorKind kind);

}  // namespace quorlane::router
