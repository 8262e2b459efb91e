#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::json {
namespace {

struct Failure {
  std::string text;
  std::string path;
  std::string rule;
};

void expect_failure(const Failure& c, const ReadOptions& options = {}) {
  auto r = parse(c.text, options);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(r.error().path, c.path) << c.text;
  EXPECT_EQ(r.error().rule, c.rule) << c.text;
}

TEST(JsonRead, SyntaxErrorsReportThePointerOfTheValueOrContainer) {
  const Failure cases[] = {
      {"", "", "json"},
      {"   ", "", "json"},
      {"[", "/0", "json"},
      {"[1,", "/1", "json"},
      {"[1,]", "", "json"},
      {"[1 2]", "", "json"},
      {R"({"a":1,})", "", "json"},
      {R"({"a" 1})", "", "json"},
      {R"({"a":})", "/a", "json"},
      {R"({"a":[tru]})", "/a/0", "json"},
      {R"({"a":{"b":"x)", "/a/b", "json"},
      {"{1:2}", "", "json"},
      {"01", "", "trailing_json"},
      {"[01]", "", "json"},
      {"+1", "", "json"},
      {".5", "", "json"},
      {"1.", "", "json"},
      {"1e", "", "json"},
      {"-", "", "json"},
      {R"("\x")", "", "json"},
      {R"("\u12")", "", "json"},
      {R"("\ud800")", "", "json"},
      {R"("\ud800\u0041")", "", "json"},
      {R"("\udc00")", "", "json"},
      {"\"a\tb\"", "", "json"},
      {"{} x", "", "trailing_json"},
      {"\xEF\xBB\xBF{}", "", "json"},
      {"NaN", "", "json"},
      {"[1e400]", "/0", "number"},
      {"[-1e400]", "/0", "number"},
      {"\"\xC3\x28\"", "", "utf8"},
      {"[\"\xED\xA0\x80\"]", "/0", "utf8"},
  };
  for (const Failure& c : cases) expect_failure(c);
}

TEST(JsonRead, ValuesKeepTheirTextAndOrder) {
  auto v = parse(R"({"z":1.50,"a":[-0,1e-400,18446744073709551615],"e":"\u00e9\ud83d\ude00\/","n":null})");
  ASSERT_TRUE(v.has_value());
  const Object& obj = v->as_object();
  ASSERT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj[0].key, "z");
  EXPECT_EQ(obj[0].value.number_text(), "1.50");
  EXPECT_EQ(obj[1].value.as_array()[0].number_text(), "-0");
  EXPECT_EQ(obj[1].value.as_array()[1].to_double(), 0.0);  // underflow reads as zero
  EXPECT_EQ(obj[1].value.as_array()[2].to_u64(), UINT64_MAX);
  EXPECT_EQ(obj[2].value.as_string(), "\u00e9\U0001F600/");
  EXPECT_TRUE(obj[3].value.is_null());
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(JsonRead, DuplicateNamesRefusedOrLastWins) {
  expect_failure({R"({"a":1,"b":{"c":1,"c":2}})", "/b/c", "duplicate_key"});
  // Escaped spelling of the same name is the same name.
  expect_failure({R"({"a/b":1,"a\/b":2})", "/a~1b", "duplicate_key"});

  ReadOptions last_wins;
  last_wins.duplicates = Duplicates::LastWins;
  auto v = parse(R"({"a":1,"b":2,"a":3})", last_wins);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->as_object()[0].key, "a");
  EXPECT_EQ(v->as_object()[0].value.number_text(), "3");

  // Large objects switch to an index for the duplicate check; both paths must agree.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string dup = big + "\"k7\":0}";
  expect_failure({dup, "/k7", "duplicate_key"});
  auto merged = parse(dup, last_wins);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->as_object().size(), 40u);
  EXPECT_EQ(merged->find("k7")->number_text(), "0");

  // Or every occurrence is kept, in document order.
  ReadOptions keep;
  keep.duplicates = Duplicates::Keep;
  auto all = parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})", keep);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->as_object().size(), 3u);
  EXPECT_EQ(all->as_object()[2].key, "a");
  EXPECT_EQ(all->as_object()[2].value.number_text(), "3");
  EXPECT_EQ(all->find("b")->as_object().size(), 2u);
}

TEST(JsonRead, LimitsAtAndPastTheirBounds) {
  ReadOptions o;
  o.max_bytes = 10;
  EXPECT_TRUE(parse("[1,2,3,45]", o).has_value());
  expect_failure({"[1,2,3,456]", "", "size"}, o);
  expect_failure({"[1,2,3,4567 junk", "", "size"}, o);  // size is checked before syntax

  o = {};
  o.max_string_bytes = 4;
  EXPECT_TRUE(parse(R"(["abcd","\u00e9\u00e9"])", o).has_value());
  expect_failure({R"(["abcde"])", "/0", "string_size"}, o);
  expect_failure({R"(["\u00e9\u00e9a"])", "/0", "string_size"}, o);  // é counts two bytes
  expect_failure({R"({"x":{"abcde":1}})", "/x", "string_size"}, o);  // a name: its object

  o = {};
  o.max_array_elements = 3;
  EXPECT_TRUE(parse("[1,2,3]", o).has_value());
  expect_failure({"[[1,2,3,4]]", "/0", "array_size"}, o);

  o = {};
  o.max_depth = 3;
  EXPECT_TRUE(parse("[[[1]]]", o).has_value());
  expect_failure({"[[[[1]]]]", "/0/0/0", "depth"}, o);
  expect_failure({R"({"a":{"b":{"c":{}}}})", "/a/b/c", "depth"}, o);

  // Deep nesting ends in an error, not a crashed stack.
  std::string deep(100000, '[');
  std::string at;
  for (int i = 0; i < 128; ++i) at += "/0";
  expect_failure({deep, at, "depth"}, ReadOptions{});
}

TEST(JsonRead, ByteOrderMarkRefusedOrSkipped) {
  ReadOptions skip;
  skip.bom = Bom::Skip;
  auto v = parse("\xEF\xBB\xBF {\"a\":1}", skip);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("a")->number_text(), "1");
  expect_failure({"\xEF\xBB\xBF{}", "", "json"});
  // Only a leading mark is skipped.
  expect_failure({" \xEF\xBB\xBF{}", "", "json"}, skip);
}

TEST(JsonRead, StringIsReadIntoOneBufferThatNeverGrows) {
  // A buffer that grows releases the old one unwiped; a private key read from the identity state
  // would leave copies of itself that no later wipe of the value reaches.
  std::string pem = "-----BEGIN PRIVATE KEY-----";
  for (int i = 0; i < 8; ++i) pem += "\\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg";
  auto v = parse("[\"" + pem + "\"]");
  ASSERT_TRUE(v.has_value());
  const std::string& read = v->as_array().front().as_string();
  EXPECT_EQ(read.size(), pem.size() - 8);
  EXPECT_LE(read.capacity(), pem.size());
}

TEST(JsonRead, ByteArraysGoStraightIntoBytesUnderTheSameRules) {
  constexpr std::string_view kAt[] = {"/r/bytes", "/r/0"};
  const auto read = [&](std::string_view text, ByteArray& into, ReadOptions o = {}) {
    o.byte_arrays = kAt;
    o.byte_array = &into;
    return parse(text, o);
  };

  // Byte values into the buffer, an empty array in their place; the rest of the tree as read.
  ByteArray bytes;
  auto v = read(R"({"r":{"bytes":[0, 7 ,255],"n":[300]}})", bytes);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(bytes.at, "/r/bytes");
  EXPECT_EQ(bytes.bytes, std::string("\x00\x07\xff", 3));
  EXPECT_FALSE(bytes.stray);
  EXPECT_EQ(*v, *parse(R"({"r":{"bytes":[],"n":[300]}})"));

  // Only the first array at a pointer; digits name an element, not a member.
  struct Taken {
    std::string text;
    std::string at;
    std::string bytes;
  };
  const Taken taken[] = {
      {R"({"r":[[1,2],[3]]})", "/r/0", "\x01\x02"},
      {R"({"r":{"0":[1]}})", "", ""},
      {R"({"r":{"bytes":[1],"bytes":[2]}})", "/r/bytes", "\x01"},
      {R"({"r":{"bytes":[]}})", "/r/bytes", ""},
      {R"({"x":{"bytes":[1]}})", "", ""},
      {R"([{"r":{"bytes":[1]}}])", "", ""},
  };
  for (const Taken& c : taken) {
    ByteArray into;
    ReadOptions keep;
    keep.duplicates = Duplicates::Keep;
    ASSERT_TRUE(read(c.text, into, keep).has_value()) << c.text;
    EXPECT_EQ(into.at, c.at) << c.text;
    EXPECT_EQ(into.bytes, c.bytes) << c.text;
  }

  // The first element that is not an integer from 0 to 255 is kept as read, with its index.
  struct Stray {
    std::string elements;
    std::size_t index;
    Value value;
  };
  const Stray strays[] = {
      {"1,256,2", 1, Value(256)},
      {"-0", 0, Value::number_text("-0")},
      {"1.0", 0, Value::number_text("1.0")},
      {"2e0", 0, Value::number_text("2e0")},
      {"1000", 0, Value(1000)},
      {"1,\"7\"", 1, Value("7")},
      {"null,-1", 0, Value()},
      {"4,[5]", 1, Value(Array{Value(5)})},
      {"0,0,0,2e0,9", 3, Value::number_text("2e0")},
      {"7,9,10.5", 2, Value::number_text("10.5")},
      {"7,99,255,256", 3, Value(256)},
      {"7, 1000", 1, Value(1000)},
  };
  for (const Stray& c : strays) {
    ByteArray into;
    ASSERT_TRUE(read(R"({"r":{"bytes":[)" + c.elements + "]}}", into).has_value()) << c.elements;
    ASSERT_TRUE(into.stray) << c.elements;
    EXPECT_EQ(into.stray->first, c.index) << c.elements;
    EXPECT_EQ(into.stray->second, c.value) << c.elements;
  }

  // A text that fails fails alike, wherever it meets a rule.
  ReadOptions small;
  small.max_array_elements = 3;
  small.max_depth = 3;
  const std::string failing[] = {
      R"({"r":{"bytes":[1,]}})", R"({"r":{"bytes":[01]}})", R"({"r":{"bytes":[1 2]}})",
      R"({"r":{"bytes":[1,2)",   R"({"r":{"bytes":[1,2,3,4]}})", R"({"r":{"bytes":[[1]]}})",
      R"({"r":{"bytes":[1,"\x"]}})", R"({"r":{"bytes":[1e999]}})", R"({"r":{"bytes":[1]} x)",
      R"({"r":{"bytes":[1,2,01]}})", R"({"r":{"bytes":[1,2,]}})",   R"({"r":{"bytes":[1,2,,3]}})",
      R"({"r":{"bytes":[1,2,3,-]}})", R"({"r":{"bytes":[0,0,0 ,0]}})", R"({"r":{"bytes":[9,9]})",
  };
  for (const std::string& text : failing) {
    ByteArray into;
    auto taken_read = read(text, into, small);
    auto plain = parse(text, small);
    ASSERT_FALSE(taken_read.has_value()) << text;
    ASSERT_FALSE(plain.has_value()) << text;
    EXPECT_EQ(taken_read.error().path, plain.error().path) << text;
    EXPECT_EQ(taken_read.error().rule, plain.error().rule) << text;
    EXPECT_EQ(taken_read.error().offset, plain.error().offset) << text;
  }
}

TEST(JsonNumbers, IntegerRangesAreExact) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", 0, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt},
  };
  for (const Case& c : cases) {
    Value v = Value::number_text(c.text);
    EXPECT_EQ(v.to_i64(), c.i64) << c.text;
    EXPECT_EQ(v.to_u64(), c.u64) << c.text;
  }
  EXPECT_EQ(Value(UINT64_MAX).number_text(), "18446744073709551615");
  EXPECT_EQ(Value(INT64_MIN).number_text(), "-9223372036854775808");
  EXPECT_EQ(Value(1.0).number_text(), "1.0");
  EXPECT_EQ(Value(0.1).number_text(), "0.1");
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(parse_double("1e-400"), 0.0);
  EXPECT_FALSE(parse_double("1e400"));
  EXPECT_FALSE(parse_double("0.0001e400"));
  EXPECT_EQ(parse_double("0.000000000000000000000000000001e330"), 1e300);
}

TEST(JsonValue, EqualityIgnoresMemberOrderButNotNumberSpelling) {
  EXPECT_EQ(*parse(R"({"a":1,"b":[true,null]})"), *parse(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1.0})"));
  EXPECT_NE(*parse(R"([1,2])"), *parse(R"([2,1])"));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})"));
  EXPECT_NE(Value("1"), Value(1));
}

TEST(JsonPointer, EscapesTildeThenSlash) {
  EXPECT_EQ(pointer("", "a/b~c"), "/a~1b~0c");
  EXPECT_EQ(pointer("/x", "~1"), "/x/~01");
  EXPECT_EQ(pointer("/x", std::size_t{3}), "/x/3");
  EXPECT_EQ(pointer("", ""), "/");
}

TEST(JsonWrite, EscapesOnlyQuotesBackslashAndControls) {
  std::string s = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\u00e9\u2028";
  s.push_back('\0');
  EXPECT_EQ(write(Value(s)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e9\u2028\\u0000\"");
}

TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // A text built from outside bytes (a file name in an error message) must still give JSON that
  // a strict reader takes.
  const Value v = Object{{"k\xff", Value("a\xC3" "(b\xED\xA0\x80" "c\xE2\x82")}};
  const std::string text = write(v);
  EXPECT_EQ(text, "{\"k\uFFFD\":\"a\uFFFD(b\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFD\"}");
  EXPECT_TRUE(parse(text).has_value()) << parse(text).error().describe();
}

TEST(JsonWrite, CompactAndIndentedInDeclaredOrSortedOrder) {
  Value v = Object{{"b", Value(1)},
                   {"a", Value(Array{Value(true), Value(), Value(Object{})})},
                   {"c", Value(Object{{"y", Value("x")}, {"x", Value(Array{})}})}};
  EXPECT_EQ(write(v), R"({"b":1,"a":[true,null,{}],"c":{"y":"x","x":[]}})");
  EXPECT_EQ(write(v, {.sort_keys = true}), R"({"a":[true,null,{}],"b":1,"c":{"x":[],"y":"x"}})");
  EXPECT_EQ(write(v, {.sort_keys = true, .indent = true}),
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {\n"
            "    \"x\": [],\n"
            "    \"y\": \"x\"\n"
            "  }\n"
            "}");
  // Sorting is by bytes: upper case before lower case, shorter prefix first.
  Value keys = Object{{"a", Value(1)}, {"B", Value(2)}, {"aa", Value(3)}, {"", Value(4)}};
  EXPECT_EQ(write(keys, {.sort_keys = true}), R"({"":4,"B":2,"a":1,"aa":3})");
}

TEST(JsonWrite, RoundTripsWhatItReads) {
  const std::string text =
      R"({"k":[1,-0,1.50,1E+2,18446744073709551615,"\u00e9\ud83d\ude00",{"":null}],"t":false})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), R"({"k":[1,-0,1.50,1E+2,18446744073709551615,"é😀",{"":null}],"t":false})");
  EXPECT_EQ(*parse(write(*v)), *v);
}

}  // namespace
}  // namespace quorlane::json
