/*
 * Checks how a model section becomes Claude Code settings, how those settings are written over a
 * user's document, and how they are taken out again. The tests vary a small section and compare
 * either exact text or the parsed members of "env". One list of owned key names ties the
 * directions together: a merge clears stale members by it, and a cleanup removes the same names as
 * "env." paths. If the list and the rendered members drifted apart, a merge followed by a cleanup
 * would leave managed members behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "test_files.h"

// Records are built with designated initializers that leave optional members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlane::agent {
namespace {

using modelconfig::ClaudeConfig;
using modelconfig::InheritPrimary;
using modelconfig::Model;

constexpr std::string_view kBaseUrl = "http://127.0.0.1:19099";
// Merge and cleanup must both return exactly this code and message when "env" has a kind they
// refuse.
const OperationError kEnvNotObject{ErrorCode::ConfigInvalid,
                                   "Claude Code env setting is not an object"};

// Covers both ways to set a role: haiku and opus name their own model, while sonnet takes the
// primary's. Fable, display names and token limits stay unset, so a test can tell members that are
// written regardless from those that need a setting.
ClaudeConfig minimal_section() {
  return {.primary = {.model = "claude-sonnet-4-5"},
          .haiku = Model{.model = "claude-haiku-4-5"},
          .sonnet = InheritPrimary{},
          .opus = Model{.model = "claude-opus-4-1"}};
}

// Takes the section by value and moves it in, so a caller's own copy stays usable for later calls
// such as owned_paths. The render and merge calls also receive the URL and the key as separate
// arguments.
RenderInput input_for(ClaudeConfig section) {
  RenderInput input;
  input.config.claude = std::move(section);
  input.router_base_url = std::string(kBaseUrl);
  input.api_key = secret::SecretString(std::string(kRedactedApiKey));
  return input;
}

// A function that returns a value cannot use the ASSERT macros, so a decode failure is recorded
// with EXPECT and an empty object stands in. The test then goes on without reading a missing
// value.
json::Object parse_object(std::string_view text) {
  auto value = decode_object(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? value->as_object() : json::Object{};
}

// Cleanup names members by their path in the document, while claude_owned_env_keys gives bare
// names, hence the prefix: "ANTHROPIC_MODEL" becomes "env.ANTHROPIC_MODEL".
std::vector<std::string> owned_paths(const ClaudeConfig& section) {
  std::vector<std::string> paths;
  for (const std::string& key : claude_owned_env_keys(section)) paths.push_back("env." + key);
  return paths;
}

// Beside the router, the key and the models, every provider switch pinned off.
TEST(ClaudeRender, MinimalFragmentHoldsFifteenSortedMembersAndNoKey) {
  // Comparing the whole text pins order, indentation and the final newline as well as the values.
  // Sonnet shows the primary's "claude-sonnet-4-5" because it inherits, and no "_NAME" or fable
  // member appears because the section sets neither.
  EXPECT_EQ(render_claude_fragment(input_for(minimal_section()), kBaseUrl, kRedactedApiKey)->view(),
            "{\n"
            "  \"env\": {\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"<redacted-api-key>\",\n"
            "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19099\",\n"
            "    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"claude-sonnet-4-5\",\n"
            "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"claude-haiku-4-5\",\n"
            "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"claude-opus-4-1\",\n"
            "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"claude-sonnet-4-5\",\n"
            "    \"ANTHROPIC_MODEL\": \"claude-sonnet-4-5\",\n"
            "    \"CLAUDE_CODE_USE_ANTHROPIC_AWS\": \"0\",\n"
            "    \"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD\": \"0\",\n"
            "    \"CLAUDE_CODE_USE_BEDROCK\": \"0\",\n"
            "    \"CLAUDE_CODE_USE_FOUNDRY\": \"0\",\n"
            "    \"CLAUDE_CODE_USE_MANTLE\": \"0\",\n"
            "    \"CLAUDE_CODE_USE_VERTEX\": \"0\",\n"
            "    \"DISABLE_AUTOUPDATER\": \"1\",\n"
            "    \"ENABLE_TOOL_SEARCH\": \"true\"\n"
            "  }\n"
            "}\n");
}

TEST(ClaudeRender, RolesNamesContextMarkerLimitsAndExtra) {
  ClaudeConfig section = minimal_section();
  // The context flag adds "[1m]" to the model id, and roles that inherit take the marked id and
  // the display name together. Sonnet has its own model without the flag, so its id stays bare.
  section.primary = {.model = "claude-opus-4-5", .name = "Opus", .context = true};
  section.haiku = InheritPrimary{};
  section.sonnet = Model{.model = "claude-sonnet-4-5", .name = "Sonnet"};
  section.opus = InheritPrimary{};
  section.fable = InheritPrimary{};
  section.max_output_tokens = 64000;
  // An extra entry is passed through under its own name, next to the typed members.
  section.extra["ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION"] = "the big one";

  const std::map<std::string, std::string> expected = {
      {"ANTHROPIC_AUTH_TOKEN", "key"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:19099"},
      {"ANTHROPIC_MODEL", "claude-opus-4-5[1m]"},
      {"ANTHROPIC_CUSTOM_MODEL_OPTION", "claude-opus-4-5[1m]"},
      {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "Opus"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "claude-opus-4-5[1m]"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "Opus"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", "claude-sonnet-4-5"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", "Sonnet"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "claude-opus-4-5[1m]"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "Opus"},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", "claude-opus-4-5[1m]"},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", "Opus"},
      {"ENABLE_TOOL_SEARCH", "true"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_USE_BEDROCK", "0"},
      {"CLAUDE_CODE_USE_VERTEX", "0"},
      {"CLAUDE_CODE_USE_FOUNDRY", "0"},
      {"CLAUDE_CODE_USE_ANTHROPIC_AWS", "0"},
      {"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD", "0"},
      {"CLAUDE_CODE_USE_MANTLE", "0"},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "64000"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "the big one"},
  };
  EXPECT_EQ(claude_managed_env(section, kBaseUrl, "key"), expected);

  // With the flag off the marker must vanish from the id, while an explicit window of 200000
  // travels in a variable of its own.
  section.primary.context = false;
  section.context_window = 200000;
  const auto env = claude_managed_env(section, kBaseUrl, "key");
  EXPECT_EQ(env.at("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), "200000");
  EXPECT_EQ(env.at("ANTHROPIC_MODEL"), "claude-opus-4-5");
  // Limits are strings in the document too.
  const auto doc = parse_object(render_claude_fragment(input_for(section), kBaseUrl, "k").value());
  // The fragment has "env" as its single root member, so index 0 reaches it without a lookup.
  EXPECT_EQ(*doc[0].value.find("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), json::Value("200000"));
}

// Ownership has a fixed part, which holds for any section, and a tail that grows with the optional
// settings.
TEST(ClaudeRender, OwnedKeysFollowTheSection) {
  ClaudeConfig section = minimal_section();
  const auto fixed = claude_owned_env_keys(section);
  // Nineteen names are owned although a minimal fragment writes fifteen. The surplus includes
  // names such as ANTHROPIC_CUSTOM_MODEL_OPTION_NAME, which must be owned even when unset so that
  // a stale value can be cleared.
  ASSERT_EQ(fixed.size(), 19u);
  EXPECT_EQ(fixed.front(), "ANTHROPIC_BASE_URL");
  EXPECT_EQ(fixed[12], "DISABLE_AUTOUPDATER");
  EXPECT_EQ(std::vector<std::string>(fixed.begin() + 13, fixed.end()),
            std::vector<std::string>(kClaudeProviderSwitches.begin(), kClaudeProviderSwitches.end()));

  // Each of these four settings adds to the tail. Fable brings two names, the model and its
  // display name, although no name is set here, so the tail has five entries after the first
  // nineteen.
  section.context_window = 100;
  section.max_output_tokens = 10;
  section.fable = Model{.model = "f"};
  section.extra["ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION"] = "d";
  const auto all = claude_owned_env_keys(section);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 19, all.end()),
            (std::vector<std::string>{
                "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
                "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
                "ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION"}));
}

TEST(ClaudeRender, MergeReplacesManagedMembersAndKeepsTheUsers) {
  const json::Object existing = parse_object(testing::fixture("claude-settings.json"));
  // Obsolete names are given to a merge bare, without the "env." prefix that cleanup paths carry.
  const std::vector<std::string> obsolete = {"DISABLE_TELEMETRY"};
  const auto merged =
      merge_claude(existing, input_for(minimal_section()), kBaseUrl, kRedactedApiKey, obsolete);
  ASSERT_TRUE(merged.has_value());
  json::Value doc = parse_object(*merged);
  json::Value* env = doc.find("env");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(*env->find("ANTHROPIC_AUTH_TOKEN"), json::Value(kRedactedApiKey));
  EXPECT_EQ(*env->find("ANTHROPIC_DEFAULT_OPUS_MODEL"), json::Value("claude-opus-4-1"));
  EXPECT_EQ(*env->find("MY_PROJECT_ROOT"), json::Value("/home/dev/work"));
  EXPECT_EQ(*env->find("BASH_DEFAULT_TIMEOUT_MS"), json::Value("120000"));
  EXPECT_EQ(env->find("DISABLE_TELEMETRY"), nullptr);

  // Everything outside "env" is the user's, unchanged.
  json::Value original = existing;
  doc.erase("env");
  original.erase("env");
  EXPECT_EQ(doc, original);
  // The user's "$schema" member has to stay first in the file, with the two-space indentation of a
  // fresh fragment.
  EXPECT_TRUE(merged->view().starts_with("{\n  \"$schema\": "));
}

// The stale display name goes because it is in the fixed part of the owned names. The token limit
// is owned only while the section sets one, so a merge without a limit cannot tell an old managed
// "9" from the user's own value and leaves it.
TEST(ClaudeRender, MergeDropsOwnedLeftoversButKeepsUnlistedOldLimits) {
  const json::Object existing = parse_object(R"({"env":{
      "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME": "stale", "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "9"}})");
  const auto input = input_for(minimal_section());
  const json::Value kept = parse_object(merge_claude(existing, input, kBaseUrl, "k", {}).value());
  EXPECT_EQ(kept.find("env")->find("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME"), nullptr);
  EXPECT_EQ(*kept.find("env")->find("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), json::Value("9"));

  // Listing the limit as obsolete is how a caller gets an earlier write's leftover removed.
  const std::vector<std::string> obsolete = {"CLAUDE_CODE_MAX_OUTPUT_TOKENS"};
  const json::Value dropped =
      parse_object(merge_claude(existing, input, kBaseUrl, "k", obsolete).value());
  EXPECT_EQ(dropped.find("env")->find("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), nullptr);
}

TEST(ClaudeRender, EnvOfTheWrongKind) {
  const auto input = input_for(minimal_section());
  const json::Object null_env = parse_object(R"({"env":null,"x":1})");
  const json::Value merged = parse_object(merge_claude(null_env, input, kBaseUrl, "k", {}).value());
  // A merge treats a null "env" like an absent one and fills it with the fifteen minimal members.
  EXPECT_EQ(merged.find("env")->as_object().size(), 15u);
  // Cleanup is stricter than merge here: null is refused like any other value that is not an
  // object.
  EXPECT_EQ(cleanup_claude(null_env, owned_paths(minimal_section())).error(), kEnvNotObject);

  for (const char* text : {R"({"env":"x"})", R"({"env":[]})", R"({"env":1})"}) {
    const json::Object doc = parse_object(text);
    EXPECT_EQ(merge_claude(doc, input, kBaseUrl, "k", {}).error(), kEnvNotObject) << text;
    // The path list is empty, so the kind of "env" is checked even when there is nothing to
    // remove.
    EXPECT_EQ(cleanup_claude(doc, {}).error(), kEnvNotObject) << text;
  }
}

TEST(ClaudeRender, CleanupAfterMergeGivesBackTheUsersDocument) {
  const json::Object existing = parse_object(testing::fixture("claude-settings-user.json"));
  const ClaudeConfig section = minimal_section();
  const auto merged = merge_claude(existing, input_for(section), kBaseUrl, "k", {});
  const auto cleaned = cleanup_claude(parse_object(merged.value()), owned_paths(section));
  ASSERT_TRUE(cleaned.has_value());
  // The user's own ANTHROPIC_BASE_URL was replaced by the managed one, so it goes too.
  json::Value expected = existing;
  expected.find("env")->erase("ANTHROPIC_BASE_URL");
  EXPECT_EQ(cleaned->content, marshal_cleanup_json(expected).value());
  EXPECT_FALSE(cleaned->delete_file);
  // Nineteen paths were asked for, but the report names just the fifteen members that the merge
  // had written and cleanup found.
  EXPECT_EQ(cleaned->removed.size(), 15u);
  EXPECT_TRUE(std::is_sorted(cleaned->removed.begin(), cleaned->removed.end()));
}

TEST(ClaudeRender, CleanupRemovesByNameAndDeletesAnEmptyFile) {
  const json::Object only_model = parse_object(R"({"env":{"ANTHROPIC_MODEL":"m"}})");
  // The last two entries do not start with "env." and must not affect the result.
  const std::vector<std::string> paths = {"env.ANTHROPIC_MODEL", "env.ANTHROPIC_BASE_URL", "model",
                                          "envANTHROPIC_MODEL"};
  const auto gone = cleanup_claude(only_model, paths).value();
  // Removal goes by name, whatever the value: "m" was never rendered here. The absent base URL is
  // not reported, and since nothing is left, the content is empty and the file is marked for
  // deletion.
  EXPECT_EQ(gone, (CleanupTransform{"", {"env.ANTHROPIC_MODEL"}, true}));

  // Even with nothing to remove, the document is written anew in compact form, with keys sorted at
  // each level and a closing newline.
  const json::Object no_env = parse_object(R"({"b":1, "a":{"d":2,"c":3}})");
  EXPECT_EQ(cleanup_claude(no_env, paths).value(),
            (CleanupTransform{"{\"a\":{\"c\":3,\"d\":2},\"b\":1}\n", {}, false}));
  // A document that was empty from the start is marked for deletion too, with no removed paths.
  EXPECT_EQ(cleanup_claude({}, paths).value(), (CleanupTransform{"", {}, true}));
}

}  // namespace
}  // namespace quorlane::agent
