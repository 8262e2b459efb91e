// The agent configuration end to end through the dispatcher, as the page drives it: the real
// embedded manager and router, the sandbox's relay serving the model catalog over the device
// certificate, a saved API key, and the user's own agent files in a temporary home. Detection,
// discovery, preview, write, detection again, clean-up preview and clean-up write; the user's
// values survive, the key shows nowhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "agent_road.h"

namespace quorlane::desktop::commands {
namespace {

using quorlane::testing::read_text;
using quorlane::testing::wait_until;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every leaf of a TOML document by its dotted path (array elements by index), as its value's
// text once parsed (integers by value, whatever base the document wrote them in).
void toml_leaves(const toml::node& node, const std::string& path, std::map<std::string, std::string>& out) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) toml_leaves(value, path + "." + std::string(key.str()), out);
  } else if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < array->size(); ++i) toml_leaves(*array->get(i), path + "[" + std::to_string(i) + "]", out);
  } else {
    std::ostringstream text;
    if (const auto* integer = node.as_integer()) {
      text << integer->get();
    } else {
      node.visit([&](const auto& leaf) { text << leaf; });
    }
    out[path] = text.str();
  }
}

std::map<std::string, std::string> toml_leaves(const std::string& text) {
  std::map<std::string, std::string> out;
  auto parsed = toml::parse(text);
  toml_leaves(parsed, "", out);
  return out;
}

TEST_F(AgentRoad, DetectDiscoverPreviewWriteAndCleanUpKeepTheUsersValues) {
  ::testing::internal::CaptureStderr();
  sandbox->accounts->set_catalogs({"claude-sonnet-4-5", "claude-haiku-4-5", "gpt-5-codex"}, {});
  ASSERT_TRUE(router_started()) << "router";
  log_in();
  auto saved = call("save_credential", json::Object{{"apiKey", json::Value(kKey)}});
  ASSERT_TRUE(saved.ok) << json::write(saved.value);

  const std::string claude_before = read_text(home() / ".claude/settings.json");
  const std::string codex_before = read_text(home() / ".codex/config.toml");

  auto detected = call("agent_detect");
  ASSERT_TRUE(detected.ok) << json::write(detected.value);
  const json::Value* claude = agent_state(detected.value, "claude");
  ASSERT_NE(claude, nullptr) << json::write(detected.value);
  EXPECT_TRUE(claude->find("exists")->as_bool());
  EXPECT_FALSE(claude->find("configured")->as_bool());
  const json::Value* opencode = agent_state(detected.value, "opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_TRUE(opencode->find("invalid")->as_bool()) << json::write(*opencode);
  EXPECT_TRUE(opencode->find("recovery")->find("eligible")->as_bool()) << json::write(*opencode);

  // Discovery: the relay's catalog through the router, a fresh flow.
  shell::InvokeResult models;
  ASSERT_TRUE(wait_until([&] {
    models = call_json("agent_models", R"({"request":{"agents":["claude","codex","opencode"]}})");
    return models.ok;
  }, std::chrono::seconds(30))) << json::write(models.value);
  const std::string flow = text_of(models.value, "flow_id");
  ASSERT_EQ(flow.size(), 36u);
  const std::string token = text_of(models.value, "catalog_token");
  ASSERT_FALSE(token.empty());

  const std::string config =
      R"({"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"gpt-5-codex"},)"
      R"("opencode":{"default_model":"gpt-5-codex","models":{"gpt-5-codex":{"name":"GPT-5 Codex"}}}})";
  const std::string modes = R"(,"modes":{"claude":"merge","codex":"merge","opencode":"rebuild"}}})";
  const std::string base = R"("agents":["claude","codex","opencode"],"flow_id":")" + flow + R"(","catalog_token":")" + token +
                           R"(","model_config":)" + config;
  auto preview = call_json("agent_preview",
                           R"({"request":{)" + base + modes);
  ASSERT_TRUE(preview.ok) << json::write(preview.value);
  ASSERT_FALSE(text_of(preview.value, "revision_token").empty());

  // A hand edit between preview and write: the write is refused stale and the flow kept.
  {
    std::ofstream(home() / ".claude/settings.json", std::ios::app) << "\n";
  }
  const std::string edited = read_text(home() / ".claude/settings.json");
  // The write approves what the preview asked to be approved.
  auto write_args = [&](const json::Value& plan) {
    const bool auth = plan.find("requires_codex_auth_approval")->as_bool();
    // Codex's own model and provider are taken over: an overwrite the user approves.
    const bool overwrite = plan.find("managed_config_drift")->as_bool();
    return R"({"request":{)" + base + R"(,"revision_token":")" + text_of(plan, "revision_token") +
           R"(","approve_managed_overwrite":)" + (overwrite ? "true" : "false") +
           R"(,"approve_codex_auth_change":)" + (auth ? "true" : "false") +
           R"(,"approve_rebuild":["opencode"]}})";
  };
  auto stale = call_json("agent_write", write_args(preview.value));
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(text_of(stale.value, "code"), "PREVIEW_STALE") << json::write(stale.value);
  EXPECT_EQ(read_text(home() / ".claude/settings.json"), edited);
  EXPECT_EQ(read_text(home() / ".codex/config.toml"), codex_before);
  ASSERT_TRUE(state().model_flows->find(flow).has_value());

  // A new preview and write on the same flow.
  preview = call_json("agent_preview", R"({"request":{)" + base + modes);
  ASSERT_TRUE(preview.ok) << json::write(preview.value);
  auto written = call_json("agent_write", write_args(preview.value));
  ASSERT_TRUE(written.ok) << json::write(written.value);
  EXPECT_FALSE(state().model_flows->find(flow).has_value());
  // The rebuilt file is valid now; the broken one is kept as its backup.
  EXPECT_TRUE(json::parse(read_text(home() / ".config/opencode/opencode.json")).has_value());
  bool backed_up = false;
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (entry.is_regular_file() && entry.path() != home() / ".config/opencode/opencode.json" &&
        read_text(entry.path()) == kBrokenOpencode) {
      backed_up = true;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
  }
  EXPECT_TRUE(backed_up);

  // The user's own values are all still there.
  auto claude_after = parsed(read_text(home() / ".claude/settings.json"));
  auto claude_user = parsed(edited);
  for (std::string_view key : {"permissions", "hooks", "statusLine", "includeCoAuthoredBy", "cleanupPeriodDays", "feedbackSurveyRate"}) {
    ASSERT_NE(claude_after.find(key), nullptr) << key;
    EXPECT_EQ(*claude_after.find(key), *claude_user.find(key)) << key;
  }
  EXPECT_EQ(text_of(*claude_after.find("env"), "MY_PROJECT_ROOT"), "/home/dev/work");
  // Existing files keep their permissions; one that now holds the key keeps only its owner's.
  EXPECT_EQ(mode_of(home() / ".claude/settings.json"), 0600u);
  EXPECT_EQ(mode_of(home() / ".codex/config.toml"), 0644u);
  // Codex's TOML: every value of the user's outside what the configuration sets is equal.
  const auto codex_user = toml_leaves(codex_before);
  const auto codex_written = toml_leaves(read_text(home() / ".codex/config.toml"));
  std::vector<std::string> changed;
  for (const auto& [path, value] : codex_user) {
    auto it = codex_written.find(path);
    if (it == codex_written.end() || it->second != value) changed.push_back(path);
  }
  EXPECT_THAT(changed, ::testing::ElementsAre(".model_provider")) << read_text(home() / ".codex/config.toml");

  detected = call("agent_detect");
  ASSERT_TRUE(detected.ok);
  EXPECT_TRUE(agent_state(detected.value, "claude")->find("configured")->as_bool()) << json::write(detected.value);

  // Clean-up of Claude Code: the user's values stay, ours go.
  auto plan = call_json("agent_cleanup_preview", R"({"request":{"agent":"claude"}})");
  ASSERT_TRUE(plan.ok) << json::write(plan.value);
  auto cleaned = call_json("agent_cleanup_write", R"({"request":{"agent":"claude","revision_token":")" +
                                                      text_of(plan.value, "revision_token") +
                                                      R"(","approve_managed_overwrite":false}})");
  ASSERT_TRUE(cleaned.ok) << json::write(cleaned.value);
  auto claude_clean = parsed(read_text(home() / ".claude/settings.json"));
  for (std::string_view key : {"permissions", "hooks", "statusLine", "includeCoAuthoredBy", "cleanupPeriodDays", "feedbackSurveyRate"}) {
    ASSERT_NE(claude_clean.find(key), nullptr) << key;
    EXPECT_EQ(*claude_clean.find(key), *claude_user.find(key)) << key;
  }
  detected = call("agent_detect");
  ASSERT_TRUE(detected.ok);
  EXPECT_FALSE(agent_state(detected.value, "claude")->find("configured")->as_bool());

  // One record per success, with its stage and count.
  std::vector<std::string> stages;
  for (const auto& r : records("agent.finished")) stages.push_back(*r.stage + ":" + r.detail.at("count"));
  EXPECT_THAT(stages, ::testing::ElementsAre("detect:3", "preview:3", "preview:3", "write:3", "detect:3",
                                             "cleanup:1", "detect:3"));
  // The key is in no log line, no reply and nothing written to standard error.
  EXPECT_EQ(log().find(kKey), std::string::npos);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find(kKey), std::string::npos);
  for (const auto* r : {&models, &preview, &written, &plan, &cleaned}) {
    EXPECT_EQ(json::write(r->value).find(kKey), std::string::npos);
  }
}

// The agents' transaction directory: found under the session's folder once a discovery made it.
fs::path transaction_dir(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename() == "agent-transactions") return entry.path();
  }
  return {};
}

// The agent state gone after a discovery (its transaction directory lost): a preview of that
// discovery's models is told to discover them again, naming the key that went, and a new
// discovery's flow previews. A last-applied state that cannot be used is named, with what to do,
// wherever it stops the page, and nothing it holds is in the answer.
TEST_F(AgentRoad, AStateThatWentAwayOrCannotBeUsedSaysWhatToDo) {
  sandbox->accounts->set_catalogs({"claude-sonnet-4-5", "claude-haiku-4-5", "gpt-5-codex"}, {});
  ASSERT_TRUE(router_started()) << "router";
  log_in();
  ASSERT_TRUE(call("save_credential", json::Object{{"apiKey", json::Value(kKey)}}).ok);
  const auto discover = [&] {
    shell::InvokeResult models;
    EXPECT_TRUE(wait_until([&] {
      models = call_json("agent_models", R"({"request":{"agents":["codex"]}})");
      return models.ok;
    }, std::chrono::seconds(30))) << json::write(models.value);
    return models;
  };
  const auto preview = [&](const shell::InvokeResult& models) {
    return call_json("agent_preview", R"({"request":{"agents":["codex"],"flow_id":")" + text_of(models.value, "flow_id") +
                                          R"(","catalog_token":")" + text_of(models.value, "catalog_token") +
                                          R"(","model_config":{"version":1,"codex":{"model":"gpt-5-codex"}},"modes":{"codex":"merge"}}})");
  };
  const auto details = [](const shell::InvokeResult& r) {
    const json::Value* d = r.value.find("details");
    return d == nullptr ? std::string() : text_of(*d, "path") + " " + text_of(*d, "rule");
  };

  const auto before = discover();
  const fs::path state = transaction_dir(dir.path());
  ASSERT_FALSE(state.empty());
  fs::remove_all(state);
  const auto refused = preview(before);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(text_of(refused.value, "code"), "MODEL_STATE_INVALID") << json::write(refused.value);
  EXPECT_EQ(text_of(refused.value, "message"),
            "Agent model state changed after the models were discovered; discover the models again");
  EXPECT_EQ(details(refused), (state / "token-signing-key.json").string() + " unchanged_since_discovery");
  const auto after = discover();
  EXPECT_TRUE(preview(after).ok);

  const std::string held = "users-own-held-value-5c2d";
  {
    std::ofstream(state / "last-applied-model-config.json") << R"({"agents":{"codex":")" << held << R"("}})";
  }
  fs::permissions(state / "last-applied-model-config.json", fs::perms(0600));
  for (const auto& r : {preview(after), call_json("agent_models", R"({"request":{"agents":["codex"]}})")}) {
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(text_of(r.value, "code"), "MODEL_STATE_INVALID") << json::write(r.value);
    EXPECT_EQ(text_of(r.value, "message"), "Agent model state file is invalid; move it aside, then try again");
    EXPECT_EQ(details(r), (state / "last-applied-model-config.json").string() + " valid_model_state");
    EXPECT_EQ(json::write(r.value).find(held), std::string::npos);
  }
}

}  // namespace
}  // namespace quorlane::desktop::commands
