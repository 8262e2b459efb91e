// The web interface's end-to-end tests answer the page with canned replies (tests/web). Each is
// held here against what the real dispatcher answers for the same command on the agent road's
// session: the same shape, and the same values where they do not change from run to run. A
// canned reply that no step reaches is named with the reason, so a new one cannot go unchecked.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_road.h"
#include "support/files.h"
#include "web/canned_replies.h"

namespace quorlane::desktop::commands {
namespace {

// Where `canned` and `real` differ in shape, or "" when they are alike: a value of another type
// (a null matches any value, an optional member set on one side only), an array element unlike
// the other side's first, and, when `members` holds, a member of the canned reply that the real
// one lacks, outside the `free` subtrees (documents whose members are the user's). A member the
// real reply holds and the canned one lacks is an optional member unset there, a state of its own.
std::string shape_difference(const json::Value& canned, const json::Value& real, bool members,
                             const std::vector<std::string_view>& free, const std::string& at = "") {
  const std::string where = at.empty() ? "the reply" : at;
  if (canned.is_null() || real.is_null()) return {};
  if (canned.type() != real.type()) {
    return where + " is " + std::string(json::type_name(canned.type())) + " in the canned reply, " +
           std::string(json::type_name(real.type())) + " in the real one";
  }
  if (canned.is_object()) {
    const bool loose = !members || std::ranges::find(free, std::string_view(at)) != free.end();
    for (const auto& m : canned.as_object()) {
      const std::string member = at.empty() ? m.key : at + "." + m.key;
      const json::Value* r = real.find(m.key);
      if (r == nullptr) {
        if (!loose && !m.value.is_null()) return member + " is not in the real reply";
        continue;
      }
      if (auto d = shape_difference(m.value, *r, members && !loose, free, member); !d.empty()) return d;
    }
  }
  if (canned.is_array() && !canned.as_array().empty() && !real.as_array().empty()) {
    for (const auto& c : canned.as_array()) {
      if (auto d = shape_difference(c, real.as_array().front(), members, free, at + "[]"); !d.empty()) return d;
    }
    for (const auto& r : real.as_array()) {
      if (auto d = shape_difference(canned.as_array().front(), r, members, free, at + "[]"); !d.empty()) return d;
    }
  }
  return {};
}

// The values at `path` in `value`: members by name, separated by "."; "name[key]" walks every
// element of the array `name`, each labelled by its member `key`.
void values_at(const json::Value& value, std::string_view path, const std::string& label,
               std::map<std::string, std::string>& out) {
  if (path.empty()) {
    out[label] = json::write(value);
    return;
  }
  const std::size_t dot = path.find('.');
  const std::string_view step = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  const std::size_t bracket = step.find('[');
  const json::Value* member = value.is_object() ? value.find(step.substr(0, bracket)) : nullptr;
  if (member == nullptr) {
    out[label + std::string(step)] = "(absent)";
    return;
  }
  if (bracket == std::string_view::npos) {
    values_at(*member, rest, label + std::string(step) + ".", out);
    return;
  }
  const std::string_view key = step.substr(bracket + 1, step.size() - bracket - 2);
  if (!member->is_array()) {
    out[label + std::string(step)] = "(no array)";
    return;
  }
  for (const auto& element : member->as_array()) {
    const json::Value* name = element.is_object() ? element.find(key) : nullptr;
    values_at(element, rest, label + std::string(step.substr(0, bracket)) + "[" +
                                 (name ? json::write(*name) : std::string("?")) + "].",
              out);
  }
}

struct Held {
  std::string_view canned;   // the canned reply
  std::string_view against;  // the real reply it is held against, by the canned name of its state
  // Members whose values the two share (the same state, values that are not per run).
  std::vector<std::string_view> values;
  // Objects whose members are the user's document, not the reply's.
  std::vector<std::string_view> free = {};
};

const std::vector<std::string_view> kModelConfigs = {"existing.model_config", "preset.model_config", "model_config"};

// Every canned reply and what it is held against. A canned reply of a state no step reaches
// is held against the real reply of another state of the same command, for its shape.
const std::vector<Held> kHeld = {
    {"identity_status.disconnected", "identity_status.disconnected", {"phase", "error_code"}},
    {"identity_status.authorizing", "identity_status.authorizing", {"phase"}},
    {"identity_status.connected", "identity_status.connected", {"phase", "error_code"}},
    {"identity_status.connected_busy", "identity_status.connected", {"phase"}},
    {"poll_snapshot.running", "poll_snapshot.running", {"status.state", "status.owner"}},
    {"poll_snapshot.absent", "poll_snapshot.running", {}},
    {"poll_snapshot.start_failed", "poll_snapshot.running", {}},
    {"poll_snapshot.occupied", "poll_snapshot.running", {}},
    {"poll_snapshot.load_error", "poll_snapshot.running", {}},
    {"router_listen_config", "router_listen_config", {}},
    {"desktop_paths", "desktop_paths", {}},
    {"credential.absent", "credential.absent", {"configured"}},
    {"credential.saved", "credential.saved", {"configured"}},
    {"component_versions", "component_versions", {"desktop", "manager_protocol"}},
    {"usage.week", "usage.week", {"period"}},
    {"usage.no_quotas", "usage.week", {"period"}},
    {"usage.empty", "usage.week", {}},
    {"router_logs", "router_logs", {}},
    {"diagnostics", "diagnostics", {}},
    {"agent_detect", "agent_detect", {"agents[agent].name", "agents[agent].format"}},
    {"agent_detect.codex_configured", "agent_detect.codex_configured",
     {"agents[agent].name", "agents[agent].format"}},
    // The refusal's path names the session's own home for a loop, the variable for the others.
    {"agent_detect.codex_loop", "agent_detect.codex_loop",
     {"agents[agent].name", "agents[agent].refusal.code", "agents[agent].refusal.rule"}},
    {"agent_detect.codex_away", "agent_detect.codex_away",
     {"agents[agent].name", "agents[agent].refusal.code", "agents[agent].refusal.rule"}},
    // A drive left unmounted needs a mount; held for its shape, and the refusal's code.
    {"agent_detect.codex_unmounted", "agent_detect.codex_away",
     {"agents[agent].name", "agents[agent].refusal.code"}},
    {"agent_detect.codex_relative", "agent_detect.codex_relative",
     {"agents[agent].name", "agents[agent].refusal"}},
    {"agent_detect.claude_tilde", "agent_detect.claude_tilde",
     {"agents[agent].name", "agents[agent].refusal"}},
    {"agent_models.codex", "agent_models.codex", {}, kModelConfigs},
    {"agent_models.codex_2", "agent_models.codex", {}},
    {"agent_models.codex_changed", "agent_models.codex", {}},
    {"agent_models.opencode", "agent_models.codex", {}},
    {"agent_preview.codex", "agent_preview.codex", {}, kModelConfigs},
    {"agent_preview.codex_repeat", "agent_preview.codex_repeat",
     {"managed_config_drift", "drifted_agents", "requires_codex_auth_approval", "files[role].operation"},
     kModelConfigs},
    {"agent_write.codex", "agent_write.codex", {}},
    {"agent_write.codex_failed", "agent_write.codex", {}},
    {"agent_cleanup_preview.claude", "agent_cleanup_preview.claude", {"agent"}},
    {"agent_cleanup_write.claude", "agent_cleanup_write.claude", {}},
    // Codex read from a home of the user's: the agents' record as a write leaves it.
    {"agent_detect.codex_other_home", "agent_detect.codex_configured", {"agents[agent].name", "agents[agent].format"}},
    {"agent_cleanup_preview.codex", "agent_cleanup_preview.codex", {"agent"}},
    // Files left as they are need a state an earlier version wrote; held for the shape.
    {"agent_cleanup_write.codex_left", "agent_cleanup_write.claude", {}},
    {"agent_cleanup_preview.codex_left", "agent_cleanup_preview.codex", {"agent"}},
    // Settings the user set since the write need the agent run between the write and the
    // clean-up; held for the shape.
    {"agent_cleanup_write.codex_kept", "agent_cleanup_write.claude", {}},
    {"agent_cleanup_preview.codex_kept", "agent_cleanup_preview.codex", {"agent"}},
    // Codex's background services need its full screen run while it is written; held for the shape.
    {"agent_cleanup_write.codex_services", "agent_cleanup_write.claude", {}},
    // The agents' running programs need them run while written; held for the shape.
    {"agent_preview.codex_processes", "agent_preview.codex", {}},
    {"agent_cleanup_preview.codex_processes", "agent_cleanup_preview.codex", {"agent"}},
    {"agent_cleanup_write.codex_processes", "agent_cleanup_write.claude", {}},
    {"agent_detect.codex_running", "agent_detect.codex_configured", {"agents[agent].name", "agents[agent].format"}},
    // Codex holding this application's provider with no record of a write: held for the shape.
    {"agent_detect.codex_unmanaged", "agent_detect.codex_configured", {"agents[agent].name", "agents[agent].format"}},
    // opencode's own file is damaged in the session, and the homes differ: held for the shape.
    {"agent_detect.opencode_left", "agent_detect.opencode_left", {"agents[agent].name"}},
    // Layers above the user's are read from the system's own folders, which the session cannot
    // set; held for the shape.
    {"agent_detect.claude_layer", "agent_detect.codex_away", {"agents[agent].name"}},
    // Profiles that select another provider need files beside config.toml; held for the shape.
    {"agent_preview.codex_profiles", "agent_preview.codex", {}},
    // Codex's sign-in set aside needs a sign-in in the session's auth.json before the write;
    // held for the shape.
    {"agent_preview.codex_sign_in", "agent_preview.codex", {}},
    {"agent_cleanup_preview.codex_given_back", "agent_cleanup_preview.codex", {}},
    {"agent_cleanup_preview.codex_sign_in_again", "agent_cleanup_preview.codex", {}},
    {"agent_cleanup_write.codex_given_back", "agent_cleanup_write.claude", {}},
    {"agent_cleanup_write.codex_sign_in_again", "agent_cleanup_write.claude", {}},
    // Claude Code's provider switch: turned on in the written settings, named by detection (the
    // real reply's switch is checked where it is taken; one record's member of its own is held for
    // the shape); a preview and a clean-up of Claude Code alone are held for the shape.
    {"agent_detect.claude_switched", "agent_detect.codex_configured", {"agents[agent].name"}},
    {"agent_models.claude", "agent_models.codex", {}},
    {"agent_preview.claude_switch", "agent_preview.codex", {}},
    {"agent_cleanup_preview.claude_given_back", "agent_cleanup_preview.claude", {"agent", "given_back"}},
    {"workbench_readiness.ready", "workbench_readiness.ready", {"has_credential", "ready", "can_submit"}},
    {"workbench_readiness.no_credential", "workbench_readiness.no_credential",
     {"has_credential", "ready", "can_submit", "reason"}},
    {"workbench_readiness.corrupt", "workbench_readiness.ready", {}},
    {"workbench_list.none", "workbench_list.none", {}},
    {"workbench_list.empty", "workbench_list.empty", {}},
    {"workbench_list.thread", "workbench_list.empty", {}},
    {"workbench_create", "workbench_create", {"title", "message_ids"}},
    {"workbench_delete", "workbench_delete", {}},
};

// Canned replies no step here reaches, and why.
const std::map<std::string_view, std::string_view> kNotReached = {
    {"update_check.current", "the session has no update feed"},
    {"update_check.available", "the session has no update feed"},
    {"update_progress", "an event's payload, not a reply"},
    {"occupant.force", "needs a foreign process on the listen port"},
    {"occupant.service", "needs a foreign process on the listen port"},
    {"workbench_regenerate", "needs a finished picture"},
    {"workbench_asset", "needs a picked file"},
};

class CannedReplies : public AgentRoad {
 protected:
  // The real reply to `command`, kept as the state `name`.
  void take(const std::string& name, const std::string& command, std::string_view args = "{}") {
    auto r = call_json(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << json::write(r.value);
    if (r.ok) real_[name] = r.value;
  }

  std::map<std::string, json::Value> real_;
};

TEST_F(CannedReplies, AreWhatTheRealDispatcherAnswers) {
  // The catalogs the canned replies name.
  sandbox->accounts->set_catalogs({"gpt-5", "gpt-5-mini", "o4-mini", "claude-sonnet-4-5", "gemini-3.8-flash", "deepseek-chat"},
                                  {"ag/gemini-3.1-flash-image", "cx/gpt-5.5-image"});
  // Before the login and without a key.
  take("identity_status.disconnected", "identity_status");
  take("workbench_list.none", "workbench_list");
  ASSERT_TRUE(router_started());
  take("poll_snapshot.running", "poll_snapshot");
  take("router_listen_config", "router_listen_config");
  take("desktop_paths", "desktop_paths");
  take("component_versions", "component_versions");
  take("credential.absent", "get_credential");
  take("router_logs", "router_logs", R"({"limit":100})");
  take("diagnostics", "diagnostics_snapshot");

  const std::string uri = begin_login();
  take("identity_status.authorizing", "identity_status");
  approve_login(uri);
  take("identity_status.connected", "identity_status");
  take("workbench_readiness.no_credential", "workbench_readiness");

  take("credential.saved", "save_credential", R"({"apiKey":")" + kKey + R"("})");
  ASSERT_TRUE(quorlane::testing::wait_until([&] { return call_json("apikey_usage", R"({"request":{"period":"7d"}})").ok; },
                                            std::chrono::seconds(30)));
  take("usage.week", "apikey_usage", R"({"request":{"period":"7d"}})");
  take("workbench_create", "workbench_create");
  shell::InvokeResult refreshed;
  ASSERT_TRUE(quorlane::testing::wait_until([&] {
    refreshed = call("workbench_refresh_catalogs");
    return refreshed.ok && refreshed.value.find("ready") != nullptr && refreshed.value.find("ready")->as_bool();
  }, std::chrono::seconds(10))) << json::write(refreshed.value);
  take("workbench_readiness.ready", "workbench_readiness");
  take("workbench_list.empty", "workbench_list");
  take("workbench_delete", "workbench_delete",
       R"({"request":{"conversation_id":")" + text_of(real_["workbench_create"], "id") + R"("}})");

  // The agents: detection, discovery, preview and write of Claude Code and Codex, the clean-up's
  // preview of Codex, clean-up of Claude Code.
  take("agent_detect", "agent_detect");
  // What stands in the way of an agent: ~/.codex a link to itself, or to a folder that is away;
  // CODEX_HOME and CLAUDE_CONFIG_DIR set to paths that are no absolute ones. Each is put back
  // after.
  const fs::path codex_dir = home() / ".codex";
  fs::rename(codex_dir, home() / ".codex-aside");
  fs::create_directory_symlink(".codex", codex_dir);
  take("agent_detect.codex_loop", "agent_detect");
  fs::remove(codex_dir);
  fs::create_directory_symlink(".codex-unmounted", codex_dir);
  take("agent_detect.codex_away", "agent_detect");
  fs::remove(codex_dir);
  fs::rename(home() / ".codex-aside", codex_dir);
  ::setenv("CODEX_HOME", "codex", 1);
  take("agent_detect.codex_relative", "agent_detect");
  ::setenv("CODEX_HOME", codex_dir.c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", "~/x", 1);
  take("agent_detect.claude_tilde", "agent_detect");
  ::setenv("CLAUDE_CONFIG_DIR", "", 1);
  const std::string agents = R"({"request":{"agents":["claude","codex"]}})";
  ASSERT_TRUE(quorlane::testing::wait_until([&] { return call_json("agent_models", agents).ok; },
                                            std::chrono::seconds(30)));
  take("agent_models.codex", "agent_models", agents);
  // The preview's or the write's request over the flow and catalog that `models` hands out.
  const auto request_base = [&](const json::Value& models) {
    return R"("agents":["claude","codex"],"flow_id":")" + text_of(models, "flow_id") + R"(","catalog_token":")" +
           text_of(models, "catalog_token") +
           R"(","model_config":{"version":1,"claude":{"primary":{"model":"claude-sonnet-4-5"},)"
           R"("haiku":{"model":"claude-sonnet-4-5"},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
           R"("codex":{"model":"gpt-5","reasoning_effort":"medium"}})";
  };
  const std::string modes = R"(,"modes":{"claude":"merge","codex":"merge"}}})";
  // A provider switch of the user's in Claude Code's settings, which the write turns off and the
  // clean-up gives back.
  const fs::path settings = home() / ".claude/settings.json";
  const auto with_switch = [&](std::string_view value) {
    auto document = json::parse(quorlane::testing::file_text(settings));
    ASSERT_TRUE(document);
    document->find("env")->set("CLAUDE_CODE_USE_BEDROCK", json::Value(std::string(value)));
    std::ofstream(settings, std::ios::trunc) << json::write(*document);
  };
  with_switch("1");
  const std::string base = request_base(real_["agent_models.codex"]);
  take("agent_preview.codex", "agent_preview", "{\"request\":{" + base + modes);
  const json::Value& preview = real_["agent_preview.codex"];
  const json::Value* auth = preview.find("requires_codex_auth_approval");
  // Codex's own model and provider are taken over: an overwrite the user approves.
  const json::Value* drift = preview.find("managed_config_drift");
  const bool overwrite = drift != nullptr && drift->is_bool() && drift->as_bool();
  take("agent_write.codex", "agent_write",
       "{\"request\":{" + base + R"(,"revision_token":")" + text_of(preview, "revision_token") +
           R"(","approve_managed_overwrite":)" + (overwrite ? "true" : "false") +
           R"(,"approve_rebuild":[],"approve_codex_auth_change":)" +
           (auth != nullptr && auth->is_bool() && auth->as_bool() ? "true" : "false") + "}}");
  take("agent_detect.codex_configured", "agent_detect");
  // A table of the user's added to Codex's config.toml since the write: the same write again leaves
  // every file as it is and asks for no approval. The file is put back after.
  const fs::path config = codex_dir / "config.toml";
  const std::string written_config = quorlane::testing::file_text(config);
  std::ofstream(config, std::ios::app) << "\n[tui]\nnotifications = true\n";
  const auto again = call_json("agent_models", agents);  // the write used the first flow up
  ASSERT_TRUE(again.ok) << json::write(again.value);
  take("agent_preview.codex_repeat", "agent_preview", "{\"request\":{" + request_base(again.value) + modes);
  std::ofstream(config, std::ios::trunc) << written_config;
  // The user turns the switch on in the written settings; the written bytes are put back after.
  const std::string written = quorlane::testing::file_text(settings);
  with_switch("true");
  take("agent_detect.claude_switched", "agent_detect");
  std::ofstream(settings, std::ios::trunc) << written;
  for (const json::Value& state : real_["agent_detect.claude_switched"].find("agents")->as_array()) {
    const json::Value* switched = state.find("switched");
    EXPECT_EQ(switched != nullptr ? json::write(*switched) : "(absent)",
              text_of(state, "agent") == "claude"
                  ? json::write(json::Value(settings.string() + "#/env/CLAUDE_CODE_USE_BEDROCK"))
                  : "(absent)")
        << json::write(state);
  }
  // Files the agents read beside their own that hold what this application wrote: a copy of
  // Claude Code's written settings where it reads its global configuration, one of Codex's as a
  // profile, and an opencode file of the user's holding this application's provider. Each is
  // removed after.
  fs::copy_file(home() / ".claude/settings.json", home() / ".claude.json");
  fs::copy_file(codex_dir / "config.toml", codex_dir / "router.config.toml");
  std::ofstream(home() / ".config/opencode/opencode.jsonc")
      << R"({"provider":{"quorlane":{"name":"HalverineRouter","npm":"@ai-sdk/openai-compatible",)"
         R"("options":{"baseURL":"http://127.0.0.1:)" + std::to_string(port) + R"(/v1"}}}})";
  take("agent_detect.opencode_left", "agent_detect");
  for (const fs::path& file : {home() / ".claude.json", codex_dir / "router.config.toml",
                               home() / ".config/opencode/opencode.jsonc"}) {
    fs::remove(file);
  }
  take("agent_cleanup_preview.codex", "agent_cleanup_preview", R"({"request":{"agent":"codex"}})");
  take("agent_cleanup_preview.claude", "agent_cleanup_preview", R"({"request":{"agent":"claude"}})");
  take("agent_cleanup_write.claude", "agent_cleanup_write",
       R"({"request":{"agent":"claude","revision_token":")" +
           text_of(real_["agent_cleanup_preview.claude"], "revision_token") + R"(","approve_managed_overwrite":false}})");

  const auto canned = quorlane::testing::canned_replies();
  std::set<std::string> named;
  for (const auto& reply : canned) {
    SCOPED_TRACE(reply.name);
    named.insert(reply.name);
    if (kNotReached.contains(reply.name)) continue;
    const auto held = std::ranges::find(kHeld, std::string_view(reply.name), &Held::canned);
    if (held == kHeld.end()) {
      ADD_FAILURE() << reply.name << ": held against no real reply";
      continue;
    }
    const auto real = real_.find(std::string(held->against));
    if (real == real_.end()) {
      ADD_FAILURE() << reply.name << ": no real reply of " << held->against;
      continue;
    }
    auto value = json::parse(reply.text);
    ASSERT_TRUE(value) << reply.name;
    EXPECT_EQ(shape_difference(*value, real->second, held->canned == held->against, held->free), "")
        << reply.name << "\ncanned: " << reply.text << "\nreal:   " << json::write(real->second);
    for (std::string_view path : held->values) {
      std::map<std::string, std::string> canned_values, real_values;
      values_at(*value, path, "", canned_values);
      values_at(real->second, path, "", real_values);
      EXPECT_EQ(canned_values, real_values) << reply.name << ": " << path;
    }
  }
  for (const Held& held : kHeld) EXPECT_TRUE(named.contains(std::string(held.canned))) << held.canned << " is no canned reply";
}

}  // namespace
}  // namespace quorlane::desktop::commands
