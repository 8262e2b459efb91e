/*
 * Pins down the canonical JSON text (RFC 8785, JCS) and the canonical form of the model
 * configuration built on it. The first half decodes text or builds values directly, then compares
 * the writer's output byte for byte, covering numbers, key order, escapes and failures. The second
 * half decodes a whole configuration against a catalog and writes it back. It checks that the
 * result is stable under a second pass and that equivalent spellings give the same bytes.
 */
#include "manager/agent/modelconfig/canonical.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "manager/agent/modelconfig/decode.h"

namespace quorlane::agent::modelconfig {
namespace {

// Binary mode keeps the bytes as stored, which matters because the result is compared exactly. A
// file that cannot be opened records a failure with its name and yields an empty string.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(QUORLANE_TEST_DATA_DIR) + "/jcs/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT and an early return because the fatal ASSERT macros cannot be used in a function
// that returns a value. A failure of either step is recorded and gives an empty string.
std::string jcs(std::string_view text) {
  auto v = decode_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return "";
  auto out = marshal_jcs(*v);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or("");
}

TEST(Jcs, ReferenceDocuments) {
  for (const char* name : {"arrays", "french", "structures", "unicode"}) {
    // The comparison covers the whole text, so a stray final newline in an output file would make
    // it fail.
    EXPECT_EQ(jcs(read_data(std::string(name) + ".input.json")),
              read_data(std::string(name) + ".output.json"))
        << name;
  }
}

TEST(Jcs, EveryReferenceNumber) {
  std::istringstream lines(read_data("es6-numbers.csv"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Each line holds the bits of a double in hexadecimal, a comma and the expected text. For
    // example, 3ff0000000000000 is the double 1 and is written as 1.
    const auto comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    std::uint64_t bits = 0;
    auto r = std::from_chars(line.data(), line.data() + comma, bits, 16);
    // Parsing must stop exactly at the comma; a stray character in the hexadecimal field would
    // otherwise leave a shortened value and a misleading mismatch.
    ASSERT_EQ(r.ptr, line.data() + comma) << line;
    const double d = std::bit_cast<double>(bits);
    const std::string expected = line.substr(comma + 1);
    EXPECT_EQ(number_to_string(d), expected) << line;
    // Through the writer too: the shortest text reads back as the same double.
    EXPECT_EQ(marshal_jcs(JsonValue(d)), expected) << line;
    ++count;
  }
  // Guards against a cut-off data file, since the loop would pass just as well over no lines.
  EXPECT_EQ(count, 2000);
}

TEST(Jcs, NumberTexts) {
  // Plain decimals run from 1e-6 up to just below 1e21: 0.000001 stays as it is and 0.0000001
  // becomes 1e-7, while 1e20 is spelt out and 1e21 becomes 1e+21. Values go through a double, so
  // 9007199254740993 (2^53 + 1) comes out as 9007199254740992, and 1e-400 underflows to 0.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1"},          {"1E2", "100"},      {"-0", "0"},         {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},     {"1e-7", "1e-7"},    {"0.000001", "0.000001"},
      {"1e20", "100000000000000000000"},          {"-2.5e25", "-2.5e+25"},
      {"1.5e-7", "1.5e-7"},  {"1.50", "1.5"},     {"+12", "12"},       {"1e-400", "0"},
      {"9007199254740993", "9007199254740992"},   {"123456789012345678901", "123456789012345680000"},
  };
  for (const auto& [text, expected] : cases) {
    // Number texts are built directly, not decoded, so spellings outside JSON's grammar such as
    // +12 reach the writer too.
    EXPECT_EQ(marshal_jcs(JsonValue::number_text(text)), expected) << text;
  }
  // The sum is not the double nearest to 0.3, so 17 significant digits are needed to read back the
  // same value.
  EXPECT_EQ(marshal_jcs(JsonValue(0.1 + 0.2)), "0.30000000000000004");
  for (const char* bad : {"1e400", "-1e400", "inf", "NaN", "+-1", "++1", "", "1x"}) {
    // The same error covers overflow (1e400), non-finite names, doubled signs, empty text and
    // trailing characters.
    EXPECT_EQ(marshal_jcs(JsonValue::number_text(bad)), std::unexpected(ValidationError{"", "number"}))
        << bad;
  }
  // A failing member anywhere aborts the whole text.
  json::Object nested{{"a", json::Array{JsonValue::number_text("1e999")}}};
  // The path stays empty although the bad number sits at /a/0: the writer reports the rule but not
  // the place.
  EXPECT_EQ(marshal_jcs(nested), std::unexpected(ValidationError{"", "number"}));
}

TEST(Jcs, KeyOrderIsByUtf16CodeUnits) {
  // U+10000 is the pair D800 DC00 in UTF-16, and D800 is below E000. Comparing UTF-8 bytes would
  // give the opposite order, F0 after EE, so a plain string comparison cannot replace this
  // function.
  EXPECT_TRUE(utf16_less("\U00010000", "\uE000"));
  EXPECT_FALSE(utf16_less("\uE000", "\U00010000"));
  EXPECT_TRUE(utf16_less("", "a"));
  EXPECT_TRUE(utf16_less("a", "aa"));
  EXPECT_TRUE(utf16_less("B", "a"));
  EXPECT_FALSE(utf16_less("a", "a"));
  EXPECT_TRUE(utf16_less("\u00e9", "\u00ea"));
  // Members are listed out of order on purpose. The output puts the empty key first, then a and b,
  // then U+10000 before U+E000.
  json::Object o{{"\uE000", 1}, {"\U00010000", 2}, {"", 3}, {"b", JsonValue::number_text("1")},
                 {"a", json::Array{true, nullptr}}};
  EXPECT_EQ(marshal_jcs(o), "{\"\":3,\"a\":[true,null],\"b\":1,\"\U00010000\":2,\"\uE000\":1}");
}

TEST(Jcs, StringsEscapeOnlyWhatTheSchemeRequires) {
  // The explicit length of 1 keeps the NUL, which a conversion from a plain literal would drop.
  std::string s = std::string("\0", 1) + "\x1f\x7f\u2028/\"\\\b\t\n\f\r\u00e9";
  EXPECT_EQ(marshal_jcs(JsonValue(s)),
            "\"\\u0000\\u001f\x7f\u2028/\\\"\\\\\\b\\t\\n\\f\\r\u00e9\"");
  // Text that is not UTF-8 has no canonical form.
  EXPECT_EQ(marshal_jcs(JsonValue(std::string("\xff"))), std::unexpected(ValidationError{"", "utf8"}));
  // Member names go through the same check as values; a lone C3 byte is the start of an unfinished
  // two-byte sequence.
  EXPECT_EQ(marshal_jcs(json::Object{{std::string("\xc3"), 1}}),
            std::unexpected(ValidationError{"", "utf8"}));
}

TEST(Jcs, MemberOrderAndNumberSpellingOfTheSourceDoNotMatter) {
  EXPECT_EQ(jcs(R"({"b":1,"a":{"y":[1.0,2e0],"x":"\u0041"}})"),
            jcs(R"( { "a" : { "x" : "A", "y" : [ 1, 2 ] }, "b" : 1E0 } )"));
  EXPECT_EQ(jcs(R"({"b":1,"a":{"y":[1.0,2e0],"x":"\u0041"}})"), R"({"a":{"x":"A","y":[1,2]},"b":1})");
  // Equality stays textual although both write 10.
  EXPECT_NE(JsonValue::number_text("10"), JsonValue::number_text("1e1"));
}

// --- The model configuration -------------------------------------------------------------------

const std::string kCatalogIds[] = {"claude-main", "claude-fast", "gpt-code", "open-a", "open-b"};

// Decodes for three agents and writes the result back. An empty return stands for failure in
// either step; a decode failure is also recorded with its path and rule.
std::string canonical_of(std::string_view text) {
  auto config = decode(text, std::vector<Agent>{Agent::claude, Agent::opencode, Agent::codex},
                       kCatalogIds);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().path + " " + config.error().rule);
  if (!config) return "";
  return canonical(*config).value_or("");
}

constexpr std::string_view kFull = R"({
  "version": 1,
  "claude": {
    "primary": {"model": "claude-main", "name": "Main", "context": "1m"},
    "haiku": {"inherit_primary": true},
    "sonnet": {"model": "claude-fast"},
    "opus": {"model": "claude-main"},
    "fable": {"inherit_primary": true},
    "max_output_tokens": 32000,
    "extra": {"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION": "Opus \u00e9"}
  },
  "codex": {
    "model": "gpt-code", "reasoning_effort": "high", "reasoning_summary": "auto",
    "verbosity": "low", "context_window": 400000, "auto_compact_token_limit": 300000,
    "extra": {"model_auto_compact_token_limit_scope": "total"}
  },
  "opencode": {
    "default_model": "open-a",
    "models": {
      "open-a": {
        "name": "A", "reasoning": true, "attachment": false, "tool_call": true, "temperature": true,
        "limit": {"context": 200000, "input": 150000, "output": 8000},
        "modalities": {"input": ["text", "image"], "output": []},
        "interleaved": {"field": "reasoning_content"},
        "options": {"temperature": 1.50, "nested": {"list": [1e2, "x", false]}},
        "variants": {"fast": {"reasoningEffort": "low"}, "empty": {}},
        "extra": {"family": "a", "cost": {"input": 0.5}}
      },
      "open-b": {"interleaved": true, "modalities": {}, "options": {}, "extra": {}, "variants": {}}
    }
  }
})";

TEST(CanonicalConfig, IsAFixedPoint) {
  const std::string once = canonical_of(kFull);
  // Stops here on failure, because the searches below say nothing useful about an empty string.
  ASSERT_FALSE(once.empty());
  // The canonical text must itself be a valid configuration, and writing it again must change
  // nothing.
  EXPECT_EQ(canonical_of(once), once);
  EXPECT_EQ(once.find_first_of("\n\t"), std::string::npos);
  EXPECT_NE(once.find(R"("haiku":{"inherit_primary":true})"), std::string::npos);
  EXPECT_NE(once.find(R"("primary":{"context":"1m","model":"claude-main","name":"Main"})"),
            std::string::npos);
  EXPECT_NE(once.find(R"("options":{"nested":{"list":[100,"x",false]},"temperature":1.5})"),
            std::string::npos);
  // The empty output list of open-a is dropped, while its input list keeps its order.
  EXPECT_NE(once.find(R"("modalities":{"input":["text","image"]})"), std::string::npos);
  EXPECT_NE(once.find(R"("interleaved":{"field":"reasoning_content"})"), std::string::npos);
  EXPECT_NE(once.find(R"("variants":{"empty":{},"fast":{"reasoningEffort":"low"}})"),
            std::string::npos);
  // Empty opencode trees stay; an empty modality object stays empty.
  EXPECT_NE(once.find(R"("open-b":{"extra":{},"interleaved":true,"modalities":{},"options":{},"variants":{}})"),
            std::string::npos);
  EXPECT_EQ(once.find("\\u"), std::string::npos);
}

TEST(CanonicalConfig, EquivalentTextsGiveIdenticalBytes) {
  constexpr std::string_view a =
      R"({"version":1,"claude":{"primary":{"model":"claude-main"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"model":"claude-fast"},"extra":{}},)"
      R"("codex":{"model":"gpt-code","extra":{}},"opencode":{"default_model":"open-a","models":{"open-a":{}}}})";
  constexpr std::string_view b =
      R"({ "opencode" : {"models":{"open-a":{}},"default_model":"open\u002da"}, "codex":{"model":"gpt-code"},)"
      R"( "claude":{"opus":{"model":"claude-fast"},"sonnet":{"inherit_primary":true},)"
      R"("haiku":{"inherit_primary":true},"primary":{"model":"claude\u002dmain"}}, "version":1 })";
  EXPECT_EQ(canonical_of(a), canonical_of(b));
  // Empty Claude Code and Codex extras disappear.
  EXPECT_EQ(canonical_of(a),
            R"({"claude":{"haiku":{"inherit_primary":true},"opus":{"model":"claude-fast"},)"
            R"("primary":{"model":"claude-main"},"sonnet":{"inherit_primary":true}},)"
            R"("codex":{"model":"gpt-code"},"opencode":{"default_model":"open-a","models":{"open-a":{}}},)"
            R"("version":1})");
}

}  // namespace
}  // namespace quorlane::agent::modelconfig
