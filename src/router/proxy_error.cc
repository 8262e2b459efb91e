#include "router/proxy_error.h"

#include "contract/redaction.h"

namespace quorlane::router {

namespace {

struct KindRow {
  std::uint16_t status;
  std::string_view code;  // empty for the kinds without a "code" member
  std::string_view error;
  std::string_view reason;
};

constexpr KindRow kRows[] = {
    {401, "CLIENT_CERT_REQUIRED", "client certificate required", "CLIENT_CERT_REQUIRED"},
    {401, "CLIENT_CERT_EXPIRED", "client certificate expired", "CLIENT_CERT_EXPIRED"},
    {403, "CLIENT_CERT_REJECTED", "client certificate rejected", "CLIENT_CERT_REJECTED"},
    {503, "CERT_SERVICE_UNAVAILABLE", "certificate service unavailable",
     "CERT_SERVICE_UNAVAILABLE"},
    {400, "", "", "client_body_read_failure"},
    {504, "", "", "upstream_timeout"},
    {502, "", "", "upstream_failure"},
};

const KindRow& row(ProxyErrorKind kind) { return kRows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::uint16_t error_status(ProxyErrorKind kind) { return row(kind).status; }

std::string_view error_reason(ProxyErrorKind kind) { return row(kind).reason; }

json::Value error_json(ProxyErrorKind kind) {
  const KindRow& r = row(kind);
  if (r.code.empty()) return contract::redaction::proxy_error_json(r.status);
  return json::Value(
      json::Object{{"code", json::Value(r.code)}, {"error", json::Value(r.error)}});
}

std::string error_body(ProxyErrorKind kind) {
  std::string body = json::write(error_json(kind), {.sort_keys = true});
  body.push_back('\n');
  return body;
}

std::size_t error_body_len(ProxyErrorKind kind) { return error_body(kind).size(); }

}  // namespace quorlane::router
