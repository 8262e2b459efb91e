/*
 * Maps each kind of failed forward to its status, log reason and JSON body. The certificate kinds
 * take code and text from one table, which also supplies their log reason; the other kinds get a
 * body derived from their status alone. Every body is rendered by body_text, so the length
 * reported and the bytes sent agree.
 */
#include "router/proxy_error.h"

#include "contract/redaction.h"

namespace quorlane::router {
namespace {

// Both views point at string literals, so error_reason can return the code after the struct is
// gone.
struct CertificateError {
  std::string_view code;
  std::string_view text;
};

CertificateError certificate_error(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::ClientCertRequired:
      return {"CLIENT_CERT_REQUIRED", "client certificate required"};
    case ProxyErrorKind::ClientCertExpired:
      return {"CLIENT_CERT_EXPIRED", "client certificate expired"};
    case ProxyErrorKind::ClientCertRejected:
      return {"CLIENT_CERT_REJECTED", "client certificate rejected"};
    default:
      return {"CERT_SERVICE_UNAVAILABLE", "certificate service unavailable"};
  }
}

// Relies on the enum's order: CertServiceUnavailable is 3, so 0 to 3 pass and ClientBodyRead, 4,
// does not. A new certificate kind has to be placed below that bound.
bool is_certificate_kind(ProxyErrorKind kind) {
  return static_cast<std::uint8_t>(kind) <=
         static_cast<std::uint8_t>(ProxyErrorKind::CertServiceUnavailable);
}

std::string body_text(ProxyErrorKind kind) {
  std::string body = json::write(error_json(kind), json::WriteOptions{.sort_keys = true});
  body.push_back('\n');
  return body;
}

}  // namespace

std::uint16_t error_status(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::ClientCertRequired:
    case ProxyErrorKind::ClientCertExpired:
      return 401;
    case ProxyErrorKind::ClientCertRejected:
      return 403;
    case ProxyErrorKind::CertServiceUnavailable:
      return 503;
    case ProxyErrorKind::ClientBodyRead:
      return 400;
    case ProxyErrorKind::UpstreamTimeout:
      return 504;
    case ProxyErrorKind::UpstreamFailure:
      return 502;
  }
  // Reached only by a value outside the enum.
  return 502;
}

std::string_view error_reason(ProxyErrorKind kind) {
  switch (kind) {
    case ProxyErrorKind::ClientBodyRead:
      return "client_body_read_failure";
    case ProxyErrorKind::UpstreamTimeout:
      return "upstream_timeout";
    case ProxyErrorKind::UpstreamFailure:
      return "upstream_failure";
    default:
      return certificate_error(kind).code;
  }
}

json::Value error_json(ProxyErrorKind kind) {
  if (!is_certificate_kind(kind)) return contract::redaction::proxy_error_json(error_status(kind));
  CertificateError e = certificate_error(kind);
  return json::Value(json::Object{{"code", json::Value(e.code)}, {"error", json::Value(e.text)}});
}

// Renders the whole body to measure it, line feed included.
std::size_t error_body_len(ProxyErrorKind kind) { return body_text(kind).size(); }

ErrorResponse proxy_error_response(ProxyErrorKind kind) {
  return ErrorResponse{error_status(kind), "application/json", body_text(kind)};
}

}  // namespace quorlane::router
