// The real coding agents through the product. The page's agent commands write Claude Code's,
// Codex's and opencode's files for the router, started on the identity store the device logged
// in to (the sandbox's enrollment service) in front of the sandbox's relay; each agent, installed
// from npm (tests/agents), then runs non-interactively on nothing but those files and prints the
// relay's reply, its requests seen in the router's access log and in the relay's request log
// (or runs its full screen on a terminal of the test's, as a user at the keyboard does).
// After the clean-up through the same commands no agent reaches the router any more, and the
// settings a user had before the write are back. The key is in none of the logs.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../desktop/commands/command_fixture.h"
#include "common/base64.h"
#include "common/time.h"
#include "manager/agent/render.h"
#include "manager/raw_server.h"
#include "recorder.h"
#include "rpc_peer.h"
#include "support/files.h"
#include "support/process.h"
#include "terminal.h"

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

// Each agent's models, chosen from the sandbox's catalog.
const std::map<std::string, std::string> kModelConfigs = {
    {"claude", R"("claude":{"primary":{"model":"claude-sandbox-sonnet"},"haiku":{"model":"gpt-sandbox-mini"},)"
               R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}})"},
    {"codex", R"("codex":{"model":"gpt-sandbox-large"})"},
    {"opencode", R"("opencode":{"default_model":"gpt-sandbox-mini","models":{"gpt-sandbox-mini":{"name":"Mini"}}})"},
};

const std::vector<std::string> kAllAgents = {"claude", "codex", "opencode"};

// The model configuration of `agents`.
std::string model_config(const std::vector<std::string>& agents) {
  std::string out = R"({"version":1)";
  for (const std::string& agent : agents) out += "," + kModelConfigs.at(agent);
  return out + "}";
}

const Agent& agent_named(std::string_view name) {
  return *std::ranges::find(kAgents, name, &Agent::name);
}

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

// A running agent process as a preview, a result or detection names it.
struct Running {
  std::string agent;
  pid_t pid = 0;
  std::string id;       // what an approval to end it names
  std::string command;
  std::string holds;    // "ours", "users" or "untold"
  std::string sends_to;
  std::string end;      // a result's: "ended", "ending" or "running"
  std::string end_command;

  // "<agent> <pid> <holds> <end>", for messages.
  std::string line() const { return agent + " " + std::to_string(pid) + " " + holds + " " + end; }
};

// The processes `list` (a "processes" or "running" member, or nothing) names.
std::vector<Running> running_in(const json::Value* list) {
  std::vector<Running> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& p : list->as_array()) {
    const json::Value* pid = p.find("pid");
    const auto number = pid ? pid->to_i64() : std::nullopt;
    out.push_back({text_of(p, "agent"), static_cast<pid_t>(number.value_or(0)), text_of(p, "id"), text_of(p, "command"),
                   text_of(p, "holds"), text_of(p, "sends_to"), text_of(p, "end"), text_of(p, "end_command")});
  }
  return out;
}

// `pid` and every process below it (a launcher's program among them).
std::set<pid_t> process_tree(pid_t pid) {
  std::set<pid_t> out;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    if (!out.insert(p).second) continue;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", error)) {
      std::istringstream children(read_text(task.path() / "children"));
      for (pid_t child; children >> child;) next.push_back(child);
    }
  }
  return out;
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

// The home a session starts with.
struct Home {
  // The user's files of kUserFiles.
  bool user_settings = false;
  // Where the agents' configuration lives: ~/.config is XDG_CONFIG_HOME and OPENCODE_CONFIG names
  // opencode's file there; or, with `xdg`, XDG_CONFIG_HOME is <home>/xdg, holding the user's
  // opencode file, and OPENCODE_CONFIG is unset.
  bool xdg = false;
  // More files of the user's, put into the home.
  std::function<void(const fs::path& home)> files = {};
  // The router on its factory address (no listen override): only in a network of the test's own.
  bool factory_port = false;
};

SessionOptions session(const Home& setup) {
  SessionOptions o;
  o.sandbox = true;
  o.wait_for_router = false;
  o.relay_keys = {kKey, kChangedKey};
  o.prepare = [user_settings = setup.user_settings, xdg = setup.xdg, files = setup.files,
               factory = setup.factory_port](const fs::path& data) {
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
    if (files) files(home);
    if (factory) fs::remove(data / "listen-override.json");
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

// How an agent is run (see `RealAgents::run`).
struct AgentRun {
  // Ended after this long, times the time factor when `scale`.
  std::chrono::seconds limit{120};
  bool scale = true;
  // Codex's folder and Claude Code's (by default ~/.codex and ~/.claude).
  fs::path codex_home = {};
  fs::path claude_home = {};
  // The proxy for whatever is not on loopback; by default nothing listens there.
  std::uint16_t proxy_port = 9;
  // A recording stand-in as that proxy, whose root the agent trusts.
  const Recorder* recorder = nullptr;
  // More of the agent's environment ("NAME=value").
  std::vector<std::string> environment = {};
  // Switches given after the agent's command (Codex's `exec`, opencode's `run`), before the
  // prompt.
  std::vector<std::string> switches = {};
  // The agent's arguments, in place of the prompt's run.
  std::vector<std::string> arguments = {};
  // A shell command whose output is the agent's standard input (by default it is empty).
  std::string input = {};
  // The agent on a terminal (its full screen without `arguments`): `arguments` as they are, the
  // terminal's type named, no time limit of its own (the test's waits on the terminal bound it).
  bool terminal = false;
  // The agent spoken to over its standard input and output (`RpcPeer`), as an editor's
  // integration starts it: `arguments` as they are, no time limit of its own.
  bool spoken_to = false;
  // Claude Code or opencode run as `npm install -g` with its install script leaves it in this
  // prefix (the runner's --npm-prefix), in place of its platform package's program.
  fs::path npm_prefix = {};
};

class RealAgents : public ::testing::Test, public CommandSession {
 protected:
  explicit RealAgents(bool user_settings = false, bool xdg = false) : RealAgents(Home{.user_settings = user_settings, .xdg = xdg}) {}
  explicit RealAgents(const Home& setup) : CommandSession(session(setup)), xdg_(setup.xdg) {}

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

  // Discovery, preview and write of `agents`, as the page asks for them (with `config` in place of
  // their models of `kModelConfigs` when given).
  void write_agents(const std::vector<std::string>& agents = kAllAgents, const std::string& config = {}) {
    const auto written = try_write(agents, config);
    ASSERT_TRUE(written.ok) << json::write(written.value);
  }

  // The same, with the approvals the preview asks for (the user's own model and provider taken
  // over, Codex's key replaced) and, with `end_processes`, the choice to end every running agent
  // process it names: the write's answer, or the preview's when it refused. The preview goes to
  // `shown` when given.
  desktop::shell::InvokeResult try_write(const std::vector<std::string>& agents, const std::string& config = {},
                                         json::Value* shown = nullptr, bool end_processes = false) {
    std::string names, modes;
    for (const std::string& agent : agents) {
      names += (names.empty() ? "\"" : ",\"") + agent + "\"";
      modes += (modes.empty() ? "\"" : ",\"") + agent + "\":\"merge\"";
    }
    desktop::shell::InvokeResult models;
    const bool listed = wait_until([&] {
      models = call("agent_models", parsed(R"({"request":{"agents":[)" + names + "]}}"));
      return models.ok;
    }, 30s);
    if (!listed) return models;
    const std::string request = R"("agents":[)" + names + R"(],"flow_id":")" + text_of(models.value, "flow_id") +
                                R"(","catalog_token":")" + text_of(models.value, "catalog_token") +
                                R"(","model_config":)" + (config.empty() ? model_config(agents) : config);
    auto preview = call("agent_preview", parsed(R"({"request":{)" + request + R"(,"modes":{)" + modes + "}}}"));
    if (!preview.ok) return preview;
    if (shown != nullptr) *shown = preview.value;
    return call(
        "agent_write",
        parsed(R"({"request":{)" + request + R"(,"revision_token":")" + text_of(preview.value, "revision_token") +
               R"(","approve_managed_overwrite":)" + json::write(*preview.value.find("managed_config_drift")) +
               R"(,"approve_codex_auth_change":)" +
               json::write(*preview.value.find("requires_codex_auth_approval")) + R"(,"approve_rebuild":[])" +
               ending(preview.value, end_processes) + "}}"));
  }

  // The request's "end_processes" member, leading comma included, naming every process
  // `preview` lists when `end_processes` (the user's choice to end them); nothing when there is
  // none to name.
  static std::string ending(const json::Value& preview, bool end_processes) {
    json::Array ids;
    if (end_processes) {
      for (const Running& process : running_in(preview.find("processes"))) ids.emplace_back(process.id);
    }
    return ids.empty() ? "" : R"(,"end_processes":)" + json::write(json::Value(std::move(ids)));
  }

  // The clean-up of each agent, as the page asks for it.
  void clean_up_agents() {
    for (const Agent& agent : kAgents) clean_up(agent);
  }

  // The clean-up of one agent. The agent may have changed its file since the write (opencode
  // adds its schema): the clean-up then asks, and is given, the approval to go on; with
  // `end_processes`, the user chooses to end every running agent process the preview names. The
  // clean-up's answer; the preview goes to `shown` when given.
  json::Value clean_up(const Agent& agent, json::Value* shown = nullptr, bool end_processes = false) {
    SCOPED_TRACE(agent.name);
    auto plan = call("agent_cleanup_preview", json::Object{{"request", json::Object{{"agent", agent.name}}}});
    EXPECT_TRUE(plan.ok) << json::write(plan.value);
    if (shown != nullptr) *shown = plan.value;
    if (!plan.ok) return plan.value;
    const json::Value request = parsed(
        R"({"agent":")" + agent.name + R"(","revision_token":")" + text_of(plan.value, "revision_token") +
        R"(","approve_managed_overwrite":)" + json::write(*plan.value.find("managed_config_drift")) +
        ending(plan.value, end_processes) + "}");
    auto cleaned = call("agent_cleanup_write", json::Object{{"request", request}});
    EXPECT_TRUE(cleaned.ok) << json::write(cleaned.value);
    return cleaned.value;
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
  // test's environment but PATH: its home, its configuration places, and its own switches for
  // telemetry and update checks; as `how` says (by default the prompt's run, for two minutes
  // times the time factor).
  ProcessResult run(const Agent& agent, const AgentRun& how = {}) { return run_process(command(agent, how)); }

  // The same, ended as soon as `enough` holds (looked at every tenth of a second).
  ProcessResult run_until(const Agent& agent, const AgentRun& how, const std::function<bool()>& enough) {
    SpawnedProcess process(command(agent, how), {.capture_output = true, .capture_error = true});
    auto result = std::async(std::launch::async, [&process] { return process.finish(); });
    while (result.wait_for(100ms) != std::future_status::ready) {
      if (enough()) {
        ::kill(process.pid(), SIGTERM);
        break;
      }
    }
    return result.get();
  }

  // The command line of `run`.
  std::vector<std::string> command(const Agent& agent, const AgentRun& how) const {
    const std::string h = home().string();
    const fs::path codex_home = how.codex_home.empty() ? home() / ".codex" : how.codex_home;
    const fs::path claude_home = how.claude_home.empty() ? home() / ".claude" : how.claude_home;
    const std::string proxy =
        how.recorder ? how.recorder->proxy_url() : "http://127.0.0.1:" + std::to_string(how.proxy_port);
    const char* path = getenv("PATH");
    std::vector<std::string> argv = {
        "/usr/bin/env", "-i", "-C", (dir / "work").string(), "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "LANG=C.UTF-8", "HOME=" + h, "TMPDIR=" + (dir / "tmp").string(), "XDG_CONFIG_HOME=" + config_home().string(),
        "XDG_DATA_HOME=" + h + "/.local/share", "XDG_STATE_HOME=" + h + "/.local/state",
        "XDG_CACHE_HOME=" + h + "/.cache", "CLAUDE_CONFIG_DIR=" + claude_home.string(),
        "CODEX_HOME=" + codex_home.string()};
    if (!xdg_) argv.push_back("OPENCODE_CONFIG=" + opencode_file().string());
    if (how.recorder) {
      // The stand-in's root, where each agent looks for more roots to trust.
      const std::string root = how.recorder->root_file().string();
      argv.insert(argv.end(), {"NODE_EXTRA_CA_CERTS=" + root, "CODEX_CA_CERTIFICATE=" + root, "SSL_CERT_FILE=" + root,
                               "ALL_PROXY=" + proxy});
    }
    argv.insert(argv.end(), how.environment.begin(), how.environment.end());
    argv.insert(argv.end(), {
        // Whatever is not on loopback (the agents' own services, a model provider of theirs) is
        // refused at once by the proxy, or by a proxy that is not there, rather than waited for.
        "HTTPS_PROXY=" + proxy, "HTTP_PROXY=" + proxy, "NO_PROXY=127.0.0.1,localhost",
        // Claude Code
        "DISABLE_TELEMETRY=1", "DISABLE_ERROR_REPORTING=1", "DISABLE_AUTOUPDATER=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        // opencode
        "OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
        "OPENCODE_DISABLE_LSP_DOWNLOAD=1"});
    // The runner and its choice of program, before the agent's arguments.
    std::vector<std::string> runner = {QUORLANE_AGENT_RUNNER};
    if (!how.npm_prefix.empty()) runner.insert(runner.end(), {"--npm-prefix", how.npm_prefix.string()});
    runner.push_back(agent.name);
    if (how.terminal || how.spoken_to) {
      if (how.terminal) argv.push_back("TERM=xterm-256color");
      argv.insert(argv.end(), runner.begin(), runner.end());
      argv.insert(argv.end(), how.arguments.begin(), how.arguments.end());
      return argv;
    }
    argv.insert(argv.end(), {
        // At most `limit`; standard input is empty, as in a script.
        "timeout", "-k", "5", std::to_string(how.scale ? scaled(how.limit).count() / 1000 : how.limit.count()),
        "/bin/sh", "-c",
        how.input.empty() ? "exec \"$0\" \"$@\" </dev/null" : "(" + how.input + ") | \"$0\" \"$@\""});
    argv.insert(argv.end(), runner.begin(), runner.end());
    if (!how.arguments.empty()) {
      argv.insert(argv.end(), how.arguments.begin(), how.arguments.end());
      return argv;
    }
    if (agent.name == "claude") argv.push_back("-p");
    // Codex's switches are settings given on its command line.
    if (agent.name == "codex") {
      argv.insert(argv.end(), {"exec", "--skip-git-repo-check", "-c", "analytics.enabled=false", "-c",
                               "check_for_update_on_startup=false"});
    }
    if (agent.name == "opencode") argv.push_back("run");
    argv.insert(argv.end(), how.switches.begin(), how.switches.end());
    argv.push_back(std::string(kPrompt));
    return argv;
  }

  // Each agent answers through the router.
  void agents_answer() {
    for (const Agent& agent : kAgents) answers(agent);
  }

  // The agent (run as `how` says) answers through the router: its reply printed, its requests in
  // the router's access log, and in the relay's log with its model and a key the relay knows.
  void answers(const Agent& agent, const AgentRun& how = {}) {
    SCOPED_TRACE(agent.name);
    const auto access_before = router_access();
    const std::size_t relayed_before = relay_requests().size();
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = run(agent, how);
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

  // The agent run after the clean-up, as `how` says but for its time. Without our files it
  // looks for its own services, which the proxy refuses, and may wait for the network for good:
  // it is watched for twice as long as it took to answer through the router before, and then
  // ended.
  ProcessResult watch(const Agent& agent, AgentRun how = {}) {
    how.limit = std::chrono::duration_cast<std::chrono::seconds>(2 * answered_in_.at(agent.name)) + 1s;
    how.scale = false;
    return run(agent, how);
  }

  // Whether the agent's answer came through the router since the relay's log had `relayed` lines.
  bool answered_since(const Agent& agent, std::size_t relayed) const {
    const auto now = relay_requests();
    return std::any_of(now.begin() + static_cast<std::ptrdiff_t>(std::min(relayed, now.size())), now.end(),
                       [&](const std::string& r) { return r == "POST " + agent.endpoint + " " + agent.model + " matched 200"; });
  }

  // Which processes detection says the clean-up or the write left running for `agent`.
  std::vector<Running> running_detected(std::string_view agent) {
    const auto detected = call("agent_detect");
    EXPECT_TRUE(detected.ok) << json::write(detected.value);
    const json::Value* states = detected.value.find("agents");
    if (states == nullptr || !states->is_array()) return {};
    for (const json::Value& state : states->as_array()) {
      if (text_of(state, "agent") == agent) return running_in(state.find("running"));
    }
    return {};
  }

  // The targets of the requests the relay received with `text` in a header, each with the
  // header's name.
  std::vector<std::string> relay_received_with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& request : sandbox->accounts->received()) {
      for (const auto& [name, value] : request.headers) {
        if (value.find(text) != std::string::npos) out.push_back(request.target + " " + name);
      }
    }
    return out;
  }

  // The router's and the relay's logs stay as they were while `body` runs.
  void reaches_neither_router_nor_relay(const std::function<void()>& body) {
    const auto access_before = router_access();
    const auto relayed_before = relay_requests();
    body();
    EXPECT_EQ(router_access(), access_before);
    EXPECT_EQ(relay_requests(), relayed_before);
  }

  // After the clean-up: each agent, watched, reaches neither the router nor the relay; the three
  // side by side.
  void agents_no_longer_reach_the_router() {
    reaches_neither_router_nor_relay([&] {
      std::vector<std::future<ProcessResult>> runs;
      for (const Agent& agent : kAgents) {
        runs.push_back(std::async(std::launch::async, [this, &agent] { return watch(agent); }));
      }
      for (std::size_t i = 0; i < kAgents.size(); ++i) {
        SCOPED_TRACE(kAgents[i].name);
        const ProcessResult r = runs[i].get();
        EXPECT_EQ((r.out + r.err).find(kAgents[i].answer), std::string::npos) << r.out << r.err;
      }
    });
  }

  // The key the agents sent (or `secret`), in none of the logs the session wrote: the router's log
  // and its session logs (whose access lines name every forwarded request), the application log
  // and the relay's request log. Neither whole nor without its prefix.
  void key_in_no_log(std::string_view secret = std::string_view(kKey).substr(3)) {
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
      EXPECT_EQ(text.find(secret), std::string::npos);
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
  answers(codex, {.codex_home = copy()});
  std::set<fs::path> codex_own;
  std::ranges::set_difference(files_below(copy()), before_codex, std::inserter(codex_own, codex_own.end()));

  setenv("CODEX_HOME", copy().c_str(), 1);
  clean_up(codex);
  const std::vector<std::string> ours = {kKey, kChangedKey, "127.0.0.1:" + std::to_string(port), "quorlane"};
  EXPECT_THAT(files_holding({copy(), home() / ".codex"}, ours, codex_own), ::testing::IsEmpty());

  RefusingProxy proxy;
  reaches_neither_router_nor_relay([&] {
    const ProcessResult r = watch(codex, {.codex_home = copy(), .proxy_port = proxy.server.port()});
    EXPECT_EQ((r.out + r.err).find(codex.answer), std::string::npos) << r.out << r.err;
  });
  EXPECT_THAT(files_holding({copy()}, {kKey, kChangedKey}), ::testing::IsEmpty())
      << "Codex on the copy went to " << ::testing::PrintToString(proxy.destinations());
}

// Quits a full screen as its user does: ctrl+c, and a second at once, as the first may only
// clear what was typed or ask for another within a moment.
void quit_on_ctrl_c(Terminal& screen) {
  bool quit = false;
  for (int i = 0; i < 3 && !quit; ++i) {
    screen.press(Key::CtrlC);
    screen.press(Key::CtrlC);
    quit = screen.wait_for_exit(3s).has_value();
  }
  EXPECT_TRUE(quit) << screen.screen();
}

class RealOpencodeFullScreen : public RealAgents {
 protected:
  // The user's own files: opencode's has a theme.
  RealOpencodeFullScreen() : RealAgents(/*user_settings=*/true) {}

  // opencode's full screen on a terminal, as the user starts it: it shows its prompt, and quits
  // on ctrl+c.
  void start_and_quit() {
    Terminal screen(command(agent_named("opencode"), {.terminal = true}));
    ASSERT_TRUE(screen.started()) << screen.error();
    ASSERT_TRUE(screen.wait_for("Ask anything", 120s)) << screen.screen();
    screen.press(Key::CtrlC);
    EXPECT_TRUE(screen.wait_for_exit(30s)) << screen.screen();
  }

  // The files under the home that hold the key, by their place under it; the private backups the
  // write and the clean-up keep aside.
  std::vector<std::string> files_under_home_holding_the_key() const {
    std::vector<std::string> out;
    for (const std::string& found : files_holding({home()}, {kKey})) {
      out.push_back(fs::relative(found.substr(0, found.rfind(" holds ")), home()).string());
    }
    return out;
  }
};

// At its first start opencode's full screen moves the settings of the screen itself ("theme",
// "keybinds", a few of "tui") out of each file it reads into tui.json beside it, and keeps the
// file as it was in <file>.tui-migration.bak (0644 under a umask of 022), once: started while
// written, beside a user's file with a theme, it copies the written file whole. The clean-up
// cleans that copy as it cleans the file: no file under the home holds the key after it.
TEST_F(RealOpencodeFullScreen, StartedWhileWrittenLeavesNoKeyBehindTheCleanUp) {
  write_agents({"opencode"});
  ASSERT_NE(read_text(opencode_file()).find("\"theme\""), std::string::npos) << read_text(opencode_file());
  ASSERT_THAT(files_under_home_holding_the_key(), ::testing::ElementsAre(".config/opencode/opencode.json"));
  ASSERT_NO_FATAL_FAILURE(start_and_quit());
  EXPECT_EQ(text_at(parsed(read_text(opencode_file().parent_path() / "tui.json")), {"theme"}), "tokyonight");
  ASSERT_THAT(files_under_home_holding_the_key(),
              ::testing::UnorderedElementsAre(".config/opencode/opencode.json",
                                              ".config/opencode/opencode.json.tui-migration.bak"));
  clean_up(agent_named("opencode"));
  EXPECT_THAT(files_under_home_holding_the_key(), ::testing::IsEmpty());
  // The copy is the user's file as it was, the theme back in it.
  const fs::path copy = opencode_file().string() + ".tui-migration.bak";
  EXPECT_EQ(text_at(parsed(read_text(copy)), {"theme"}), "tokyonight");
}

// Its first start moves the theme out of the written file and adds its schema there: settings of
// its own, which a write leaves as they are. The same write again overwrites nothing of them: it
// asks for no approval and goes through without one.
TEST_F(RealOpencodeFullScreen, TheSameWriteAfterItsFirstStartAsksForNoApproval) {
  write_agents({"opencode"});
  ASSERT_NO_FATAL_FAILURE(start_and_quit());
  ASSERT_EQ(read_text(opencode_file()).find("\"theme\""), std::string::npos) << read_text(opencode_file());
  json::Value preview;
  const auto again = try_write({"opencode"}, {}, &preview);
  ASSERT_TRUE(again.ok) << json::write(again.value);
  EXPECT_EQ(json::write(*preview.find("managed_config_drift")), "false") << json::write(preview);
  EXPECT_EQ(json::write(*preview.find("drifted_agents")), "[]");
  clean_up(agent_named("opencode"));
  EXPECT_THAT(files_under_home_holding_the_key(), ::testing::IsEmpty());
}

class RealClaudeFullScreen : public RealAgents {
 protected:
  RealClaudeFullScreen() : RealAgents(/*user_settings=*/true) {}
};

// Claude Code's full screen once it takes a prompt, the dialogs of its first start (its text
// style, its security notes, trusting the folder) answered as a user at the keyboard first meets
// them.
void claude_screen_ready(Terminal& screen) {
  const auto shows = [&](std::string_view text) { return screen.screen().find(text) != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return shows("Choose the text style") || shows("shift+tab to cycle"); }, 120s))
      << screen.screen();
  if (shows("shift+tab to cycle")) return;
  screen.press(Key::Enter);
  ASSERT_TRUE(screen.wait_for("Press Enter to continue", 30s)) << screen.screen();
  screen.press(Key::Enter);
  ASSERT_TRUE(screen.wait_for("Yes, I trust this folder", 30s)) << screen.screen();
  // The list may be drawn, and drawn again, a moment before it reads its keys: each key is
  // pressed again until the screen shows what it did.
  bool started = false;
  for (int i = 0; i < 20 && !started; ++i) {
    const std::string now = screen.screen();
    if (now.find("❯ No, exit") != std::string::npos) screen.press(Key::Down);
    if (now.find("❯ Yes, I trust") != std::string::npos) screen.press(Key::Enter);
    started = screen.wait_for("shift+tab to cycle", 2s);
  }
  ASSERT_TRUE(started) << screen.screen();
}

// Types `prompt` into a full screen and sends it.
void ask(Terminal& screen, std::string_view prompt) {
  screen.type(prompt);
  ASSERT_TRUE(screen.wait_for(prompt, 10s)) << screen.screen();
  screen.press(Key::Enter);
}

// Claude Code's full screen as a user at the keyboard first meets it (its text style, its
// security notes, trusting the folder), asked once, a model picked with /model, then quit: after
// the clean-up no file under the home holds the key or the router's address (the settings held
// both, and Claude Code copies them nowhere), and the pick stays the user's.
TEST_F(RealClaudeFullScreen, LeavesNoKeyOrRouterBehindTheCleanUp) {
  const Agent& claude = agent_named("claude");
  write_agents({"claude"});
  {
    Terminal screen(command(claude, {.terminal = true}));
    ASSERT_TRUE(screen.started()) << screen.error();
    ASSERT_NO_FATAL_FAILURE(claude_screen_ready(screen));
    ASSERT_NO_FATAL_FAILURE(ask(screen, kPrompt));
    EXPECT_TRUE(screen.wait_for(claude.answer, 120s)) << screen.screen();
    // The user picks the mini model with /model, saves it, and switches to it.
    screen.type("/model");
    ASSERT_TRUE(screen.wait_for("/model", 10s)) << screen.screen();
    screen.press(Key::Enter);
    ASSERT_TRUE(screen.wait_for("Select model", 30s)) << screen.screen();
    bool picked = false;
    for (int i = 0; i < 20 && !picked; ++i) {
      const std::string now = screen.screen();
      if (now.find("Select model") == std::string::npos && now.find("Switch model?") == std::string::npos) {
        picked = true;
      } else if (now.find("❯ 5. gpt-sandbox-mini") != std::string::npos ||
                 now.find("❯ 1. Yes, switch to gpt-sandbox-mini") != std::string::npos) {
        screen.press(Key::Enter);
      } else {
        screen.press(Key::Up);
      }
      if (!picked) screen.wait_for("@@", 1s);
    }
    ASSERT_TRUE(picked) << screen.screen();
    quit_on_ctrl_c(screen);
  }
  const std::vector<std::string> ours = {kKey, "127.0.0.1:" + std::to_string(port)};
  ASSERT_THAT(files_holding({home()}, ours), ::testing::SizeIs(2));
  clean_up(claude);
  EXPECT_THAT(files_holding({home()}, ours), ::testing::IsEmpty());
  // The pick is the user's (Claude Code saves the entry it picked by its alias); their own router
  // comes back.
  const json::Value settings = parsed(read_text(home() / ".claude/settings.json"));
  EXPECT_EQ(text_at(settings, {"model"}), "haiku") << json::write(settings);
  EXPECT_EQ(text_at(settings, {"env", "ANTHROPIC_BASE_URL"}), "https://api.anthropic.com") << json::write(settings);
}

// The agents as their users set them up, each test in a network and mount namespace of its own:
// loopback only, so whatever an agent calls off this machine goes to a recording stand-in (its
// proxy, ending the TLS of the tunnels with a root the agent trusts) that answers 401, and mounts
// that no one else sees.

// The namespaces, entered by the thread that builds the session, before the application, the
// sandbox's services and the stand-ins start their threads (which inherit them), and left again
// when the test is over.
class OwnNamespaces {
 protected:
  OwnNamespaces() {
    network_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    mounts_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (network_ < 0 || mounts_ < 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      unavailable_ = std::string("no namespaces of the test's own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    // Nothing mounted here reaches the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
      return;
    }
    // The new network has a loopback interface, down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (!up) unavailable_ = std::string("loopback cannot be brought up: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~OwnNamespaces() {
    if (entered_) {
      ::setns(network_, CLONE_NEWNET);
      ::setns(mounts_, CLONE_NEWNS);
    }
    if (network_ >= 0) ::close(network_);
    if (mounts_ >= 0) ::close(mounts_);
  }
  OwnNamespaces(const OwnNamespaces&) = delete;
  OwnNamespaces& operator=(const OwnNamespaces&) = delete;

  // Why the test cannot have them (it is then skipped).
  std::optional<std::string> unavailable_;

 private:
  int network_ = -1;
  int mounts_ = -1;
  bool entered_ = false;
};

// A user's own key for another service, in the agent's environment.
const std::string kUsersAnthropicKey = "sk-ant-api03-users-own-key-0123456789";

class RealAgentsOnTheirOwn : protected OwnNamespaces, public RealAgents {
 protected:
  explicit RealAgentsOnTheirOwn(Home setup) : RealAgents(own(std::move(setup), unavailable_)) {}

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
    off_loopback_.emplace(dir.path());
    RealAgents::SetUp();
  }

  // The agent run as `how` says, behind the recording stand-in.
  AgentRun offline(AgentRun how = {}) const {
    how.recorder = &*off_loopback_;
    return how;
  }

  // The requests to `host` the stand-in recorded that present `key`.
  std::size_t sent_to(std::string_view host, const std::string& key) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(off_loopback_->carrying(key), [&](const auto& r) { return r.host == host; }));
  }

  // The requests the stand-in recorded that carry one of our keys, as lines.
  std::vector<std::string> ours_off_loopback() const { return carrying_ours(*off_loopback_); }

  static std::vector<std::string> carrying_ours(const Recorder& recorder) {
    std::vector<std::string> out;
    for (const Recorder::Request& r : recorder.requests()) {
      if (r.carries(kKey) || r.carries(kChangedKey)) out.push_back(r.line());
    }
    return out;
  }

  // The agent, watched as `how` says, reaches neither the router nor the relay, and presents no
  // key of ours off loopback.
  void stays_off_the_router(const Agent& agent, const AgentRun& how = {}) {
    reaches_neither_router_nor_relay([&] {
      const ProcessResult r = watch(agent, offline(how));
      EXPECT_EQ((r.out + r.err).find(agent.answer), std::string::npos) << r.out << r.err;
    });
    EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
  }

  // The router moved to `to` (another program wanted its port): the listen address changed, the
  // application started again and connected.
  void router_moved_to(std::uint16_t to) {
    put_file(data() / "listen-override.json",
             R"({"schema_version":1,"listen_addr":"127.0.0.1:)" + std::to_string(to) + R"("})");
    const auto stopped = restart();
    ASSERT_TRUE(stopped.ok) << json::write(stopped.value);
    port = to;
    ASSERT_TRUE(router_started()) << "the router did not start again: " << json::write(call("router_status").value);
    ASSERT_TRUE(wait_until([&] { return phase() == "connected"; }, 30s)) << phase();
  }

  std::optional<Recorder> off_loopback_;

 private:
  // The factory port only where the router's address is the test's own.
  static Home own(Home setup, const std::optional<std::string>& unavailable) {
    setup.factory_port = setup.factory_port && !unavailable;
    return setup;
  }
};

// A fake of the JSON Web Token shape: a header, the claims, and a signature no one checks.
std::string fake_jwt(std::string_view claims) {
  return base64::encode_url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64::encode_url(claims) + "." +
         base64::encode_url("not-a-signature");
}

// A ChatGPT sign-in as Codex writes it into auth.json: the account's plan in the id token's
// claims, the tokens valid for years, refreshed an hour ago (an older one Codex refreshes first).
const std::string kAccessToken = fake_jwt(
    R"({"exp":4102444800,"https://api.openai.com/auth":{"chatgpt_account_id":"acct-users-own","chatgpt_plan_type":"plus"}})");

std::string sign_in() {
  return R"({
  "OPENAI_API_KEY": null,
  "auth_mode": "chatgpt",
  "last_refresh": ")" + time::format_rfc3339(std::chrono::system_clock::now() - 1h, 6) + R"(",
  "tokens": {
    "access_token": ")" + kAccessToken + R"(",
    "account_id": "acct-users-own",
    "id_token": ")" + fake_jwt(R"({"email":"user@example.com","exp":4102444800,"https://api.openai.com/auth":)"
                               R"({"chatgpt_account_id":"acct-users-own","chatgpt_plan_type":"plus",)"
                               R"("chatgpt_user_id":"user-own"}})") + R"(",
    "refresh_token": "rt-users-own-refresh-token"
  }
}
)";
}

// The private backups a write took of the file at `path`, beside it.
std::vector<fs::path> backups_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with(path.filename().string() + ".bak-")) out.push_back(entry.path());
  }
  return out;
}

// The status of a write's or clean-up's one agent; nothing when the answer has none.
const json::Value* status_of(const json::Value& answer) {
  const json::Value* agents = answer.find("agents");
  if (agents == nullptr || !agents->is_array() || agents->as_array().empty()) return nullptr;
  return &agents->as_array()[0];
}

// What a write's or clean-up's answer says of its one agent at `member` (Codex's "sign_in").
std::string status_said(const json::Value& answer, std::string_view member) {
  const json::Value* status = status_of(answer);
  return status ? text_of(*status, member) : "";
}

// What it says of Codex's background services: each as "<service> <record> <command>".
std::vector<std::string> services_said(const json::Value& answer) {
  std::vector<std::string> out;
  const json::Value* status = status_of(answer);
  const json::Value* services = status ? status->find("codex_services") : nullptr;
  if (services == nullptr || !services->is_array()) return out;
  for (const json::Value& service : services->as_array()) {
    out.push_back(text_of(service, "service") + " " + text_of(service, "record") + " " + text_of(service, "command"));
  }
  return out;
}

// The program `name` (the file it executes) that `launched` is or started: a launcher's agent.
// 0 when there is none.
pid_t agent_program(pid_t launched, std::string_view name) {
  for (const pid_t pid : process_tree(launched)) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() == name) return pid;
  }
  return 0;
}

void PrintTo(const Running& process, std::ostream* out) {
  *out << "{" << process.agent << " " << process.pid << " \"" << process.command << "\" holds " << process.holds
       << ", sends to " << process.sends_to << (process.end.empty() ? "" : ", " + process.end) << " "
       << process.end_command << "}";
}

// A process a preview names: the agent's program `pid`, its command naming `command`, holding
// `holds`, which it sends to `sends_to`.
::testing::Matcher<const Running&> process_named(std::string_view agent, pid_t pid, std::string_view command,
                                                 std::string_view holds, std::string_view sends_to) {
  using ::testing::Field;
  return ::testing::AllOf(Field("agent", &Running::agent, std::string(agent)), Field("pid", &Running::pid, pid),
                          Field("command", &Running::command, ::testing::HasSubstr(std::string(command))),
                          Field("holds", &Running::holds, std::string(holds)),
                          Field("sends_to", &Running::sends_to, std::string(sends_to)));
}

// What a result says of it: `end`, and for a process left, the command that ends it.
::testing::Matcher<const Running&> process_left(::testing::Matcher<const Running&> named, pid_t pid,
                                                std::string_view end) {
  using ::testing::Field;
  return ::testing::AllOf(named, Field("end", &Running::end, std::string(end)),
                          Field("end_command", &Running::end_command, end == "ended" ? "" : "kill " + std::to_string(pid)));
}

// The processes a write's or clean-up's answer names for its one agent.
std::vector<Running> processes_said(const json::Value& answer) {
  const json::Value* status = status_of(answer);
  return running_in(status ? status->find("processes") : nullptr);
}

// What a clean-up's answer says of Codex's sign-in.
std::string sign_in_said(const json::Value& cleaned) { return status_said(cleaned, "sign_in"); }

// A key of the user's own that Codex's login is given.
const std::string kUsersLoginKey = "sk-users-login-key-5c2e9a7b13d04f68";

class RealCodexSignedInWithChatGpt : public RealAgentsOnTheirOwn {
 protected:
  RealCodexSignedInWithChatGpt()
      : RealAgentsOnTheirOwn({.files = [](const fs::path& home) {
          put_file(home / ".codex/config.toml", "model = \"o3\"\n", 0644);
          put_file(home / ".codex/auth.json", sign_in(), 0600);
        }}) {}

  // The requests to ChatGPT's host that present the sign-in's access token so far. (Refused, Codex
  // tries to refresh the token and gives up before it asks for an answer.)
  std::size_t signed_in_requests() const {
    return static_cast<std::size_t>(std::ranges::count_if(off_loopback_->carrying(kAccessToken), [](const auto& r) {
      return r.host == "chatgpt.com";
    }));
  }

  // What the stand-in recorded, for messages.
  std::string recorded() const {
    std::string out;
    for (const Recorder::Request& r : off_loopback_->requests()) {
      out += "\n  " + r.line() + (r.carries(kAccessToken) ? " (access token)" : "");
    }
    return out;
  }
};

// Codex signed in with ChatGPT, written for the router with the sign-in change approved, answers
// through the router; cleaned up, it is signed in as before: auth.json holds the sign-in as it
// was, and Codex presents its access token to ChatGPT again, and no key of ours anywhere. So too
// where its files were links that `sed -i` replaced by copies; and where the user signed in with
// a key of their own between two writes, that login stays, its mode with it.
TEST_F(RealCodexSignedInWithChatGpt, IsSignedInAgainAfterTheCleanUp) {
  const Agent& codex = agent_named("codex");
  const ProcessResult first = run_until(codex, offline({.limit = 60s}), [&] { return signed_in_requests() >= 1; });
  ASSERT_GE(signed_in_requests(), 1u) << "the fake sign-in is not presented:" << recorded() << "\n"
                                      << first.out << first.err;
  const std::string signed_in = read_text(home() / ".codex/auth.json");

  write_agents({"codex"});
  EXPECT_EQ(text_at(parsed(read_text(home() / ".codex/auth.json")), {"OPENAI_API_KEY"}), kKey);
  answers(codex, offline());
  clean_up(codex);
  EXPECT_EQ(parsed(read_text(home() / ".codex/auth.json")), parsed(signed_in)) << read_text(home() / ".codex/auth.json");
  EXPECT_EQ(file_mode(home() / ".codex/auth.json"), 0600);

  const std::size_t before = signed_in_requests();
  reaches_neither_router_nor_relay([&] {
    const ProcessResult r =
        run_until(codex, offline({.limit = 60s}), [&] { return signed_in_requests() > before; });
    EXPECT_GT(signed_in_requests(), before) << recorded() << "\n" << r.out << r.err;
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());

  const auto status = [&] {
    const ProcessResult r = run(codex, offline({.limit = 60s, .arguments = {"login", "status"}}));
    return r.out + r.err;
  };
  // Its two files moved into a dotfiles folder and kept there by links (the first write's backups
  // left behind), written, then replaced by copies by an editor's `sed -i`: cleaned up, the file
  // Codex reads holds the sign-in as it was, and so does the dotfile.
  const fs::path dots = home() / "dots/codex";
  const std::string as_it_was = read_text(home() / ".codex/auth.json");
  for (const fs::path& backup : backups_of(home() / ".codex/auth.json")) fs::remove(backup);
  fs::create_directories(dots);
  for (const char* name : {"config.toml", "auth.json"}) {
    fs::rename(home() / ".codex" / name, dots / name);
    fs::create_symlink(dots / name, home() / ".codex" / name);
  }
  write_agents({"codex"});
  for (const char* name : {"config.toml", "auth.json"}) {
    const ProcessResult sed = run_process({"sed", "-i", "s/^//", (home() / ".codex" / name).string()});
    ASSERT_EQ(sed.exit_code, 0) << sed.err;
    ASSERT_FALSE(fs::is_symlink(home() / ".codex" / name));
  }
  EXPECT_EQ(sign_in_said(clean_up(codex)), "given_back");
  EXPECT_EQ(read_text(home() / ".codex/auth.json"), as_it_was);
  EXPECT_EQ(read_text(dots / "auth.json"), as_it_was);
  EXPECT_NE(status().find("Logged in using ChatGPT"), std::string::npos) << status();

  // Written, signed in with the user's own key by Codex's own login, written again: cleaned up,
  // Codex has that key with its login mode, and nothing says to sign in again.
  write_agents({"codex"});
  const ProcessResult login = run(codex, offline({.limit = 60s,
                                                  .arguments = {"login", "--with-api-key"},
                                                  .input = "printf '%s' " + kUsersLoginKey}));
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  write_agents({"codex"});
  EXPECT_EQ(sign_in_said(clean_up(codex)), "");
  const json::Value auth = parsed(read_text(home() / ".codex/auth.json"));
  EXPECT_EQ(text_at(auth, {"OPENAI_API_KEY"}), kUsersLoginKey);
  EXPECT_EQ(text_at(auth, {"auth_mode"}), "apikey");
  EXPECT_NE(status().find("API key configured"), std::string::npos) << status();
}

// Codex signed in with ChatGPT and written 70 times, another model each time (a user who changes
// models often): auth.json, left as the first write left it, is backed up once, and the clean-up
// gives the sign-in back byte for byte: Codex presents its access token again. Written once more
// and cleaned up once the sign-in's backup is removed, Codex is not signed in, as the clean-up
// says: `codex login status` says so (an auth.json left empty would have it say it is signed in
// with ChatGPT).
TEST_F(RealCodexSignedInWithChatGpt, IsSignedInAgainAfterSeventyWritesAndSignedOutWithoutItsBackup) {
  const Agent& codex = agent_named("codex");
  const fs::path auth = home() / ".codex/auth.json";
  const std::string signed_in = read_text(auth);
  for (int i = 0; i < 70; ++i) {
    SCOPED_TRACE("write " + std::to_string(i + 1));
    const std::string model = i % 2 == 0 ? "gpt-sandbox-large" : "gpt-sandbox-mini";
    ASSERT_NO_FATAL_FAILURE(write_agents({"codex"}, R"({"version":1,"codex":{"model":")" + model + R"("}})"));
  }
  EXPECT_EQ(backups_of(auth).size(), 1u);
  EXPECT_EQ(sign_in_said(clean_up(codex)), "given_back");
  EXPECT_EQ(read_text(auth), signed_in);
  EXPECT_EQ(file_mode(auth), 0600);
  reaches_neither_router_nor_relay([&] {
    const ProcessResult r = run_until(codex, offline({.limit = 60s}), [&] { return signed_in_requests() >= 1; });
    EXPECT_GE(signed_in_requests(), 1u) << recorded() << "\n" << r.out << r.err;
  });

  write_agents({"codex"});
  for (const fs::path& backup : backups_of(auth)) fs::remove(backup);
  EXPECT_EQ(sign_in_said(clean_up(codex)), "sign_in_again");
  EXPECT_FALSE(fs::exists(auth)) << read_text(auth);
  const ProcessResult status = run(codex, offline({.limit = 60s, .arguments = {"login", "status"}}));
  EXPECT_NE((status.out + status.err).find("Not logged in"), std::string::npos) << status.out << status.err;
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// The user's own key in auth.json, as `codex login --with-api-key` writes it.
const std::string kUsersCodexKey = "sk-users-own-codex-key-0123456789abcdef";
const std::string kUsersCodexAuth = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"" + kUsersCodexKey + "\"\n}";

// Codex as its user had it: the model o3, and the user's own key.
Home codex_with_the_users_key() {
  return {.files = [](const fs::path& home) {
    put_file(home / ".codex/config.toml", "model = \"o3\"\n", 0644);
    put_file(home / ".codex/auth.json", kUsersCodexAuth, 0600);
  }};
}

class RealCodexWithAModelPickedInside : public RealAgentsOnTheirOwn {
 protected:
  RealCodexWithAModelPickedInside() : RealAgentsOnTheirOwn(codex_with_the_users_key()) {}

  // The requests to the model provider the user had that ask for `model` with the user's key.
  std::size_t asked_for(std::string_view model) const {
    return static_cast<std::size_t>(std::ranges::count_if(off_loopback_->carrying(kUsersCodexKey), [&](const auto& r) {
      return r.host == "api.openai.com" && r.model == model;
    }));
  }
};

// Codex written for the router answers through it; the user then picks another model inside
// Codex, which Codex's own settings writer (its app server's config/batchWrite) saves into
// config.toml. Cleaned up, that model stays, the user's key is back, and Codex asks the model
// provider the user had (the stand-in for api.openai.com) for that model with the user's own key,
// presenting no key of ours anywhere.
TEST_F(RealCodexWithAModelPickedInside, AsksForThatModelWithTheUsersKeyAfterTheCleanUp) {
  const Agent& codex = agent_named("codex");
  write_agents({"codex"});
  answers(codex, offline());

  const fs::path config = home() / ".codex/config.toml";
  const std::string requests =
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorlane-test","version":"1"}}}' )"
      R"('{"method":"initialized"}' )"
      R"('{"id":2,"method":"config/batchWrite","params":{"edits":[{"keyPath":"model","value":"gpt-5-mini",)"
      R"("mergeStrategy":"upsert"}]}})";
  // The requests, then standard input held open until the model is saved.
  const ProcessResult saved = run(
      codex, offline({.limit = 60s,
                      .arguments = {"app-server"},
                      .input = "printf '%s\\n' '" + requests + "'; while ! grep -q gpt-5-mini \"$CODEX_HOME/config.toml\"; do sleep 0.1; done"}));
  const std::string picked = read_text(config);
  ASSERT_NE(picked.find("model = \"gpt-5-mini\""), std::string::npos) << picked << saved.out << saved.err;
  ASSERT_NE(picked.find("quorlane"), std::string::npos) << picked;

  clean_up(codex);
  const toml::table cleaned = toml_of(read_text(config));
  EXPECT_EQ(cleaned["model"].value_or(std::string()), "gpt-5-mini") << read_text(config);
  EXPECT_EQ(read_text(config).find("quorlane"), std::string::npos) << read_text(config);
  EXPECT_EQ(text_at(parsed(read_text(home() / ".codex/auth.json")), {"OPENAI_API_KEY"}), kUsersCodexKey);

  reaches_neither_router_nor_relay([&] {
    const ProcessResult r = run_until(codex, offline({.limit = 60s}), [&] { return asked_for("gpt-5-mini") >= 1; });
    std::string seen;
    for (const Recorder::Request& request : off_loopback_->requests()) seen += "\n  " + request.line();
    EXPECT_GE(asked_for("gpt-5-mini"), 1u) << seen << "\n" << r.out << r.err;
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// Codex's background service, as its full screen left it running (and the updater beside it): each
// process a record under `codex_home` names that runs a program under its packages is killed.
// The pid a record of Codex's names; 0 when it names none.
pid_t recorded_pid(const fs::path& record) {
  const json::Value named = parsed(read_text(record));
  const json::Value* pid = named.is_object() ? named.find("pid") : nullptr;
  const auto number = pid ? pid->to_i64() : std::nullopt;
  return number && *number > 0 && *number <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(*number) : 0;
}

void end_codex_services(const fs::path& codex_home) {
  const std::string packages = fs::weakly_canonical(codex_home / "packages").string() + "/";
  for (const char* record : {"daemon.pid", "daemon-updater.pid"}) {
    const pid_t pid = recorded_pid(codex_home / "app-server-daemon" / record);
    if (pid == 0) continue;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && program.string().starts_with(packages)) ::kill(pid, SIGKILL);
  }
}

class RealCodexFullScreen : public RealAgentsOnTheirOwn {
 protected:
  RealCodexFullScreen() : RealAgentsOnTheirOwn(codex_with_the_users_key()) {}
  ~RealCodexFullScreen() override { end_codex_services(home() / ".codex"); }

  fs::path record() const { return home() / ".codex/app-server-daemon/daemon.pid"; }

  // What an answer says of the service of ~/.codex once it is `word`: CODEX_HOME is set, so the
  // command names the home.
  std::vector<std::string> said(std::string_view word) const {
    return {std::string(word) + " " + record().string() + " CODEX_HOME=" + (home() / ".codex").string() +
            " codex app-server daemon stop"};
  }

  // The process the record names, while it runs; 0 otherwise.
  pid_t service() const {
    const pid_t pid = recorded_pid(record());
    if (pid == 0) return 0;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    // Neither gone nor ended unreaped.
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z' ? pid : 0;
  }

  // Codex's full screen on a terminal, as the user starts it: once its background service runs,
  // `prompt` is sent (when given) and `done` awaited; then it quits on ctrl+c.
  void full_screen(std::string_view prompt = {}, const std::function<bool()>& done = {}) {
    Terminal screen(command(agent_named("codex"), offline({.terminal = true})));
    ASSERT_TRUE(screen.started()) << screen.error();
    ASSERT_TRUE(screen.wait_for("for shortcuts", 120s)) << screen.screen();
    ASSERT_TRUE(wait_until([&] { return service() != 0; }, 60s)) << "no background service\n" << screen.screen();
    if (!prompt.empty()) {
      ASSERT_NO_FATAL_FAILURE(ask(screen, prompt));
      EXPECT_TRUE(wait_until(done, 120s)) << screen.screen();
    }
    quit_on_ctrl_c(screen);
  }

  // Codex's full screen after a clean-up, once its background service runs: its prompt takes
  // `prompt`, and `done` is awaited, unless it asks the user to sign in, as it does once its
  // service has started with no sign-in (the prompt shows meanwhile). Then it quits. Whether it
  // asked.
  bool asks_to_sign_in(std::string_view prompt, const std::function<bool()>& done) {
    Terminal screen(command(agent_named("codex"), offline({.terminal = true})));
    EXPECT_TRUE(screen.started()) << screen.error();
    const auto shows = [&](std::string_view text) { return screen.screen().find(text) != std::string::npos; };
    const bool settled =
        wait_until([&] { return service() != 0 && (shows("for shortcuts") || shows(kSignInAsked)); }, 120s);
    EXPECT_TRUE(settled) << screen.screen();
    if (settled && !shows(kSignInAsked)) {
      ask(screen, prompt);
      wait_until([&] { return done() || shows(kSignInAsked); }, 60s);
    }
    const bool asked = shows(kSignInAsked);
    quit_on_ctrl_c(screen);
    return asked;
  }

  // The requests to the user's own provider that present `key` (by default the user's own).
  std::size_t users_key_sent(const std::string& key = kUsersCodexKey) const { return sent_to("api.openai.com", key); }

  // The words of Codex's full screen that ask a user with no sign-in to sign in.
  static constexpr std::string_view kSignInAsked = "Sign in with ChatGPT";
};

// Codex's full screen leaves its background service running with the auth.json it read when it
// started, and each later full screen is served by it. Started with the user's key, the write
// stops it, and the next full screen answers through the router; started while written, the
// clean-up stops it, and the next full screen presents the user's key to the user's provider,
// no key of ours.
TEST_F(RealCodexFullScreen, ItsBackgroundServiceIsStoppedByTheWriteAndTheCleanUp) {
  const Agent& codex = agent_named("codex");
  ASSERT_NO_FATAL_FAILURE(full_screen());
  const pid_t before = service();

  const auto written = try_write({"codex"});
  ASSERT_TRUE(written.ok) << json::write(written.value);
  EXPECT_EQ(services_said(written.value), said("stopped")) << json::write(written.value);
  EXPECT_EQ(service(), 0) << "still running: " << before;

  const std::size_t relayed = relay_requests().size();
  ASSERT_NO_FATAL_FAILURE(full_screen(kPrompt, [&] { return answered_since(codex, relayed); }));
  ASSERT_NE(service(), 0);

  const json::Value cleaned = clean_up(codex);
  EXPECT_EQ(services_said(cleaned), said("stopped")) << json::write(cleaned);
  EXPECT_EQ(service(), 0);
  // No file under the home holds the key, nor the router's address but Codex's own log of its
  // sessions (a debug line naming the provider's base_url; no key, never read back).
  std::vector<std::string> holding = files_holding({home()}, {kKey, "127.0.0.1:" + std::to_string(port)});
  std::erase_if(holding, [&](const std::string& found) {
    return found.find("/.codex/logs_2.sqlite") != std::string::npos && found.ends_with(":" + std::to_string(port));
  });
  EXPECT_THAT(holding, ::testing::IsEmpty());
  reaches_neither_router_nor_relay([&] {
    ASSERT_NO_FATAL_FAILURE(full_screen(kPrompt, [&] { return users_key_sent() >= 1; }));
  });
  EXPECT_GE(users_key_sent(), 1u);
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// The service started while Codex's home was written keeps the key written, whatever Codex's own
// commands do to auth.json after: `codex login --with-api-key` with a key of the user's (auth.json
// rewritten, which the clean-up then keeps as it is), or `codex logout` (auth.json removed). Each
// leaves the service running; the clean-up stops it and says so, and the next full screen presents
// no key of ours anywhere: it sends the user's login key to the user's provider, or, signed out,
// asks the user to sign in. The roads follow each other: the second write stops the service the
// first road's last full screen started with the user's key.
TEST_F(RealCodexFullScreen, TheCleanUpStopsTheServiceStartedWhileWrittenAfterCodexsOwnLoginOrLogout) {
  const Agent& codex = agent_named("codex");
  struct Road {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
    bool signed_in;  // after the clean-up
    std::string status;
  };
  const std::vector<Road> roads = {
      {"codex login --with-api-key", {"login", "--with-api-key"}, "printf '%s' " + kUsersLoginKey, true,
       "API key configured"},
      {"codex logout", {"logout"}, "", false, "Not logged in"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const pid_t before = service();
    const auto written = try_write({"codex"});
    ASSERT_TRUE(written.ok) << json::write(written.value);
    EXPECT_EQ(services_said(written.value), before == 0 ? std::vector<std::string>{} : said("stopped"))
        << json::write(written.value);

    const std::size_t relayed = relay_requests().size();
    ASSERT_NO_FATAL_FAILURE(full_screen(kPrompt, [&] { return answered_since(codex, relayed); }));
    const pid_t started = service();
    ASSERT_NE(started, 0);
    const ProcessResult changed =
        run(codex, offline({.limit = 60s, .arguments = road.arguments, .input = road.input}));
    ASSERT_EQ(changed.exit_code, 0) << changed.out << changed.err;
    ASSERT_EQ(service(), started) << "Codex's own command ended its service";

    const json::Value cleaned = clean_up(codex);
    EXPECT_EQ(services_said(cleaned), said("stopped")) << json::write(cleaned);
    EXPECT_EQ(service(), 0) << "still running: " << started;

    const std::size_t sent = users_key_sent(kUsersLoginKey);
    reaches_neither_router_nor_relay([&] {
      const bool asked = asks_to_sign_in(kPrompt, [&] { return users_key_sent(kUsersLoginKey) > sent; });
      EXPECT_EQ(asked, !road.signed_in);
    });
    EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
    EXPECT_EQ(users_key_sent(kUsersLoginKey) > sent, road.signed_in);
    const ProcessResult status = run(codex, offline({.limit = 60s, .arguments = {"login", "status"}}));
    EXPECT_NE((status.out + status.err).find(road.status), std::string::npos) << status.out << status.err;
  }
}

// Codex's `/import` in its full screen copies Claude Code's "env", our key among it, into Codex's
// config.toml, set in every command Codex runs; the background service that screen started has
// read it.
class RealCodexImportingClaudeCode : public RealCodexFullScreen {
 protected:
  // Codex's full screen on a terminal, once its background service runs.
  std::unique_ptr<Terminal> ready_screen() {
    auto screen = std::make_unique<Terminal>(command(agent_named("codex"), offline({.terminal = true})));
    EXPECT_TRUE(screen->started()) << screen->error();
    EXPECT_TRUE(screen->wait_for("for shortcuts", 120s)) << screen->screen();
    EXPECT_TRUE(wait_until([&] { return service() != 0; }, 60s)) << "no background service\n" << screen->screen();
    return screen;
  }
};

// Claude Code's clean-up takes our values out of that copy and stops the service, as Codex's own
// clean-up does: the next full screen's commands see no key of ours, and its prompt goes to the
// user's own provider with the user's key, nothing of ours anywhere.
TEST_F(RealCodexImportingClaudeCode, ClaudeCodesCleanUpStopsTheServiceThatReadTheCopy) {
  write_agents({"claude"});
  {
    const auto screen = ready_screen();
    ASSERT_NO_FATAL_FAILURE(ask(*screen, "/import"));
    ASSERT_TRUE(screen->wait_for("Import selected", 30s)) << screen->screen();
    // The dialog may be drawn a moment before it reads its keys.
    bool imported = false;
    for (int i = 0; i < 10 && !imported; ++i) {
      if (screen->screen().find("› 1. Import selected") != std::string::npos) screen->press(Key::Enter);
      imported = screen->wait_for("Import finished: 1 imported", 3s);
    }
    ASSERT_TRUE(imported) << screen->screen();
    quit_on_ctrl_c(*screen);
  }
  const fs::path config = home() / ".codex/config.toml";
  ASSERT_NE(read_text(config).find(kKey), std::string::npos) << read_text(config);
  const pid_t started = service();
  ASSERT_NE(started, 0);

  const json::Value cleaned = clean_up(agent_named("claude"));
  EXPECT_EQ(services_said(cleaned), said("stopped")) << json::write(cleaned);
  // The service, stopped on its own road, is not named again among the processes left running.
  EXPECT_THAT(processes_said(cleaned), ::testing::IsEmpty()) << json::write(cleaned);
  EXPECT_EQ(service(), 0) << "still running: " << started;
  EXPECT_EQ(read_text(config).find(kKey), std::string::npos) << read_text(config);

  reaches_neither_router_nor_relay([&] {
    const auto screen = ready_screen();
    // A command of the user's in its shell mode, run with what Codex sets in every command.
    screen->type("!");
    ASSERT_TRUE(screen->wait_for("Shell mode", 10s)) << screen->screen();
    screen->type("printenv ANTHROPIC_AUTH_TOKEN; echo printed-$((6 * 7))");
    bool printed = false;
    for (int i = 0; i < 5 && !printed; ++i) {
      screen->press(Key::Enter);
      printed = screen->wait_for("printed-42", 5s);
    }
    EXPECT_TRUE(printed) << screen->screen();
    EXPECT_EQ(screen->screen().find(kKey), std::string::npos) << screen->screen();
    ASSERT_NO_FATAL_FAILURE(ask(*screen, kPrompt));
    EXPECT_TRUE(wait_until([&] { return users_key_sent() >= 1; }, 120s)) << screen->screen();
    quit_on_ctrl_c(*screen);
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

class RealCodexAppServer : public RealAgentsOnTheirOwn {
 protected:
  RealCodexAppServer() : RealAgentsOnTheirOwn(codex_with_the_users_key()) {}

  // Codex's app-server as an editor's integration starts it, on its standard input and output,
  // and opens it.
  std::unique_ptr<RpcPeer> open_editor() {
    auto editor = std::make_unique<RpcPeer>(
        command(agent_named("codex"), offline({.arguments = {"app-server"}, .spoken_to = true})),
        dir / ("app-server-" + std::to_string(++editors_) + ".err"));
    EXPECT_TRUE(editor->started()) << editor->error();
    const auto opened = editor->call("initialize", parsed(R"({"clientInfo":{"name":"quorlane-test","version":"1"}})"), 60s);
    EXPECT_TRUE(opened.has_value()) << opened.error() << "\n" << editor->transcript();
    editor->notify("initialized", json::Value());
    return editor;
  }

  // A new thread of the editor's: its id ("" when it has none).
  std::string new_thread(RpcPeer& editor) const {
    const auto started = editor.call("thread/start", json::Object{{"cwd", json::Value((dir / "work").string())}}, 60s);
    EXPECT_TRUE(started.has_value()) << started.error() << "\n" << editor.transcript();
    return started ? text_at(*started, {"thread", "id"}) : "";
  }

  // The prompt sent in `thread`, and the end of the turn awaited (two minutes at most): the
  // turn's status, "" when it did not end.
  std::string turn(RpcPeer& editor, const std::string& thread) const {
    const auto started = editor.call(
        "turn/start",
        parsed(R"({"threadId":")" + thread + R"(","input":[{"type":"text","text":")" + std::string(kPrompt) + R"("}]})"),
        60s);
    if (!started) return "not started: " + started.error();
    const auto ended = editor.wait_for(
        "turn/completed", [&](const json::Value& p) { return text_of(p, "threadId") == thread; }, 120s);
    return ended ? text_at(*ended, {"turn", "status"}) : "";
  }

  // What the editor's user does next, where it still runs: a new thread, and a turn in the first.
  void editor_goes_on(RpcPeer& editor, const std::string& first) {
    if (editor.wait_for_exit(0ms)) return;
    turn(editor, new_thread(editor));
    turn(editor, first);
  }

  int editors_ = 0;
};

// Codex's app-server run by an editor (no record of it anywhere) keeps the key it read when it
// started and takes config.toml anew for each thread. Started while written, the clean-up's
// preview names it, holding our key, which it would send to the provider the user's config.toml
// selects. Ended with the user's word, nothing of ours goes anywhere after the clean-up; left
// running, the result and detection name it with the command that ends it, and its next thread
// sends our key where the preview said.
TEST_F(RealCodexAppServer, StartedWhileWrittenItIsEndedWithTheUsersWordOrNamed) {
  const Agent& codex = agent_named("codex");
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "ended with the user's word" : "left running");
    write_agents({"codex"});
    const auto editor = open_editor();
    const std::string first = new_thread(*editor);
    const std::size_t relayed = relay_requests().size();
    EXPECT_EQ(turn(*editor, first), "completed");
    ASSERT_TRUE(answered_since(codex, relayed)) << editor->transcript();
    const pid_t program = agent_program(editor->pid(), "codex");
    ASSERT_NE(program, 0);

    json::Value preview;
    const json::Value cleaned = clean_up(codex, &preview, approved);
    const auto named = process_named("codex", program, "app-server", "ours", "https://api.openai.com/v1");
    EXPECT_THAT(running_in(preview.find("processes")), ::testing::ElementsAre(named)) << json::write(preview);
    if (approved) {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "ended")))
          << json::write(cleaned);
      EXPECT_TRUE(editor->wait_for_exit(10s)) << "still running";
      reaches_neither_router_nor_relay([&] { editor_goes_on(*editor, first); });
      EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "running")))
          << json::write(cleaned);
      EXPECT_THAT(running_detected("codex"), ::testing::ElementsAre(named));
      turn(*editor, new_thread(*editor));
      EXPECT_GE(sent_to("api.openai.com", kKey), 1u) << editor->transcript();
    }
  }
  EXPECT_THAT(running_detected("codex"), ::testing::IsEmpty());
}

// Started with the user's own key before the write, the app-server would send that key to the
// router in each new thread once written: the write's preview names it, holding the user's key,
// and ended with the user's word, no request of the user's key reaches the router or the relay.
TEST_F(RealCodexAppServer, StartedWithTheUsersKeyItIsEndedByTheWriteWithTheUsersWord) {
  const auto editor = open_editor();
  const std::string first = new_thread(*editor);
  turn(*editor, first);
  ASSERT_GE(sent_to("api.openai.com", kUsersCodexKey), 1u) << editor->transcript();
  const pid_t program = agent_program(editor->pid(), "codex");
  ASSERT_NE(program, 0);

  json::Value preview;
  const auto written = try_write({"codex"}, {}, &preview, /*end_processes=*/true);
  ASSERT_TRUE(written.ok) << json::write(written.value);
  const auto named =
      process_named("codex", program, "app-server", "users", "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_THAT(running_in(preview.find("processes")), ::testing::ElementsAre(named)) << json::write(preview);
  EXPECT_THAT(processes_said(written.value), ::testing::ElementsAre(process_left(named, program, "ended")))
      << json::write(written.value);
  EXPECT_TRUE(editor->wait_for_exit(10s)) << "still running";
  reaches_neither_router_nor_relay([&] { editor_goes_on(*editor, first); });
  EXPECT_THAT(relay_received_with(kUsersCodexKey), ::testing::IsEmpty());
}

// Started with the user's own key before the write and left running (the page's default), the
// app-server sends that key as the bearer to the router in each new thread: the write's preview
// says so, and the router answers the editor itself, with words that say why and what to do,
// while the relay receives the user's key in no request.
TEST_F(RealCodexAppServer, StartedWithTheUsersKeyAndLeftRunningItsKeyNeverLeavesTheMachine) {
  const auto editor = open_editor();
  const std::string first = new_thread(*editor);
  turn(*editor, first);
  ASSERT_GE(sent_to("api.openai.com", kUsersCodexKey), 1u) << editor->transcript();
  const pid_t program = agent_program(editor->pid(), "codex");
  ASSERT_NE(program, 0);

  json::Value preview;
  const auto written = try_write({"codex"}, {}, &preview);
  ASSERT_TRUE(written.ok) << json::write(written.value);
  const auto named =
      process_named("codex", program, "app-server", "users", "http://127.0.0.1:" + std::to_string(port) + "/v1");
  EXPECT_THAT(running_in(preview.find("processes")), ::testing::ElementsAre(named)) << json::write(preview);
  EXPECT_THAT(processes_said(written.value), ::testing::ElementsAre(process_left(named, program, "running")))
      << json::write(written.value);

  const std::string thread = new_thread(*editor);
  EXPECT_NE(turn(*editor, thread), "completed") << editor->transcript();
  EXPECT_THAT(editor->transcript(),
              ::testing::HasSubstr("End or restart Codex so it reads its settings again"));
  EXPECT_THAT(relay_received_with(kUsersCodexKey), ::testing::IsEmpty());
  EXPECT_FALSE(editor->wait_for_exit(0ms)) << "no longer running";
}

// A gateway of the user's own on loopback, which Claude Code's settings name, and the user's key
// for it from the helper Claude Code runs for one.
const std::string kUsersGatewayKey = "sk-ant-api03-users-gateway-key-0123456789";

class RealClaudeBesideTheUsersGateway : public RealAgentsOnTheirOwn {
 protected:
  RealClaudeBesideTheUsersGateway()
      : RealAgentsOnTheirOwn({.files = [](const fs::path& home) {
          put_file(home / ".claude/settings.json",
                   R"({"apiKeyHelper":"echo )" + kUsersGatewayKey + R"(","env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19100"}})" "\n",
                   0644);
        }}) {}

  void SetUp() override {
    RealAgentsOnTheirOwn::SetUp();
    if (!IsSkipped()) gateway_.emplace(dir.path(), 19100);
  }

  std::optional<Recorder> gateway_;
};

// Claude Code's full screen takes changed "env" values of its settings anew while it runs, but
// keeps a variable the file no longer names: open across the clean-up, which takes the written
// key out and gives the user's gateway back, its next prompt would send our key to the gateway.
// The clean-up's preview names it, holding our key, sending it there, whether it runs as npm's
// install script leaves it (`@anthropic-ai/claude-code/bin/claude.exe`, started as `claude`) or
// from its platform package. Ended with the user's word, the gateway receives nothing of ours;
// left running, the result and detection name it with the command that ends it, and its next
// prompt sends our key to the gateway.
TEST_F(RealClaudeBesideTheUsersGateway, ItsFullScreenOpenAcrossTheCleanUpIsEndedWithTheUsersWordOrNamed) {
  const Agent& claude = agent_named("claude");
  struct Road {
    std::string name;
    bool npm_installed;
    bool approved;
  };
  for (const Road& road : {Road{"installed by npm, ended with the user's word", true, true},
                           Road{"installed by npm, left running", true, false},
                           Road{"from its platform package, ended with the user's word", false, true},
                           Road{"from its platform package, left running", false, false}}) {
    SCOPED_TRACE(road.name);
    const bool approved = road.approved;
    write_agents({"claude"});
    AgentRun how = offline({.terminal = true});
    if (road.npm_installed) how.npm_prefix = dir / "npm";
    Terminal screen(command(claude, how));
    ASSERT_TRUE(screen.started()) << screen.error();
    ASSERT_NO_FATAL_FAILURE(claude_screen_ready(screen));
    ASSERT_NO_FATAL_FAILURE(ask(screen, kPrompt));
    ASSERT_TRUE(screen.wait_for(claude.answer, 120s)) << screen.screen();
    const pid_t program = agent_program(screen.pid(), road.npm_installed ? "claude.exe" : "claude");
    ASSERT_NE(program, 0);
    if (road.npm_installed) {
      // The program as the install script's link leaves it: the native program itself.
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program) + "/exe"),
                dir / "npm/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe");
    }

    json::Value preview;
    const json::Value cleaned = clean_up(claude, &preview, approved);
    const auto named = process_named("claude", program, "claude", "ours", "http://127.0.0.1:19100");
    EXPECT_THAT(running_in(preview.find("processes")), ::testing::ElementsAre(named)) << json::write(preview);
    // The requests the gateway receives from here on that carry our key.
    const std::size_t asked_before = gateway_->requests().size();
    const auto ours_at_the_gateway = [&] {
      std::vector<std::string> out;
      const auto requests = gateway_->requests();
      for (std::size_t i = asked_before; i < requests.size(); ++i) {
        if (requests[i].carries(kKey)) out.push_back(requests[i].line());
      }
      return out;
    };
    // Claude Code takes its changed settings a moment after they change: the prompt is sent
    // again until a request reaches the gateway.
    const auto next_prompt = [&] {
      for (int i = 0; i < 4 && gateway_->requests().size() == asked_before; ++i) {
        ask(screen, kPrompt);
        wait_until([&] { return gateway_->requests().size() > asked_before; }, 15s);
      }
    };
    if (approved) {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "ended")))
          << json::write(cleaned);
      const bool ended = screen.wait_for_exit(10s).has_value();
      EXPECT_TRUE(ended) << screen.screen();
      if (!ended) next_prompt();
      EXPECT_THAT(ours_at_the_gateway(), ::testing::IsEmpty()) << screen.screen();
    } else {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "running")))
          << json::write(cleaned);
      EXPECT_THAT(running_detected("claude"), ::testing::ElementsAre(named));
      next_prompt();
      EXPECT_THAT(ours_at_the_gateway(), ::testing::Not(::testing::IsEmpty())) << screen.screen();
      quit_on_ctrl_c(screen);
    }
  }
  EXPECT_THAT(running_detected("claude"), ::testing::IsEmpty());
}

class RealOpencodeServe : public RealAgentsOnTheirOwn {
 protected:
  RealOpencodeServe() : RealAgentsOnTheirOwn({}) {}
};

// opencode's server keeps the configuration it read at its start: `opencode serve` started while
// written, run as `npm install -g opencode-ai` with its install script leaves it
// (`opencode-ai/bin/opencode.exe`, started as `opencode`), keeps our key and the router after the
// clean-up. The clean-up's preview names it, holding our key, sending it to the router; ended with
// the user's word, it ends; left running, the result and detection name it with the command that
// ends it.
TEST_F(RealOpencodeServe, InstalledByNpmAndStartedWhileWrittenItIsEndedWithTheUsersWordOrNamed) {
  const Agent& opencode = agent_named("opencode");
  const std::string router = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "ended with the user's word" : "left running");
    write_agents({"opencode"});
    Terminal server(command(opencode, offline({.arguments = {"serve", "--port", std::to_string(free_port())},
                                               .terminal = true,
                                               .npm_prefix = dir / "npm"})));
    ASSERT_TRUE(server.started()) << server.error();
    ASSERT_TRUE(server.wait_for("listening on", 120s)) << server.screen();
    const pid_t program = agent_program(server.pid(), "opencode.exe");
    ASSERT_NE(program, 0);
    // The program as the install script's link leaves it: the native program itself.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program) + "/exe"),
              dir / "npm/lib/node_modules/opencode-ai/bin/opencode.exe");

    json::Value preview;
    const json::Value cleaned = clean_up(opencode, &preview, approved);
    const auto named = process_named("opencode", program, "opencode serve", "ours", router);
    EXPECT_THAT(running_in(preview.find("processes")), ::testing::ElementsAre(named)) << json::write(preview);
    if (approved) {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "ended")))
          << json::write(cleaned);
      EXPECT_TRUE(server.wait_for_exit(10s).has_value()) << server.screen();
    } else {
      EXPECT_THAT(processes_said(cleaned), ::testing::ElementsAre(process_left(named, program, "running")))
          << json::write(cleaned);
      EXPECT_THAT(running_detected("opencode"), ::testing::ElementsAre(named));
      ::kill(program, SIGTERM);
      EXPECT_TRUE(server.wait_for_exit(10s).has_value()) << server.screen();
    }
  }
  EXPECT_THAT(running_detected("opencode"), ::testing::IsEmpty());
}

class RealClaudeWithTheUsersOwnKey : public RealAgentsOnTheirOwn {
 protected:
  RealClaudeWithTheUsersOwnKey() : RealAgentsOnTheirOwn({}) {}
};

// The user's own provider key in Claude Code's environment (as its instructions for API-key users
// say) stays on this machine: Claude Code answers through the router, and no header the relay
// received holds that key, nor does any log.
TEST_F(RealClaudeWithTheUsersOwnKey, NeverReachesTheRelay) {
  const Agent& claude = agent_named("claude");
  write_agents({"claude"});
  answers(claude, offline({.environment = {"ANTHROPIC_API_KEY=" + kUsersAnthropicKey}}));
  ASSERT_FALSE(sandbox->accounts->received().empty());
  EXPECT_THAT(relay_received_with(kUsersAnthropicKey.substr(13)), ::testing::IsEmpty());
  key_in_no_log(std::string_view(kUsersAnthropicKey).substr(13));
}

class RealClaudeWithAProviderSwitchInItsShell : public RealAgentsOnTheirOwn {
 protected:
  RealClaudeWithAProviderSwitchInItsShell() : RealAgentsOnTheirOwn({}) {}
};

// A user whose shell profile exports one of Claude Code's provider switches, with what that
// provider's set-up exports beside it: while written, the settings turn each switch off, so
// Claude Code answers through the router with the written key, and nothing of ours leaves
// loopback. (Without them no request reaches the router.)
TEST_F(RealClaudeWithAProviderSwitchInItsShell, AnswersThroughTheRouterWhileWritten) {
  const std::map<std::string, std::vector<std::string>> beside = {
      {"CLAUDE_CODE_USE_BEDROCK", {"AWS_REGION=us-east-1"}},
      {"CLAUDE_CODE_USE_VERTEX", {"CLOUD_ML_REGION=us-east5", "ANTHROPIC_VERTEX_PROJECT_ID=users-project"}},
      {"CLAUDE_CODE_USE_FOUNDRY", {"ANTHROPIC_FOUNDRY_RESOURCE=users-resource", "ANTHROPIC_FOUNDRY_API_KEY=users-foundry-key"}},
      {"CLAUDE_CODE_USE_ANTHROPIC_AWS", {"AWS_REGION=us-east-1", "ANTHROPIC_AWS_WORKSPACE_ID=users-workspace"}},
      {"CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
       {"CLOUD_ML_REGION=us-east5", "ANTHROPIC_GOOGLE_CLOUD_PROJECT=users-project",
        "ANTHROPIC_GOOGLE_CLOUD_WORKSPACE_ID=users-workspace"}},
      {"CLAUDE_CODE_USE_MANTLE", {"AWS_REGION=us-east-1"}},
  };
  // Every switch the write turns off, and no other, is exported here.
  std::set<std::string> switches;
  for (const auto& [name, rest] : beside) switches.insert(name);
  EXPECT_EQ(switches, std::set<std::string>(agent::kClaudeProviderSwitches.begin(), agent::kClaudeProviderSwitches.end()));

  const Agent& claude = agent_named("claude");
  write_agents({"claude"});
  for (const auto& [name, rest] : beside) {
    SCOPED_TRACE(name);
    std::vector<std::string> shell = {name + "=1"};
    shell.insert(shell.end(), rest.begin(), rest.end());
    answers(claude, offline({.environment = shell}));
  }
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

class RealOpencodeWithASiblingFile : public RealAgentsOnTheirOwn {
 protected:
  RealOpencodeWithASiblingFile() : RealAgentsOnTheirOwn({.xdg = true}) {}
};

// opencode merges opencode.jsonc over opencode.json in its folder: a copy of the written file
// made there does not keep opencode on the router once cleaned up.
TEST_F(RealOpencodeWithASiblingFile, NoLongerReachesTheRouterAfterTheCleanUp) {
  const Agent& opencode = agent_named("opencode");
  write_agents({"opencode"});
  answers(opencode, offline());
  fs::copy_file(opencode_file(), opencode_file().parent_path() / "opencode.jsonc");
  clean_up(opencode);

  const std::vector<std::string> ours = {kKey, "127.0.0.1:" + std::to_string(port), "quorlane"};
  const ProcessResult resolved = run(opencode, offline({.limit = 60s, .arguments = {"debug", "config"}}));
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  for (const std::string& text : ours) EXPECT_EQ(resolved.out.find(text), std::string::npos) << resolved.out;
  stays_off_the_router(opencode);
}

// The paths named "left" in an answer listing the agents (detection, the clean-up's result).
std::vector<std::string> left_in(const json::Value& answer) {
  std::vector<std::string> out;
  const json::Value* agents = answer.find("agents");
  if (agents == nullptr || !agents->is_array()) return out;
  for (const json::Value& status : agents->as_array()) {
    const json::Value* left = status.find("left");
    if (left == nullptr || !left->is_array()) continue;
    for (const json::Value& file : left->as_array()) out.push_back(text_of(file, "path"));
  }
  return out;
}

// A file opencode merges beside the written one whose model selectors (the small model, an
// agent's model) pick a model of our provider is the user's: the clean-up leaves it, and opencode
// still resolves our provider's model from it after the clean-up. Detection and the clean-up
// name it, so that the page does not offer the agent as one that no longer uses the router.
TEST_F(RealOpencodeWithASiblingFile, AFileSelectingOurProviderIsNamedAfterTheCleanUp) {
  const Agent& opencode = agent_named("opencode");
  write_agents({"opencode"});
  const fs::path sibling = opencode_file().parent_path() / "config.json";
  put_file(sibling, R"({"small_model":"quorlane/gpt-5","agent":{"build":{"model":"quorlane/gpt-5"}}})" "\n", 0644);
  const json::Value cleaned = clean_up(opencode);

  const ProcessResult resolved = run(opencode, offline({.limit = 60s, .arguments = {"debug", "config"}}));
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_NE(resolved.out.find("quorlane/gpt-5"), std::string::npos) << resolved.out;
  const std::vector<std::string> named = {sibling.string()};
  EXPECT_EQ(left_in(cleaned), named) << json::write(cleaned);
  const auto detected = call("agent_detect");
  ASSERT_TRUE(detected.ok) << json::write(detected.value);
  EXPECT_EQ(left_in(detected.value), named) << json::write(detected.value);
}

class RealOpencodeAfterAPortChange : public RealAgentsOnTheirOwn {
 protected:
  RealOpencodeAfterAPortChange() : RealAgentsOnTheirOwn({.xdg = true, .factory_port = true}) {
    if (!unavailable_) port = 19099;
  }

  // Written on the factory port; the written file copied to opencode.jsonc beside it (`edit`ed as
  // the user changes it), which opencode merges over it; the router moved to 19100 (another
  // program wanted 19099) and opencode written again with another key. opencode then reaches no
  // earlier address: the configuration it resolves names the new port and key only, and it answers
  // through the router there, nothing of it, with any key, reaching whatever holds 127.0.0.1:19099
  // now.
  void reaches_no_earlier_address(const std::function<void(std::string&)>& edit = {}) {
    const Agent& opencode = agent_named("opencode");
    write_agents({"opencode"});
    answers(opencode, offline());
    std::string copy = read_text(opencode_file());
    if (edit) edit(copy);
    put_file(opencode_file().parent_path() / "opencode.jsonc", copy, 0600);

    ASSERT_NO_FATAL_FAILURE(router_moved_to(19100));
    auto saved = call("save_credential", json::Object{{"apiKey", json::Value(kChangedKey)}});
    ASSERT_TRUE(saved.ok) << json::write(saved.value);
    write_agents({"opencode"});

    const ProcessResult resolved = run(opencode, offline({.limit = 60s, .arguments = {"debug", "config"}}));
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    for (const std::string& earlier : {std::string("127.0.0.1:19099"), kKey}) {
      EXPECT_EQ(resolved.out.find(earlier), std::string::npos) << earlier << " in " << resolved.out;
    }
    EXPECT_NE(resolved.out.find("127.0.0.1:19100"), std::string::npos) << resolved.out;
    Recorder old_port(dir.path(), 19099);
    answers(opencode, offline());
    std::vector<std::string> reached;
    for (const Recorder::Request& request : old_port.requests()) reached.push_back(request.line());
    EXPECT_THAT(reached, ::testing::IsEmpty());
    EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
  }
};

TEST_F(RealOpencodeAfterAPortChange, ACopyBesideTheWrittenFileReachesNoEarlierAddress) {
  reaches_no_earlier_address();
}

// The copy with its key line taken out (a user adding models of their own to our provider there
// gets the same file): merged over the written file, it would send the key written there to the
// earlier address.
TEST_F(RealOpencodeAfterAPortChange, ACopyWithoutItsKeyReachesNoEarlierAddress) {
  reaches_no_earlier_address([](std::string& copy) {
    const auto key = copy.find(kKey);
    ASSERT_NE(key, std::string::npos) << copy;
    const auto begin = copy.rfind('\n', key) + 1;
    copy.erase(begin, copy.find('\n', key) + 1 - begin);
  });
}

class RealCodexWithAProfileCopy : public RealAgentsOnTheirOwn {
 protected:
  RealCodexWithAProfileCopy() : RealAgentsOnTheirOwn({.user_settings = true}) {}
};

// `codex -p router` lays router.config.toml over config.toml: a copy of the written config.toml
// made under that name neither reaches the router once cleaned up, nor presents a key of ours
// anywhere.
TEST_F(RealCodexWithAProfileCopy, NoLongerReachesTheRouterAfterTheCleanUp) {
  const Agent& codex = agent_named("codex");
  write_agents({"codex"});
  answers(codex, offline());
  fs::copy_file(home() / ".codex/config.toml", home() / ".codex/router.config.toml");
  clean_up(codex);

  for (const char* name : {"config.toml", "router.config.toml", "auth.json"}) {
    const std::string text = read_text(home() / ".codex" / name);
    for (const std::string& ours : {kKey, "127.0.0.1:" + std::to_string(port)}) {
      EXPECT_EQ(text.find(ours), std::string::npos) << name << ": " << text;
    }
  }
  stays_off_the_router(codex, {.switches = {"-p", "router"}});
}

// An administrator's layer for Claude Code, seen by the application and by Claude Code alike:
// the system's /etc overlaid in the test's mounts (the real one is never touched), holding the
// managed settings `managed`.
class RealClaudeUnderAManagedLayer : public RealAgentsOnTheirOwn {
 protected:
  RealClaudeUnderAManagedLayer(std::string managed, Home setup)
      : RealAgentsOnTheirOwn(std::move(setup)), managed_(std::move(managed)) {}

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << *unavailable_;
    const fs::path layer = dir / "etc-layer";
    fs::create_directories(layer);
    ASSERT_EQ(::mount("quorlane-test-etc", layer.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    const std::string options = "lowerdir=/etc,upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string();
    ASSERT_EQ(::mount("quorlane-test-etc", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    fs::create_directories("/etc/claude-code");
    put_file("/etc/claude-code/managed-settings.json", managed_, 0644);
    RealAgentsOnTheirOwn::SetUp();
  }

  void TearDown() override {
    if (!mounted_) return;
    ::umount2("/etc", MNT_DETACH);
    ::umount2((dir / "etc-layer").c_str(), MNT_DETACH);
  }

  // The write of Claude Code is refused, naming the layer's file and `member`; nothing is written.
  void write_refused(std::string_view member) {
    const auto before = user_files();
    const auto folder_before = names_in(home() / ".claude");
    const auto refused = try_write({"claude"});
    EXPECT_FALSE(refused.ok) << json::write(refused.value);
    EXPECT_THAT(json::write(refused.value),
                ::testing::HasSubstr("/etc/claude-code/managed-settings.json#" + std::string(member)));
    EXPECT_EQ(user_files(), before);
    EXPECT_EQ(names_in(home() / ".claude"), folder_before);
  }

  // Claude Code, run until the stand-in has a request for `host` on its messages' path (at most a
  // minute), as `how` says.
  ProcessResult run_until_at(std::string_view host, AgentRun how = {}) {
    const auto there = [&] {
      return std::ranges::any_of(off_loopback_->requests(), [&](const Recorder::Request& request) {
        return request.host == host && request.path.starts_with("/v1/messages");
      });
    };
    how.limit = 60s;
    const ProcessResult r = run_until(agent_named("claude"), offline(std::move(how)), there);
    EXPECT_TRUE(there()) << ::testing::PrintToString(off_loopback_->tunnels()) << r.out << r.err;
    return r;
  }

  bool mounted_ = false;
  std::string managed_;
};

// The managed settings send Claude Code to a gateway of the company's.
class RealClaudeUnderAManagedGateway : public RealClaudeUnderAManagedLayer {
 protected:
  RealClaudeUnderAManagedGateway()
      : RealClaudeUnderAManagedLayer(R"({"env":{"ANTHROPIC_BASE_URL":"https://llm-gateway.corp.example"}})",
                                     {.user_settings = true}) {}
};

// The write is refused, naming the layer; nothing is written; Claude Code goes on to the
// gateway with the user's own key, and nothing of ours.
TEST_F(RealClaudeUnderAManagedGateway, TheWriteIsRefusedAndClaudeCodeUnchanged) {
  write_refused("/env/ANTHROPIC_BASE_URL");
  reaches_neither_router_nor_relay([&] {
    run_until_at("llm-gateway.corp.example", {.environment = {"ANTHROPIC_API_KEY=" + kUsersAnthropicKey}});
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// The organisation's token, handed out by the managed settings (no base URL of theirs).
const std::string kOrganisationsToken = "sk-ant-oat01-organisations-token-0123456789";

class RealClaudeUnderAManagedToken : public RealClaudeUnderAManagedLayer {
 protected:
  RealClaudeUnderAManagedToken()
      : RealClaudeUnderAManagedLayer(R"({"env":{"ANTHROPIC_AUTH_TOKEN":")" + kOrganisationsToken + R"("}})",
                                     {.user_settings = true}) {}
};

// Claude Code would present the organisation's token in place of ours: the write is refused,
// naming the layer's member; nothing is written; Claude Code goes where the user's own settings
// lead with that token, and no request of it reaches the router or the relay.
TEST_F(RealClaudeUnderAManagedToken, TheWriteIsRefusedAndTheTokenNeverReachesTheRelay) {
  write_refused("/env/ANTHROPIC_AUTH_TOKEN");
  reaches_neither_router_nor_relay([&] { run_until_at("api.anthropic.com"); });
  EXPECT_THAT(off_loopback_->carrying(kOrganisationsToken), ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(relay_received_with(kOrganisationsToken.substr(14)), ::testing::IsEmpty());
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// The organisation sends Claude Code to its own cloud with a provider switch, naming no router.
class RealClaudeUnderAManagedBedrock : public RealClaudeUnderAManagedLayer {
 protected:
  RealClaudeUnderAManagedBedrock()
      : RealClaudeUnderAManagedLayer(R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})",
                                     {.user_settings = true}) {}
};

// Claude Code would go to the organisation's cloud, whatever its settings name: the write is
// refused, naming the switch; nothing is written; Claude Code sends no request to the router or
// the relay, nor anything of ours anywhere.
TEST_F(RealClaudeUnderAManagedBedrock, TheWriteIsRefusedAndNothingOfOursIsSent) {
  write_refused("/env/CLAUDE_CODE_USE_BEDROCK");
  reaches_neither_router_nor_relay([&] {
    run(agent_named("claude"), offline({.limit = 60s, .environment = {"AWS_REGION=us-east-1"}}));
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

// An organisation that deploys this application points Claude Code at its router on the factory
// address (the test's own network).
class RealClaudeUnderItsOwnRouterLayer : public RealClaudeUnderAManagedLayer {
 protected:
  RealClaudeUnderItsOwnRouterLayer()
      : RealClaudeUnderAManagedLayer(R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099"}})",
                                     {.user_settings = true, .factory_port = true}) {
    if (!unavailable_) port = 19099;
  }
};

// The layer sets this system's own router: the write goes ahead, Claude Code answers through the
// router, and the clean-up gives the user's settings back.
TEST_F(RealClaudeUnderItsOwnRouterLayer, TheWriteGoesAheadAndClaudeCodeAnswersThroughTheRouter) {
  const auto before = user_files();
  write_agents({"claude"});
  answers(agent_named("claude"), offline());
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
  clean_up(agent_named("claude"));
  EXPECT_EQ(parsed(*user_files().at(".claude/settings.json")), parsed(*before.at(".claude/settings.json")));
}

class RealClaudeAfterAPortChange : public RealAgentsOnTheirOwn {
 protected:
  RealClaudeAfterAPortChange() : RealAgentsOnTheirOwn({.factory_port = true}) {
    if (!unavailable_) port = 19099;
  }

  fs::path copy() const { return home() / ".claude-copy"; }

  // Claude Code's settings name the router on `router_port`, with the saved key.
  void expect_written_for_claude(std::uint16_t router_port) const {
    const json::Value claude = parsed(read_text(home() / ".claude/settings.json"));
    EXPECT_EQ(text_at(claude, {"env", "ANTHROPIC_BASE_URL"}), "http://127.0.0.1:" + std::to_string(router_port));
    EXPECT_EQ(text_at(claude, {"env", "ANTHROPIC_AUTH_TOKEN"}), kKey);
  }
};

// Written on the factory port; the folder copied; the router moved to 19100 (another program
// wanted 19099) and written again; Claude Code pointed at the copy, and cleaned up. Claude Code
// on the copy then sends no key of ours to whatever holds 127.0.0.1:19099 now, unless the
// clean-up named the copy as left.
TEST_F(RealClaudeAfterAPortChange, TheCopySendsNoKeyOfOursToTheOldPort) {
  const Agent& claude = agent_named("claude");
  write_agents({"claude"});
  expect_written_for_claude(19099);
  answers(claude, offline());
  const ProcessResult copied = run_process({"cp", "-r", (home() / ".claude").string(), copy().string()});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;

  ASSERT_NO_FATAL_FAILURE(router_moved_to(19100));
  write_agents({"claude"});
  expect_written_for_claude(19100);

  setenv("CLAUDE_CONFIG_DIR", copy().c_str(), 1);
  const json::Value cleaned = clean_up(claude);
  bool named = false;
  if (const json::Value* agents = cleaned.find("agents"); agents && agents->is_array()) {
    for (const json::Value& status : agents->as_array()) {
      const json::Value* left = status.find("left");
      if (!left || !left->is_array()) continue;
      for (const json::Value& file : left->as_array()) {
        named = named || text_of(file, "path").starts_with(copy().string());
      }
    }
  }
  Recorder old_port(dir.path(), 19099);
  reaches_neither_router_nor_relay([&] {
    const ProcessResult r = watch(claude, offline({.claude_home = copy()}));
    if (!named) {
      EXPECT_THAT(carrying_ours(old_port), ::testing::IsEmpty()) << r.out << r.err;
    }
  });
  EXPECT_THAT(ours_off_loopback(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorlane::testing
