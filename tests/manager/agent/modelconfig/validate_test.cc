/*
 * Decodes model configuration documents and compares the first error found, as a path and a rule,
 * with the one expected. Most document tests start from one valid base text, change a single
 * member, write the result back to JSON and decode it, so a failure can be traced to that change.
 * Relations between several members are tested with sections built by hand, and tests that need no
 * catalog use the structural decoder instead. The later tests call the tree check, the small
 * predicates and the merge directly. No test changes shared state, so they can run in any order.
 */
#include "manager/agent/modelconfig/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/modelconfig/merge.h"

namespace quorlane::agent::modelconfig {
namespace {

// The last entry ends in a space on purpose. It is listed here yet still expected to fail with
// "model_id", which shows that the form of an id is judged before the catalog is searched.
const std::vector<std::string> kCatalog = {"claude-main", "claude-fast", "gpt-code", "open-a",
                                           "open-b", "bad id "};
// Matches the three sections of the base document. The list and the sections have to agree in both
// directions, or decoding stops with "section_scope".
const std::vector<Agent> kAll = {Agent::claude, Agent::opencode, Agent::codex};

// Has to stay valid, because the tables below put down each error to their one change. It leaves
// out the optional members, so a case can add one by naming its path.
constexpr std::string_view kBase = R"({
  "version": 1,
  "claude": {
    "primary": {"model": "claude-main"},
    "haiku": {"inherit_primary": true},
    "sonnet": {"model": "claude-fast"},
    "opus": {"inherit_primary": true}
  },
  "codex": {"model": "gpt-code"},
  "opencode": {"default_model": "open-a", "models": {"open-a": {}}}
})";

// The base document with the member at `path` (slash-separated names, no escapes) set to the
// JSON text `value`, or removed when `value` is empty.
std::string with(std::string_view path, std::string_view value) {
  // Parsed afresh on each call, so one case can't affect the next. A text that doesn't parse makes
  // value() throw, which fails the test at once.
  JsonValue doc = decode_value(kBase).value();
  JsonValue* at = &doc;
  // Drops the leading slash, so the path must not be empty: substr(1) throws on an empty view.
  std::string_view rest = path.substr(1);
  // Walks down one name at a time. For "/claude/primary/model" it steps into "claude", then
  // "primary", and sets or removes "model" there.
  for (;;) {
    const auto slash = rest.find('/');
    // With no slash left, the length is npos and substr takes the whole rest, which is the last
    // name.
    const std::string key(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      // Only an empty text removes the member. To set an empty JSON string, a case passes the two
      // quote characters.
      if (value.empty()) {
        at->erase(key);
      } else {
        // Cases such as 1.0, 1e0 and -0 count on the number keeping its written form through this
        // parse and the write at the end.
        at->set(key, decode_value(value).value());
      }
      break;
    }
    // Each name before the last must already exist in the base document, since the result is used
    // without a test. Only the last name may be new.
    at = at->find(key);
    rest.remove_prefix(slash + 1);
  }
  return json::write(doc);
}

// Adds the fixed catalog to each call. Tests where the catalog must play no part call
// decode_structural, which takes neither agents nor a catalog.
std::expected<Config, ValidationError> check(const std::string& text,
                                             const std::vector<Agent>& agents = kAll) {
  return decode(text, agents, kCatalog);
}

// One row of a table: a single change to the base document and the outcome it must have.
struct Case {
  std::string path;   // member to change
  std::string value;  // its new JSON text; empty removes it
  // Differs from `path` when the new value is itself a container and the error lies inside it, as
  // with "/codex/extra" and "/codex/extra/other".
  std::string error_path;
  // Empty when the changed document must still be accepted; error_path is then not looked at.
  std::string rule;
};

// Runs the rows in order, each on its own copy of the base document, with all three agents
// requested.
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = check(with(c.path, c.value));
    if (c.rule.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << " = " << c.value << ": "
                                 << (r ? "" : r.error().path + " " + r.error().rule);
      continue;
    }
    // Reading error() from a result that holds a value is undefined, so this has to stop first.
    // ASSERT returns from this helper only: the remaining rows are skipped, but the calling test
    // goes on.
    ASSERT_FALSE(r.has_value()) << c.path << " = " << c.value;
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(r.error(), (ValidationError{c.error_path, c.rule})) << c.path << " = " << c.value;
  }
}

// If this test fails, look at it first: the table tests mean little unless the unchanged document
// passes.
TEST(ParseConfig, BaseDocumentIsValid) {
  auto r = check(std::string(kBase));
  ASSERT_TRUE(r.has_value()) << r.error().path << " " << r.error().rule;
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->claude->primary.model, "claude-main");
  EXPECT_EQ(r->claude->haiku, Role(InheritPrimary{}));
  // The document gives only a model for sonnet, so the other two fields are expected to be empty
  // and false.
  EXPECT_EQ(r->claude->sonnet, Role(Model{"claude-fast", std::nullopt, false}));
  // Of the Claude roles only fable may be missing; removing haiku, for example, is an "object"
  // error.
  EXPECT_FALSE(r->claude->fable);
  EXPECT_EQ(r->opencode->default_model, "open-a");
}

// Covers the top level of the document and its match with the requested agents.
TEST(ParseConfig, RootAndScope) {
  // The version must be written as the plain integer 1: 1.0 and 1e0 have the same value but are
  // refused. A section that is null counts as present with the wrong type, not as absent.
  expect_cases({
      {"/version", "", "/version", "version"},
      {"/version", "1.0", "/version", "version"},
      {"/version", "1e0", "/version", "version"},
      {"/version", "2", "/version", "version"},
      {"/version", "\"1\"", "/version", "version"},
      {"/version", "-0", "/version", "version"},
      {"/extra", "1", "/extra", "unknown_field"},
      {"/claude", "[]", "/claude", "object"},
      {"/codex", "null", "/codex", "object"},
      {"/opencode", "\"x\"", "/opencode", "object"},
  });
  // Errors in the agent list have an empty path, since no member of the document is to blame.
  // Codex is missing from this list too, so the result also shows that duplicates are looked for
  // before sections are matched.
  EXPECT_EQ(check(std::string(kBase), {Agent::claude, Agent::opencode, Agent::claude}).error(),
            (ValidationError{"", "unique_agents"}));
  EXPECT_EQ(check(std::string(kBase), {}).error(), (ValidationError{"", "agents"}));
  // A section without its agent is an error, reported at the section.
  EXPECT_EQ(check(std::string(kBase), {Agent::claude, Agent::opencode}).error(),
            (ValidationError{"/codex", "section_scope"}));
  // The reverse: an agent without its section. The opencode section is also out of scope here, but
  // the claude mismatch is the one reported.
  EXPECT_EQ(check(with("/claude", ""), {Agent::claude, Agent::codex}).error(),
            (ValidationError{"/claude", "section_scope"}));
  // An unknown member is found before the version.
  EXPECT_EQ(check(R"({"zzz":1})").error(), (ValidationError{"/zzz", "unknown_field"}));
}

// Checks members of the claude section one at a time; rules that tie several of them together are
// in the next test.
TEST(ParseConfig, ClaudeCode) {
  // The longest id allowed. One more character turns the error from "catalog" into "model_id".
  const std::string id256(256, 'm');
  // A lower-case [1m] ending fails the form check, while [1M] passes it and fails only in the
  // catalog. The member inherit_primary is accepted just as the single member of a role with the
  // value true; otherwise it is reported as an unknown field. Integers must be in plain form from
  // 1 to 9007199254740991, which is 2^53 - 1. Control characters are refused in a name but
  // accepted in an extra description, where only the type matters in these rows.
  expect_cases({
      {"/claude/primary", "", "/claude/primary", "object"},
      {"/claude/primary", "[]", "/claude/primary", "object"},
      {"/claude/primary/model", "", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "7", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "\"claude-main[1m]\"", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "\"claude-main[1M]\"", "/claude/primary/model", "catalog"},
      {"/claude/primary/model", "\"unknown\"", "/claude/primary/model", "catalog"},
      {"/claude/primary/model", "\" claude-main\"", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "\"claude\\u0085main\"", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "\"bad id \"", "/claude/primary/model", "model_id"},
      {"/claude/primary/model", "\"" + id256 + "m\"", "/claude/primary/model", "model_id"},
      {"/claude/primary/name", "\"\"", "/claude/primary/name", "name"},
      {"/claude/primary/name", "\"a\\u007fb\"", "/claude/primary/name", "name"},
      {"/claude/primary/name", "1", "/claude/primary/name", "name"},
      {"/claude/primary/name", "\"Main model\"", "", ""},
      {"/claude/primary/context", "\"1M\"", "/claude/primary/context", "enum"},
      {"/claude/primary/context", "true", "/claude/primary/context", "enum"},
      {"/claude/primary/context", "\"1m\"", "", ""},
      {"/claude/primary/inherit_primary", "true", "/claude/primary/inherit_primary", "unknown_field"},
      {"/claude/haiku", "", "/claude/haiku", "object"},
      {"/claude/haiku", "{\"inherit_primary\":false}", "/claude/haiku/inherit_primary", "unknown_field"},
      {"/claude/haiku", "{\"inherit_primary\":true,\"model\":\"claude-main\"}",
       "/claude/haiku/inherit_primary", "unknown_field"},
      {"/claude/opus", "{\"model\":\"claude-main[1m]\"}", "/claude/opus/model", "model_id"},
      {"/claude/fable", "{\"inherit_primary\":true}", "", ""},
      {"/claude/fable", "1", "/claude/fable", "object"},
      {"/claude/colour", "1", "/claude/colour", "unknown_field"},
      {"/claude/context_window", "0", "/claude/context_window", "positive_integer"},
      {"/claude/context_window", "-1", "/claude/context_window", "positive_integer"},
      {"/claude/context_window", "1.0", "/claude/context_window", "positive_integer"},
      {"/claude/context_window", "9007199254740991", "", ""},
      {"/claude/context_window", "9007199254740992", "/claude/context_window", "positive_integer"},
      {"/claude/max_output_tokens", "\"5\"", "/claude/max_output_tokens", "positive_integer"},
      {"/claude/extra", "[]", "/claude/extra", "object"},
      {"/claude/extra", "{\"ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION\":5}",
       "/claude/extra/ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION", "allowlist"},
      {"/claude/extra", "{\"OTHER\":\"x\"}", "/claude/extra/OTHER", "allowlist"},
      {"/claude/extra", "{\"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION\":\"x\\u0001\"}", "", ""},
  });
  // The id has a valid form at exactly 256 characters, so decoding gets as far as the catalog,
  // which doesn't list it.
  EXPECT_TRUE(check(with("/claude/primary/model", "\"" + id256 + "\"")).error() ==
              (ValidationError{"/claude/primary/model", "catalog"}));
}

TEST(ParseConfig, ClaudeCodeRelations) {
  // A Claude Code section with the given sonnet role and further members.
  const auto claude = [](std::string_view sonnet, std::string_view members) {
    // The whole section is replaced, because these rules compare members that must be present
    // together. The text in `members` follows the sonnet value directly, so it has to begin with a
    // comma.
    return with("/claude", R"({"primary":{"model":"claude-main"},"haiku":{"inherit_primary":true},)"
                           R"("opus":{"inherit_primary":true},"sonnet":)" +
                               std::string(sonnet) + std::string(members) + "}");
  };
  const std::string fast = R"({"model":"claude-fast"})";
  // The same model as above but with the long context, which can't be combined with an explicit
  // context_window.
  const std::string fast_1m = R"({"model":"claude-fast","context":"1m"})";
  // The output limit must be strictly below the window: 200000 against 200000 fails, and the next
  // line passes with 199999.
  EXPECT_EQ(check(claude(fast, R"(,"context_window":200000,"max_output_tokens":200000)")).error(),
            (ValidationError{"/claude/max_output_tokens", "integer_relationship"}));
  EXPECT_TRUE(check(claude(fast, R"(,"context_window":200000,"max_output_tokens":199999)")).has_value());
  // With no context_window in the section, the "1m" role and an output limit go together.
  EXPECT_TRUE(check(claude(fast_1m, R"(,"max_output_tokens":199999)")).has_value());
  // The error is placed at the role's context, not at context_window.
  EXPECT_EQ(check(claude(fast_1m, R"(,"context_window":1000)")).error(),
            (ValidationError{"/claude/sonnet/context", "context_conflict"}));
  // Primary and sonnet both conflict with the window here; primary is the one reported.
  EXPECT_EQ(check(with("/claude",
                       R"({"primary":{"model":"claude-main","context":"1m"},"haiku":{"inherit_primary":true},)"
                       R"("sonnet":{"model":"claude-fast","context":"1m"},"opus":{"inherit_primary":true},)"
                       R"("context_window":1000})"))
                .error(),
            (ValidationError{"/claude/primary/context", "context_conflict"}));
  // The optional fable role is held to the same rule as the required ones.
  EXPECT_EQ(check(claude(fast, R"(,"context_window":1000,"fable":{"model":"claude-fast","context":"1m"})"))
                .error(),
            (ValidationError{"/claude/fable/context", "context_conflict"}));
}

TEST(ParseConfig, Codex) {
  // For the Codex model, a missing member, a wrong type, a leading space and an unlisted id all
  // give "catalog", where the Claude section separates "model_id" from it. A reasoning effort has
  // 1 to 64 characters: 64 pass and 65 fail, and digits, underscore and hyphen are allowed. The
  // value 1e3 is refused as an integer because of its form, though it equals 1000.
  expect_cases({
      {"/codex/model", "", "/codex/model", "catalog"},
      {"/codex/model", "1", "/codex/model", "catalog"},
      {"/codex/model", "\"unknown\"", "/codex/model", "catalog"},
      {"/codex/model", "\" gpt-code\"", "/codex/model", "catalog"},
      {"/codex/reasoning_effort", "\"High\"", "/codex/reasoning_effort", "lowercase_token"},
      {"/codex/reasoning_effort", "\"\"", "/codex/reasoning_effort", "lowercase_token"},
      {"/codex/reasoning_effort", "\"a b\"", "/codex/reasoning_effort", "lowercase_token"},
      {"/codex/reasoning_effort", "\"" + std::string(65, 'a') + "\"", "/codex/reasoning_effort",
       "lowercase_token"},
      {"/codex/reasoning_effort", "\"" + std::string(64, 'a') + "\"", "", ""},
      {"/codex/reasoning_effort", "\"x_high-2\"", "", ""},
      {"/codex/reasoning_summary", "\"brief\"", "/codex/reasoning_summary", "enum"},
      {"/codex/reasoning_summary", "\"detailed\"", "", ""},
      {"/codex/verbosity", "\"LOW\"", "/codex/verbosity", "enum"},
      {"/codex/context_window", "0", "/codex/context_window", "positive_integer"},
      {"/codex/auto_compact_token_limit", "1e3", "/codex/auto_compact_token_limit", "positive_integer"},
      {"/codex/extra", "1", "/codex/extra", "object"},
      {"/codex/extra", "{\"other\":1}", "/codex/extra/other", "unknown_field"},
      {"/codex/extra", "{\"model_auto_compact_token_limit_scope\":\"all\"}",
       "/codex/extra/model_auto_compact_token_limit_scope", "enum"},
      {"/codex/extra", "{\"model_auto_compact_token_limit_scope\":\"body_after_prefix\"}", "", ""},
      {"/codex/temperature", "1", "/codex/temperature", "unknown_field"},
  });
  // The fixed part already ends in a comma, so `members` must not be empty.
  const auto codex = [](std::string_view members) {
    return with("/codex", R"({"model":"gpt-code",)" + std::string(members) + "}");
  };
  // Unlike the Claude output limit, this limit may equal the window: 1000 of 1000 passes and 1001
  // fails.
  EXPECT_TRUE(check(codex(R"("context_window":1000,"auto_compact_token_limit":1000)")).has_value());
  EXPECT_EQ(check(codex(R"("context_window":1000,"auto_compact_token_limit":1001)")).error(),
            (ValidationError{"/codex/auto_compact_token_limit", "maximum_context"}));
  // A Codex id ending in [1m] is judged by form and catalog alone.
  EXPECT_TRUE(decode_structural(R"({"version":1,"codex":{"model":"gpt[1m]"}})").has_value());
}

// Uses the structural decoder for the size limits, so that a thousand made-up ids needn't be in
// the catalog.
TEST(ParseConfig, OpenCodeSection) {
  std::string thousand = "{";
  for (int i = 0; i < 1000; ++i) thousand += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":{}";
  // Copied while the object is still open. It adds m1000 to m0 through m999, giving 1001 members,
  // one over the limit.
  const std::string too_many = thousand + ",\"m1000\":{}}";
  thousand += "}";
  // The default, m0, is the first key made by the loop, so the size cases don't fail on the
  // default model instead.
  const auto opencode = [](const std::string& models, std::string_view default_model = "m0") {
    return R"({"version":1,"opencode":{"default_model":")" + std::string(default_model) +
           R"(","models":)" + models + "}}";
  };
  EXPECT_TRUE(decode_structural(opencode(thousand)).has_value());
  EXPECT_EQ(decode_structural(opencode(too_many)).error(),
            (ValidationError{"/opencode/models", "max_properties"}));
  // The default m0 isn't in the empty object either, but the size is checked first.
  EXPECT_EQ(decode_structural(opencode("{}")).error(),
            (ValidationError{"/opencode/models", "min_properties"}));
  // An array gets the same rule as an empty object; there is no separate "object" error for this
  // member.
  EXPECT_EQ(decode_structural(opencode("[]")).error(),
            (ValidationError{"/opencode/models", "min_properties"}));
  // Every model is checked before the default is looked up.
  EXPECT_EQ(decode_structural(opencode(R"({"m1":{},"m2":{"name":""}})", "m3")).error(),
            (ValidationError{"/opencode/models/m2/name", "name"}));
  // Both models are valid here, so the lookup is reached and the error falls on the default, not
  // on the list.
  EXPECT_EQ(decode_structural(opencode(R"({"m1":{}})", "m3")).error(),
            (ValidationError{"/opencode/default_model", "selected_model"}));
  // A model id that fails the form check fails with "catalog" even without the catalog.
  EXPECT_EQ(decode_structural(opencode(R"({"m0":{}," m1":{}})")).error(),
            (ValidationError{"/opencode/models/ m1", "catalog"}));
  // Both members are missing, and default_model is reported first.
  EXPECT_EQ(decode_structural(R"({"version":1,"opencode":{}})").error(),
            (ValidationError{"/opencode/default_model", "string"}));
  expect_cases({
      {"/opencode/default_model", "", "/opencode/default_model", "string"},
      {"/opencode/default_model", "1", "/opencode/default_model", "string"},
      {"/opencode/theme", "1", "/opencode/theme", "unknown_field"},
      {"/opencode/models", "{\"unknown\":{}}", "/opencode/models/unknown", "catalog"},
      {"/opencode/models", "{\"open-a\":[]}", "/opencode/models/open-a", "object"},
  });
}

// Checks the settings of a single model. Under limit, context and output are required and input
// may not exceed context: with a context of 100, an input of 100 passes and 101 fails. Output has
// no such bound, since 200 is accepted with the same context.
TEST(ParseConfig, OpenCodeModel) {
  // The only model in the base document and also its default, so changes below it leave the
  // selection valid.
  const std::string m = "/opencode/models/open-a";
  // In an array the error path ends in the index: of "pdf" and "TEXT" the second fails, at
  // "/output/1". For interleaved the rule depends on the kind of value: false gives "enum" and a
  // bare string gives "shape". An empty variant name leaves a path ending in a slash. Names
  // directly inside extra must be on the allowlist; below cost that no longer applies, so
  // "homepage" passes there, but protected words such as "token" are still refused.
  expect_cases({
      {m + "/cost", "1", m + "/cost", "unknown_field"},
      {m + "/name", "\"\"", m + "/name", "name"},
      {m + "/reasoning", "1", m + "/reasoning", "boolean"},
      {m + "/temperature", "null", m + "/temperature", "boolean"},
      {m + "/limit", "[]", m + "/limit", "object"},
      {m + "/limit", "{\"context\":100}", m + "/limit/output", "positive_integer"},
      {m + "/limit", "{\"output\":100}", m + "/limit/context", "positive_integer"},
      {m + "/limit", "{\"context\":100,\"output\":100,\"max\":1}", m + "/limit/max", "unknown_field"},
      {m + "/limit", "{\"context\":100,\"output\":200,\"input\":100}", "", ""},
      {m + "/limit", "{\"context\":100,\"output\":1,\"input\":101}", m + "/limit/input", "maximum_context"},
      {m + "/limit", "{\"context\":100,\"output\":1,\"input\":0}", m + "/limit/input", "positive_integer"},
      {m + "/modalities", "[]", m + "/modalities", "object"},
      {m + "/modalities", "{\"both\":[]}", m + "/modalities/both", "unknown_field"},
      {m + "/modalities", "{\"input\":\"text\"}", m + "/modalities/input", "array"},
      {m + "/modalities", "{\"input\":[\"text\",\"text\"]}", m + "/modalities/input", "unique"},
      {m + "/modalities", "{\"output\":[\"pdf\",\"TEXT\"]}", m + "/modalities/output/1", "enum"},
      {m + "/modalities", "{\"input\":[1]}", m + "/modalities/input/0", "enum"},
      {m + "/modalities", "{\"input\":[\"text\",\"audio\",\"image\",\"video\",\"pdf\"]}", "", ""},
      {m + "/interleaved", "false", m + "/interleaved", "enum"},
      {m + "/interleaved", "{}", m + "/interleaved/field", "enum"},
      {m + "/interleaved", "{\"field\":\"other\"}", m + "/interleaved/field", "enum"},
      {m + "/interleaved", "{\"field\":\"reasoning\",\"x\":1}", m + "/interleaved/x", "unknown_field"},
      {m + "/interleaved", "\"reasoning\"", m + "/interleaved", "shape"},
      {m + "/interleaved", "{\"field\":\"reasoning_details\"}", "", ""},
      {m + "/options", "[]", m + "/options", "object"},
      {m + "/variants", "[]", m + "/variants", "object"},
      {m + "/variants", "{\"\":{}}", m + "/variants/", "key"},
      {m + "/variants", "{\"" + std::string(129, 'v') + "\":{}}",
       m + "/variants/" + std::string(129, 'v'), "key"},
      {m + "/variants", "{\"" + std::string(128, 'v') + "\":{}}", "", ""},
      {m + "/variants", "{\"a\\u0009\":{}}", m + "/variants/a\t", "key"},
      {m + "/variants", "{\"fast\":true}", m + "/variants/fast", "object"},
      {m + "/variants", "{\"fast\":{\"apiKey\":\"x\"}}", m + "/variants/fast/apiKey", "protected_path"},
      {m + "/extra", "[]", m + "/extra", "object"},
      {m + "/extra", "{\"family\":\"f\",\"status\":\"beta\"}", "", ""},
      {m + "/extra", "{\"homepage\":\"x\"}", m + "/extra/homepage", "allowlist"},
      {m + "/extra", "{\"cost\":{\"homepage\":1}}", "", ""},
      {m + "/extra", "{\"cost\":{\"token\":1}}", m + "/extra/cost/token", "protected_path"},
  });
  // "variants" both as a member and inside extra conflicts before the tree is checked.
  EXPECT_EQ(check(with(m, R"({"variants":{},"extra":{"variants":{"x":null}}})")).error(),
            (ValidationError{m + "/variants", "field_conflict"}));
  // Without the separate variants member there is no conflict, so the same tree reaches the tree
  // check and fails on its null.
  EXPECT_EQ(check(with(m, R"({"extra":{"variants":{"x":null}}})")).error(),
            (ValidationError{m + "/extra/variants/x", "null"}));
}

TEST(ValidateTree, ProtectedWordsAndKeys) {
  // The flag says whether the name is accepted. Letter case and separators don't hide a protected
  // word, as in "Max-Tokens" and "pass-word", and it is also found inside a longer name, as in
  // "keepConnection" and "maxTokensOut". The empty name passes here, although a variant may not
  // have one.
  const std::pair<const char*, bool> names[] = {
      {"baseURL", false},      {"api_key", false},    {"Max-Tokens", false}, {"headers", false},
      {"x.Credentials", false}, {"AUTH", false},      {"bearer", false},     {"endpoint_id", false},
      {"provider", false},     {"keepConnection", false}, {"transport", false}, {"proxy", false},
      {"prefetch", false},     {"secret", false},     {"pass-word", false},
      {"temperature", true},   {"reasoningEffort", true}, {"", true},        {"maxTokensOut", false},
  };
  for (const auto& [name, ok] : names) {
    JsonValue tree = json::Object{{name, 1}};
    auto r = validate_tree(tree, "/o", 0);
    EXPECT_EQ(r.has_value(), ok) << name;
    // A name wrongly accepted has already been recorded by the line above; this test only keeps
    // error() from being read when there is none.
    if (!ok && !r) {
      EXPECT_EQ(r.error(), (ValidationError{json::pointer("/o", name), "protected_path"}));
    }
  }
  // Key length is limited to 128: 129 characters fail, and the next line passes with 128.
  EXPECT_EQ(validate_tree(json::Object{{std::string(129, 'k'), 1}}, "", 0).error().rule, "key");
  EXPECT_TRUE(validate_tree(json::Object{{std::string(128, 'k'), 1}}, "", 0).has_value());
  // The two bytes are the UTF-8 form of U+0080, so control characters above the ASCII range are
  // refused in keys as well.
  EXPECT_EQ(validate_tree(json::Object{{"a\xc2\x80", 1}}, "", 0).error().rule, "key");
}

TEST(ValidateTree, ValuesAndDepth) {
  // A null is refused even inside an array, and the path names its index.
  EXPECT_EQ(validate_tree(json::Object{{"a", json::Array{1, nullptr}}}, "/t", 0).error(),
            (ValidationError{"/t/a/1", "null"}));
  // The text is valid JSON, but its value is too large for a double.
  EXPECT_EQ(validate_tree(JsonValue::number_text("1e999"), "/t", 0).error(),
            (ValidationError{"/t", "number"}));
  EXPECT_EQ(validate_tree(JsonValue(std::string(kMaxStringBytes + 1, 's')), "/t", 0).error(),
            (ValidationError{"/t", "string_size"}));
  // Parentheses make an array of that many equal elements; braces would list two elements instead.
  EXPECT_EQ(validate_tree(json::Array(kMaxArrayElements + 1, JsonValue(true)), "/t", 0).error(),
            (ValidationError{"/t", "array_size"}));

  // Containers at depths 0 to 15 pass; one at depth 16 fails at its own pointer.
  const auto nested = [](int levels, JsonValue innermost) {
    // The innermost value ends up at a depth equal to `levels`, because the outermost object is
    // depth 0.
    JsonValue v = std::move(innermost);
    for (int i = 0; i < levels; ++i) v = json::Object{{"k", std::move(v)}};
    return v;
  };
  EXPECT_TRUE(validate_tree(nested(15, json::Object{}), "/o", 0).has_value());
  // A plain value at depth 15 passes as well; its 15 enclosing objects take up depths 0 to 14.
  EXPECT_TRUE(validate_tree(nested(15, 1), "/o", 0).has_value());
  // The path of the value at depth 16: the root followed by sixteen "/k" steps.
  std::string at16 = "/o";
  for (int i = 0; i < 16; ++i) at16 += "/k";
  EXPECT_EQ(validate_tree(nested(16, json::Object{}), "/o", 0).error(), (ValidationError{at16, "depth"}));
  EXPECT_EQ(validate_tree(nested(16, json::Array{}), "/o", 0).error(), (ValidationError{at16, "depth"}));

  // Through the document: the options object is depth 0.
  std::string options = "{}";
  // Fifteen wrappers around an empty object put that object at depth 15, the deepest place
  // allowed.
  for (int i = 0; i < 15; ++i) options = "{\"k\":" + options + "}";
  EXPECT_TRUE(check(with("/opencode/models/open-a/options", options)).has_value());
  // One more wrapper moves the innermost object to depth 16. Taking off the first two characters
  // of at16 removes "/o" and leaves the sixteen steps to append to the real path.
  EXPECT_EQ(check(with("/opencode/models/open-a/options", "{\"k\":" + options + "}")).error(),
            (ValidationError{"/opencode/models/open-a/options" + at16.substr(2), "depth"}));
}

TEST(Predicates, IntegerRangeAndForms) {
  // The largest value accepted is 2^53 - 1. Both -0 and 0 are read as 0, so a member that must be
  // positive needs its own test for zero. The last text is 2^64, one more than 64 bits can hold,
  // and must give no value instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},          {"-0", 0},          {"1", 1},          {"9007199254740991", 9007199254740991u},
      {"9007199254740992", std::nullopt},   {"-1", std::nullopt}, {"1.0", std::nullopt},
      {"1e2", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    JsonValue v = JsonValue::number_text(text);
    EXPECT_EQ(integer(&v), expected) << text;
  }
  JsonValue s("1");
  EXPECT_EQ(integer(&s), std::nullopt);
  // A null pointer gives no value, just as a string of digits does.
  EXPECT_EQ(integer(nullptr), std::nullopt);
}

TEST(Predicates, ModelIds) {
  EXPECT_TRUE(valid_id("a"));
  EXPECT_TRUE(valid_id(std::string(256, 'a')));
  EXPECT_FALSE(valid_id(std::string(257, 'a')));
  EXPECT_FALSE(valid_id(""));
  // A space is refused only at the ends of an id, not inside it.
  EXPECT_TRUE(valid_id("a b"));
  EXPECT_TRUE(valid_id("\u00e9t\u00e9"));
  // Covers white space at either end, including U+3000, U+00A0 and U+2028, control characters in
  // any position, and a byte that is not valid UTF-8.
  for (const char* bad : {" a", "a ", "a\t", "\u3000a", "a\u00a0", "a\u2028", "a\u0085b", "a\x7f",
                          "\xff"}) {
    EXPECT_FALSE(valid_id(bad)) << bad;
  }
  // U+009F is the last control character of the upper range; U+00A0, right after it, is not one.
  EXPECT_TRUE(has_control("\xc2\x9f"));
  EXPECT_FALSE(has_control("\xc2\xa0"));
  // The empty string counts as a token, so a caller that needs a non-empty one has to check the
  // length itself.
  EXPECT_TRUE(is_token(""));
  EXPECT_FALSE(is_token("A"));
}

TEST(DeepMerge, ObjectsMergeOtherValuesReplace) {
  // Each key stands for one case: "a" has objects on both sides, "b" two arrays, "c" an object
  // against an array, "d" a number against an object, and "e" exists only in the overlay.
  const json::Object base = decode_value(R"({"a":{"x":1,"y":{"z":1}},"b":[1],"c":{"k":1},"d":1})")->as_object();
  const json::Object overlay = decode_value(R"({"a":{"y":{"w":2}},"b":[2],"c":[3],"d":{"k":2},"e":null})")->as_object();
  // Only "a" is merged, at each level, so "y" keeps z and gains w. Arrays are replaced, not
  // joined, and the null in "e" is stored as a value instead of removing the key.
  EXPECT_EQ(JsonValue(deep_merge(base, overlay)),
            *decode_value(R"({"a":{"x":1,"y":{"z":1,"w":2}},"b":[2],"c":[3],"d":{"k":2},"e":null})"));
  // The merge must leave its input as it was.
  EXPECT_EQ(JsonValue(base), *decode_value(R"({"a":{"x":1,"y":{"z":1}},"b":[1],"c":{"k":1},"d":1})"));
}

}  // namespace
}  // namespace quorlane::agent::modelconfig
