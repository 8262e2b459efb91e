#pragma once
// The agent road's session: the real embedded manager and router, the sandbox's relay serving
// the model catalog over the device certificate, and the user's own agent files in a temporary
// home (Claude Code's settings, Codex's configuration and key, opencode's configuration cut
// short); and the page's steps through it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "command_fixture.h"
#include "support/process.h"

namespace quorlane::desktop::commands {

namespace fs = std::filesystem;

inline const std::string kKey = "sk-sandbox-agent-road-0123456789abcdef";
constexpr std::string_view kBrokenOpencode = "{\n  \"theme\": \"tokyonight\",\n  \"autoupdate\": fal";

inline std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON: " + std::string(text.substr(0, 200)));
  return *v;
}

inline fs::path fixture(std::string_view name) { return fs::path(QUORLANE_TEST_DATA_DIR) / "agent" / name; }

// The session's home holds the user's Claude Code settings and Codex configuration; the agents'
// locations come from the process environment, which the manager reads.
inline testing::SessionOptions road_options() {
  testing::SessionOptions o;
  o.sandbox = true;
  o.wait_for_router = false;
  o.relay_keys = {kKey};
  o.prepare = [](const fs::path& data) {
    const fs::path home = data.parent_path() / "home";
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    fs::create_directories(home / ".config");
    fs::copy_file(fixture("claude-settings-hooks.json"), home / ".claude/settings.json");
    fs::copy_file(fixture("codex-config.toml"), home / ".codex/config.toml");
    fs::copy_file(fixture("codex-auth-apikey.json"), home / ".codex/auth.json");
    fs::permissions(home / ".claude/settings.json", fs::perms(0640));
    // opencode's configuration cut short: invalid, and eligible for a rebuild.
    fs::create_directories(home / ".config/opencode");
    std::ofstream(home / ".config/opencode/opencode.json") << kBrokenOpencode;
    fs::permissions(home / ".codex/config.toml", fs::perms(0644));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
    // Set and empty, which the manager takes as unset: a step may give it a value later without
    // growing the environment while other threads run.
    setenv("CLAUDE_CONFIG_DIR", "", 1);
    unsetenv("OPENCODE_CONFIG");
  };
  return o;
}

class AgentRoad : public ::testing::Test, public testing::CommandSession {
 protected:
  AgentRoad() : CommandSession(road_options()) {}

  fs::path home() const { return dir / "home"; }

  shell::InvokeResult call_json(const std::string& command, std::string_view args) {
    return call(command, parsed(args));
  }

  // The agent's record of a detection.
  static const json::Value* agent_state(const json::Value& detect, std::string_view agent) {
    for (const json::Value& a : detect.find("agents")->as_array()) {
      if (text_of(a, "agent") == agent) return &a;
    }
    return nullptr;
  }
};

}  // namespace quorlane::desktop::commands
