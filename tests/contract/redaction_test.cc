#include "contract/redaction.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorlane::contract::redaction {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

TEST(SanitizeText, EachPassWithItsMarker) {
  const Case cases[] = {
      // PEM: an unterminated block runs to the very end, a final line feed included.
      {"key -----BEGIN PRIVATE KEY-----\nMIIabc\nmore\n", "key [REDACTED PEM]"},
      {"a -----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE----- mid "
       "-----BEGIN CERTIFICATE-----\nBB\n-----END CERTIFICATE----- z",
       "a [REDACTED PEM] mid [REDACTED PEM] z"},
      // Authorization header: the rest of the line, the header keeps its case.
      {"Authorization: Bearer abc def\nnext line", "Authorization: [REDACTED]\nnext line"},
      {"PROXY-AUTHORIZATION:Basic eHl6", "PROXY-AUTHORIZATION:[REDACTED]"},
      {"?authorization=abc&x=1 tail", "?authorization=[REDACTED]"},
      // URL user info.
      {"fetch https://user:pass@example.com/path failed",
       "fetch https://[REDACTED]@example.com/path failed"},
      // Key words, with no word boundary needed in front.
      {R"({"api_key":"abc def"})", R"({"api_key":"[REDACTED] def"})"},
      {"access_token=xyz&page=2", "access_token=[REDACTED]"},
      {"client_secret: abc, next", "client_secret: [REDACTED], next"},
      {"{'Password':'hunter2'}", "{'Password':'[REDACTED]'}"},
      {"author: Jane", "author: Jane"},
      // sk-style keys.
      {"use sk-abcdefgh now", "use [REDACTED KEY] now"},
      {"use sk-ab_cd-ef012345", "use [REDACTED KEY]"},
      {"use sk-abcdefg now", "use sk-abcdefg now"},
      {"task-abcdefghij", "task-abcdefghij"},
      // URL query.
      {"GET https://host/p?a=1&b=2 done", "GET https://host/p?[REDACTED] done"},
      {"GET https://host/p done", "GET https://host/p done"},
      // Later passes see what earlier ones left.
      {"token: sk-abcdefghij", "token: [REDACTED]"},
      {"https://h/p?token=abc&x=1", "https://h/p?[REDACTED]"},
      {"https://u:p@h/p?q=1", "https://[REDACTED]@h/p?[REDACTED]"},
      {"x -----BEGIN X-----\nabc\nAuthorization: b", "x [REDACTED PEM]"},
      // Bytes that are not UTF-8 pass through.
      {"\xff password=x \xfe", "\xff password=[REDACTED] \xfe"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in), c.out) << c.in;
}

TEST(SanitizeText, LongInputsAndConcurrentFirstUse) {
  // Longer than a backtracking matcher's default step budget allows.
  const std::string body(12 << 20, 'A');
  const std::string pem = "a -----BEGIN CERTIFICATE-----\n" + body;
  const std::string spaced = "token" + std::string(12 << 20, ' ') + "=v";
  const std::string line = "x " + body + " https://h/p?" + std::string(1 << 16, 'q');
  const std::string expected[] = {"a [REDACTED PEM]",
                                  "token" + std::string(12 << 20, ' ') + "=[REDACTED]",
                                  "x " + body + " https://h/p?[REDACTED]"};
  const std::string* inputs[] = {&pem, &spaced, &line};
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = sanitize_text(*inputs[i % 3]); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == expected[i % 3]) << i << ": " << results[i].substr(0, 40);
  }
}

TEST(SanitizePublicText, EmbeddedJsonBodies) {
  const Case cases[] = {
      {R"(upstream said {"error":{"message":"bad"}})", "upstream said [REDACTED BODY]"},
      {"[] {} [1, 2, 3]", "[REDACTED BODY] [REDACTED BODY] [REDACTED BODY]"},
      {"[REDACTED] [truncated] {plain words}", "[REDACTED] [truncated] {plain words}"},
      {R"({"a}":1} x)", "[REDACTED BODY] x"},
      {R"({"a":"x\"}"} y)", "[REDACTED BODY] y"},
      {R"({ {"a":1} ])", "{ [REDACTED BODY] ]"},
      {R"([ not closed {"k":true} end)", "[ not closed [REDACTED BODY] end"},
      {R"({"a":1,"a":2})", "[REDACTED BODY]"},
      {"\xc3\xa9 [1] \xff", "\xc3\xa9 [REDACTED BODY] \xff"},
      {"token=abc {\"x\":1}", "token=[REDACTED] [REDACTED BODY]"},
      {"no brackets", "no brackets"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_public_text(c.in), c.out) << c.in;
}

TEST(SanitizePublicText, BracketFloodsAreHandledInOnePass) {
  // Each of these would cost a walk to the end of the text per bracket if walks were not
  // shared; the test would then run for minutes.
  const std::size_t n = 50000;
  EXPECT_EQ(sanitize_public_text(std::string(n, '[') + R"({"a":1})"),
            std::string(n, '[') + "[REDACTED BODY]");
  EXPECT_EQ(sanitize_public_text(std::string(n, '{') + std::string(n, '}')),
            std::string(n - 1, '{') + "[REDACTED BODY]" + std::string(n - 1, '}'));
  EXPECT_EQ(sanitize_public_text(std::string(n, '[') + std::string(n, ']')),
            std::string(n - 128, '[') + "[REDACTED BODY]" + std::string(n - 128, ']'));
  std::string quotes;
  for (std::size_t i = 0; i < n / 4; ++i) quotes += "\"[\"{";
  EXPECT_EQ(sanitize_public_text(quotes), quotes);
}

TEST(SanitizeProtocolError, CleansOnlyTheMessage) {
  auto e =
      sanitize_protocol_error(protocol::ErrorCode::ConfigInvalid, R"(bad api_key=abc body {"k":1})",
                              protocol::ErrorDetails{"/api_key=abc", "token"});
  EXPECT_EQ(e.code, protocol::ErrorCode::ConfigInvalid);
  EXPECT_EQ(e.message, "bad api_key=[REDACTED] body [REDACTED BODY]");
  EXPECT_EQ(e.details, (protocol::ErrorDetails{"/api_key=abc", "token"}));
  EXPECT_FALSE(sanitize_protocol_error(protocol::ErrorCode::InvalidRequest, "m", {}).details);
}

TEST(BoundText, CutsOnCharacterBoundaries) {
  struct BoundCase {
    std::string_view text;
    std::size_t limit;
    std::string_view out;
  };
  const BoundCase cases[] = {
      {"abcdef", 3, "abc[truncated]"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 100, "abcdef"},
      {"abcdef", 0, "[truncated]"},
      {"", 0, ""},
      {"a\xc3\xa9", 2, "a[truncated]"},  // the limit falls inside the two-byte character
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"a\xc3\xa9z", 3, "a\xc3\xa9[truncated]"},
      {"\xe4\xb8\xad\xe4\xb8\xad", 4, "\xe4\xb8\xad[truncated]"},
  };
  for (const BoundCase& c : cases) {
    EXPECT_EQ(bound_text(c.text, c.limit), c.out) << c.text << " / " << c.limit;
  }
}

TEST(RequestPath, DropsQueryFragmentAndAuthority) {
  const Case cases[] = {
      {"/v1/models?x=1", "/v1/models"},
      {"/v1/models?x=1#frag", "/v1/models"},
      {"/v1/models#frag?x=1", "/v1/models"},
      {"", "/"},
      {"?x=1", "/"},
      {"http://127.0.0.1:19099/v1/chat?x=1", "/v1/chat"},
      {"https://host:443", "/"},
      {"https://host:443?x=1", "/"},
      {"*", "*"},
      {"/proxy/http://other/a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_path(c.in), c.out) << c.in;
}

TEST(ProxyErrorJson, FixedTexts) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {400, "Bad Request"}, {504, "Gateway Timeout"}, {502, "Bad Gateway"},
      {500, "Bad Gateway"}, {401, "Bad Gateway"},
  };
  for (auto [status, text] : cases) {
    EXPECT_EQ(json::write(proxy_error_json(status)), "{\"error\":\"" + std::string(text) + "\"}");
  }
}

}  // namespace
}  // namespace quorlane::contract::redaction
