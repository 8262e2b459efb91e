// The real coding agents through the product. The page's agent commands write Claude Code's,
// Codex's and opencode's files for the router, started on the identity store the device logged
// in to (the sandbox's enrollment service) in front of the sandbox's relay; each agent, installed
// from npm (tests/agents), then runs non-interactively on nothing but those files and prints the
// relay's reply, its requests seen in the router's access log and in the relay's request log.
// After the clean-up through the same commands no agent reaches the router any more, and the
// settings a user had before the write are back. The key is in none of the logs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../desktop/commands/command_fixture.h"
#include "manager/raw_server.h"
#include "support/process.h"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "sk-sandbox-real-agents-0123456789abcdef";
// The key the user changes to after a first write; the relay knows both.
const std::string kChangedKey = "sk-sandbox-real-agents-fedcba9876543210";
constexpr std::string_view kPrompt = "Say hello in one sentence.";

struct Agent {
  std::string name;      // the product's id, and the runner's name for it
  std::string endpoint;  // the relay path its requests take
  std::string model;     // the model it is written with
  std::string answer;    // the relay's reply it prints
};

const std::vector<Agent> kAgents = {
    {"claude", "/v1/messages", "claude-sandbox-sonnet",
     "This is the sandbox relay's answer from claude-sandbox-sonnet."},
    {"codex", "/v1/responses", "gpt-sandbox-large", "This is the sandbox relay's answer from gpt-sandbox-large."},
    // The chat completions' own reply, the workbench's greeting.
    {"opencode", "/v1/chat/completions", "gpt-sandbox-mini", "你好！想画点什么，告诉我就行。"},
};

// The three agents' models, chosen from the sandbox's catalog.
constexpr std::string_view kModelConfig =
    R"({"version":1,"claude":{"primary":{"model":"claude-sandbox-sonnet"},"haiku":{"model":"gpt-sandbox-mini"},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"gpt-sandbox-large"},)"
    R"("opencode":{"default_model":"gpt-sandbox-mini","models":{"gpt-sandbox-mini":{"name":"Mini"}}}})";

fs::path fixture(std::string_view name) { return fs::path(QUORLANE_TEST_DATA_DIR) / "agent" / name; }

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

toml::table toml_of(const std::string& text) { return toml::parse(text); }

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value("not JSON: " + std::string(text));
}

// The user's files before the first write, by their place under the home.
const std::map<std::string, std::string> kUserFiles = {
    {".claude/settings.json", "claude-settings-own.json"},
    {".codex/config.toml", "codex-config-user.toml"},
    {".codex/auth.json", "codex-auth-user.json"},
    {".config/opencode/opencode.json", "opencode-user.json"},
};

// A user's opencode file in the folder XDG_CONFIG_HOME names, in the layout the clean-up writes
// (compact, members sorted), with the schema opencode would otherwise add when it runs.
constexpr std::string_view kXdgOpencode =
    R"({"$schema":"https://opencode.ai/config.json","autoupdate":false,)"
    R"("model":"anthropic/claude-sonnet-4-5","share":"disabled","theme":"tokyonight"})"
    "\n";

// Where the agents' configuration lives: ~/.config is XDG_CONFIG_HOME and OPENCODE_CONFIG names
// opencode's file there; or, with `xdg`, XDG_CONFIG_HOME is <home>/xdg, holding the user's opencode
// file, and OPENCODE_CONFIG is unset.
SessionOptions session(bool user_settings, bool xdg) {
  SessionOptions o;
  o.sandbox = true;
  o.wait_for_router = false;
  o.relay_keys = {kKey, kChangedKey};
  o.prepare = [user_settings, xdg](const fs::path& data) {
    const fs::path home = data.parent_path() / "home";
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    if (xdg) {
      fs::create_directories(home / "xdg/opencode");
      std::ofstream(home / "xdg/opencode/opencode.json") << kXdgOpencode;
    } else {
      fs::create_directories(home / ".config/opencode");
    }
    if (user_settings) {
      for (const auto& [place, name] : kUserFiles) fs::copy_file(fixture(name), home / place);
    }
    // The manager finds the agents' files through its process environment, as the agents do.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / (xdg ? "xdg" : ".config")).c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
    setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
    if (xdg) {
      unsetenv("OPENCODE_CONFIG");
    } else {
      setenv("OPENCODE_CONFIG", (home / ".config/opencode/opencode.json").c_str(), 1);
    }
  };
  return o;
}

class RealAgents : public ::testing::Test, public CommandSession {
 protected:
  explicit RealAgents(bool user_settings = false, bool xdg = false)
      : CommandSession(session(user_settings, xdg)), xdg_(xdg) {}

  void SetUp() override {
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "tmp");
    ASSERT_TRUE(sandbox->accounts->set_request_log(relay_log()));
    ASSERT_TRUE(router_started()) << "the router did not start";
    log_in();
    auto saved = call("save_credential", json::Object{{"apiKey", json::Value(kKey)}});
    ASSERT_TRUE(saved.ok) << json::write(saved.value);
  }

  fs::path home() const { return dir / "home"; }
  fs::path relay_log() const { return dir / "relay-requests.log"; }
  fs::path config_home() const { return home() / (xdg_ ? "xdg" : ".config"); }
  // The file opencode reads, and the write writes for it.
  fs::path opencode_file() const { return config_home() / "opencode/opencode.json"; }

  // The user's files as they stand (bytes, or nothing when absent).
  std::map<std::string, std::optional<std::string>> user_files() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [place, name] : kUserFiles) {
      out[place] = fs::exists(home() / place) ? std::optional(read_text(home() / place)) : std::nullopt;
    }
    return out;
  }

  // Discovery, preview and write of all three agents, as the page asks for them.
  void write_agents() {
    desktop::shell::InvokeResult models;
    ASSERT_TRUE(wait_until([&] {
      models = call("agent_models", parsed(R"({"request":{"agents":["claude","codex","opencode"]}})"));
      return models.ok;
    }, 30s)) << json::write(models.value);
    const std::string request = R"("agents":["claude","codex","opencode"],"flow_id":")" +
                                text_of(models.value, "flow_id") + R"(","catalog_token":")" +
                                text_of(models.value, "catalog_token") + R"(","model_config":)" +
                                std::string(kModelConfig);
    auto preview = call("agent_preview", parsed(R"({"request":{)" + request +
                                                R"(,"modes":{"claude":"merge","codex":"merge","opencode":"merge"}}})"));
    ASSERT_TRUE(preview.ok) << json::write(preview.value);
    // The approvals the preview asks for: the user's own model and provider taken over, and
    // Codex's key replaced.
    auto written = call(
        "agent_write",
        parsed(R"({"request":{)" + request + R"(,"revision_token":")" + text_of(preview.value, "revision_token") +
               R"(","approve_managed_overwrite":)" + json::write(*preview.value.find("managed_config_drift")) +
               R"(,"approve_codex_auth_change":)" +
               json::write(*preview.value.find("requires_codex_auth_approval")) + R"(,"approve_rebuild":[]}})"));
    ASSERT_TRUE(written.ok) << json::write(written.value);
  }

  // The clean-up of each agent, as the page asks for it.
  void clean_up_agents() {
    for (const Agent& agent : kAgents) clean_up(agent);
  }

  // The clean-up of one agent. The agent may have changed its file since the write (opencode
  // adds its schema): the clean-up then asks, and is given, the approval to go on.
  void clean_up(const Agent& agent) {
    SCOPED_TRACE(agent.name);
    auto plan = call("agent_cleanup_preview", json::Object{{"request", json::Object{{"agent", agent.name}}}});
    ASSERT_TRUE(plan.ok) << json::write(plan.value);
    const json::Value request{json::Object{{"agent", agent.name},
                                           {"revision_token", text_of(plan.value, "revision_token")},
                                           {"approve_managed_overwrite", *plan.value.find("managed_config_drift")}}};
    auto cleaned = call("agent_cleanup_write", json::Object{{"request", request}});
    ASSERT_TRUE(cleaned.ok) << json::write(cleaned.value);
  }

  // The router's access-log lines so far.
  std::vector<std::string> router_access() {
    auto logs = call("router_logs", json::Object{{"limit", json::Value(200)}});
    EXPECT_TRUE(logs.ok) << json::write(logs.value);
    std::vector<std::string> lines;
    if (!logs.ok) return lines;
    for (const json::Value& line : logs.value.find("lines")->as_array()) {
      if (line.as_string().find("msg=access") != std::string::npos) lines.push_back(line.as_string());
    }
    return lines;
  }

  // The relay's request-log lines so far, each as "METHOD PATH MODEL KEY STATUS".
  std::vector<std::string> relay_requests() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(relay_log()));
    std::string line;
    while (std::getline(lines, line)) {
      const json::Value entry = parsed(line);
      const json::Value* model = entry.find("model");
      const json::Value* status = entry.find("status");
      out.push_back(text_of(entry, "method") + " " + text_of(entry, "path") + " " +
                    (model && model->is_string() ? model->as_string() : "-") + " " + text_of(entry, "key") + " " +
                    (status ? json::write(*status) : "-"));
    }
    return out;
  }

  // The agent run non-interactively in a working directory of its own, with nothing of the
  // test's environment but PATH: its home, its configuration places (Codex's folder is
  // `codex_home`, by default ~/.codex), and its own switches for telemetry and update checks.
  // Ended after `limit`, times the time factor when `scale`. Whatever is not on loopback goes
  // through the proxy on `proxy_port`; by default nothing listens there.
  ProcessResult run(const Agent& agent, std::chrono::seconds limit, bool scale = true, fs::path codex_home = {},
                    std::uint16_t proxy_port = 9) {
    const std::string h = home().string();
    if (codex_home.empty()) codex_home = home() / ".codex";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    const char* path = getenv("PATH");
    std::vector<std::string> argv = {
        "/usr/bin/env", "-i", "-C", (dir / "work").string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "LANG=C.UTF-8", "HOME=" + h, "TMPDIR=" + (dir / "tmp").string(), "XDG_CONFIG_HOME=" + config_home().string(),
        "XDG_DATA_HOME=" + h + "/.local/share", "XDG_STATE_HOME=" + h + "/.local/state",
        "XDG_CACHE_HOME=" + h + "/.cache", "CLAUDE_CONFIG_DIR=" + h + "/.claude", "CODEX_HOME=" + codex_home.string()};
    if (!xdg_) argv.push_back("OPENCODE_CONFIG=" + opencode_file().string());
    argv.insert(argv.end(), {
        // Whatever is not on loopback (the agents' own services, a model provider of theirs) is
        // refused at once by the proxy, or by a proxy that is not there, rather than waited for.
        "HTTPS_PROXY=" + proxy, "HTTP_PROXY=" + proxy, "NO_PROXY=127.0.0.1",
        // Claude Code
        "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1", "DISABLE_AUTOUPDATER=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        // opencode
        "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
        // At most `limit`; standard input is empty, as in a script.
        "timeout", "-k", "5", std::to_string(scale ? scaled(limit).count() / 1000 : limit.count()), "/bin/sh", "-c",
        "exec \"$0\" \"$@\" </dev/null", QUORLANE_AGENT_RUNNER, agent.name});
    if (agent.name == "claude") argv.insert(argv.end(), {"-p", std::string(kPrompt)});
    // Codex's switches are settings given on its command line.
    if (agent.name == "codex") {
      argv.insert(argv.end(), {"exec", "--skip-git-repo-check", "-c", "analytics.enabled=false", "-c",
                               "check_for_update_on_startup=false", std::string(kPrompt)});
    }
    if (agent.name == "opencode") argv.insert(argv.end(), {"run", std::string(kPrompt)});
    return run_process(argv);
  }

  // Each agent answers through the router.
  void agents_answer() {
    for (const Agent& agent : kAgents) answers(agent);
  }

  // The agent (Codex reading `codex_home`) answers through the router: its reply printed, its
  // requests in the router's access log, and in the relay's log with its model and a key the
  // relay knows.
  void answers(const Agent& agent, const fs::path& codex_home = {}) {
    SCOPED_TRACE(agent.name);
    const auto access_before = router_access();
    const std::size_t relayed_before = relay_requests().size();
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = run(agent, 120s, true, codex_home);
    answered_in_[agent.name] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(agent.answer), std::string::npos) << r.out << r.err;

    auto relayed = relay_requests();
    relayed.erase(relayed.begin(), relayed.begin() + static_cast<std::ptrdiff_t>(relayed_before));
    EXPECT_THAT(relayed, ::testing::Contains("POST " + agent.endpoint + " " + agent.model + " matched 200"));
    for (const std::string& request : relayed) EXPECT_THAT(request, ::testing::HasSubstr(" matched ")) << request;
    const auto access = router_access();
    const auto forwarded = std::count_if(access.begin(), access.end(), [&](const std::string& line) {
      return std::find(access_before.begin(), access_before.end(), line) == access_before.end() &&
             line.find("method=POST path=" + agent.endpoint + " status=200") != std::string::npos;
    });
    EXPECT_GE(forwarded, 1) << ::testing::PrintToString(access);
  }

  // The agent run after the clean-up, the same way (Codex reading `codex_home`, behind the proxy
  // on `proxy_port`). Without our files it looks for its own services, which the proxy refuses,
  // and may wait for the network for good: it is watched for twice as long as it took to answer
  // through the router before, and then ended.
  ProcessResult watch(const Agent& agent, const fs::path& codex_home = {}, std::uint16_t proxy_port = 9) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(2 * answered_in_.at(agent.name)) + 1s;
    return run(agent, limit, false, codex_home, proxy_port);
  }

  // After the clean-up: each agent, watched, reaches neither the router nor the relay; the three
  // side by side.
  void agents_no_longer_reach_the_router() {
    const auto access_before = router_access();
    const auto relayed_before = relay_requests();
    std::vector<std::future<ProcessResult>> runs;
    for (const Agent& agent : kAgents) {
      runs.push_back(std::async(std::launch::async, [this, &agent] { return watch(agent); }));
    }
    for (std::size_t i = 0; i < kAgents.size(); ++i) {
      SCOPED_TRACE(kAgents[i].name);
      const ProcessResult r = runs[i].get();
      EXPECT_EQ((r.out + r.err).find(kAgents[i].answer), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(router_access(), access_before);
    EXPECT_EQ(relay_requests(), relayed_before);
  }

  // The key the agents sent, in none of the logs the session wrote: the router's log and its
  // session logs (whose access lines name every forwarded request), the application log and
  // the relay's request log. Neither whole nor without its prefix.
  void key_in_no_log() {
    desktop::app_log::flush();
    std::vector<fs::path> logs = {relay_log()};
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (entry.is_regular_file() && entry.path().filename().string().find(".log") != std::string::npos) {
        logs.push_back(entry.path());
      }
    }
    bool app_log = false, access_log = false;
    for (const fs::path& log : logs) {
      SCOPED_TRACE(log.string());
      const std::string text = read_text(log);
      app_log = app_log || log == log_path();
      access_log = access_log || text.find("msg=access") != std::string::npos;
      EXPECT_EQ(text.find(kKey.substr(3)), std::string::npos);
    }
    EXPECT_TRUE(app_log) << "no application log";
    EXPECT_TRUE(access_log) << "no router log with the forwarded requests";
    EXPECT_FALSE(read_text(relay_log()).empty()) << "no relay request log";
  }

  // How long each agent took to answer through the router.
  std::map<std::string, std::chrono::milliseconds> answered_in_;
  // XDG_CONFIG_HOME is <home>/xdg and OPENCODE_CONFIG is unset.
  bool xdg_ = false;
};

// The text at `path` (members by name) in `value`; "" when absent.
std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view step : path) {
    at = at->find(step);
    if (!at) return "";
  }
  return at->is_string() ? at->as_string() : "";
}

// The files the write leaves name this router (its configured port) and hold the saved key.
void expect_written_for(const fs::path& home, const fs::path& opencode_file, std::uint16_t port) {
  const std::string router = "http://127.0.0.1:" + std::to_string(port);
  const json::Value claude = parsed(read_text(home / ".claude/settings.json"));
  EXPECT_EQ(text_at(claude, {"env", "ANTHROPIC_BASE_URL"}), router);
  EXPECT_EQ(text_at(claude, {"env", "ANTHROPIC_AUTH_TOKEN"}), kKey);
  const toml::table codex = toml_of(read_text(home / ".codex/config.toml"));
  EXPECT_EQ(codex["model_providers"]["quorlane"]["base_url"].value_or(std::string()), router + "/v1");
  EXPECT_EQ(text_at(parsed(read_text(home / ".codex/auth.json")), {"OPENAI_API_KEY"}), kKey);
  const json::Value opencode = parsed(read_text(opencode_file));
  EXPECT_EQ(text_at(opencode, {"provider", "quorlane", "options", "baseURL"}), router + "/v1");
  EXPECT_EQ(text_at(opencode, {"provider", "quorlane", "options", "apiKey"}), kKey);
}

TEST_F(RealAgents, OnAFreshHomeEachAgentAnswersThroughTheRouterUntilCleanedUp) {
  write_agents();
  expect_written_for(home(), opencode_file(), port);
  agents_answer();
  clean_up_agents();
  // Nothing of ours is left. A file may stay with what an agent put into it itself (opencode
  // adds its schema to its file).
  for (const auto& [place, file] : user_files()) {
    if (!file) continue;
    for (const std::string& ours : {kKey, std::string("quorlane"), "127.0.0.1:" + std::to_string(port)}) {
      EXPECT_EQ(file->find(ours), std::string::npos) << place << ": " << *file;
    }
  }
  agents_no_longer_reach_the_router();
  key_in_no_log();
}

class RealAgentsBesideTheUsersSettings : public RealAgents {
 protected:
  RealAgentsBesideTheUsersSettings() : RealAgents(/*user_settings=*/true) {}
};

TEST_F(RealAgentsBesideTheUsersSettings, TheUsersSettingsComeBackAfterTheCleanUp) {
  const auto before = user_files();
  write_agents();
  expect_written_for(home(), opencode_file(), port);
  agents_answer();
  clean_up_agents();
  const auto after = user_files();
  // Rewritten in the product's own layout: the same values, the user's key and model among them.
  for (const auto& [place, text] : before) {
    SCOPED_TRACE(place);
    ASSERT_TRUE(after.at(place)) << "the user's file is gone";
    if (place.ends_with(".toml")) {
      EXPECT_EQ(toml_of(*after.at(place)), toml_of(*text)) << *after.at(place);
    } else {
      EXPECT_EQ(parsed(*after.at(place)), parsed(*text)) << *after.at(place);
    }
  }
  agents_no_longer_reach_the_router();
  key_in_no_log();
}

class RealAgentsWithXdgConfigHome : public RealAgents {
 protected:
  RealAgentsWithXdgConfigHome() : RealAgents(/*user_settings=*/false, /*xdg=*/true) {}
};

// opencode reads its file from the folder XDG_CONFIG_HOME names, OPENCODE_CONFIG unset: the write
// goes there (nothing lands in ~/.config, which opencode would not read), opencode answers
// through the router, and the clean-up gives the user's file back byte for byte.
TEST_F(RealAgentsWithXdgConfigHome, OpencodesFileInThatFolderIsWrittenAndGivenBack) {
  write_agents();
  expect_written_for(home(), opencode_file(), port);
  EXPECT_FALSE(fs::exists(home() / ".config/opencode/opencode.json"));
  agents_answer();
  clean_up_agents();
  EXPECT_EQ(read_text(opencode_file()), kXdgOpencode);
  agents_no_longer_reach_the_router();
  key_in_no_log();
}

// Every file below `folder`; links aside (Codex links its own program into its folder while it
// runs).
std::set<fs::path> files_below(const fs::path& folder) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (fs::is_regular_file(entry.symlink_status())) files.insert(entry.path());
  }
  return files;
}

// Which of `ours` each file below `folders` holds, as "<file> holds <text>"; the files in
// `aside` are not read, nor the private backups the write and the clean-up keep beside the files
// they change (<file>.bak-<timestamp>-<random>), which may hold an earlier key by design.
std::vector<std::string> files_holding(const std::vector<fs::path>& folders, const std::vector<std::string>& ours,
                                       const std::set<fs::path>& aside = {}) {
  std::vector<std::string> found;
  for (const fs::path& folder : folders) {
    for (const fs::path& file : files_below(folder)) {
      if (aside.contains(file) || file.filename().string().find(".bak-") != std::string::npos) continue;
      const std::string text = read_text(file);
      for (const std::string& text_of_ours : ours) {
        if (text.find(text_of_ours) != std::string::npos) found.push_back(file.string() + " holds " + text_of_ours);
      }
    }
  }
  return found;
}

// A proxy on a port of its own that keeps where each request was to go (a tunnel's host and
// port, or a plain request's address) and closes the connection on it, unanswered: the next
// connection is taken at once, as a refusal would be.
struct RefusingProxy {
  RawServer server{[](const std::string&, int) { return std::optional<std::string>(); }};

  std::set<std::string> destinations() const {
    std::set<std::string> out;
    for (const RawServer::Head& head : server.heads()) {
      std::istringstream line(head.text.substr(0, head.text.find("\r\n")));
      std::string method, target;
      line >> method >> target;
      out.insert(target);
    }
    return out;
  }
};

class RealCodexOnACopyOfItsFolder : public RealAgents {
 protected:
  RealCodexOnACopyOfItsFolder() : RealAgents(/*user_settings=*/true) {}

  fs::path copy() const { return home() / ".codex-copy"; }
};

// The user copies Codex's folder after a write and goes on using the copy; the key is changed
// and written again (Codex still reads ~/.codex), then Codex is pointed at the copy (CODEX_HOME)
// and cleaned up. Nothing of ours is left where Codex reads: Codex on the copy then goes where its
// own settings lead, with no key of ours to present there.
TEST_F(RealCodexOnACopyOfItsFolder, TheCleanUpLeavesNoKeyOfOursInTheCopyCodexReads) {
  const Agent& codex = kAgents[1];
  write_agents();
  const ProcessResult copied = run_process({"cp", "-r", (home() / ".codex").string(), copy().string()});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  auto saved = call("save_credential", json::Object{{"apiKey", json::Value(kChangedKey)}});
  ASSERT_TRUE(saved.ok) << json::write(saved.value);
  write_agents();
  ASSERT_EQ(text_at(parsed(read_text(home() / ".codex/auth.json")), {"OPENAI_API_KEY"}), kChangedKey);
  ASSERT_EQ(text_at(parsed(read_text(copy() / "auth.json")), {"OPENAI_API_KEY"}), kKey);
  // The copy works: Codex on it answers through the router with the first key. What it keeps of
  // that session (its history, which names the provider) is its own.
  const std::set<fs::path> before_codex = files_below(copy());
  answers(codex, copy());
  std::set<fs::path> codex_own;
  std::ranges::set_difference(files_below(copy()), before_codex, std::inserter(codex_own, codex_own.end()));

  setenv("CODEX_HOME", copy().c_str(), 1);
  clean_up(codex);
  const std::vector<std::string> ours = {kKey, kChangedKey, "127.0.0.1:" + std::to_string(port), "quorlane"};
  EXPECT_THAT(files_holding({copy(), home() / ".codex"}, ours, codex_own), ::testing::IsEmpty());

  RefusingProxy proxy;
  const auto access_before = router_access();
  const auto relayed_before = relay_requests();
  const ProcessResult r = watch(codex, copy(), proxy.server.port());
  EXPECT_EQ((r.out + r.err).find(codex.answer), std::string::npos) << r.out << r.err;
  EXPECT_EQ(router_access(), access_before);
  EXPECT_EQ(relay_requests(), relayed_before);
  EXPECT_THAT(files_holding({copy()}, {kKey, kChangedKey}), ::testing::IsEmpty())
      << "Codex on the copy went to " << ::testing::PrintToString(proxy.destinations());
}

}  // namespace
}  // namespace quorlane::testing
