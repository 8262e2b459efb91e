/*
 * Checks how a Schema turns JSON into a struct and back. Sample has fields declared required,
 * optional, defaulted and omit_empty, and read_sample reads text into it with the schema that
 * sample_schema picks for the wanted options. A failed read gives an Error, whose path and rule
 * the tests compare. The write tests compare exact text, so the order in which a schema lists its
 * fields matters in both directions.
 */
#include "common/json_record.h"

#include <gtest/gtest.h>

namespace quorlane::json {
namespace {

struct Inner {
  std::string name;
  // The inners field of Sample names no schema for its elements; Inner supplies it through this
  // static member.
  static const Schema<Inner>& json_schema() {
    static const Schema<Inner> s("Inner", {required("name", &Inner::name)});
    return s;
  }
};

struct Sample {
  std::string id;
  std::optional<bool> flag;
  std::map<std::string, std::string> modes;
  std::optional<std::vector<Inner>> inners;
  std::uint32_t small = 0;
  std::string note;
  std::int64_t limit = 0;
};

const Schema<Sample>& sample_schema(Positional positional, Unknown unknown = Unknown::Refuse) {
  // This order is also the order of the values in the positional form and of the members when
  // written. The three schemas share the list and differ only in their options.
  static const std::vector<Field<Sample>> fields = {
      required("id", &Sample::id),           optional("flag", &Sample::flag),
      defaulted("modes", &Sample::modes),    optional("inners", &Sample::inners),
      required("small", &Sample::small),     omit_empty("note", &Sample::note),
      defaulted("limit", &Sample::limit),
  };
  static const Schema<Sample> strict("Sample", fields, {Unknown::Refuse, Positional::Refuse});
  static const Schema<Sample> positional_form("Sample", fields,
                                              {Unknown::Refuse, Positional::Accept});
  static const Schema<Sample> lenient("Sample", fields, {Unknown::Skip, Positional::Refuse});
  // Skip is looked at first, so with it the positional argument has no effect and arrays stay
  // refused.
  if (unknown == Unknown::Skip) return lenient;
  return positional == Positional::Accept ? positional_form : strict;
}

std::expected<Sample, Error> read_sample(std::string_view text,
                                         Positional positional = Positional::Refuse,
                                         Unknown unknown = Unknown::Refuse) {
  return read(text, sample_schema(positional, unknown));
}

TEST(JsonRecord, ReadsDeclaredFieldsWithTheirPresenceRules) {
  auto r = read_sample(R"({"small":7,"id":"x","flag":null,"inners":[{"name":"n"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->id, "x");
  EXPECT_FALSE(r->flag.has_value());  // null means not given
  EXPECT_TRUE(r->modes.empty());       // absent means the default
  ASSERT_TRUE(r->inners.has_value());
  EXPECT_EQ((*r->inners)[0].name, "n");
  EXPECT_EQ(r->small, 7u);
  EXPECT_EQ(r->limit, 0);
}

TEST(JsonRecord, FailuresNameTheMemberAndRule) {
  struct Case {
    std::string text;
    std::string path;
    std::string rule;
  };
  // The path leads to the failing member, so /inners/1/name is in the second element, and it is
  // empty when the whole document has the wrong form. For small, 4294967296 is one past the 32-bit
  // maximum and fails as "value", like -1, while 1.5 and 1e2 fail as "type", although 1e2 equals
  // 100.
  const Case cases[] = {
      {R"({"small":1})", "/id", "missing"},
      {R"({"id":"x","small":1,"other":1})", "/other", "unknown"},
      {R"({"id":5,"small":1})", "/id", "type"},
      {R"({"id":null,"small":1})", "/id", "type"},
      {R"({"id":"x","small":1,"modes":null})", "/modes", "type"},
      {R"({"id":"x","small":1,"modes":{"a":1}})", "/modes/a", "type"},
      {R"({"id":"x","small":1,"inners":[{"name":"a"},{}]})", "/inners/1/name", "missing"},
      {R"({"id":"x","small":4294967296})", "/small", "value"},
      {R"({"id":"x","small":-1})", "/small", "value"},
      {R"({"id":"x","small":1.5})", "/small", "type"},
      {R"({"id":"x","small":1e2})", "/small", "type"},
      {R"({"id":"x","small":"1"})", "/small", "type"},
      {R"({"id":"x","small":1,"flag":"yes"})", "/flag", "type"},
      {R"(["x",null,{},null,1,"",0])", "", "type"},  // positional form not accepted here
      {R"("x")", "", "type"},
  };
  for (const Case& c : cases) {
    auto r = read_sample(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_EQ(r.error().rule, c.rule) << c.text;
    // The detail names the outer schema even when the failure lies inside an Inner.
    EXPECT_NE(r.error().detail.find("Sample"), std::string::npos) << r.error().detail;
  }
  // A hand-built object may repeat a member; the reader still refuses it.
  Value twice = Object{{"id", Value("a")}, {"id", Value("b")}, {"small", Value(1)}};
  // This read takes a built Value, not text, so the duplicate is caught by the schema itself.
  auto r = sample_schema(Positional::Refuse).read(twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rule, "duplicate_key");
}

TEST(JsonRecord, UnknownMembersSkippedWhenLenient) {
  auto r = read_sample(R"({"id":"x","small":1,"other":{"deep":[1]}})", Positional::Refuse,
                       Unknown::Skip);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "x");
}

TEST(JsonRecord, PositionalFormNeedsEveryValueButATrailingDefault) {
  auto full = read_sample(R"(["x",true,{"claude":"merge"},null,3,"n",9])", Positional::Accept);
  ASSERT_TRUE(full.has_value()) << full.error().describe();
  EXPECT_EQ(full->flag, true);
  EXPECT_EQ(full->modes.at("claude"), "merge");
  EXPECT_EQ(full->limit, 9);

  // Six values for seven fields: only limit, a defaulted field at the end, is left out.
  auto short_one = read_sample(R"(["x",null,{},null,3,""])", Positional::Accept);
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(short_one->limit, 0);

  // Five values would also leave out note, which omit_empty does not allow here; eight are one too
  // many.
  for (const char* text : {R"(["x",null,{},null,3])", R"(["x",null,{},null,3,"",0,1])", "[]"}) {
    auto r = read_sample(text, Positional::Accept);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().rule, "length") << text;
  }
  auto bad = read_sample(R"(["x",null,{},null,"3",""])", Positional::Accept);
  ASSERT_FALSE(bad.has_value());
  // The error names the member, not its index 4 in the array.
  EXPECT_EQ(bad.error().path, "/small");
}

TEST(JsonRecord, DefaultedOptionalMayTrailAPositionalFormAndReadsNullAsEmpty) {
  struct Call {
    std::string id;
    std::optional<Value> params;
  };
  static const Schema<Call> schema("Call",
                                   {required("id", &Call::id), defaulted("params", &Call::params)},
                                   {Unknown::Refuse, Positional::Accept});
  struct Case {
    std::string_view text;
    std::optional<Value> params;
  };
  const Case cases[] = {
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":"a","params":null})", std::nullopt},
      {R"({"id":"a","params":{"k":1}})", Value(Object{{"k", Value(1)}})},
      {R"(["a"])", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {R"(["a",[]])", Value(Array{})},
  };
  // Null and absent both read as nullopt in either form, but an empty array is a value and is
  // kept.
  for (const Case& c : cases) {
    auto r = read(c.text, schema);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().describe();
    EXPECT_EQ(r->params, c.params) << c.text;
  }
  EXPECT_FALSE(read(R"(["a",null,1])", schema).has_value());
  // An empty defaulted field is written as null, whereas the optional ones in Sample are left out.
  EXPECT_EQ(write(schema.write(Call{"a", std::nullopt})), R"({"id":"a","params":null})");
}

TEST(JsonRecord, WritesDeclaredOrderAndOmitsWhatIsNotSet) {
  Sample s;
  s.id = "x";
  s.small = 2;
  // The unset flag and inners and the empty note are left out; modes and limit are written even at
  // their defaults.
  EXPECT_EQ(write(sample_schema(Positional::Refuse).write(s)),
            R"({"id":"x","modes":{},"small":2,"limit":0})");
  // Both false and an empty list count as set, so they are written. The modes come out sorted by
  // key because they are held in a std::map.
  s.flag = false;
  s.inners = std::vector<Inner>{};
  s.note = "n";
  s.modes = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(write(sample_schema(Positional::Refuse).write(s)),
            R"({"id":"x","flag":false,"modes":{"a":"1","b":"2"},"inners":[],"small":2,"note":"n","limit":0})");
}

}  // namespace
}  // namespace quorlane::json
