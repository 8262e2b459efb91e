/*
 * Checks the opencode document: a default model written as "quorlane/" plus its id, and a provider
 * entry that lists the models and the connection options. Small sections are rendered, merged into
 * existing documents and cleaned out again. Merge and cleanup handle the provider entry as one
 * unit, but treat model selectors by their value, because a selector that names a removed provider
 * would point at nothing. Whether the user's own default model gives way is decided by a flag
 * passed to each call.
 */
#include <gtest/gtest.h>

#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "test_files.h"

// Records are built with designated initializers that leave optional members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlane::agent {
namespace {

using modelconfig::Interleaved;
using modelconfig::Limit;
using modelconfig::Modalities;
using modelconfig::OpenCodeConfig;
using modelconfig::OpenCodeModelConfig;

constexpr std::string_view kApi = "http://127.0.0.1:19099/v1";
// Shared by merge and cleanup, which must agree on the code and message.
const OperationError kProviderNotObject{ErrorCode::ConfigInvalid,
                                        "opencode provider field is not an object"};

// The default model and the map key are the same id, so the section is consistent. With no
// argument the entry has no settings, which shows what is written regardless.
OpenCodeConfig one_model(OpenCodeModelConfig model = {}) {
  OpenCodeConfig section{.default_model = "gpt-5"};
  section.models["gpt-5"] = std::move(model);
  return section;
}

json::Value parse(std::string_view text) {
  auto value = decode_object(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value(json::Object{});
}

// Returns a copy, since the provider built here ends with the call and a pointer into it would
// dangle.
json::Value entry_of(const OpenCodeModelConfig& model) {
  const json::Value provider = opencode_provider(one_model(model), kApi, "k");
  return *provider.find("models")->find("gpt-5");
}

TEST(OpenCodeRender, FreshDocumentIsExactlyModelAndProvider) {
  // The entry has no display name, so "name" falls back to the id "gpt-5".
  EXPECT_EQ(render_opencode_fragment(one_model(), kApi, kRedactedApiKey)->view(),
            "{\n"
            "  \"model\": \"quorlane/gpt-5\",\n"
            "  \"provider\": {\n"
            "    \"quorlane\": {\n"
            "      \"models\": {\n"
            "        \"gpt-5\": {\n"
            "          \"name\": \"gpt-5\"\n"
            "        }\n"
            "      },\n"
            "      \"name\": \"HalverineRouter\",\n"
            "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
            "      \"options\": {\n"
            "        \"apiKey\": \"<redacted-api-key>\",\n"
            "        \"baseURL\": \"http://127.0.0.1:19099/v1\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(OpenCodeRender, ModelEntryCarriesEveryTypedSetting) {
  // The flags are optional values, so false differs from unset and has to be written. The empty
  // input list is left out of "modalities".
  OpenCodeModelConfig model{
      .name = "GPT 5",
      .reasoning = true,
      .attachment = false,
      .tool_call = true,
      .temperature = false,
      .limit = Limit{.context = 400000, .output = 128000},
      .modalities = Modalities{.input = {}, .output = {"text"}},
      .interleaved = Interleaved{.field = "reasoning_content"},
      .options = parse(R"({"reasoningEffort":"high","scale":1.50})"),
      .variants = std::map<std::string, JsonValue>{{"fast", parse(R"({"effort":"low"})")}},
  };
  // Keys are sorted so that the comparison does not depend on insertion order. The number 1.50
  // from the options comes out as 1.5.
  EXPECT_EQ(json::write(entry_of(model), {.sort_keys = true}),
            R"({"attachment":false,"interleaved":{"field":"reasoning_content"},)"
            R"("limit":{"context":400000,"output":128000},"modalities":{"output":["text"]},)"
            R"("name":"GPT 5","options":{"reasoningEffort":"high","scale":1.5},"reasoning":true,)"
            R"("temperature":false,"tool_call":true,"variants":{"fast":{"effort":"low"}}})");

  // Interleaved without a field name is written as plain true, not as an empty object.
  EXPECT_EQ(*entry_of({.interleaved = Interleaved{}}).find("interleaved"), json::Value(true));
  // A setting that is present but empty is kept as {}, for modalities and for options alike.
  EXPECT_EQ(*entry_of({.modalities = Modalities{}}).find("modalities"),
            json::Value(json::Object{}));
  EXPECT_EQ(*entry_of({.options = json::Object{}}).find("options"), json::Value(json::Object{}));
}

TEST(OpenCodeRender, ExtraAddsMembersButNeverOverridesTypedOnes) {
  OpenCodeModelConfig model{
      .limit = Limit{.context = 100, .output = 10},
      .extra = parse(R"({"name":"other","family":"gpt","limit":{"input":50,"output":99}})"),
  };
  // Typed values win at each level. "name" stays "gpt-5" although it is just the fallback, and
  // within "limit" the extra "input" of 50 is added while its "output" of 99 loses to the typed
  // 10.
  EXPECT_EQ(json::write(entry_of(model), {.sort_keys = true}),
            R"({"family":"gpt","limit":{"context":100,"input":50,"output":10},"name":"gpt-5"})");
}

TEST(OpenCodeRender, MergeReplacesOnlyTheManagedProviderAndMaybeTheModel) {
  // The old managed entry has a model and a member of its own. Both must be gone after the merge,
  // as the entry is replaced and not combined.
  const json::Value existing =
      parse(R"({"model":"anthropic/claude","provider":{"anthropic":{"x":1},)"
            R"("quorlane":{"models":{"mine":{}},"extra":true}},"theme":"dark"})");
  const OpenCodeConfig section = one_model();

  // With the flag false the user's "anthropic/claude" stays the default, although the managed
  // provider is installed.
  const json::Value keep_model =
      parse(merge_opencode(existing.as_object(), section, kApi, "k", false).value());
  EXPECT_EQ(*keep_model.find("model"), json::Value("anthropic/claude"));
  EXPECT_EQ(*keep_model.find("theme"), json::Value("dark"));
  EXPECT_EQ(*keep_model.find("provider")->find("anthropic"), parse(R"({"x":1})"));
  EXPECT_EQ(*keep_model.find("provider")->find("quorlane"), opencode_provider(section, kApi, "k"));

  const json::Value replaced =
      parse(merge_opencode(existing.as_object(), section, kApi, "k", true).value());
  EXPECT_EQ(*replaced.find("model"), json::Value("quorlane/gpt-5"));

  // With no model in the document one is set even when the flag is false. A null "provider" is
  // taken as absent.
  const json::Value no_model = parse(
      merge_opencode(parse(R"({"provider":null})").as_object(), section, kApi, "k", false).value());
  EXPECT_EQ(*no_model.find("model"), json::Value("quorlane/gpt-5"));

  // Null is the exception: an array, a string and even false are refused, so a merge does not
  // overwrite them.
  for (const char* text : {R"({"provider":[]})", R"({"provider":"x"})", R"({"provider":false})"}) {
    EXPECT_EQ(merge_opencode(parse(text).as_object(), section, kApi, "k", true).error(),
              kProviderNotObject)
        << text;
  }
}

TEST(OpenCodeRender, CleanupAfterMergeGivesBackTheUsersMembers) {
  const json::Value existing = parse(testing::fixture("opencode.json"));
  const auto merged = merge_opencode(existing.as_object(), one_model(), kApi, "k", true);
  const auto cleaned = cleanup_opencode(parse(merged.value()).as_object(), true);
  ASSERT_TRUE(cleaned.has_value());
  json::Value expected = existing;
  expected.erase("provider");  // "quorlane" was its only entry
  // The merge replaced the user's default model, so cleanup has no earlier value to restore and
  // the member goes.
  expected.erase("model");
  expected.erase("small_model");  // a model of "quorlane" too
  EXPECT_EQ(cleaned->content, marshal_cleanup_json(expected).value());
  EXPECT_EQ(cleaned->removed, (std::vector<std::string>{"model", "provider.quorlane", "small_model"}));
  EXPECT_FALSE(cleaned->delete_file);
}

TEST(OpenCodeRender, CleanupCases) {
  struct Case {
    const char* doc;
    bool remove_model;
    CleanupTransform expected;
  };
  // A root "model" that names "quorlane" is removed if the managed provider entry is there or the
  // flag is true; with neither, it stays. A "provider" object that is empty, or becomes so, is
  // dropped without being reported. Agents, commands and modes differ: their objects stay even
  // when the model was the last member, as in {"c":{}}. A model that is a number, an array or not
  // inside an object is left as it is.
  const Case cases[] = {
      {R"({"model":"quorlane/x","provider":{"quorlane":{}}})",
       true,
       {"", {"model", "provider.quorlane"}, true}},
      // No model is left naming the provider that goes, owned or not.
      {R"({"model":"quorlane/x","provider":{"quorlane":{}}})",
       false,
       {"", {"model", "provider.quorlane"}, true}},
      {R"({"model":"quorlane/x","provider":{"openai":{}}})",
       false,
       {"{\"model\":\"quorlane/x\",\"provider\":{\"openai\":{}}}\n", {}, false}},
      {R"({"model":"quorlane/x","provider":{"openai":{}}})",
       true,
       {"{\"provider\":{\"openai\":{}}}\n", {"model"}, false}},
      {R"({"model":"openai/x","provider":{"quorlane":{},"openai":{}}})",
       true,
       {"{\"model\":\"openai/x\",\"provider\":{\"openai\":{}}}\n", {"provider.quorlane"}, false}},
      {R"({"provider":{},"a":1})", true, {"{\"a\":1}\n", {}, false}},
      {R"({"model":7})", true, {"{\"model\":7}\n", {}, false}},
      // Every model selector opencode reads that names the provider goes with it; one naming
      // another provider, or one that is no text, stays.
      {R"({"agent":{"build":{"model":"quorlane/x","steps":3},"plan":{"model":"openai/y"}},)"
       R"("command":{"c":{"model":"quorlane/x"}},"mode":{"m":{"model":"quorlane/x"}},)"
       R"("provider":{"quorlane":{}},"small_model":"quorlane/x"})",
       false,
       {"{\"agent\":{\"build\":{\"steps\":3},\"plan\":{\"model\":\"openai/y\"}},\"command\":{\"c\":{}},"
        "\"mode\":{\"m\":{}}}\n",
        {"agent.build.model", "command.c.model", "mode.m.model", "provider.quorlane", "small_model"},
        false}},
      {R"({"agent":{"build":"quorlane/x"},"small_model":["quorlane/x"]})",
       true,
       {"{\"agent\":{\"build\":\"quorlane/x\"},\"small_model\":[\"quorlane/x\"]}\n", {}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_opencode(parse(c.doc).as_object(), c.remove_model).value(), c.expected)
        << c.doc;
  }
  // Unlike merge, cleanup refuses a null "provider".
  EXPECT_EQ(cleanup_opencode(parse(R"({"provider":null})").as_object(), true).error(),
            kProviderNotObject);
  // A managed entry of the wrong kind has its own message, so it can be told apart from a bad
  // "provider" field.
  EXPECT_EQ(
      cleanup_opencode(parse(R"({"provider":{"quorlane":"x"}})").as_object(), true).error(),
      (OperationError{ErrorCode::ConfigInvalid, "opencode managed provider is not an object"}));
}

}  // namespace
}  // namespace quorlane::agent
