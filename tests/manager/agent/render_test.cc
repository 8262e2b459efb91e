#include "manager/agent/render.h"

#include <gtest/gtest.h>

#include "manager/agent/modelconfig/canonical.h"

// Records are built with designated initializers that leave optional members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlane::agent {
namespace {

using modelconfig::ClaudeConfig;
using modelconfig::CodexConfig;
using modelconfig::Config;
using modelconfig::InheritPrimary;
using modelconfig::Model;
using modelconfig::OpenCodeConfig;

const OperationError kRenderFailed{ErrorCode::ModelConfigInvalid,
                                   "Agent managed fragment could not be rendered"};

TEST(RenderOutput, IndentedFormSortsMembersEscapesControlsAndEndsWithLineFeed) {
  const json::Value doc = json::Object{
      {"b", json::Object{{"z", json::Array{}}, {"y", json::Object{}}}},
      {"a", json::Array{json::Value("line\nfeed"), json::Value("\x01/\x7f\xc3\xa9"), 1,
                        json::Value::number_text("1.5"), true, nullptr}},
  };
  EXPECT_EQ(marshal_indented_json(doc).value(),
            "{\n"
            "  \"a\": [\n"
            "    \"line\\nfeed\",\n"
            "    \"\\u0001/\x7f\xc3\xa9\",\n"
            "    1,\n"
            "    1.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"y\": {},\n"
            "    \"z\": []\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(marshal_cleanup_json(doc).value(),
            "{\"a\":[\"line\\nfeed\",\"\\u0001/\x7f\xc3\xa9\",1,1.5,true,null],"
            "\"b\":{\"y\":{},\"z\":[]}}\n");
}

TEST(RenderOutput, ValueWithoutJsonTextIsNotRendered) {
  const json::Value bad_string = json::Object{{"a", json::Value(std::string("\xff"))}};
  const json::Value bad_key = json::Object{{std::string("\xc3"), 1}};
  const json::Value bad_number = json::Array{json::Value::number_text("NaN")};
  for (const json::Value* doc : {&bad_string, &bad_key, &bad_number}) {
    EXPECT_EQ(marshal_indented_json(*doc).error(), kRenderFailed);
    EXPECT_EQ(marshal_cleanup_json(*doc).error(), kRenderFailed);
  }
}

TEST(RenderOutput, CleanupTransformSortsRemovedPathsAndDropsContentOnDelete) {
  const auto kept = new_cleanup_transform("{}\n", false, {"model", "env.ANTHROPIC_MODEL", "model"});
  EXPECT_EQ(kept.removed, (std::vector<std::string>{"env.ANTHROPIC_MODEL", "model"}));
  EXPECT_EQ(kept.content, "{}\n");
  EXPECT_FALSE(kept.delete_file);
  const auto gone = new_cleanup_transform("{}\n", true, {});
  EXPECT_EQ(gone.content, "");
  EXPECT_TRUE(gone.delete_file);
}

TEST(RenderOutput, StoredNumbersComeOutInTheWritersForm) {
  const JsonValue stored = json::Object{
      {"z", json::Value::number_text("1.50")},
      {"a", json::Array{json::Value::number_text("1e2"), json::Value::number_text("-0"),
                        json::Value::number_text("18446744073709551615"),
                        json::Value::number_text("1e400")}},
  };
  const json::Value converted = json_from_value(stored);
  EXPECT_EQ(json::write(converted), R"({"a":[100.0,0,18446744073709551615,null],"z":1.5})");
  EXPECT_EQ(json::write(value_from_json(converted)), json::write(converted));
}

// --- Fragments of the selected agents ----------------------------------------------------------

Config full_config() {
  Config config;
  config.claude = ClaudeConfig{.primary = {.model = "claude-sonnet-4-5"},
                               .haiku = InheritPrimary{},
                               .sonnet = InheritPrimary{},
                               .opus = InheritPrimary{}};
  config.codex = CodexConfig{.model = "gpt-5"};
  OpenCodeConfig opencode{.default_model = "gpt-5"};
  opencode.models["gpt-5"] = {};
  config.opencode = opencode;
  return config;
}

RenderInput full_input() {
  return {.config = full_config(),
          .router_base_url = "http://127.0.0.1:19099",
          .api_base_url = "http://127.0.0.1:19099/v1",
          .api_key = secret::SecretString(std::string(kRedactedApiKey))};
}

std::map<Agent, State> target_states() {
  std::map<Agent, State> states;
  states[Agent::claude] = {.agent = Agent::claude, .path = "/home/u/.claude/settings.json"};
  states[Agent::opencode] = {.agent = Agent::opencode,
                             .path = "/home/u/.config/opencode/opencode.json"};
  states[Agent::codex] = {.agent = Agent::codex,
                          .path = "/home/u/.codex/config.toml",
                          .auth_path = "/home/u/.codex/auth.json",
                          .format = Format::toml};
  return states;
}

std::vector<std::string> summary(const std::vector<Fragment>& fragments) {
  std::vector<std::string> out;
  for (const Fragment& f : fragments) {
    out.push_back(std::string(agent_id(f.agent)) + " " + f.role + " " +
                  std::string(format_name(f.format)) + " " + f.path);
  }
  return out;
}

TEST(RenderFragments, FollowTheRequestedOrderWithCodexConfigBeforeAuth) {
  const RenderInput input = full_input();
  const std::vector<Agent> forward = {Agent::claude, Agent::codex, Agent::opencode};
  const auto fragments = render_fragments(forward, target_states(), input);
  ASSERT_TRUE(fragments.has_value());
  EXPECT_EQ(summary(*fragments), (std::vector<std::string>{
                                     "claude config json /home/u/.claude/settings.json",
                                     "codex config toml /home/u/.codex/config.toml",
                                     "codex auth json /home/u/.codex/auth.json",
                                     "opencode config json /home/u/.config/opencode/opencode.json",
                                 }));
  EXPECT_EQ((*fragments)[2].content,
            "{\n  \"OPENAI_API_KEY\": \"<redacted-api-key>\",\n  \"auth_mode\": \"apikey\"\n}\n");
  EXPECT_EQ((*fragments)[0].content,
            render_claude_fragment(input, input.router_base_url, input.api_key.view())->view());

  const std::vector<Agent> reverse = {Agent::opencode, Agent::claude};
  EXPECT_EQ(summary(render_fragments(reverse, target_states(), input).value()),
            (std::vector<std::string>{
                "opencode config json /home/u/.config/opencode/opencode.json",
                "claude config json /home/u/.claude/settings.json",
            }));
}

TEST(RenderFragments, NoAgentsNoFragmentsEvenWithoutStates) {
  EXPECT_EQ(render_fragments({}, {}, full_input()).value(), std::vector<Fragment>{});
}

TEST(RenderFragments, MissingStatesAndUnsafePathsAreRefused) {
  const OperationError unavailable{ErrorCode::ConfigInvalid, "Agent target paths are unavailable"};
  const OperationError unsafe{ErrorCode::ConfigInvalid,
                              "Agent target path contains unsafe characters"};
  const std::vector<Agent> claude = {Agent::claude};
  const std::vector<Agent> codex = {Agent::codex};
  EXPECT_EQ(render_fragments(claude, {}, full_input()).error(), unavailable);
  auto only_codex = target_states();
  only_codex.erase(Agent::claude);
  EXPECT_EQ(render_fragments(claude, only_codex, full_input()).error(), unavailable);

  struct Case {
    Agent agent;
    std::string path;
    std::string auth_path;
    bool ok;
  };
  const Case cases[] = {
      {Agent::claude, "/home/u/settings.json", "", true},
      {Agent::claude,
       "/home/u/n\xc2\xa0"
       "bsp.json",
       "", true},                                             // U+00A0 is no control
      {Agent::claude, "/home/u/c1\xc2\x85.json", "", false},  // U+0085 is
      {Agent::claude, "/home/u/del\x7f.json", "", false},
      {Agent::claude, "relative/settings.json", "", false},
      {Agent::claude, "", "", false},
      {Agent::claude, "/home/u/bad\xff.json", "", false},  // not UTF-8
      {Agent::codex, "/home/u/config.toml", "/home/u/auth.json", true},
      {Agent::codex, "/home/u/config.toml", "/home/u/a\tuth.json", false},
      {Agent::codex, "/home/u/config.toml", "", false},  // auth.json needs a path
  };
  for (const Case& c : cases) {
    std::map<Agent, State> states;
    states[c.agent] = {.agent = c.agent, .path = c.path, .auth_path = c.auth_path};
    const std::vector<Agent> agents = {c.agent};
    const auto result = render_fragments(agents, states, full_input());
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << c.path << " " << c.auth_path;
    } else {
      ASSERT_FALSE(result.has_value()) << c.path << " " << c.auth_path;
      EXPECT_EQ(result.error(), unsafe);
    }
  }
}

TEST(RenderFragments, SelectedAgentWithoutSectionIsNotRendered) {
  RenderInput input = full_input();
  input.config.codex.reset();
  const std::vector<Agent> agents = {Agent::claude, Agent::codex};
  EXPECT_EQ(render_fragments(agents, target_states(), input).error(), kRenderFailed);
}

TEST(RenderFragments, SizeBudgetAllowsExactlyTwoMebibytes) {
  const RenderInput input = full_input();
  const std::vector<Agent> agents = {Agent::claude};
  const std::size_t fixed =
      modelconfig::canonical(input.config).value().size() +
      render_claude_fragment(input, input.router_base_url, input.api_key.view()).value().size();
  auto states = target_states();
  states[Agent::claude].path = "/" + std::string(kMaxRenderBytes - fixed - 1, 'p');
  EXPECT_TRUE(render_fragments(agents, states, input).has_value());
  states[Agent::claude].path += "p";
  EXPECT_EQ(render_fragments(agents, states, input).error(),
            (OperationError{ErrorCode::ModelConfigInvalid,
                            "Agent render output exceeds the size limit"}));
}

}  // namespace
}  // namespace quorlane::agent
