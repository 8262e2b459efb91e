/*
 * Pins the status, content type, body, reason and body length of each listed proxy error, by
 * running one table through the response function and the smaller helpers that must agree with it.
 */
#include "router/proxy_error.h"

#include <gtest/gtest.h>

namespace quorlane::router {
namespace {

TEST(ProxyError, EveryKindHasItsFixedAnswer) {
  struct Case {
    ProxyErrorKind kind;
    std::uint16_t status;
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {ProxyErrorKind::ClientCertRequired, 401,
       "{\"code\":\"CLIENT_CERT_REQUIRED\",\"error\":\"client certificate required\"}\n",
       "CLIENT_CERT_REQUIRED"},
      {ProxyErrorKind::ClientCertExpired, 401,
       "{\"code\":\"CLIENT_CERT_EXPIRED\",\"error\":\"client certificate expired\"}\n",
       "CLIENT_CERT_EXPIRED"},
      {ProxyErrorKind::ClientCertRejected, 403,
       "{\"code\":\"CLIENT_CERT_REJECTED\",\"error\":\"client certificate rejected\"}\n",
       "CLIENT_CERT_REJECTED"},
      {ProxyErrorKind::CertServiceUnavailable, 503,
       "{\"code\":\"CERT_SERVICE_UNAVAILABLE\",\"error\":\"certificate service unavailable\"}\n",
       "CERT_SERVICE_UNAVAILABLE"},
      {ProxyErrorKind::ClientBodyRead, 400, "{\"error\":\"Bad Request\"}\n",
       "client_body_read_failure"},
      {ProxyErrorKind::UpstreamTimeout, 504, "{\"error\":\"Gateway Timeout\"}\n",
       "upstream_timeout"},
      {ProxyErrorKind::UpstreamFailure, 502, "{\"error\":\"Bad Gateway\"}\n", "upstream_failure"},
  };
  // Byte counts in the order of cases, newline included: {"error":"Bad Request"} is 23 characters,
  // which makes 24. As literals they also catch a change that alters the body and error_body_len
  // together.
  const std::size_t lengths[] = {70, 68, 70, 78, 24, 28, 24};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ErrorResponse r = proxy_error_response(c.kind);
    EXPECT_EQ(r.status, c.status) << c.reason;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(error_reason(c.kind), c.reason);
    EXPECT_EQ(error_body_len(c.kind), r.body.size());
    EXPECT_EQ(error_body_len(c.kind), lengths[i]) << c.reason;
    // Only the four certificate errors, which must stay first in the table, carry a code; the
    // others have just the error text.
    EXPECT_EQ(error_json(c.kind).find("code") != nullptr, i < 4) << c.reason;
  }
}

}  // namespace
}  // namespace quorlane::router
