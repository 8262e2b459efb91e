#include "desktop/agent/model_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorlane::desktop::model_config {
namespace {

std::string read_text_form(std::string_view text) {
  auto config = read_text(text);
  return config ? "ok" : config.error().message;
}

const std::string kRoles =
    R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})";

std::string claude(std::string_view members) {
  return R"({"version":1,"claude":{)" + std::string(members) + "}}";
}
std::string claude_role(std::string_view role) {
  return claude(R"("primary":{"model":"m"},"haiku":)" + std::string(role) +
                R"(,"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})");
}
std::string opencode_model(std::string_view model) {
  return R"({"version":1,"opencode":{"default_model":"m","models":{"m":)" + std::string(model) + "}}}";
}
std::string codex(std::string_view members) {
  return R"({"version":1,"codex":{)" + std::string(members) + "}}";
}

const std::string kClaudeRoleError = "data did not match any variant of untagged enum ClaudeRole";
const std::string kInterleavedError = "data did not match any variant of untagged enum Interleaved";

struct ReadCase {
  std::string input;
  std::string text;   // the text form's result
  std::string value;  // the value form's result; empty: the same as the text form's
};

TEST(ModelConfigRead, TextAndValueForms) {
  const std::string with_roles = R"("primary":{"model":"m"},)" + kRoles;
  const std::vector<ReadCase> cases = {
      {R"({"version":1})", "ok", ""},
      {R"({"version":1,"claude":null,"codex":null})", "ok", ""},
      {R"({})", "missing field `version`", ""},
      {R"({"version":null})", "invalid type: null, expected u8", ""},
      {R"({"version":256})", "invalid value: integer `256`, expected u8", ""},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u8", ""},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u8", ""},
      {R"({"version":"1"})", R"(invalid type: string "1", expected u8)", ""},
      {R"({"version":1,"Claude":{}})",
       "unknown field `Claude`, expected one of `version`, `claude`, `opencode`, `codex`", ""},
      {R"(42)", "invalid type: integer `42`, expected struct ModelConfig", ""},
      {R"("x")", R"(invalid type: string "x", expected struct ModelConfig)", ""},
      // Positional forms: every key needs its element; surplus elements differ by form.
      {R"([1,null,null,null])", "ok", ""},
      {R"([1])", "invalid length 1, expected struct ModelConfig with 4 elements", ""},
      {R"([1,null,null,null,null])", "trailing characters", "invalid length 5, expected fewer elements in array"},
      // Members are visited in document order from text, in byte order from a value.
      {R"({"zzz":1,"version":"x"})",
       "unknown field `zzz`, expected one of `version`, `claude`, `opencode`, `codex`",
       R"(invalid type: string "x", expected u8)"},
      {R"({"version":1,"version":1})", "duplicate field `version`", "ok"},

      // Claude.
      {claude(R"("primary":{"model":"m"},"haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true})"),
       "missing field `opus`", ""},
      {claude(""), "missing field `primary`", ""},
      {claude(R"("bogus":1)"),
       "unknown field `bogus`, expected one of `primary`, `haiku`, `sonnet`, `opus`, `fable`, "
       "`context_window`, `max_output_tokens`, `extra`",
       ""},
      {claude(with_roles + R"(,"fable":null)"), "ok", ""},
      {claude(R"("primary":{"model":"m"},"haiku":null,"sonnet":[true],"opus":[true])"), kClaudeRoleError, ""},
      {claude_role(R"([true])"), "ok", ""},
      {claude_role(R"({"inherit_primary":false})"), "ok", ""},
      {claude_role(R"({"model":"x"})"), "ok", ""},
      {claude_role(R"({"model":"x","name":null,"context":"1m"})"), "ok", ""},
      {claude_role(R"(["x",null,null])"), "ok", ""},
      {claude_role(R"({"inherit_primary":true,"model":"x"})"), kClaudeRoleError, ""},
      {claude_role(R"({})"), kClaudeRoleError, ""},
      {claude_role(R"([])"), kClaudeRoleError, ""},
      {claude_role(R"("x")"), kClaudeRoleError, ""},
      {claude_role(R"(true)"), kClaudeRoleError, ""},
      {claude_role(R"({"model":"x","context":"2m"})"), kClaudeRoleError, ""},
      // The same faults in the plain `primary` give the specific message.
      {claude(R"("primary":{"model":"m","context":"2m"},)" + kRoles), "unknown variant `2m`, expected `1m`", ""},
      {claude(R"("primary":{"model":"m","context":"1M"},)" + kRoles), "unknown variant `1M`, expected `1m`", ""},
      {claude(R"("primary":{"inherit_primary":true},)" + kRoles),
       "unknown field `inherit_primary`, expected one of `model`, `name`, `context`", ""},
      {claude(R"("primary":{"model":"m","context":{"1m":null}},)" + kRoles), "ok", ""},
      {claude(R"("primary":{"model":"m","context":{"1m":1}},)" + kRoles),
       "invalid type: integer `1`, expected unit variant", ""},
      {claude(R"("primary":{"model":"m","context":{}},)" + kRoles),
       "invalid value: map, expected map with a single key", ""},
      {claude(R"("primary":{"model":"m","context":5},)" + kRoles),
       "invalid type: integer `5`, expected string or map", ""},
      {claude(with_roles + R"(,"extra":{"a":"x","b":"y"})"), "ok", ""},
      {claude(with_roles + R"(,"extra":{"a":1})"), "invalid type: integer `1`, expected a string", ""},
      {claude(with_roles + R"(,"extra":[])"), "invalid type: sequence, expected a map", ""},
      {claude(with_roles + R"(,"extra":{"a":"x","a":"y"})"), "ok", ""},
      {claude(R"("primary":{"model":"m"},"primary":{"model":"m"},)" + kRoles), "duplicate field `primary`", "ok"},
      {claude(with_roles + R"(,"context_window":18446744073709551615)"), "ok", ""},
      {claude(with_roles + R"(,"context_window":0)"), "ok", ""},
      {claude(with_roles + R"(,"context_window":5.0)"), "invalid type: floating point `5.0`, expected u64", ""},
      {claude(with_roles + R"(,"context_window":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64", ""},

      // Codex.
      {codex(R"("model":"m","reasoning_effort":null)"), "ok", ""},
      {codex(""), "missing field `model`", ""},
      {codex(R"("model":null)"), "invalid type: null, expected a string", ""},
      {codex(R"("Model":"m")"),
       "unknown field `Model`, expected one of `model`, `reasoning_effort`, `reasoning_summary`, "
       "`verbosity`, `context_window`, `auto_compact_token_limit`, `extra`",
       ""},
      {codex(R"("model":"m","context_window":-1)"), "invalid value: integer `-1`, expected u64", ""},
      {R"({"version":1,"codex":["m",null,null,null,null,null,null]})", "ok", ""},
      {R"({"version":1,"codex":["m"]})", "invalid length 1, expected struct CodexConfig with 7 elements", ""},
      {codex(R"("model":"m","model":"n")"), "duplicate field `model`", "ok"},

      // opencode.
      {opencode_model("{}"), "ok", ""},
      {opencode_model(R"({"temperature":0.7})"), "invalid type: floating point `0.7`, expected a boolean", ""},
      {opencode_model(R"({"limit":{"context":1,"output":2}})"), "ok", ""},
      {opencode_model(R"({"limit":[1,null,2]})"), "ok", ""},
      {opencode_model(R"({"limit":{"context":1}})"), "missing field `output`", ""},
      {opencode_model(R"({"limit":{}})"), "missing field `context`", ""},
      {opencode_model(R"({"limit":{"bogus":1}})"),
       "unknown field `bogus`, expected one of `context`, `input`, `output`", ""},
      {opencode_model(R"({"limit":{"zz":1,"context":"x"}})"),
       "unknown field `zz`, expected one of `context`, `input`, `output`",
       R"(invalid type: string "x", expected u64)"},
      {opencode_model(R"({"modalities":{}})"), "ok", ""},
      {opencode_model(R"({"modalities":[]})"), "ok", ""},
      {opencode_model(R"({"modalities":[["text"]]})"), "ok", ""},
      {opencode_model(R"({"modalities":[[],[],[]]})"), "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {opencode_model(R"({"modalities":{"input":null}})"), "invalid type: null, expected a sequence", ""},
      {opencode_model(R"({"modalities":{"input":["text","text"]}})"), "ok", ""},
      {opencode_model(R"({"interleaved":true})"), "ok", ""},
      {opencode_model(R"({"interleaved":false})"), "ok", ""},
      {opencode_model(R"({"interleaved":null})"), "ok", ""},
      {opencode_model(R"({"interleaved":{"field":"reasoning"}})"), "ok", ""},
      {opencode_model(R"({"interleaved":["reasoning"]})"), "ok", ""},
      {opencode_model(R"({"interleaved":{"field":"r","x":1}})"), kInterleavedError, ""},
      {opencode_model(R"({"interleaved":{"field":"r","field":"s"}})"), kInterleavedError, "ok"},
      {opencode_model(R"({"interleaved":{}})"), kInterleavedError, ""},
      {opencode_model(R"({"interleaved":[]})"), kInterleavedError, ""},
      {opencode_model(R"({"interleaved":["a","b"]})"), kInterleavedError, ""},
      {opencode_model(R"({"interleaved":"reasoning"})"), kInterleavedError, ""},
      {opencode_model(R"({"interleaved":1})"), kInterleavedError, ""},
      {opencode_model(R"({"options":[]})"), "invalid type: sequence, expected a map", ""},
      {opencode_model(R"({"variants":{"v":1}})"), "invalid type: integer `1`, expected a map", ""},
      {R"({"version":1,"opencode":{"default_model":"m","models":null}})", "invalid type: null, expected a map", ""},
      {R"({"version":1,"opencode":["m",{}]})", "ok", ""},
      {R"({"version":1,"opencode":["m"]})", "invalid length 1, expected struct OpenCodeConfig with 2 elements", ""},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_text_form(c.input), c.text) << "text: " << c.input;
    // A value holds each name once: the value form of a text with a repeated name is that text
    // read with the later value kept.
    auto once = json::parse(c.input, json::ReadOptions{.duplicates = json::Duplicates::LastWins});
    ASSERT_TRUE(once) << c.input;
    auto config = read(*once);
    EXPECT_EQ(config ? "ok" : config.error().message, c.value.empty() ? c.text : c.value) << "value: " << c.input;
  }
}

TEST(ModelConfigRead, RepeatedNamesInMapsKeepTheLaterValue) {
  auto config = read_text(
      R"({"version":1,"opencode":{"default_model":"m","models":{"m":{"name":"first"},"m":{"name":"second"}}}})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->opencode->models.at("m").name, "second");

  config = read_text(R"({"version":1,"codex":{"model":"m","extra":{"b":{"x":1,"x":2},"a":true,"b":{"y":3}}}})");
  ASSERT_TRUE(config) << config.error().message;
  // Free objects keep each name once, in byte order, the later value, at every depth.
  EXPECT_EQ(json::write(*config->codex->extra), R"({"a":true,"b":{"y":3}})");
}

TEST(ModelConfigRead, TextFormLimits) {
  EXPECT_EQ(read_text_form("{\"version\":1}\n"), "ok");
  EXPECT_EQ(read_text_form(" \t\r\n{\"version\":1} \t\r\n"), "ok");
  EXPECT_EQ(read_text_form("{\"version\":1}x"), "trailing characters at line 1 column 14");
  EXPECT_EQ(read_text_form("{\"version\":1}\n{}"), "trailing characters at line 2 column 1");
  EXPECT_NE(read_text_form("\xEF\xBB\xBF{\"version\":1}"), "ok");
  EXPECT_NE(read_text_form("\f{\"version\":1}"), "ok");
  EXPECT_NE(read_text_form("{\"version\":1,}"), "ok");
  EXPECT_NE(read_text_form("{\"version\":1 /* c */}"), "ok");

  // 127 levels of nesting read, the record's own three included; one more does not.
  const auto nested = [](int levels) {
    return codex(R"("model":"m","extra":{"k":)" + std::string(levels, '[') + std::string(levels, ']') + "}");
  };
  EXPECT_EQ(read_text_form(nested(124)), "ok");
  EXPECT_EQ(read_text_form(nested(125)).rfind("recursion limit exceeded", 0), 0u);

  // A text nested 100,000 deep is refused without exhausting the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(read_text_form(deep).rfind("recursion limit exceeded", 0), 0u);
  EXPECT_EQ(import_json(deep, {}, {}).error().details(), (contract::error::ErrorDetails{"/", "json"}));
}

// --- Validation ----------------------------------------------------------------------------------

struct Rule {
  std::string path;
  std::string rule;
};

std::optional<Rule> check(std::string_view text, std::vector<std::string> agents,
                          std::vector<std::string> catalog = {"m", "n", "m[1m]"}) {
  auto config = read_text(text);
  if (!config) return Rule{"unreadable", config.error().message};
  auto valid = validate(*config, agents, catalog);
  if (valid) return std::nullopt;
  EXPECT_EQ(valid.error().code(), "MODEL_CONFIG_INVALID");
  EXPECT_EQ(valid.error().message(), "Agent model configuration is invalid");
  return Rule{valid.error().details()->path, valid.error().details()->rule};
}

std::string nested_object(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += R"({"k":)";
  out += "1";
  for (int i = 0; i < levels; ++i) out += "}";
  return out;
}

std::string nested_array(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string numbers(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += i == 0 ? "1" : ",1";
  return out + "]";
}

TEST(ModelConfigValidate, FirstRuleBroken) {
  const std::string good_claude = claude(R"("primary":{"model":"m"},)" + kRoles);
  const std::string claude_with = R"({"version":1,"claude":{"primary":{"model":"m"},)" + kRoles + ",";
  const std::string claude_cw = claude_with + R"("context_window":)";
  struct Case {
    std::string config;
    std::vector<std::string> agents;
    std::optional<std::string> path;  // none: valid
    std::string rule;
  };
  const std::vector<Case> cases = {
      {good_claude, {"claude"}, std::nullopt, ""},
      {R"({"version":2,"claude":{"primary":{"model":" bad"},"haiku":{"inherit_primary":false},"sonnet":[true],"opus":[true]}})",
       {"codex"}, "/version", "const"},
      {R"({"version":1,"claude":{"primary":{"model":"m"},)" + kRoles + R"(},"codex":{"model":"m"}})", {"claude"}, "/",
       "agent_scope"},
      {good_claude, {"claude", "codex"}, "/", "agent_scope"},
      {claude(R"("primary":{"model":"m[1m]"},)" + kRoles), {"claude"}, "/claude/primary/model", "base_model"},
      {claude(R"("primary":{"model":"m[1M]"},)" + kRoles), {"claude"}, "/claude/primary/model", "catalog_model"},
      {claude(R"("primary":{"model":" m"},)" + kRoles), {"claude"}, "/claude/primary/model", "base_model"},
      {claude(R"("primary":{"model":"m\tn"},)" + kRoles), {"claude"}, "/claude/primary/model", "base_model"},
      {claude(R"("primary":{"model":""},)" + kRoles), {"claude"}, "/claude/primary/model", "base_model"},
      {claude(R"("primary":{"model":"x"},)" + kRoles), {"claude"}, "/claude/primary/model", "catalog_model"},
      {claude(R"("primary":{"model":"m","name":""},)" + kRoles), {"claude"}, "/claude/primary/model",
       "non_empty_name"},
      {claude(R"("primary":{"model":"m","name":"a\u0085"},)" + kRoles), {"claude"}, "/claude/primary/model",
       "non_empty_name"},
      {claude_role(R"({"inherit_primary":false})"), {"claude"}, "/claude/haiku", "one_of"},
      {claude_role(R"({"model":"x"})"), {"claude"}, "/claude/haiku/model", "catalog_model"},
      {claude_with + R"("fable":{"inherit_primary":false}}})", {"claude"}, "/claude/fable", "one_of"},
      {claude_cw + "0}}", {"claude"}, "/claude/context_window", "positive_integer"},
      {claude_cw + "9007199254740992}}", {"claude"}, "/claude/context_window", "positive_integer"},
      {claude_cw + "9007199254740991}}", {"claude"}, std::nullopt, ""},
      {claude_with + R"("max_output_tokens":0}})", {"claude"}, "/claude/max_output_tokens", "positive_integer"},
      {claude_with + R"("context_window":100,"max_output_tokens":100}})", {"claude"}, "/claude/max_output_tokens",
       "integer_relationship"},
      {claude_with + R"("context_window":100,"max_output_tokens":99}})", {"claude"}, std::nullopt, ""},
      {claude(R"("primary":{"model":"m","context":"1m"},)" + kRoles + R"(,"context_window":100)"), {"claude"},
       "/claude/primary/context", "context_conflict"},
      {claude(R"("primary":{"model":"m"},"haiku":[true],"sonnet":{"model":"n","context":"1m"},"opus":[true],"context_window":100)"),
       {"claude"}, "/claude/sonnet/context", "context_conflict"},
      {claude(R"("primary":{"model":"m"},"haiku":[true],"sonnet":{"model":"n","context":"1m"},"opus":[true])"),
       {"claude"}, std::nullopt, ""},
      {claude_with + R"("extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":""}}})", {"claude"}, std::nullopt, ""},
      {claude_with + R"("extra":{"OTHER":"x"}}})", {"claude"}, "/claude/extra", "allowlist"},
      {claude_with + R"("extra":{"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":")" + std::string(16'385, 'x') +
           "\"}}}",
       {"claude"}, "/claude/extra", "allowlist"},

      // opencode.
      {opencode_model("{}"), {"opencode"}, std::nullopt, ""},
      {R"({"version":1,"opencode":{"default_model":"m","models":{}}})", {"opencode"}, "/opencode/default_model",
       "selected_default"},
      {R"({"version":1,"opencode":{"default_model":"x","models":{"m":{}}}})", {"opencode"},
       "/opencode/default_model", "selected_default"},
      {R"({"version":1,"opencode":{"default_model":"y","models":{"y":{}}}})", {"opencode"}, "/opencode/models",
       "catalog_model"},
      {opencode_model(R"({"name":""})"), {"opencode"}, "/opencode/models/name", "non_empty_name"},
      {opencode_model(R"({"limit":{"context":100,"input":101,"output":10}})"), {"opencode"},
       "/opencode/models/limit", "integer_relationship"},
      {opencode_model(R"({"limit":{"context":100,"input":100,"output":10}})"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"limit":{"context":100,"output":0}})"), {"opencode"}, "/opencode/models/limit",
       "integer_relationship"},
      {opencode_model(R"({"modalities":{"input":["text","text"]}})"), {"opencode"}, "/opencode/models/modalities",
       "unique_enum"},
      {opencode_model(R"({"modalities":{"output":["Text"]}})"), {"opencode"}, "/opencode/models/modalities",
       "unique_enum"},
      {opencode_model(R"({"modalities":{"input":["text"],"output":["text"]}})"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"interleaved":false})"), {"opencode"}, "/opencode/models/interleaved", "enum"},
      {opencode_model(R"({"interleaved":{"field":"other"}})"), {"opencode"}, "/opencode/models/interleaved",
       "enum"},
      {opencode_model(R"({"interleaved":{"field":"reasoning_details"}})"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"options":{"headers":{}}})"), {"opencode"}, "/opencode/models/options",
       "protected_path"},
      {opencode_model(R"({"options":{"base_url":"x"}})"), {"opencode"}, "/opencode/models/options",
       "protected_path"},
      {opencode_model(R"({"options":{"Base-URL":"x"}})"), {"opencode"}, "/opencode/models/options",
       "protected_path"},
      {opencode_model(R"({"options":{"author":1}})"), {"opencode"}, "/opencode/models/options", "protected_path"},
      {opencode_model(R"({"options":{"a":null}})"), {"opencode"}, "/opencode/models/options", "non_null"},
      {opencode_model(R"({"options":{"a":")" + std::string(16'385, 'x') + "\"}}"), {"opencode"},
       "/opencode/models/options", "max_length"},
      {opencode_model(R"({"options":{")" + std::string(129, 'k') + "\":1}}"), {"opencode"},
       "/opencode/models/options", "key"},
      {opencode_model(R"({"options":{"a\u0001":1}})"), {"opencode"}, "/opencode/models/options", "key"},
      {opencode_model(R"({"options":{"k":)" + nested_object(15) + "}}"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"options":{"k":)" + nested_object(16) + "}}"), {"opencode"}, "/opencode/models/options",
       "max_depth"},
      {opencode_model(R"({"options":{"k":)" + nested_array(15) + "}}"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"options":{"k":)" + nested_array(16) + "}}"), {"opencode"}, "/opencode/models/options",
       "max_depth"},
      {opencode_model(R"({"options":{"k":)" + numbers(1024) + "}}"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"options":{"k":)" + numbers(1025) + "}}"), {"opencode"}, "/opencode/models/options",
       "max_items"},
      {opencode_model(R"({"variants":{"":{}}})"), {"opencode"}, "/opencode/models/variants", "key"},
      {opencode_model(R"({"variants":{")" + std::string(129, 'v') + "\":{}}}"), {"opencode"},
       "/opencode/models/variants", "key"},
      {opencode_model(R"({"variants":{"auth":{}}})"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"variants":{"v":{"token":1}}})"), {"opencode"}, "/opencode/models/variants",
       "protected_path"},
      {opencode_model(R"({"variants":{"v":{}},"extra":{"variants":{}}})"), {"opencode"},
       "/opencode/models/variants", "field_conflict"},
      {opencode_model(R"({"extra":{"variants":{}}})"), {"opencode"}, std::nullopt, ""},
      {opencode_model(R"({"extra":{"family":"f","other":1}})"), {"opencode"}, "/opencode/models/extra",
       "allowlist"},
      {opencode_model(R"({"extra":{"cost":{"api_key":1}}})"), {"opencode"}, "/opencode/models/extra",
       "protected_path"},

      // Codex.
      {codex(R"("model":"m")"), {"codex"}, std::nullopt, ""},
      {codex(R"("model":"x")"), {"codex"}, "/codex/model", "catalog_model"},
      {codex(R"("model":"m","reasoning_effort":"High")"), {"codex"}, "/codex/reasoning_effort", "token"},
      {codex(R"("model":"m","reasoning_effort":"")"), {"codex"}, "/codex/reasoning_effort", "token"},
      {codex(R"("model":"m","reasoning_effort":"x_high-2")"), {"codex"}, std::nullopt, ""},
      {codex(R"("model":"m","reasoning_summary":"short")"), {"codex"}, "/codex/reasoning_summary", "enum"},
      {codex(R"("model":"m","verbosity":"loud")"), {"codex"}, "/codex/verbosity", "enum"},
      {codex(R"("model":"m","context_window":100,"auto_compact_token_limit":101)"), {"codex"},
       "/codex/context_window", "integer_relationship"},
      {codex(R"("model":"m","context_window":100,"auto_compact_token_limit":100)"), {"codex"}, std::nullopt, ""},
      {codex(R"("model":"m","auto_compact_token_limit":0)"), {"codex"}, "/codex/context_window",
       "integer_relationship"},
      {codex(R"("model":"m","extra":{})"), {"codex"}, std::nullopt, ""},
      {codex(R"("model":"m","extra":{"model_auto_compact_token_limit_scope":"total"})"), {"codex"}, std::nullopt,
       ""},
      {codex(R"("model":"m","extra":{"model_auto_compact_token_limit_scope":"all"})"), {"codex"}, "/codex/extra",
       "allowlist"},
      {codex(R"("model":"m","extra":{"model_auto_compact_token_limit_scope":"total","x":"total"})"), {"codex"},
       "/codex/extra", "allowlist"},
  };
  for (const Case& c : cases) {
    auto got = check(c.config, c.agents);
    if (!c.path) {
      EXPECT_FALSE(got) << c.config.substr(0, 300) << " -> " << got->path << " " << got->rule;
      continue;
    }
    ASSERT_TRUE(got) << c.config.substr(0, 300);
    EXPECT_EQ(got->path + " " + got->rule, *c.path + " " + c.rule) << c.config.substr(0, 300);
  }
}

TEST(ModelConfigValidate, ProtectedWordsUseTheFullLowerCaseMapping) {
  EXPECT_EQ(normalise_key("API-Key"), "apikey");
  EXPECT_EQ(normalise_key("X.Auth_Token"), "xauthtoken");
  EXPECT_EQ(normalise_key("Bearer Header"), "bearer header");
  EXPECT_EQ(normalise_key("\u0130"), "i\u0307");
  // The Kelvin sign lowers to "k": a lowering of ASCII letters alone would let this name through.
  auto got = check(opencode_model(R"({"options":{"TO\u212AEN":1}})"), {"opencode"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rule, "protected_path");
}

// A configuration whose compact form is exactly `size` bytes: filler strings in an extension
// object, the last one cut to fit.
ModelConfig of_compact_size(std::size_t size) {
  ModelConfig config = *read_text(R"({"version":1,"opencode":{"default_model":"m","models":{"m":{"options":{}}}}})");
  json::Object& options = config.opencode->models.at("m").options->as_object();
  // Each member costs its name and text, four quotes, a colon and (after the first) a comma.
  std::size_t used = compact(config).size();
  for (int i = 0; used + 16'100 < size; ++i) {
    options.push_back({fmt::format("k{:05}", i), std::string(16'000, 'x')});
    used += 6 + 16'000 + 5 + (i > 0 ? 1 : 0);
  }
  options.push_back({"z", std::string(size - used - 7, 'x')});
  return config;
}

TEST(ModelConfigValidate, SizeLimitOnTheCompactForm) {
  const std::vector<std::string> agents = {"opencode"};
  const std::vector<std::string> catalog = {"m"};
  ModelConfig at_limit = of_compact_size(kMaxSerializedBytes);
  ASSERT_EQ(compact(at_limit).size(), kMaxSerializedBytes);
  EXPECT_TRUE(validate(at_limit, agents, catalog));
  ModelConfig over = of_compact_size(kMaxSerializedBytes + 1);
  ASSERT_EQ(compact(over).size(), kMaxSerializedBytes + 1);
  auto refused = validate(over, agents, catalog);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().details(), (contract::error::ErrorDetails{"/", "max_size"}));

  // Import measures the text itself before reading it.
  EXPECT_EQ(import_json("", agents, catalog).error().details(), (contract::error::ErrorDetails{"/", "max_size"}));
  const std::string text = compact(at_limit);
  EXPECT_TRUE(import_json(text, agents, catalog));
  EXPECT_EQ(import_json(text + " ", agents, catalog).error().details(),
            (contract::error::ErrorDetails{"/", "max_size"}));
}

// --- Canonical form, import, export -------------------------------------------------------------

std::string canonical_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto out = canonical_json(*v);
  return out ? *out : "error " + out.error().details()->rule;
}

TEST(ModelConfigCanonical, NumbersStringsAndOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"100.0", "100"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "18446744073709552000"},
      {"9007199254740993", "9007199254740993"},
      {R"("\u001f/\u2028")", "\"\\u001f/\u2028\""},
      {R"({"z":1,"\u00e9":2})", "{\"z\":1,\"\u00e9\":2}"},
      {R"({"\uff61":1,"\ud83d\ude00":2})", "{\"\U0001F600\":2,\"\uff61\":1}"},
      {R"({"b":[1,{"d":null,"c":true}],"a":"x"})", R"({"a":"x","b":[1,{"c":true,"d":null}]})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_of(in), out) << in;
  // A number built in memory that is not finite has no text.
  json::Object bad{{"a", json::Value::number_text("1e999")}};
  EXPECT_EQ(canonical_json(json::Value(bad)).error().details(), (contract::error::ErrorDetails{"/", "encoding"}));
}

TEST(ModelConfigCanonical, ExportAndImport) {
  const std::vector<std::string> agents = {"claude", "opencode", "codex"};
  const std::vector<std::string> catalog = {"m", "n"};
  const std::string text = R"({
    "version": 1,
    "codex": {"model": "m", "extra": {"model_auto_compact_token_limit_scope": "total"}, "context_window": 18446744073709551615},
    "claude": {"primary": {"model": "m", "name": "M\u00e9"}, "haiku": {"inherit_primary": true},
               "sonnet": {"model": "n", "context": "1m"}, "opus": [true],
               "extra": {"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION": "o", "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION": "h"}},
    "opencode": {"default_model": "n", "models": {
      "n": {"limit": {"context": 10, "output": 5}, "modalities": {"input": ["text"]}, "interleaved": {"field": "reasoning"},
            "options": {"z": 1e21, "\u00e9": [0.000001, 100.0]}, "variants": {"fast": {"b": 1, "a": 2}, "slow": {}}},
      "m": {"name": "first", "reasoning": true, "modalities": {}}}}
  })";
  // Read, then refused by the validator: the Codex limit is beyond 2^53 - 1.
  auto config = read_text(text);
  ASSERT_TRUE(config) << config.error().message;
  auto exported = export_json(*config, agents, catalog);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().details(), (contract::error::ErrorDetails{"/codex/context_window", "integer_relationship"}));
  config->codex->context_window = 9'007'199'254'740'991;

  exported = export_json(*config, agents, catalog);
  ASSERT_TRUE(exported) << exported.error().details()->path;
  EXPECT_EQ(*exported, R"({"claude":{"extra":{"ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION":"h",)"
                       R"("ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION":"o"},"haiku":{"inherit_primary":true},)"
                       R"("opus":{"inherit_primary":true},"primary":{"model":"m","name":"Mé"},)"
                       R"("sonnet":{"context":"1m","model":"n"}},"codex":{"context_window":9007199254740991,)"
                       R"("extra":{"model_auto_compact_token_limit_scope":"total"},"model":"m"},)"
                       R"("opencode":{"default_model":"n","models":{"m":{"modalities":{},"name":"first",)"
                       R"("reasoning":true},"n":{"interleaved":{"field":"reasoning"},"limit":{"context":10,)"
                       R"("output":5},"modalities":{"input":["text"]},"options":{"z":1e+21,"é":[0.000001,100]},)"
                       R"("variants":{"fast":{"a":2,"b":1},"slow":{}}}}},"version":1})");

  // The same record again, and the record read back from its export, give the same bytes.
  EXPECT_EQ(export_json(*config, agents, catalog), exported);
  auto again = import_json(*exported, agents, catalog);
  ASSERT_TRUE(again);
  EXPECT_EQ(export_json(*again, agents, catalog), exported);
  // Numbers keep their text: once written canonically (1e21 as 1e+21), a record reads back equal.
  EXPECT_EQ(import_json(*export_json(*again, agents, catalog), agents, catalog), *again);
  auto without_numbers = *config;
  without_numbers.opencode->models.at("n").options.reset();
  EXPECT_EQ(import_json(*export_json(without_numbers, agents, catalog), agents, catalog), without_numbers);

  // Hash maps filled in another order export identically.
  ModelConfig reordered = *config;
  std::unordered_map<std::string, OpenCodeModel> models;
  models.emplace("n", config->opencode->models.at("n"));
  models.emplace("m", config->opencode->models.at("m"));
  reordered.opencode->models = std::move(models);
  EXPECT_EQ(export_json(reordered, agents, catalog), exported);

  // The worked example.
  const std::vector<std::string> codex_only = {"codex"};
  auto small = import_json(R"({"version":1,"codex":{"model":"m"}})", codex_only, catalog);
  ASSERT_TRUE(small);
  EXPECT_EQ(export_json(*small, codex_only, catalog), R"({"codex":{"model":"m"},"version":1})");
}

TEST(ModelConfigCanonical, ImportRefusals) {
  const std::vector<std::string> agents = {"codex"};
  const std::vector<std::string> catalog = {"m"};
  const auto rule = [&](std::string_view text) {
    auto r = import_json(text, agents, catalog);
    return r ? std::string("ok") : r.error().details()->path + " " + r.error().details()->rule;
  };
  EXPECT_EQ(rule(R"({"version":1,"codex":{"model":"m"}})"), "ok");
  EXPECT_EQ(rule(R"({"version":1,"codex":{"model":"m"}} x)"), "/ json");
  EXPECT_EQ(rule("\xEF\xBB\xBF{\"version\":1,\"codex\":{\"model\":\"m\"}}"), "/ json");
  EXPECT_EQ(rule(R"({"version":1,"codex":{"model":"m"},"extra":1})"), "/ json");
  EXPECT_EQ(rule(R"({"version":"1","codex":{"model":"m"}})"), "/ json");
  EXPECT_EQ(rule(R"({"version":2,"codex":{"model":"m"}})"), "/version const");
  EXPECT_EQ(rule(R"({"version":1,"codex":{"model":"x"}})"), "/codex/model catalog_model");
}

}  // namespace
}  // namespace quorlane::desktop::model_config
