/*
 * Feeds the configuration decoder broken and borderline JSON and checks the exact error, a path
 * plus a rule name, for the first fault. The object decoder tests size, then encoding, then
 * escapes, before it parses, so an early check can hide a later fault. The plain value decoder has
 * no escape pre-scan and accepts any top-level kind. Other tests cover the limits, the kept number
 * texts, the agents derived from sections, and the helper that reads four hexadecimal digits.
 */
#include "manager/agent/modelconfig/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::agent::modelconfig {
namespace {

// An input with the path and rule of the error it should give. The path is a JSON Pointer, empty
// for the document itself.
struct Case {
  std::string text;
  std::string path;
  std::string rule;
};

// The fatal assertion leaves just this helper, so the caller's loop still goes on to its remaining
// cases.
void expect_config_failure(const Case& c) {
  auto r = decode_config_object(c.text);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(r.error(), (ValidationError{c.path, c.rule})) << c.text;
}

TEST(DecodeConfigObject, FirstFailureInDocumentOrder) {
  // A syntax error names the value being read or, between values, its container. Thus {"a":[1,
  // points at the awaited /a/1, but [1,] points at /a. In truex the word true is complete, so the
  // x is a fault of the outer object; 01 fails likewise after its 0. Names in paths are escaped,
  // giving a~1b for a/b and c~0d for c~d.
  const Case cases[] = {
      {"", "", "json"},
      {" \t\r\n", "", "json"},
      {"\xEF\xBB\xBF{}", "", "json"},
      {"{} x", "", "trailing_json"},
      {"{}{}", "", "trailing_json"},
      {"[]", "", "object"},
      {"\"s\"", "", "object"},
      {"12", "", "object"},
      {"null", "", "object"},
      {R"({"a":[)", "/a/0", "json"},
      {R"({"a":[1,)", "/a/1", "json"},
      {R"({"a":[1,]})", "/a", "json"},
      {R"({"a":[1 2]})", "/a", "json"},
      {R"({"a":1,})", "", "json"},
      {R"({"a":{"b":1,}})", "/a", "json"},
      {R"({"a":{"b" 1}})", "/a", "json"},
      {R"({"a":{"b":1 "c":2}})", "/a", "json"},
      {R"({"a":{)", "/a", "json"},
      {R"({"a":)", "/a", "json"},
      {R"({"a":tru})", "/a", "json"},
      {R"({"a":nul})", "/a", "json"},
      {R"({"a":truex})", "", "json"},
      {R"({1:2})", "", "json"},
      {R"({"a":"x)", "/a", "json"},
      {"{\"a\":\"tab\there\"}", "/a", "json"},
      {R"({"a":"\x"})", "/a", "json"},
      {R"({"a":"\u0000"})", "", "object_ok"},
      {R"({"a/b":{"c~d":[1,2,{"e":-}]}})", "/a~1b/c~0d/2/e", "json"},
      // Numbers.
      {R"({"n":01})", "", "json"},
      {R"({"n":[01]})", "/n", "json"},
      {R"({"n":1.})", "/n", "json"},
      {R"({"n":1.e5})", "/n", "json"},
      {R"({"n":1e})", "/n", "json"},
      {R"({"n":1e+})", "/n", "json"},
      {R"({"n":-})", "/n", "json"},
      {R"({"n":+1})", "/n", "json"},
      {R"({"n":.5})", "/n", "json"},
      {R"({"n":1e400})", "/n", "number"},
      {R"({"n":-1e400})", "/n", "number"},
      // Escapes: the pre-scan reports "unicode" before any syntax error.
      {R"({"a":"\ud800"})", "", "unicode"},
      {R"({"a":"\ud800x"})", "", "unicode"},
      {R"({"a":"\ud800\n"})", "", "unicode"},
      {R"({"a":"\ud800\u0041"})", "", "unicode"},
      {R"({"a":"\udc00"})", "", "unicode"},
      {R"({"a":"\u12g4"})", "", "unicode"},
      {R"({"a":"\u12)", "", "unicode"},
      {R"(x {"a":"\udfff"})", "", "unicode"},
      {R"({"a" 1, "b":"\ud83d"})", "", "unicode"},
      {R"({"a":"x\)", "", "unicode"},
      {R"(["\ud83d\ude00)", "", "unicode"},  // a pair that ends the text
      // Outside strings a backslash is only a syntax error.
      {R"({"a":1}\u12)", "", "trailing_json"},
      // Encoding first.
      {"{\"a\":\"\xC3\x28\"}", "", "utf8"},
      {"{\"a\":\"\xED\xA0\x80\"} junk", "", "utf8"},
      {"\xC0\xAF", "", "utf8"},
      // Repeated names, also spelt with escapes.
      {R"({"a":1,"a":2})", "/a", "duplicate_key"},
      {R"({"x":{"a/b":1,"a\/b":2}})", "/x/a~1b", "duplicate_key"},
      {R"({"x":{"\u00e9":1,"é":2}})", "/x/\u00e9", "duplicate_key"},
      {R"({"x":{"ab":1,"\u0061b":2}})", "/x/ab", "duplicate_key"},
  };
  for (const Case& c : cases) {
    if (c.rule == "object_ok") {
      EXPECT_TRUE(decode_config_object(c.text).has_value()) << c.text;
      continue;
    }
    expect_config_failure(c);
  }
}

TEST(DecodeValue, BadEscapesAreSyntaxErrorsWithoutThePreScan) {
  // The config decoder reports such escapes as "unicode" with an empty path. Here the parser meets
  // them itself, so the rule is "json" and the path leads to the string.
  const Case cases[] = {
      {R"(["\ud800"])", "/0", "json"},
      {R"({"k":"\ud800\u0041"})", "/k", "json"},
      {R"({"k":"\udc00"})", "/k", "json"},
      {R"({"k":"\u12g4"})", "/k", "json"},
  };
  for (const Case& c : cases) {
    auto r = decode_value(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), (ValidationError{c.path, c.rule})) << c.text;
  }
  // Top-level values of every kind pass decode_value.
  for (const char* text : {"[]", "\"s\"", "-0", "1e-400", "true", " null "}) {
    // A number too small for a double, 1e-400, is accepted, unlike 1e400 in the table above, which
    // overflows.
    EXPECT_TRUE(decode_value(text).has_value()) << text;
  }
}

TEST(DecodeValue, KeepsTextsAndDecodesEscapes) {
  auto v = decode_value(R"({"n":[1.50,-0,1e-400],"s":"\ud83d\ude00\u00e9\/\u0000"})");
  ASSERT_TRUE(v.has_value());
  // Refers into v, so v has to outlive it.
  const json::Array& n = v->find("n")->as_array();
  // Numbers keep their source spelling: 1.50 does not become 1.5, and -0 keeps its sign.
  EXPECT_EQ(n[0].number_text(), "1.50");
  EXPECT_EQ(n[1].number_text(), "-0");
  EXPECT_EQ(n[2].number_text(), "1e-400");
  // The pair d83d de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600. The NUL is appended
  // separately because a literal would end at it.
  EXPECT_EQ(v->find("s")->as_string(), std::string("\U0001F600\u00e9/") + std::string(1, '\0'));
}

TEST(DecodeConfigObject, LimitsAtAndPastTheirBounds) {
  // Size: exactly 2 MiB is read; one byte more fails before anything else.
  std::string doc = "{\"a\":\"" + std::string(16000, 'x') + "\"}";
  // Pads with spaces, which JSON ignores, to one byte under the limit; the leading space then
  // fills it. The string inside stays short, so the document size is the only limit tested.
  doc.resize(kMaxDocumentBytes - 1, ' ');
  doc.insert(0, " ");
  ASSERT_EQ(doc.size(), kMaxDocumentBytes);
  EXPECT_TRUE(decode_config_object(doc).has_value());
  expect_config_failure({doc + " ", "", "size"});
  // The leading FF byte is invalid UTF-8, yet "size" is expected, which shows that the length is
  // checked before the encoding.
  expect_config_failure({"\xff" + doc, "", "size"});

  // Strings, member names included, counted in unescaped UTF-8 bytes.
  const std::string at_limit(kMaxStringBytes, 'x');
  EXPECT_TRUE(decode_config_object("{\"a\":\"" + at_limit + "\"}").has_value());
  expect_config_failure({"{\"a\":[\"" + at_limit + "y\"]}", "/a/0", "string_size"});
  // A name that is too long is reported at the object holding it, /o, whereas the long value above
  // is reported at its own path.
  expect_config_failure({"{\"o\":{\"" + at_limit + "y\":1}}", "/o", "string_size"});
  const std::string e_acute = "\\u00e9";
  std::string escaped;
  // Each escape takes six characters in the source but two bytes once decoded, so half the limit
  // in copies fills it exactly. Counting source characters would reject this text.
  for (std::size_t i = 0; i < kMaxStringBytes / 2; ++i) escaped += e_acute;
  EXPECT_TRUE(decode_config_object("{\"a\":\"" + escaped + "\"}").has_value());
  expect_config_failure({"{\"a\":\"" + escaped + "y\"}", "/a", "string_size"});

  // Arrays.
  std::string array = "[0";
  // Starts at 1 because the opening text already holds one element. The extra ,0 further down
  // makes one too many, and the error names the array, not the element.
  for (std::size_t i = 1; i < kMaxArrayElements; ++i) array += ",0";
  EXPECT_TRUE(decode_config_object("{\"a\":" + array + "]}").has_value());
  expect_config_failure({"{\"a\":{\"b\":" + array + ",0]}}", "/a/b", "array_size"});

  // Nesting ends in an orderly error, never a crash.
  std::string deep = "{\"a\":";
  // Thirty arrays inside the object make 31 open levels, which must still be accepted.
  for (int i = 0; i < 30; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 30; ++i) deep += "]";
  EXPECT_TRUE(decode_config_object(deep + "}").has_value());
  // The brackets are left unclosed, so the depth limit has to act while descending. Unlimited
  // recursion could exhaust the stack long before the end of the text.
  auto r = decode_config_object("{\"a\":" + std::string(1'000'000, '['));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rule, "depth");
}

TEST(DecodeStructural, AgentsComeFromTheSections) {
  // No agent list or catalog is passed in, so the agents follow from the sections present. A
  // document with just a version has none and fails.
  auto r = decode_structural(R"({"version":1})");
  EXPECT_EQ(r.error(), (ValidationError{"", "agents"}));
  auto c = decode_structural(
      R"({"version":1,"codex":{"model":"not-in-any-catalog"}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->claude);
  // The structural decoder has no catalog to compare with, so an unknown model id is kept as
  // written.
  EXPECT_EQ(c->codex->model, "not-in-any-catalog");
}

TEST(HexQuad, ReadsFourDigits) {
  // Reading starts at the given position and takes both letter cases, skipping the x here.
  EXPECT_EQ(hex_quad("xD83d", 1), 0xD83D);
  EXPECT_EQ(hex_quad("abc", 0), std::nullopt);
  EXPECT_EQ(hex_quad("12g4", 0), std::nullopt);
  // Three digits remain from position 1, one too few. A position past the end, as in the next
  // check, must give no value as well.
  EXPECT_EQ(hex_quad("1234", 1), std::nullopt);
  EXPECT_EQ(hex_quad("1234", 9), std::nullopt);
}

}  // namespace
}  // namespace quorlane::agent::modelconfig
