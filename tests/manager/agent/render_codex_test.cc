/*
 * Checks the Codex side: a TOML configuration with a managed provider entry, and a JSON auth file
 * that holds the API key. The tests follow a section through a fresh render, a merge into the
 * user's text and a cleanup, then check the assessment that reports what a merge would run into.
 * Parsed tables are compared where the user's layout may change, exact text where the output
 * format itself matters. Root keys are owned according to the section, so a cleanup has to be
 * given the same section as the write it undoes.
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

using modelconfig::CodexConfig;

constexpr std::string_view kApi = "http://127.0.0.1:19099/v1";
const OperationError kInvalidToml{ErrorCode::ConfigInvalid, "Codex configuration is invalid TOML"};

// Serves both as expected output and as input for the assessment cases. Its keys are in sorted
// order, as the writer emits them.
constexpr std::string_view kProviderSection =
    "[model_providers.quorlane]\n"
    "base_url = \"http://127.0.0.1:19099/v1\"\n"
    "name = \"HalverineRouter\"\n"
    "requires_openai_auth = true\n"
    "wire_api = \"responses\"\n";

// Sets each optional value so that every owned root key occurs. The extra member must come out as
// an ordinary root key among the typed ones.
CodexConfig full_section() {
  return {.model = "gpt-5-codex",
          .reasoning_effort = "high",
          .reasoning_summary = "detailed",
          .verbosity = "low",
          .context_window = 400000,
          .auto_compact_token_limit = 350000,
          .extra = json::Object{{"model_auto_compact_token_limit_scope", "total"}}};
}

// Records a decode failure and goes on with an empty table, so that one bad text fails its own
// test without ending the run.
TomlTable table(std::string_view text) {
  auto decoded = decode_toml(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded.value_or(TomlTable{});
}

json::Object object(std::string_view text) {
  auto value = decode_object(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? value->as_object() : json::Object{};
}

// The root keys a write of `section` owns, besides the provider entry.
std::vector<std::string> owned_root_keys(const CodexConfig& section) {
  // Reading the keys from the managed table keeps this list in step with what a write produces.
  // The providers key is left out because the user's own providers live in the same table, and
  // erasing it whole would hide their loss.
  std::vector<std::string> keys;
  for (const auto& entry : codex_managed_table(section, kApi)) {
    if (entry.first != kCodexProviders) keys.push_back(entry.first);
  }
  return keys;
}

TEST(CodexRender, FreshConfigWithEverySetting) {
  // Root keys must stand before the first table header, since TOML counts a key that follows a
  // header as part of that table. Within each part the keys are sorted, which places the extra
  // scope key right after the token limit.
  EXPECT_EQ(render_codex_fragment(full_section(), kApi).value(),
            "cli_auth_credentials_store = \"file\"\n"
            "model = \"gpt-5-codex\"\n"
            "model_auto_compact_token_limit = 350000\n"
            "model_auto_compact_token_limit_scope = \"total\"\n"
            "model_context_window = 400000\n"
            "model_provider = \"quorlane\"\n"
            "model_reasoning_effort = \"high\"\n"
            "model_reasoning_summary = \"detailed\"\n"
            "model_verbosity = \"low\"\n"
            "\n" +
                std::string(kProviderSection));
}

TEST(CodexRender, FreshConfigWithOnlyAModel) {
  const std::string fresh = render_codex_fragment({.model = "gpt-5"}, kApi).value();
  EXPECT_EQ(fresh,
            "cli_auth_credentials_store = \"file\"\n"
            "model = \"gpt-5\"\n"
            "model_provider = \"quorlane\"\n"
            "\n" +
                std::string(kProviderSection));
  // Merging into empty text must match a fresh render byte for byte, so a missing file and an
  // empty one need no separate handling.
  EXPECT_EQ(merge_codex("", {.model = "gpt-5"}, kApi, {}, false).value(), fresh);
}

TEST(CodexRender, JsonValuesBecomeTomlValues) {
  // Builds a number from its literal text, so the integer and exponent forms reach the conversion
  // as written.
  const auto number = [](const char* text) { return json::Value::number_text(text); };
  // TOML has no null, so a JSON null becomes an empty string.
  EXPECT_EQ(toml_from_json(nullptr), TomlValue(""));
  EXPECT_EQ(toml_from_json(true), TomlValue(true));
  EXPECT_EQ(toml_from_json(number("-42")), TomlValue(std::int64_t{-42}));
  // This is the largest 64-bit signed integer and still converts to an integer. One more,
  // 9223372036854775808, no longer fits and becomes a floating-point value instead of wrapping
  // round.
  EXPECT_EQ(toml_from_json(number("9223372036854775807")),
            TomlValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(toml_from_json(number("9223372036854775808")), TomlValue(9223372036854775808.0));
  // A literal with a fraction or an exponent becomes a float even when its value is whole: "1.5e2"
  // gives 150.0.
  EXPECT_EQ(toml_from_json(number("1.5e2")), TomlValue(150.0));
  // Conversion goes down through arrays and objects, so a table inside an array keeps its place.
  EXPECT_EQ(toml_from_json(json::Array{"a", json::Object{{"k", 1}}}),
            TomlValue(TomlArray{"a", TomlTable{{"k", 1}}}));
}

TEST(CodexRender, MergeKeepsEveryKeyTheSystemDoesNotOwn) {
  const std::string existing = testing::fixture("codex-config.toml");
  const CodexConfig section = full_section();
  const auto merged = merge_codex(existing, section, kApi, {}, false);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged->find('#'), std::string::npos);  // comments are not kept

  TomlTable result = table(*merged);
  const TomlTable managed = codex_managed_table(section, kApi);
  // First the managed root keys must carry the section's values, whatever the user had there
  // before.
  for (const auto& [key, value] : managed) {
    if (key != kCodexProviders) {
      EXPECT_EQ(result.at(key), value) << key;
    }
  }
  // Next the owned keys are erased from both sides. What remains is the user's alone and has to be
  // equal, which shows that the merge changed nothing else.
  TomlTable original = table(existing);
  for (const std::string& key : owned_root_keys(section)) {
    original.erase(key);
    result.erase(key);
  }
  // The providers of the user stay beside the managed one.
  auto& providers = *result.at(std::string(kCodexProviders)).table();
  // The managed entry is checked before it is erased. Because "providers" refers into "result",
  // the erase below also changes the table compared at the end. The fixture therefore needs a
  // providers table of its own that has no "quorlane" entry.
  EXPECT_EQ(providers.at("quorlane"),
            managed.at(std::string(kCodexProviders)).table()->at("quorlane"));
  providers.erase("quorlane");
  EXPECT_EQ(result, original);
}

TEST(CodexRender, MergeReplacesTheManagedProviderWholeAndAWrongProvidersValue) {
  // A merge replaces a providers value that is not a table, whereas cleanup returns an error for
  // one. The unrelated "note" key survives.
  const std::string existing =
      "model_providers = \"oops\"\n"
      "note = 1\n";
  EXPECT_EQ(merge_codex(existing, {.model = "m"}, kApi, {}, false).value(),
            "cli_auth_credentials_store = \"file\"\n"
            "model = \"m\"\n"
            "model_provider = \"quorlane\"\n"
            "note = 1\n"
            "\n" +
                std::string(kProviderSection));

  // The entry is replaced as a whole and not merged key by key. Otherwise the old "env_key" would
  // stay beside the four managed keys.
  const std::string stale =
      "[model_providers.quorlane]\n"
      "env_key = \"OLD\"\n"
      "name = \"quorlane\"\n";
  const TomlTable merged = table(merge_codex(stale, {.model = "m"}, kApi, {}, false).value());
  const TomlTable& entry = *merged.at(std::string(kCodexProviders)).table()->at("quorlane").table();
  EXPECT_EQ(toml_find(entry, "env_key"), nullptr);
  EXPECT_EQ(entry.size(), 4u);
}

TEST(CodexRender, MergeDropsObsoleteKeysAndTheHistoricalLayoutOnlyWhenAsked) {
  // The extra line goes in front of the fixture because a root key placed after a table header
  // would end up inside that table.
  const std::string existing =
      "model_verbosity = \"high\"\n" + testing::fixture("codex-historical.toml");
  // "absent_key" shows that a name missing from the file is no error. "model_providers" shows that
  // listing the providers key does not wipe the table: "openrouter" must still be there
  // afterwards.
  const std::vector<std::string> obsolete = {"model_verbosity", "absent_key", "model_providers"};
  // With no obsolete names and the last argument false, the old keys and the "custom" provider
  // stay.
  const TomlTable kept = table(merge_codex(existing, {.model = "m"}, kApi, {}, false).value());
  EXPECT_NE(toml_find(kept, "disable_response_storage"), nullptr);
  EXPECT_NE(toml_find(*kept.at("model_providers").table(), "custom"), nullptr);
  EXPECT_NE(toml_find(kept, "model_verbosity"), nullptr);

  // The obsolete list removes "model_verbosity", while the true flag removes the historical parts,
  // "disable_response_storage" and the "custom" provider. The user's other provider and the
  // approval policy are left alone.
  const TomlTable migrated =
      table(merge_codex(existing, {.model = "m"}, kApi, obsolete, true).value());
  EXPECT_EQ(toml_find(migrated, "disable_response_storage"), nullptr);
  EXPECT_EQ(toml_find(*migrated.at("model_providers").table(), "custom"), nullptr);
  EXPECT_NE(toml_find(*migrated.at("model_providers").table(), "openrouter"), nullptr);
  EXPECT_EQ(toml_find(migrated, "model_verbosity"), nullptr);
  EXPECT_EQ(*toml_find(migrated, "approval_policy"), TomlValue("never"));
}

TEST(CodexRender, MalformedConfigIsRefused) {
  // Text that does not parse gives an error and no output, so a caller has nothing to write over
  // the user's file.
  EXPECT_EQ(merge_codex("model = ", {.model = "m"}, kApi, {}, false).error(), kInvalidToml);
  EXPECT_EQ(cleanup_codex_config("[a\n", {.model = "m"}).error(), kInvalidToml);
}

TEST(CodexRender, AuthSwitchesToApiKeyAndKeepsOtherMembers) {
  const json::Object existing = object(testing::fixture("codex-auth-tokens.json"));
  json::Object with_note = existing;
  // The note stands for a member that has nothing to do with credentials. The expected text is the
  // complete file, so besides the key and the mode it is the one member carried over from the
  // input.
  with_note.push_back({"note", "mine"});
  EXPECT_EQ(render_codex_auth_fragment(kRedactedApiKey, &with_note)->view(),
            "{\n"
            "  \"OPENAI_API_KEY\": \"<redacted-api-key>\",\n"
            "  \"auth_mode\": \"apikey\",\n"
            "  \"note\": \"mine\"\n"
            "}\n");
}

TEST(CodexRender, CleanupAfterMergeGivesBackTheUsersKeys) {
  const std::string existing = testing::fixture("codex-config.toml");
  const CodexConfig section = full_section();
  // Merge and cleanup get the same section. With a smaller one, cleanup would leave the keys that
  // it does not own.
  const auto cleaned =
      cleanup_codex_config(merge_codex(existing, section, kApi, {}, false).value(), section);
  ASSERT_TRUE(cleaned.has_value());

  TomlTable expected = table(existing);
  // The provider entry is reported as a dotted path and root keys by their bare name. Sorting puts
  // them in the order that cleanup reports.
  std::vector<std::string> removed = {"model_providers.quorlane"};
  // The user's earlier values for owned keys were overwritten by the merge and cannot be brought
  // back, so they are erased from the expectation as well.
  for (const std::string& key : owned_root_keys(section)) {
    expected.erase(key);
    removed.push_back(key);
  }
  std::ranges::sort(removed);
  EXPECT_EQ(table(cleaned->content), expected);
  EXPECT_EQ(cleaned->removed, removed);
  EXPECT_FALSE(cleaned->delete_file);
}

TEST(CodexRender, CleanupDropsProvidersOnlyWhenQuorlaneWasAlone) {
  const CodexConfig section{.model = "m"};
  // Once the managed entry goes, the providers table is empty and is dropped with it. Nothing else
  // remains, so the file is marked for deletion.
  const auto alone = cleanup_codex_config(render_codex_fragment(section, kApi).value(), section);
  EXPECT_EQ(alone.value(), (CleanupTransform{"",
                                             {"cli_auth_credentials_store", "model",
                                              "model_provider", "model_providers.quorlane"},
                                             true}));

  const auto shared = cleanup_codex_config(testing::fixture("codex-managed.toml"), section);
  ASSERT_TRUE(shared.has_value());
  // "model_reasoning_effort" stays because this section sets no effort and so does not own the
  // key, even though the file was managed.
  EXPECT_EQ(shared->content,
            "approval_policy = \"on-request\"\n"
            "model_reasoning_effort = \"high\"\n"
            "\n"
            "[projects.\"/home/dev/work/app\"]\n"
            "trust_level = \"trusted\"\n");

  // With another provider present the table stays, and the managed entry goes although it is
  // empty.
  const auto kept = cleanup_codex_config(
      "model = \"m\"\n[model_providers.other]\nname = \"x\"\n[model_providers.quorlane]\n",
      section);
  EXPECT_EQ(kept.value().content, "[model_providers.other]\nname = \"x\"\n");
  // Cleanup refuses a providers value or a managed entry that is not a table, with a separate
  // message for each.
  EXPECT_EQ(
      cleanup_codex_config("model_providers = 3\n", section).error(),
      (OperationError{ErrorCode::ConfigInvalid, "Codex model providers setting is not a table"}));
  EXPECT_EQ(cleanup_codex_config("model_providers = { quorlane = 3 }\n", section).error(),
            (OperationError{ErrorCode::ConfigInvalid, "Codex managed provider is not a table"}));
}

TEST(CodexRender, AuthCleanup) {
  // Removed members are reported with an "auth." prefix. Both belong to the managed login, so a
  // file with nothing more is marked for deletion.
  EXPECT_EQ(cleanup_codex_auth(object(testing::fixture("codex-auth-apikey.json"))).value(),
            (CleanupTransform{"", {"auth.OPENAI_API_KEY", "auth.auth_mode"}, true}));
  // A null "auth_mode" still counts as present and is removed and reported. The missing API key is
  // not reported, and "tokens" keeps the file alive.
  EXPECT_EQ(cleanup_codex_auth(object(R"({"auth_mode":null,"tokens":{}})")).value(),
            (CleanupTransform{"{\"tokens\":{}}\n", {"auth.auth_mode"}, false}));
}

TEST(CodexAssessment, RefusesForcedChatGptLogin) {
  const json::Object auth = object(testing::fixture("codex-auth-apikey.json"));
  // A forced ChatGPT login contradicts the API key that a merge would install, so the assessment
  // is an error and not a mere flag.
  EXPECT_EQ(assess_codex_merge(table("forced_login_method = \"chatgpt\"\n"), auth).error(),
            (OperationError{ErrorCode::CodexAuthUnsupported,
                            "Codex policy requires ChatGPT authentication"}));
  // The value must be exactly the string "chatgpt". Another letter case, another method or a
  // number does not block the merge.
  for (const char* other : {"forced_login_method = \"ChatGPT\"\n",
                            "forced_login_method = \"api\"\n", "forced_login_method = 1\n"}) {
    EXPECT_TRUE(assess_codex_merge(table(other), auth).has_value()) << other;
  }
}

TEST(CodexAssessment, ProviderConflictsAndAuthChanges) {
  const std::string managed_provider = std::string(kProviderSection);
  // Differs from the managed entry by the closing slash of the URL alone, which is enough to count
  // as a conflict.
  const std::string slash_provider =
      "[model_providers.quorlane]\n"
      "base_url = \"http://127.0.0.1:19099/v1/\"\n"
      "name = \"HalverineRouter\"\n"
      "requires_openai_auth = true\n"
      "wire_api = \"responses\"\n";
  // Another loopback host and port, with the short display name, is still accepted as a managed
  // entry. The assessment takes no router URL, so it cannot ask for one particular address.
  const std::string short_name_provider =
      "[model_providers.quorlane]\n"
      "base_url = \"http://[::1]:8080/v1\"\n"
      "name = \"quorlane\"\n"
      "requires_openai_auth = true\n"
      "wire_api = \"responses\"\n";
  const std::string foreign_provider =
      "[model_providers.quorlane]\n"
      "base_url = \"https://example.com/v1\"\n"
      "name = \"Someone else\"\n";
  const std::string key_auth = R"({"auth_mode":"apikey","OPENAI_API_KEY":"k"})";

  // The texts are owned strings because some of them are fixture contents and not literals.
  struct Case {
    std::string name;
    std::string config;
    std::string auth;
    CodexMergeAssessment expected;  // conflict, change, rewrite, historical
  };
  // Auth counts as unchanged when the mode is "apikey", the key is not empty and no other
  // credential member exists; even "tokens" set to null makes it a change. A keyring store does so
  // too, while a store that is not a string is ignored. In these cases an auth change comes with a
  // rewrite, and the historical layout asks for a rewrite by itself. An entry that is not a table
  // is a conflict, but a providers value that is not a table is not, as a merge replaces it.
  const Case cases[] = {
      {"nothing to change", managed_provider, key_auth, {false, false, false, false}},
      {"no files", "", "{}", {false, true, true, false}},
      {"empty key",
       "",
       R"({"auth_mode":"apikey","OPENAI_API_KEY":""})",
       {false, true, true, false}},
      {"key without mode", "", R"({"OPENAI_API_KEY":"k"})", {false, true, true, false}},
      {"other credential",
       "",
       R"({"auth_mode":"apikey","OPENAI_API_KEY":"k","tokens":null})",
       {false, true, true, false}},
      {"chatgpt tokens",
       "",
       testing::fixture("codex-auth-tokens.json"),
       {false, true, true, false}},
      {"keyring store",
       "cli_auth_credentials_store = \"keyring\"\n",
       key_auth,
       {false, true, true, false}},
      {"file store",
       "cli_auth_credentials_store = \"file\"\n",
       key_auth,
       {false, false, false, false}},
      {"store not a string",
       "cli_auth_credentials_store = 1\n",
       key_auth,
       {false, false, false, false}},
      {"trailing solidus", slash_provider, key_auth, {true, false, false, false}},
      {"short display name", short_name_provider, key_auth, {false, false, false, false}},
      {"foreign provider", foreign_provider, key_auth, {true, false, false, false}},
      {"provider not a table",
       "[model_providers]\nquorlane = 1\n",
       key_auth,
       {true, false, false, false}},
      {"providers not a table", "model_providers = 1\n", key_auth, {false, false, false, false}},
      {"historical layout",
       testing::fixture("codex-historical.toml"),
       key_auth,
       {false, false, true, true}},
      {"historical key only",
       testing::fixture("codex-historical.toml"),
       testing::fixture("codex-auth-historical.json"),
       {false, true, true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assess_codex_merge(table(c.config), object(c.auth)).value(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::agent
