// The checks of the manager's "agent.models" answer and the credential-value test, as tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/agent/checks.h"

namespace quorlane::desktop::agent {
namespace {

// The result is dereferenced unchecked, so callers must pass valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// The valid answer from which each row starts: two models, a short token, an empty preset and no
// unavailable agents. It goes through read_result, so the text must also satisfy the record's
// schema and not only the later checks.
ManagerModelsResult answer() {
  auto r = read_result<ManagerModelsResult>(parsed(
      R"({"models":["m1","m2"],"catalog_token":"tok","router_base_url":"http://127.0.0.1:1",)"
      R"("api_base_url":"http://127.0.0.1:1/v1","existing":{"model_config":null,"unavailable_models":{},)"
      R"("drifted_agents":[]},"preset":{"model_config":{},"unavailable_agents":{}}})"));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return *r;
}

// Sets the model list and leaves the other members at their defaults; the rows vary only the
// order, the repeats and the contents of that list.
AgentPresetUnavailable unavailable(std::vector<std::string> models) {
  AgentPresetUnavailable u;
  u.models = std::move(models);
  return u;
}

// Both kinds of fault share the code INVALID_RESPONSE, so only the message tells whether the
// catalog or the preset was refused.
TEST(AgentChecks, TheModelsAnswerIsCheckedForItsCatalogThenItsPreset) {
  const std::string catalog = "manager returned an invalid model catalog";
  const std::string preset = "manager returned invalid model preset metadata";
  // A complete Claude preset whose one named model, m1, is in the catalog of answer(). The other
  // three slots inherit the primary, so replacing m1 is enough to make it name an unknown model.
  const std::string claude =
      R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}}})";
  struct Row {
    std::string name;
    // Changes a fresh valid answer in place, ideally by one fault, so that the message can be put
    // down to that fault.
    std::function<void(ManagerModelsResult&)> edit;
    std::string message;  // "" passes
    // The agents asked for. Rows that leave this out use both; one row narrows it to codex, which
    // makes an otherwise valid Claude preset unacceptable.
    std::vector<std::string> agents = {"claude", "codex"};
  };
  // Limits are tested on both sides: i < 1000 makes m0 to m999, which pass, and i <= 1000 adds
  // m1000, which does not. An empty preset object passes, but null or an object holding only a
  // version is refused. Unavailable models must be listed, be outside the catalog and rise
  // strictly, so a,b passes while b,a and a,a fail.
  const std::vector<Row> rows = {
      {"as given", [](auto&) {}, ""},
      {"1000 models", [](auto& r) { r.models.clear(); for (int i = 0; i < 1000; ++i) r.models.push_back("m" + std::to_string(i)); }, ""},
      {"1001 models", [](auto& r) { r.models.clear(); for (int i = 0; i <= 1000; ++i) r.models.push_back("m" + std::to_string(i)); }, catalog},
      {"no models", [](auto& r) { r.models.clear(); }, catalog},
      {"a repeated model", [](auto& r) { r.models.push_back("m1"); }, catalog},
      {"a model with a space at its end", [](auto& r) { r.models.push_back("m3 "); }, catalog},
      {"a token of the longest length", [](auto& r) { r.catalog_token.assign(kMaxCatalogTokenBytes, 't'); }, ""},
      {"a token one byte longer", [](auto& r) { r.catalog_token.assign(kMaxCatalogTokenBytes + 1, 't'); }, catalog},
      {"an empty token", [](auto& r) { r.catalog_token.clear(); }, catalog},
      {"a null preset", [](auto& r) { r.preset.model_config = json::Value(); }, preset},
      {"a preset of only its version", [](auto& r) { r.preset.model_config = parsed(R"({"version":1})"); }, preset},
      {"a preset with another key", [](auto& r) { r.preset.model_config = parsed(R"({"gemini":{}})"); }, preset},
      {"a valid Claude preset", [&](auto& r) { r.preset.model_config = parsed(claude); }, ""},
      {"a preset for an agent not asked for", [&](auto& r) { r.preset.model_config = parsed(claude); }, preset,
       {"codex"}},
      {"a preset naming a model outside the catalog", [&](auto& r) {
         // The text is copied before the edit because the lambda holds claude by reference and
         // later rows use it unchanged. m9 is not in the catalog m1, m2.
         std::string text = claude;
         text.replace(text.find("m1"), 2, "m9");
         r.preset.model_config = parsed(text);
       }, preset},
      {"an agent both preset and unavailable", [&](auto& r) {
         r.preset.model_config = parsed(claude);
         // z1 is outside the catalog and stands alone, so the list itself is valid and the overlap
         // of claude with the preset is the only fault.
         r.preset.unavailable_agents["claude"] = unavailable({"z1"});
       }, preset},
      {"unavailable models in ascending order", [](auto& r) { r.preset.unavailable_agents["codex"] = unavailable({"a", "b"}); }, ""},
      {"unavailable models in descending order", [](auto& r) { r.preset.unavailable_agents["codex"] = unavailable({"b", "a"}); }, preset},
      {"an unavailable model repeated", [](auto& r) { r.preset.unavailable_agents["codex"] = unavailable({"a", "a"}); }, preset},
      {"an unavailable model of the catalog", [](auto& r) { r.preset.unavailable_agents["codex"] = unavailable({"m1"}); }, preset},
      {"no unavailable model listed", [](auto& r) { r.preset.unavailable_agents["codex"] = unavailable({}); }, preset},
      {"an unavailable agent not asked for", [](auto& r) { r.preset.unavailable_agents["opencode"] = unavailable({"a"}); }, preset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so no edit carries over into the next.
    ManagerModelsResult r = answer();
    row.edit(r);
    auto checked = validate_models_result(r, row.agents);
    if (row.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code(), "INVALID_RESPONSE");
      EXPECT_EQ(checked.error().message(), row.message);
    }
  }
}

// The search goes down through nested objects and arrays but compares complete string values. The
// key as a member name, inside a longer string or cut short by one letter does not match, nor do
// values that are not strings.
TEST(AgentChecks, OnlyAWholeStringValueCountsAsTheCredential) {
  const std::string key = "sk-secret";
  EXPECT_TRUE(contains_exact_string(parsed(R"({"a":{"b":{"c":"sk-secret"}}})"), key));
  EXPECT_TRUE(contains_exact_string(parsed(R"({"a":[1,null,["sk-secret"]]})"), key));
  EXPECT_FALSE(contains_exact_string(parsed(R"({"sk-secret":1})"), key));
  EXPECT_FALSE(contains_exact_string(parsed(R"({"a":"my sk-secret here","b":"sk-secre"})"), key));
  EXPECT_FALSE(contains_exact_string(parsed(R"([true,1.5,null])"), key));
}

}  // namespace
}  // namespace quorlane::desktop::agent
