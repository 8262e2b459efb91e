/*
 * Builds client contexts from a table of PEM texts and compares each outcome with the expected
 * error. No connection is made, so bad input has to show while the context is built.
 */
#include "common/tls_client.h"

#include <gtest/gtest.h>

#include "support/test_pki.h"

namespace quorlane::tls {
namespace {

TEST(TlsClient, RootsAndClientCertificateAreCheckedBeforeUse) {
  testing::TestPki pki;
  const auto& server = pki.server();
  // Copied into a string because the key that make_key returns is gone after this statement.
  const std::string other_key(testing::make_key().private_key_pem.view());
  const std::string malformed = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    // Absent means the system's roots; an empty string is a given set without a certificate and is
    // refused.
    std::optional<std::string> roots;
    std::string client;
    std::optional<ContextError> error;
  };
  const std::vector<Case> cases = {
      {"system roots", std::nullopt, "", std::nullopt},
      {"given roots", server.root_pem, "", std::nullopt},
      {"no roots at all", "", "", ContextError::Roots},
      {"roots without a certificate", server.key_pem, "", ContextError::Roots},
      {"malformed root", server.root_pem + malformed, "", ContextError::Roots},
      {"client certificate and key", server.root_pem, server.certificate_pem + server.key_pem,
       std::nullopt},
      {"key first", server.root_pem, server.key_pem + server.certificate_pem, std::nullopt},
      {"certificate without key", server.root_pem, server.certificate_pem,
       ContextError::ClientCertificate},
      {"key of another certificate", server.root_pem, server.certificate_pem + other_key,
       ContextError::ClientCertificate},
      {"key without certificate", server.root_pem, server.key_pem, ContextError::ClientCertificate},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> roots;
    if (c.roots) roots = *c.roots;
    auto ctx = client_context({.roots_pem = roots, .client_pem = c.client, .alpn = "http/1.1"});
    // Success becomes nullopt, so one comparison covers both a context that was built and the
    // particular error.
    EXPECT_EQ(ctx.has_value() ? std::nullopt : std::optional(ctx.error()), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::tls
