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
      // An END line whose dashes open the next block's BEGIN line does not end the first block.
      {"a -----BEGIN A-----\nx\n-----END A-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY----- z",
       "a [REDACTED PEM] z"},
      {"a -----BEGIN A----- -----END A-------BEGIN PRIVATE KEY-----MII-----END PRIVATE KEY----- z",
       "a [REDACTED PEM] z"},
      {"a -----BEGIN A----- -----END A----------BEGIN PRIVATE KEY-----MII-----END PRIVATE KEY----- z",
       "a [REDACTED PEM][REDACTED PEM] z"},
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
      // A key word with its separator is never the value of the key word before it.
      {R"({"api_key": csrf: abc})", R"({"api_key": csrf: [REDACTED]})"},
      {"password= token=abc", "password= token=[REDACTED]"},
      {"secret: my_token: abc", "secret: [REDACTED]token: [REDACTED]"},
      {"api_key=token=abc", "api_key=token=[REDACTED]"},
      {"token: tokenless", "token: [REDACTED]"},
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
      // A value that holds a URL with a query ends where the query does, past commas and braces;
      // without a query it ends as any value.
      {"password:  https://h/x?a}b,c done", "password:  [REDACTED] done"},
      {"{password=https://h,x/y?q=1} z", "{password=[REDACTED] z"},
      {"password=xhttps://h?q}r", "password=[REDACTED]"},
      {"password=https://h/a}b", "password=[REDACTED]}b"},
      // An sk key inside a URL leaves its query to be redacted whole.
      {"GET https://h/p?k=sk-abcdefghij&user=al done", "GET https://h/p?[REDACTED] done"},
      {"https://h/sk-abcdefghij/x?q=1", "https://h/[REDACTED KEY]/x?[REDACTED]"},
      // Bytes that are not UTF-8 pass through.
      {"\xff password=x \xfe", "\xff password=[REDACTED] \xfe"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in), c.out) << c.in;
}

TEST(SanitizeText, WordsAndWhiteSpaceFollowUnicode) {
  const Case cases[] = {
      // "No" characters (superscripts, fractions, circled digits) are not word characters.
      {"sk-abcdefgh\xC2\xB2", "[REDACTED KEY]\xC2\xB2"},
      {"\xC2\xBDsk-abcdefghij", "\xC2\xBD[REDACTED KEY]"},
      {"\xE2\x91\xA0sk-abcdefghij \xE2\x82\x81", "\xE2\x91\xA0[REDACTED KEY] \xE2\x82\x81"},
      // Letters, marks and joiners are: a key inside a word stays.
      {"\xC3\xA9sk-abcdefghij", "\xC3\xA9sk-abcdefghij"},
      {"sk-abcdefghij\xCC\x81", "sk-abcdefghij\xCC\x81"},
      {"sk-abcdefghij\xE2\x80\x8D", "sk-abcdefghij\xE2\x80\x8D"},
      // U+180E is not white space; U+00A0 and U+3000 are.
      {"https://us\xE1\xA0\x8E" "er:secretpw@host/x", "https://[REDACTED]@host/x"},
      {"api_key=abc\xE1\xA0\x8E" "def", "api_key=[REDACTED]"},
      {"api_key=abc\xC2\xA0" "def", "api_key=[REDACTED]\xC2\xA0" "def"},
      {"token:\xE3\x80\x80xyz next", "token:\xE3\x80\x80[REDACTED] next"},
      // A real U+10FFFF is a character like any other.
      {"sk-abcdefgh\xF4\x8F\xBF\xBF \xFF", "[REDACTED KEY]\xF4\x8F\xBF\xBF \xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in), c.out) << c.in;
}

// Bytes that are not UTF-8, before, inside and after a secret of each form: the secret never
// survives, and such bytes outside the redacted span are kept as they were.
TEST(SanitizeText, BytesThatAreNotUtf8NeitherShieldASecretNorGetLost) {
  const std::string_view bad_bytes[] = {
      "\x80", "\xA0", "\xC3", "\xFF",
      "\xC0\xAF",      // overlong solidus
      "\xED\xA0\x80",  // a lone surrogate's bytes
      "\xE2\x82",      // a sequence cut short
  };
  struct Form {
    std::string_view before;  // the secret is "SECRET", split at the "|"
    std::string_view secret;
    std::string_view after;
  };
  const Form forms[] = {
      {"-----BEGIN PRIVATE KEY-----\nMIIB", "SEC|RET", "abc\n-----END PRIVATE KEY-----"},
      {"-----BEGIN PRIVATE KEY-----\nMIIB", "SEC|RET", "abc\n"},
      {"Authorization: Bearer ", "SEC|RET", "-tail"},
      {"https://user:", "SEC|RET", "@example.com/"},
      {"password=", "SEC|RET", ""},
      {"{\"api_key\": \"", "SEC|RET", "\"}"},
      {"", "sk-SECR|ETabcd", ""},
      {"https://host/x?q=", "SEC|RET", "&z=1"},
  };
  for (const std::string_view bad : bad_bytes) {
    for (const Form& form : forms) {
      const std::string_view head = form.secret.substr(0, form.secret.find('|'));
      const std::string_view tail = form.secret.substr(form.secret.find('|') + 1);
      const std::string plain = std::string(form.before) + std::string(head) + std::string(tail) +
                                std::string(form.after);
      const std::string inside = std::string(form.before) + std::string(head) +
                                 std::string(bad) + std::string(tail) + std::string(form.after);
      // Apart from the secret: the line after an authorization header is not the header's.
      const std::string lead = "[" + std::string(bad) + "] ";
      const std::string trail = "\n[" + std::string(bad) + "]";
      for (const std::string& text : {inside, std::string(bad) + plain, plain + std::string(bad),
                                      std::string(bad) + inside, lead + plain + trail}) {
        const std::string out = sanitize_text(text);
        EXPECT_EQ(out.find("SEC"), std::string::npos) << text << " -> " << out;
        EXPECT_EQ(out.find("RET"), std::string::npos) << text << " -> " << out;
      }
      // Bytes set apart from the secret are kept where they were.
      const std::string out = sanitize_text(lead + plain + trail);
      EXPECT_TRUE(out.starts_with(lead)) << out;
      // (An unterminated PEM block runs to the end of the text.)
      EXPECT_TRUE(out.ends_with(trail) || form.after == "abc\n") << out;
      // With the byte right before or after the secret, it stays unless a span took it.
      EXPECT_TRUE(sanitize_text(std::string(bad) + plain).starts_with(bad));
    }
  }
  // The cases seen passing before.
  const Case cases[] = {
      {"Authorization: Bearer abc\xFF" "def-secret-tail", "Authorization: [REDACTED]"},
      {"password=hunter\xFF" "2secret", "password=[REDACTED]"},
      {"GET https://h/p?token=ab\xFF" "cd&x=1 done", "GET https://h/p?[REDACTED] done"},
      {"?token=ab\xFF" "cd&x=1", "?token=[REDACTED]"},
      {"https://user:pa\xFF" "ss@example.com/", "https://[REDACTED]@example.com/"},
      {"a \xA0 -----BEGIN RSA PRIVATE KEY-----\nMII\xA0xyz\n-----END RSA PRIVATE KEY----- \xA0 b",
       "a \xA0 [REDACTED PEM] \xA0 b"},
      {"x -----BEGIN PRIVATE KEY-----\nMII\xFFxyz\nmore", "x [REDACTED PEM]"},
      {"\xFFsk-abcdefghij\xFF", "\xFF[REDACTED KEY]"},
      {"sk-abcdefg\xFF ok", "[REDACTED KEY] ok"},
      {"\xC3sk-abcdefghij\xC3\xC3 \xC3", "\xC3[REDACTED KEY] \xC3"},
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
