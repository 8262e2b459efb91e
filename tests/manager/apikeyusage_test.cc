// The usage body parser: what it accepts, and every way a body is refused as a whole.

#include "manager/apikeyusage.h"

#include <gtest/gtest.h>

namespace quorlane::manager::apikeyusage {
namespace {

// A member without outer braces, so it can be spliced into any object. The four values differ from
// each other, which makes two swapped fields show up when the result is compared with Summary{3,
// 10, 20, 1.5}.
constexpr std::string_view kSummary =
    R"("summary": {"requests": 3, "prompt_tokens": 10, "completion_tokens": 20, "cost": 1.5})";

// A body with the period token, a summary, no rows, and `more` members.
std::string body(std::string_view more = "", std::string_view period = "\"7d\"") {
  // `period` goes in as raw JSON, so the caller supplies the quotes; the refusal cases pass 7 and
  // null without them. `more` comes last, after a comma, which lets a case repeat "period" or
  // "by_model" and so produce a duplicate key.
  return "{\"period\": " + std::string(period) + ", " + std::string(kSummary) + ", \"by_model\": []" +
         (more.empty() ? "" : ", " + std::string(more)) + "}";
}

// `model` is raw JSON as well, so row("7") gives a number where a name belongs. `extra` must bring
// its own leading comma.
std::string row(std::string_view model = "\"m1\"", std::string_view extra = "") {
  return "{\"model\": " + std::string(model) +
         R"(, "requests": 1, "prompt_tokens": 2, "completion_tokens": 3, "cost": 0.25)" + std::string(extra) + "}";
}

// Names run from m0 to m(n-1), with a comma before every row but the first. The tests use it on
// both sides of the row limit: 64 rows are accepted, 65 refused.
std::string rows(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + row("\"m" + std::to_string(i) + "\"");
  return out + "]";
}

// `limit` is inserted as a bare number and `unit` between quotes. The defaults form a valid entry,
// so provider_quotas(1, "0") spoils just the limit and provider_quotas(1, "5", "tokens") just the
// unit.
std::string provider_quotas(int n, std::string_view limit = "5", std::string_view unit = "usd") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"provider": "p)") + std::to_string(i) +
           R"(", "period": "week", "used": 1, "limit": )" + std::string(limit) + R"(, "unit": ")" +
           std::string(unit) + R"(", "resets_at": "2026-01-01T00:00:00+02:00"})";
  }
  return out + "]";
}

TEST(UsageBody, AcceptedBodies) {
  auto s = parse(body(R"("as_of": "2026-10-28T17:06:54.5Z", "quota": {"used": 1, "unit": "usd"}, "quotas": )" +
                      provider_quotas(2)),
                 Period::D7)
               .value();
  EXPECT_EQ(s.period, Period::D7);
  EXPECT_EQ(s.as_of, "2026-10-28T17:06:54.5Z");
  EXPECT_EQ(s.summary, (Summary{3, 10, 20, 1.5}));
  ASSERT_TRUE(s.quota);
  // The body gave neither a limit nor a reset time. The missing limit becomes nullopt, the missing
  // reset time an empty string.
  EXPECT_EQ(*s.quota, (Quota{1, QuotaUnit::Usd, std::nullopt, ""}));
  ASSERT_EQ(s.quotas.size(), 2u);
  // The second entry is p1, so order is kept. Its reset time still has the +02:00 offset: the text
  // is checked but not converted to UTC.
  EXPECT_EQ(s.quotas[1], (ProviderQuota{"p1", QuotaPeriod::Week, 1, 5, "2026-01-01T00:00:00+02:00"}));

  // A period window: its end is the as-of time, whatever period was asked for.
  auto w = parse("{\"period\": {\"start\": \"not checked\", \"end\": \"2025-01-08T00:00:00Z\", \"x\": [1]}, " +
                     std::string(kSummary) + ", \"by_model\": []}",
                 Period::H1)
               .value();
  // The window's start is not a time at all and its unknown member "x" holds an array, yet both
  // pass. A member named "token" in the same place is refused below.
  EXPECT_EQ(w.period, Period::H1);
  EXPECT_EQ(w.as_of, "2025-01-08T00:00:00Z");

  // Camel-case forms, rows in order with repeats, dropped apiKey, skipped unknown members.
  auto c = parse(R"({"period": "30d", "total": {"requests": 0, "promptTokens": 9223372036854775807,)"
                 R"( "completionTokens": 0, "cost": 3}, "byModel": [{"model": "b", "requests": 1,)"
                 R"( "promptTokens": 2, "completionTokens": 3, "cost": 0}, {"model": "b", "requests": 1,)"
                 R"( "promptTokens": 2, "completionTokens": 3, "cost": 12.5, "note": "x"}],)"
                 R"( "apiKey": {"id": "k1", "name": "laptop"}, "x_api_key": 1, "meta": {"token": "x", "a": [{}]},)"
                 R"( "Period": 5, "quota": null, "quotas": null})",
                 Period::D30)
               .value();
  // This is the largest signed 64-bit value. Read through a double it would round up to
  // 9223372036854775808, which the refusal list shows to be out of range.
  EXPECT_EQ(c.summary.prompt_tokens, 9223372036854775807);
  EXPECT_EQ(c.summary.cost, 3.0);
  // Two rows named "b" stay two rows. Duplicates are refused among the keys of one object, not
  // among model names.
  ASSERT_EQ(c.by_model.size(), 2u);
  EXPECT_EQ(c.by_model[1], (Model{"b", 1, 2, 3, 12.5}));
  // A null quota or quotas counts as absent, unlike a null as_of, which refuses the body.
  EXPECT_FALSE(c.quota);
  EXPECT_TRUE(c.quotas.empty());
  EXPECT_EQ(c.as_of, "");

  // These bodies sit on the edge of what is allowed: a limit of 0 for the single quota, negative
  // zero as an amount, 32 provider quotas, 64 rows, a name of 256 characters, a space inside a
  // name, and whitespace around the document.
  const std::vector<std::string> fine = {
      body("\"quota\": {\"used\": 0, \"unit\": \"tokens\", \"limit\": 0, \"resets_at\": null}"),
      body("\"quota\": {\"used\": -0.0, \"unit\": \"requests\", \"limit\": null}"),
      body("\"quotas\": " + provider_quotas(32)),
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": " + rows(64) + "}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"" + std::string(256, 'm') + "\"") +
          "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"a b\"") + "]}",
      " \t\r\n" + body() + " \t\r\n",
  };
  for (const std::string& b : fine) EXPECT_TRUE(parse(b, Period::D7)) << b.substr(0, 300);
}

// Counts must be written as plain integers, so 5.0 and 5e0 are refused although they equal 5, and
// 1e999 fails because it overflows a double. Both spellings of a section count as the same one:
// "byModel" beside "by_model", or "total" beside "summary", is a duplicate. A row may carry an
// unknown scalar such as "note": "x", but not an unknown object.
TEST(UsageBody, RefusedBodies) {
  const std::vector<std::string> refused = {
      // shape
      "", "null", "[]", body() + " x", "\xEF\xBB\xBF" + body(), body("\"note\": \"\xff\""),
      // period
      body("", "\"30d\""), body("", "\"7D\""), body("", "\" 7d\""), body("", "7"), body("", "null"),
      "{" + std::string(kSummary) + ", \"by_model\": []}",
      "{\"period\": {\"end\": \"2025-01-08T00:00:00Z\"}, \"as_of\": \"2025-01-08T00:00:00Z\", " + std::string(kSummary) +
          ", \"by_model\": []}",
      "{\"period\": {\"start\": \"2025-01-01T00:00:00Z\"}, " + std::string(kSummary) + ", \"by_model\": []}",
      "{\"period\": {\"end\": \"2025-01-08\"}, " + std::string(kSummary) + ", \"by_model\": []}",
      "{\"period\": {\"end\": \"2025-01-08T00:00:00Z\", \"token\": 1}, " + std::string(kSummary) + ", \"by_model\": []}",
      body("\"period\": \"7d\""),
      // as_of
      body("\"as_of\": null"), body("\"as_of\": \"\""), body("\"as_of\": \"2026-13-01T00:00:00Z\""),
      // sections
      R"({"period": "7d", "by_model": []})",
      body(R"("total": {"requests": 3, "promptTokens": 10, "completionTokens": 20, "cost": 1.5})"),
      "{\"period\": \"7d\", " + std::string(kSummary) + "}", body("\"byModel\": []"),
      body("\"by_model\": []"),
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": " + rows(65) + "}",
      body("\"quotas\": " + provider_quotas(33)), body("\"quotas\": {}"), body("\"quota\": 5"),
      // counts and amounts
      R"({"period": "7d", "summary": {"requests": 5.0, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 5e0, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": -1, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 9223372036854775808, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": "1", "prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"prompt_tokens": 1, "completion_tokens": 1, "cost": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": -0.01}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": "1"}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": null}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1e999}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1, "requests": 1}, "by_model": []})",
      R"({"period": "7d", "summary": {"requests": 1, "prompt_tokens": 1, "completion_tokens": 1, "cost": 1, "x": [1]}, "by_model": []})",
      // rows
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"m\"", ", \"note\": {\"a\": 1}") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"m\"", ", \"requests\": 1") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\" m\"") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"m\\u2003\"") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"\"") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"a\\tb\"") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"a\\u0085b\"") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("\"" + std::string(257, 'm') + "\"") +
          "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [" + row("7") + "]}",
      "{\"period\": \"7d\", " + std::string(kSummary) + ", \"by_model\": [5]}",
      // quotas
      body(R"("quota": {"used": 1})"), body(R"("quota": {"used": 1, "unit": "eur"})"),
      body(R"("quota": {"unit": "usd"})"), body(R"("quota": {"used": 1, "unit": "usd", "resets_at": "soon"})"),
      body(R"("quota": {"used": 1, "unit": "usd", "limit": -1})"),
      body("\"quotas\": " + provider_quotas(1, "0")), body("\"quotas\": " + provider_quotas(1, "5", "tokens")),
      body(R"("quotas": [{"provider": "p", "period": "year", "used": 1, "limit": 5, "unit": "usd", "resets_at": "2026-01-01T00:00:00Z"}])"),
      body(R"("quotas": [{"provider": "p", "period": "day", "used": 1, "limit": 5, "unit": "usd"}])"),
      // keys
      body("\"access_token\": 1"), body("\"Api-Key\": 1"), body("\"\": 1"), body("\"AUTHORIZATION\": 1"),
      body("\"client_secret\": 1"), body("\"\\u212Aey\": 1"), body("\"note\": 1, \"note\": 2"),
      body("\"apiKey\": \"k1\""), body("\"api_key\": {\"id\": 1}"), body("\"apiKey\": {}, \"apiKey\": {}"),
      body("\"apiKey\": {\"secret\": \"x\"}"), body("\"apiKey\": {\"id\": [1]}"),
  };
  for (const std::string& b : refused) {
    auto got = parse(b, Period::D7);
    // Stops at the first accepted body, because reading error() from a result that holds a value
    // is undefined.
    ASSERT_FALSE(got) << b.substr(0, 300);
    // The listed causes share one error value, so the body printed above is the way to tell which
    // case failed.
    EXPECT_EQ(got.error(), kInvalid);
  }
}

TEST(UsageBody, SensitiveKeysAndPeriods) {
  // Case, hyphens and underscores do not hide a name. U+212A, the Kelvin sign, lower-cases to a
  // plain k.
  for (std::string key : {"key", "api-key", "Access_Token", "AUTHORIZATION", "Bearer", "pass_word", "\u212Aey",
                          "CLIENT-SECRET", "Credential"}) {
    EXPECT_TRUE(sensitive_field(key)) << key;
  }
  // The whole name has to match, so x_api_key and keyid pass. The Cyrillic letter in the sixth
  // name looks like a Latin e but is not folded into one.
  for (std::string key : {"x_api_key", "api_key_id", "keys", "keyid", "\u0130token", "tok\u0435n", ""}) {
    EXPECT_FALSE(sensitive_field(key)) << key;
  }
  // True means the key is new and may be used. The set is shared by these calls, so "a" succeeds
  // once and then fails; "token" and the empty key fail at first sight.
  std::set<std::string, std::less<>> seen;
  EXPECT_TRUE(seen_field(seen, "a"));
  EXPECT_FALSE(seen_field(seen, "a"));
  EXPECT_FALSE(seen_field(seen, "token"));
  EXPECT_FALSE(seen_field(seen, ""));

  // Going to the enum and back must return the same text, which also proves that no two tokens
  // share a value.
  for (std::string token : {"1h", "12h", "24h", "7d", "30d", "today", "this_week", "this_month"}) {
    auto p = parse_period(token);
    ASSERT_TRUE(p) << token;
    EXPECT_EQ(period_token(*p), token);
  }
  // Tokens are neither trimmed nor case-folded.
  for (std::string token : {"", "7D", " 7d", "week", "1H"}) EXPECT_FALSE(parse_period(token)) << token;
  EXPECT_TRUE(parse(body("", "\"this_month\""), Period::ThisMonth));
}

}  // namespace
}  // namespace quorlane::manager::apikeyusage
