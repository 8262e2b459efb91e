/*
 * Checks the TOML reader and writer against each other: text is decoded to a table, encoded again
 * and compared both as a table and as exact bytes. Two helpers report a failed decode or encode
 * and carry on with an empty result, so most tests can chain them. The later tests cover what is
 * refused and with which message, the nesting and size limits, the conversion to JSON, and root
 * members written in the user's own spelling. The last one checks which router URLs count as
 * loopback.
 */
#include "manager/agent/toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_files.h"

namespace quorlane::agent {
namespace {

using quorlane::testing::fixture;

// Despite the name, a failure doesn't end the test: it is recorded and an empty table comes back,
// so a caller's later checks run on that empty table.
TomlTable decode_or_die(std::string_view text) {
  auto table = decode_toml(text);
  if (!table) ADD_FAILURE() << "not TOML:\n" << text;
  return table.value_or(TomlTable{});
}

std::string encode_or_die(const TomlTable& table) {
  auto text = encode_toml(table);
  if (!text) ADD_FAILURE() << text.error();
  return text.value_or("");
}

// Follows the keys down through nested tables and throws when one is missing. A value on the way
// that isn't a table leaves `current` null, so the next key is reported as missing too. The path
// needs at least one key. The result is a reference, so callers keep the table in a variable.
const TomlValue& at(const TomlTable& table, std::initializer_list<std::string_view> path) {
  const TomlTable* current = &table;
  const TomlValue* value = nullptr;
  for (const auto key : path) {
    value = current ? toml_find(*current, key) : nullptr;
    if (value == nullptr) throw std::runtime_error("missing " + std::string(key));
    current = value->table();
  }
  return *value;
}

TEST(Toml, FixturesSurviveAnEncodeDecodeRoundTrip) {
  for (const char* name : {"codex-config.toml", "codex-managed.toml", "codex-historical.toml"}) {
    SCOPED_TRACE(name);
    const TomlTable original = decode_or_die(fixture(name));
    // An empty table would pass the round trip below without proving anything.
    EXPECT_FALSE(original.empty());
    const std::string text = encode_or_die(original);
    EXPECT_EQ(decode_or_die(text), original) << text;
    // Writing is deterministic: the second writing is the first, byte for byte.
    EXPECT_EQ(encode_or_die(decode_or_die(text)), text);
  }
}

TEST(Toml, EveryKindOfValueKeepsItsKind) {
  const TomlTable original = decode_or_die(fixture("codex-config.toml"));

  // Every kind of value kept its kind.
  EXPECT_EQ(*at(original, {"whole"}).floating(), 3.0);
  EXPECT_EQ(*at(original, {"huge"}).floating(), 1e300);
  // 0xDEADBEEF is 3735928559, more than a signed 32-bit integer holds, so this also shows that
  // integers are wider than that.
  EXPECT_EQ(*at(original, {"hex"}).integer(), 0xDEADBEEF);
  EXPECT_EQ(*at(original, {"last_review"}).date_time(),
            (TomlDateTime{TomlDateTimeKind::OffsetDateTime, "1979-05-27T07:32:00Z"}));
  // 00:32 at -07:00 is the same instant as the 07:32 at Z above, yet the two must stay distinct:
  // the offset is kept as written and not converted to UTC.
  EXPECT_EQ(*at(original, {"offset_review"}).date_time(),
            (TomlDateTime{TomlDateTimeKind::OffsetDateTime, "1979-05-27T00:32:00-07:00"}));
  EXPECT_EQ(*at(original, {"last_local"}).date_time(),
            (TomlDateTime{TomlDateTimeKind::LocalDateTime, "1979-05-27T00:32:00.999999"}));
  EXPECT_EQ(*at(original, {"started"}).date_time(),
            (TomlDateTime{TomlDateTimeKind::LocalDate, "2024-02-29"}));
  EXPECT_EQ(*at(original, {"quiet_hours"}).date_time(),
            (TomlDateTime{TomlDateTimeKind::LocalTime, "22:30:00"}));
  // The project's path is one quoted key, so it is a single step here; its slashes divide nothing.
  EXPECT_EQ(*at(original, {"projects", "/home/dev/work/app", "trust_level"}).string(), "trusted");
  EXPECT_EQ(*at(original, {"mcp_servers", "docs", "env", "nested", "deep"}).integer(), 1);
  EXPECT_TRUE(at(original, {"empty_section"}).table()->empty());
  EXPECT_EQ(at(original, {"hooks"}).array()->size(), 2u);
}

// The input is deliberately out of order: b stands before a, and z before m. The output sorts keys
// within each table, writes plain members before sections, and finishes a section's children
// before its next sibling. The inline table `sub` becomes the section [m.sub]. The table
// only_tables gets no header of its own, because [only_tables.one] already implies it, while
// [empty] needs one to exist at all. [list.deep] belongs to the second list element, so it must
// follow that element's header.
TEST(Toml, LayoutPutsPlainMembersFirstAndSectionsDepthFirst) {
  const TomlTable table = decode_or_die(R"(
b = 1
a = "x"
[z.inner]
k = true
[m]
v = 1.0
sub = { q = 2 }
[only_tables.one]
x = 1
[empty]
[[list]]
n = 1
[[list]]
[list.deep]
y = 2
)");
  EXPECT_EQ(encode_or_die(table),
            "a = \"x\"\n"
            "b = 1\n"
            "\n[empty]\n"
            "\n[[list]]\nn = 1\n"
            "\n[[list]]\n"
            "\n[list.deep]\ny = 2\n"
            "\n[m]\nv = 1.0\n"
            "\n[m.sub]\nq = 2\n"
            "\n[only_tables.one]\nx = 1\n"
            "\n[z.inner]\nk = true\n");
}

TEST(Toml, EmptyTablesKeepTheirHeaders) {
  // A section without keys is the user's; dropping it on a rewrite would lose it.
  TomlTable table;
  // The outer table holds nothing but a table, so only [profiles.empty] is expected; the inner,
  // empty one is what needs the header.
  table["profiles"] = TomlTable{{"empty", TomlTable{}}};
  table["top"] = TomlTable{};
  const std::string text = encode_or_die(table);
  EXPECT_EQ(text, "[profiles.empty]\n\n[top]\n");
  EXPECT_EQ(decode_or_die(text), table);
  // Even an empty document ends with a line feed.
  EXPECT_EQ(encode_or_die(TomlTable{}), "\n");
  EXPECT_EQ(decode_or_die("\n"), TomlTable{});
}

TEST(Toml, KeysAndStringsThatNeedQuoting) {
  TomlTable table;
  table["bare-key_1"] = "plain";
  table[""] = "empty key";
  // Written bare, this key would read back as a table `dotted` holding `key`, so the writer must
  // quote it.
  table["dotted.key"] = "not a path";
  table["caf\xC3\xA9"] = "control \x01 and del \x7F and \"quotes\" \\";
  table["projects"] = TomlTable{{"/home/dev/a b", TomlTable{{"trust_level", "trusted"}}}};
  const std::string text = encode_or_die(table);
  EXPECT_NE(text.find("\"dotted.key\" = "), std::string::npos) << text;
  EXPECT_NE(text.find("[projects.\"/home/dev/a b\"]"), std::string::npos) << text;
  // Control characters can't stand raw in a one-line string, so both U+0001 and U+007F must come
  // out as escapes.
  EXPECT_NE(text.find("\\u0001"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u007F"), std::string::npos) << text;
  EXPECT_EQ(decode_or_die(text), table) << text;
}

TEST(Toml, FloatsStayFloatsAndIntegersAreDecimal) {
  TomlTable table;
  table["one"] = 1.0;
  table["neg_zero"] = -0.0;
  table["big"] = 1e300;
  // The smallest positive double; a writer that rounds its digits carelessly would turn it into
  // zero or another value.
  table["small"] = 5e-324;
  table["inf"] = std::numeric_limits<double>::infinity();
  table["minus_inf"] = -std::numeric_limits<double>::infinity();
  table["nan"] = std::numeric_limits<double>::quiet_NaN();
  // The minimum is spelled as a subtraction because 9223372036854775808 without its sign doesn't
  // fit the type.
  table["int"] = std::int64_t{-9223372036854775807 - 1};
  // Inside an array a table can't have a section, so it is expected in inline form, next to an
  // integer and a float that must not take on each other's type.
  table["mixed"] = TomlArray{1, 2.0, TomlTable{{"k", "v"}}, TomlArray{}};
  const std::string text = encode_or_die(table);
  EXPECT_NE(text.find("one = 1.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("int = -9223372036854775808\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mixed = [1, 2.0, { k = \"v\" }, []]\n"), std::string::npos) << text;
  const TomlTable back = decode_or_die(text);
  // The table holds a NaN, so this passes only with an equality under which NaN matches NaN,
  // unlike the == of double.
  EXPECT_EQ(back, table) << text;
  // -0.0 equals 0.0, so the comparison above can't see a lost sign; the sign bit has to be checked
  // by itself.
  EXPECT_TRUE(std::signbit(*back.at("neg_zero").floating()));
}

TEST(Toml, RefusesMalformedInput) {
  // These cover a missing value, a key and a header given twice, an open string, two members on
  // one line, a byte that isn't UTF-8 and a month 13.
  const char* cases[] = {
      "a = ",
      "a = 1\na = 2",
      "[t]\n[t]",
      "a = \"unterminated",
      "a = 1 b = 2",
      "a = \"\xFF\"",
      "x = 1979-13-01",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_toml(text)) << text;
  // An empty document is valid, so lack of content alone is no reason to refuse.
  EXPECT_TRUE(decode_toml(""));
}

// What the lexical check refuses before the library parses: each gives a reason, and none
// reaches the library's faults (stack exhaustion on deep headers, undefined behaviour on a
// character outside ASCII where white space may stand, an assertion on a control character).
TEST(Toml, RefusesDeepNestingAndStrayCharactersBeforeParsing) {
  // Builds a key of exactly that many segments: dotted(3) is "a.a.a". Another first segment keeps
  // keys under one header from colliding.
  const auto dotted = [](std::size_t segments, std::string_view first = "a") {
    std::string key(first);
    for (std::size_t i = 1; i < segments; ++i) key += ".a";
    return key;
  };
  // nested_arrays(2) gives "x = [[]]" and a line feed.
  const auto nested_arrays = [](std::size_t n) {
    return "x = " + std::string(n, '[') + std::string(n, ']') + "\n";
  };
  const std::string deep = "nesting deeper than 128 levels at line ";
  const std::string stray = "a character outside ASCII outside a string or comment at line ";
  struct Refusal {
    std::string text;
    std::string reason;
  };
  const Refusal cases[] = {
      {"[" + dotted(16000) + "]\n", deep + "1"},
      {"[" + dotted(100000) + "]\n", deep + "1"},
      {dotted(129) + " = 1\n", deep + "1"},
      {"[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", deep + "2"},
      {"[[" + dotted(128) + "]]\n", deep + "1"},
      {nested_arrays(10000), deep + "1"},
      {nested_arrays(129), deep + "1"},
      {"x = " + std::string(10000, '{'), "unexpected character '{' at line 1"},
      {std::string(10000, '['), "unexpected character '[' at line 1"},
      {"\xC3\xA9", stray + "1"},
      {"[profiles.\xE3\x81\x82]", stray + "1"},
      {"a = 1\nb =\xC2\xA0" "2", stray + "2"},
      {"[\x01", "control character U+0001 at line 1"},
      {"a = 1\x7F", "control character U+007F at line 1"},
      {"a = 1\rb = 2", "a carriage return without a line feed at line 1"},
      {"a = 1 # note\x01", "control character U+0001 at line 1"},
      {"a = \"x\x1Fy\"", "control character U+001F at line 1"},
      {"a = '''x\x0Cy'''", "control character U+000C at line 1"},
      {"a = \"\"\"x\ry\"\"\"", "a carriage return without a line feed at line 1"},
      {"a = \"x\ny\"", "a line break inside a one-line string at line 1"},
      {"a = \"open", "unterminated string at line 1"},
  };
  for (const Refusal& c : cases) {
    const auto table = decode_toml(c.text);
    // Stops here on success, since there would be no error to read below. Only 40 characters are
    // shown because the longest input has about 200,000.
    ASSERT_FALSE(table) << c.text.substr(0, 40);
    EXPECT_EQ(table.error(), c.reason) << c.text.substr(0, 40);
  }
  // 128 levels are read, however they are made up.
  const auto at_limit = decode_toml("[" + dotted(100) + "]\n" + dotted(27, "b") + " = [1]\n" +
                                    dotted(28, "c") + " = 2\n" + "y = " + nested_arrays(27).substr(4));
  // Under the 100-segment header, the 28-segment key reaches 128, and so does the 27-segment key
  // with its one array. The substr(4) above cuts off "x = " to leave just the brackets.
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_TRUE(decode_toml(nested_arrays(128)));
  EXPECT_TRUE(decode_toml("[[" + dotted(127) + "]]\n"));
  // Arrays of tables inside arrays of tables nest deeper than their headers show.
  std::string chain;
  // Each header opens an array and a table inside the one before, so 65 headers make 130 levels
  // though the longest has only 65 segments. 64 headers make exactly 128 and are read.
  for (std::size_t n = 1; n <= 65; ++n) chain += "[[" + dotted(n) + "]]\n";
  const auto deep_chain = decode_toml(chain);
  ASSERT_FALSE(deep_chain);
  // No line is named here, unlike in the refusals above: the depth shows only in the nested
  // result, not on one line.
  EXPECT_EQ(deep_chain.error(), "nesting deeper than 128 levels");
  chain.clear();
  for (std::size_t n = 1; n <= 64; ++n) chain += "[[" + dotted(n) + "]]\n";
  EXPECT_TRUE(decode_toml(chain));
}

// Everything the lexical check must step over without a refusal.
TEST(Toml, LexicalCheckPassesValidDocuments) {
  // The byte order mark is a separate literal because the following a would count as a hex digit.
  // Up to two quotes may stand right before a closing triple quote, hence the runs of five; the `b
  // = 1` after them shows that the string ended where it should.
  const char* cases[] = {
      "\xEF\xBB\xBF" "a = 1\n",
      "a = 1\r\nb = [\r\n  2, # two\r\n  3,\r\n]\r\n",
      "# caf\xC3\xA9 \xE3\x81\x82\t comment\n[t] # after a header\n",
      "\"caf\xC3\xA9.x\" . 'y z' . w = \"#[{\xE3\x81\x82\"\n",
      "a = \"quote \\\" and backslash \\\\ then # and [\"\n",
      "a = 'C:\\path\\' # a literal ends at its quote\n",
      "a = \"\"\"two\nlines \"\" with \\\"\"\" quotes\"\"\"\"\"\nb = 1\n",
      "a = '''it's\n'' done'''''\nb = 1\n",
      "a = \"\"\"\\\n  folded\"\"\"\n",
      "d = 1979-05-27 07:32:00Z\ne = 1979-05-27T07:32:00.5-07:00\nf = 07:32:00\ng = 1979-05-27\n",
      "n = [+1, -2, 0xff, 1_000, 1e-3, inf, -nan, true, false]\n",
      "t = { a = 1, b.c = [ { d = 2 }, [] ], e = {} }\n",
      "a = [\n  # leading comment\n  [1, 2],\n  \"x\", # trailing\n]\n",
      "[ spaced . header ]\n[[ list ]]\n[[list]]\n",
      "\"\" = 1\nb.'' = 2\n",
      "a = \"\t tab inside\"\n",
  };
  for (const char* text : cases) {
    const auto table = decode_toml(text);
    EXPECT_TRUE(table) << text << "\n" << (table ? "" : table.error());
  }
}

TEST(Toml, InputAndOutputLimits) {
  // The string alone fills the limit, so the key, quotes and line feed take the input 7 bytes over
  // it.
  std::string big = "a = \"" + std::string(kMaxTomlInputBytes, 'x') + "\"\n";
  EXPECT_FALSE(decode_toml(big));

  TomlTable wide;
  wide["blob"] = std::string(kMaxTomlOutputBytes, 'x');
  const auto refused = encode_toml(wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TOML output exceeds limit");

  // Just under the limit is written.
  TomlTable fits;
  // The key, quotes and line feed take 7 bytes, and the string fills the rest. The output is then
  // exactly the limit, which shows that the limit itself is allowed.
  fits["b"] = std::string(kMaxTomlOutputBytes - std::string_view("b = \"\"\n").size(), 'x');
  const auto written = encode_toml(fits);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), kMaxTomlOutputBytes);
}

TEST(Toml, WriterRefusesTextThatIsNotUtf8) {
  TomlTable table;
  // The byte C3 opens a two-byte character, but 28 can't continue one. The second case does the
  // same for a key, with a byte that UTF-8 never uses.
  table["k"] = std::string("\xC3\x28");
  EXPECT_FALSE(encode_toml(table));
  TomlTable bad_key;
  bad_key[std::string("\xFF")] = 1;
  EXPECT_FALSE(encode_toml(bad_key));
}

TEST(Toml, ValuesConvertToJson) {
  // Floats are expected in plain decimal notation without an exponent, with the fewest digits that
  // identify them: 1.0 becomes "1", and 5e-324 becomes 323 zeros after the point and then a 5. NaN
  // and the infinities still give a text, though JSON has no number for them.
  const auto number = [](TomlValue v) { return toml_value_to_json(v).number_text(); };
  EXPECT_EQ(number(1.0), "1");
  EXPECT_EQ(number(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(number(-1.5e-7), "-0.00000015");
  EXPECT_EQ(number(0.1), "0.1");
  EXPECT_EQ(number(0.0), "0");
  EXPECT_EQ(number(123.456), "123.456");
  EXPECT_EQ(number(1.5e20), "150000000000000000000");
  EXPECT_EQ(number(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(number(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(number(std::int64_t{-42}), "-42");
  EXPECT_EQ(number(std::int64_t{9223372036854775807}), "9223372036854775807");

  const TomlTable table = decode_or_die(R"(
when = 1979-05-27T07:32:00Z
list = ["a", true, 2]
[sub]
x = 1
)");
  // JSON has no date-time, so that value turns into a string of the same text.
  EXPECT_EQ(toml_value_to_json(table),
            json::parse(R"({"list":["a",true,2],"sub":{"x":1},"when":"1979-05-27T07:32:00Z"})")
                .value());
}

// A root member's value as the user wrote it: the text of a number, boolean or date-time, found
// beside comments, other spellings and characters outside ASCII; nothing for a string, an array or
// a member in a table, which are written in their normal form.
TEST(Toml, ARootMembersTextIsFoundAsWritten) {
  // The document is full of decoys: an equals sign in a comment and in a string, a trailing
  // comment, a tab and a carriage return that must not join the text, and an `h` that sits in a
  // table.
  const char* document =
      "# \u00e9t\u00e9 \"quoted\" = 1\n"
      "name = \"\u00e9t\u00e9 = 2\"\n"
      "a = +nan # not a number\n"
      "b=1e3\n"
      "c =   0xDEAD_BEEF\t\n"
      "d = 1979-05-27 07:32:00.5-07:00\n"
      "e = true\r\n"
      "f = [1.0]\n"
      "g = -inf"
      "\n[t]\nh = 1e3\n";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", "+nan"}, {"b", "1e3"}, {"c", "0xDEAD_BEEF"}, {"d", "1979-05-27 07:32:00.5-07:00"},
      {"e", "true"}, {"f", std::nullopt}, {"g", "-inf"}, {"name", std::nullopt},
      {"h", std::nullopt}, {"t", std::nullopt}, {"z", std::nullopt},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(toml_root_text(document, key), text) << key;
  }
  // A member without a value makes the document malformed; the answer is then nothing, as for an
  // absent key.
  EXPECT_EQ(toml_root_text("a = \n", "a"), std::nullopt);
}

// A value's own text reads back as one value on one line, and the writer puts it at its root
// member in place of the value's normal form; a text that is not the member's value, or more than
// one value, is refused.
TEST(Toml, AValuesOwnTextIsWrittenAsGiven) {
  EXPECT_EQ(decode_toml_value("+inf"), TomlValue(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(decode_toml_value("1979-05-27 # when"),
            TomlValue(TomlDateTime{TomlDateTimeKind::LocalDate, "1979-05-27"}));
  // The second text would slip another member into the document if pasted after a key. The array
  // is valid TOML but spans two lines, and a value's text must stay on one.
  for (const char* bad : {"", "1\nb = 2", "1 b = 2", "[1,\n2]", "x"}) {
    EXPECT_EQ(decode_toml_value(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(encode_toml_value(TomlValue(TomlArray{1.0, std::int64_t{2}, "x"})).value(),
            R"([1.0, 2, "x"])");

  TomlTable table;
  TomlTexts written_as;
  // A successful call fills both the table and the texts, which are then passed to the writer
  // together. A refused one, like "1 2" below, leaves no member behind.
  ASSERT_TRUE(put_toml_text(table, written_as, "a", "+nan"));
  ASSERT_TRUE(put_toml_text(table, written_as, "b", "1e3"));
  ASSERT_TRUE(put_toml_text(table, written_as, "c", "{ x = 1 }"));  // normal form: a section
  EXPECT_FALSE(put_toml_text(table, written_as, "d", "1 2"));
  EXPECT_EQ(table.count("d"), 0u);
  table["t"] = TomlTable{{"y", 2}};
  EXPECT_EQ(encode_toml(table, written_as).value(), "a = +nan\nb = 1e3\n\n[c]\nx = 1\n\n[t]\ny = 2\n");
  // Without the texts the same table falls back to normal forms: +nan loses its sign and 1e3
  // becomes 1000.0.
  EXPECT_EQ(encode_toml(table).value(), "a = nan\nb = 1000.0\n\n[c]\nx = 1\n\n[t]\ny = 2\n");
  // "1e4" is a fine value but not the 1000.0 that the table holds for b, so a stale text can't
  // change what is written.
  for (const char* wrong : {"1e4", "1\nc = 2"}) {
    EXPECT_FALSE(encode_toml(table, TomlTexts{{"b", wrong}})) << wrong;
  }
}

TEST(Toml, LoopbackRouterUrl) {
  // Only an IP literal with a port and the exact path /v1 passes. The name localhost, a trailing
  // slash and brackets around an IPv4 address are each enough to fail.
  const std::pair<TomlValue, bool> cases[] = {
      {TomlValue("http://127.0.0.1:19099/v1"), true},
      {TomlValue("http://[::1]:19099/v1"), true},
      {TomlValue("http://127.0.0.1:19099"), false},
      {TomlValue("http://127.0.0.1:19099/v1/"), false},
      {TomlValue("http://127.0.0.1:19099/"), false},
      {TomlValue("http://localhost:19099/v1"), false},
      {TomlValue("http://[127.0.0.1]:19099/v1"), false},
      {TomlValue(std::int64_t{1}), false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(loopback_router_url(&value), expected) << (value.string() ? *value.string() : "?");
  }
  // A null pointer counts as no, so the result of a lookup that found nothing can be passed
  // straight in.
  EXPECT_FALSE(loopback_router_url(nullptr));
}

}  // namespace
}  // namespace quorlane::agent
