#include "manager/agent/running.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "contract/redaction.h"
#include "manager/agent/paths.h"

namespace quorlane::agent {
namespace {

namespace process = contract::process;
using std::string_view_literals::operator""sv;

// A command line is shown whole up to this many bytes.
constexpr std::size_t kCommandBytes = 512;

// The last name of a path.
std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without its last name: "" for a bare name, "/" for a name in the root.
std::string_view folder_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? "/"sv : path.substr(0, slash);
}

// The first argument that is neither an option nor the value of one of `valued` (given apart, not
// as "--name=value"), from `argv[1]` on; its place, or argv's size.
std::size_t first_word(std::span<const std::string> argv, std::span<const std::string_view> valued) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") return i + 1;
    if (!arg.starts_with('-') || arg == "-") return i;
    if (std::ranges::find(valued, arg) != valued.end()) ++i;
  }
  return argv.size();
}

bool among(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

bool asks_for_help(std::span<const std::string> argv) {
  return std::ranges::any_of(argv.subspan(std::min<std::size_t>(1, argv.size())), [](const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V" || arg == "-v";
  });
}

// Codex's commands that hold a session: the full screen (no command, or a prompt), `exec`,
// `review`, `resume`, `fork`, `app-server` itself; its background service is judged by its record.
bool codex_session(std::span<const std::string> argv) {
  static constexpr std::array<std::string_view, 22> kValued = {
      "-c", "--config", "--enable", "--disable", "--remote", "--remote-auth-token-env", "-i",
      "--image", "-m", "--model", "--local-provider", "-p", "--profile", "-s", "--sandbox", "-C",
      "--cd", "--add-dir", "-a", "--ask-for-approval", "-o", "--output-last-message"};
  static constexpr std::array<std::string_view, 22> kNoSession = {
      "login", "logout", "mcp", "plugin", "remote-control", "completion", "update", "doctor",
      "sandbox", "debug", "apply", "a", "queue", "archive", "delete", "migrate-rollouts",
      "migrate-nfs-db", "unarchive", "exec-server", "features", "help", "cloud"};
  static constexpr std::array<std::string_view, 5> kAppServerTools = {
      "daemon", "proxy", "generate-ts", "generate-json-schema", "help"};
  if (asks_for_help(argv) || std::ranges::find(argv, "--managed-daemon") != argv.end()) return false;
  const std::size_t at = first_word(argv, kValued);
  if (at == argv.size()) return true;
  if (among(argv[at], kNoSession)) return false;
  if (argv[at] != "app-server") return true;
  const std::size_t tool = first_word(argv.subspan(at), kValued);
  return tool == argv.size() - at || !among(argv[at + tool], kAppServerTools);
}

// Claude Code's commands that hold no session come first.
bool claude_session(std::span<const std::string> argv) {
  static constexpr std::array<std::string_view, 25> kNoSession = {
      "accept-program", "agents", "attach", "auth", "auto-mode", "doctor", "gateway", "import",
      "install", "logs", "mcp", "plugin", "plugins", "purge", "respawn", "rm", "setup-token",
      "stop", "kill", "ultrareview", "update", "upgrade", "config", "migrate-installer", "help"};
  return !asks_for_help(argv) && (argv.size() < 2 || !among(argv[1], kNoSession));
}

// opencode's: the full screen (no command, or a project's folder), `run`, `serve`, `web`, `acp`,
// `pr`.
bool opencode_session(std::span<const std::string> argv) {
  static constexpr std::array<std::string_view, 8> kValued = {
      "-m", "--model", "--port", "--hostname", "-c", "--continue", "-s", "--session"};
  static constexpr std::array<std::string_view, 19> kNoSession = {
      "completion", "mcp", "attach", "debug", "providers", "auth", "agent", "upgrade",
      "uninstall", "models", "stats", "export", "import", "github", "session", "plugin", "plug",
      "db", "help"};
  if (asks_for_help(argv)) return false;
  const std::size_t at = first_word(argv, kValued);
  return at == argv.size() || !among(argv[at], kNoSession);
}

// Where each way of installing an agent on Linux leaves the program a session runs, as the path of
// the file the process executes ends: the trailing names of its folder ("" for any folder) and its
// own name ("" for any name).
struct ProgramPlace {
  std::string_view folder;
  std::string_view name;
};

// Claude Code: the platform packages npm installs beside `@anthropic-ai/claude-code`
// (`@anthropic-ai/claude-code-linux-{x64,arm64}[-musl]/claude`) and a package manager's `claude`;
// the same program linked or copied by that package's install script over its placeholder
// `bin/claude.exe`, wherever the package lies (a global or a project's `node_modules`, `npx`'s
// cache `~/.npm/_npx/<hash>/node_modules`, pnpm's store); the native installer's versions
// (`~/.local/share/claude/versions/<version>`, which `~/.local/bin/claude` links to).
constexpr std::array kClaudePlaces = {ProgramPlace{"", "claude"},
                                      ProgramPlace{"@anthropic-ai/claude-code/bin", "claude.exe"},
                                      ProgramPlace{"claude/versions", ""}};
// Codex: its native program, which npm's launcher `codex.js` (node, holding nothing) starts from
// the platform package (`@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex`), an
// editor's extension bundles (`bin/linux-x86_64/codex`) and a package manager installs; the
// release archives' program under its archive's name.
constexpr std::array kCodexPlaces = {
    ProgramPlace{"", "codex"}, ProgramPlace{"", "codex-x86_64-unknown-linux-musl"},
    ProgramPlace{"", "codex-aarch64-unknown-linux-musl"}, ProgramPlace{"", "codex-x86_64-unknown-linux-gnu"},
    ProgramPlace{"", "codex-aarch64-unknown-linux-gnu"}};
// opencode: the platform packages (`opencode-linux-{x64,arm64}[-baseline][-musl]/bin/opencode`),
// its install script's `~/.opencode/bin/opencode` and a package manager's; the platform program
// linked or copied by `opencode-ai`'s install script over its placeholder `bin/opencode.exe`.
constexpr std::array kOpencodePlaces = {ProgramPlace{"", "opencode"},
                                        ProgramPlace{"opencode-ai/bin", "opencode.exe"}};

// Each agent's program: where it is installed, the command's name it is started by, and which of
// its commands hold a session. The scan and the judgement of a process both read it.
struct AgentProgram {
  Agent agent;
  std::string_view command;
  std::span<const ProgramPlace> places;
  bool (*session)(std::span<const std::string> argv);
};
constexpr std::array<AgentProgram, 3> kPrograms = {{
    {Agent::claude, "claude", kClaudePlaces, claude_session},
    {Agent::codex, "codex", kCodexPlaces, codex_session},
    {Agent::opencode, "opencode", kOpencodePlaces, opencode_session},
}};

// Whether `folder` ends with the folders `trailing` names ("" ends every folder).
bool ends_with_folders(std::string_view folder, std::string_view trailing) {
  if (trailing.empty()) return true;
  if (!folder.ends_with(trailing)) return false;
  return folder.size() == trailing.size() || folder[folder.size() - trailing.size() - 1] == '/';
}

// The agent's program installed at `executable`; nothing for any other file.
const AgentProgram* program_at(std::string_view executable) {
  const std::string_view name = last_name(executable);
  const std::string_view folder = folder_text(executable);
  for (const AgentProgram& program : kPrograms) {
    for (const ProgramPlace& place : program.places) {
      if ((place.name.empty() || place.name == name) && ends_with_folders(folder, place.folder)) return &program;
    }
  }
  return nullptr;
}

// The environment of a process, as the agents' path rules read it.
class RunEnvironment final : public Environment {
 public:
  RunEnvironment(const std::vector<std::string>& variables, std::string account_home)
      : variables_(variables), account_home_(std::move(account_home)) {}
  std::string variable(std::string_view name) const override {
    std::string value = raw(name);
    return utf8::valid(value) ? value : std::string();
  }
  std::string account_home() const override { return account_home_; }
  std::string home_variable() const override { return raw("HOME"); }

 private:
  std::string raw(std::string_view name) const {
    for (const std::string& variable : variables_) {
      if (variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=') {
        return variable.substr(name.size() + 1);
      }
    }
    return {};
  }
  const std::vector<std::string>& variables_;
  std::string account_home_;
};

// The files the agent reads as the process names them, by its environment.
std::vector<std::string> files_read(Agent agent, const std::vector<std::string>& environment,
                                    const std::string& account_home) {
  const RunEnvironment env(environment, account_home);
  auto home = resolve_home(env);
  if (!home) return {};
  switch (agent) {
    case Agent::claude:
      return {claude_paths(*home, env.variable("CLAUDE_CONFIG_DIR")).primary.string()};
    case Agent::codex: {
      // The key's file first: what a process holding a key read it from.
      const AgentPaths paths = codex_paths(*home, env.variable("CODEX_HOME"));
      return {paths.auth->string(), paths.primary.string()};
    }
    case Agent::opencode: {
      // It reads either name in its folder, and merges the file OPENCODE_CONFIG names over them.
      const std::filesystem::path folder = opencode_global_folder(*home, env.variable("XDG_CONFIG_HOME"));
      std::vector<std::string> out;
      if (std::string config = env.variable("OPENCODE_CONFIG"); !config.empty()) {
        out.push_back(std::move(config));
      }
      out.push_back((folder / "opencode.json").string());
      out.push_back((folder / "opencode.jsonc").string());
      return out;
    }
  }
  return {};
}

std::string joined(std::span<const std::string> argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return contract::redaction::bound_text(contract::redaction::sanitize_text(out), kCommandBytes);
}

// What is read of one process: by its pid, or through a handle pinned to it.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual std::expected<process::ProcessStatus, int> status() const = 0;
  virtual std::expected<std::string, int> executable() const = 0;
  virtual std::expected<std::vector<std::string>, int> command_line() const = 0;
  virtual std::expected<std::vector<std::string>, int> environment() const = 0;
  virtual std::expected<process::FileIdentity, int> file_identity(const std::string& path) const = 0;
};

class ByPid final : public ProcessFacts {
 public:
  ByPid(const process::ProcessSystem& processes, pid_t pid) : processes_(processes), pid_(pid) {}
  std::expected<process::ProcessStatus, int> status() const override { return processes_.status(pid_); }
  std::expected<std::string, int> executable() const override { return processes_.executable(pid_); }
  std::expected<std::vector<std::string>, int> command_line() const override {
    return processes_.command_line(pid_);
  }
  std::expected<std::vector<std::string>, int> environment() const override {
    return processes_.environment(pid_);
  }
  std::expected<process::FileIdentity, int> file_identity(const std::string& path) const override {
    return processes_.file_identity(pid_, path);
  }

 private:
  const process::ProcessSystem& processes_;
  pid_t pid_;
};

class Pinned final : public ProcessFacts {
 public:
  explicit Pinned(const process::ProcessHandle& handle) : handle_(handle) {}
  std::expected<process::ProcessStatus, int> status() const override { return handle_.status(); }
  std::expected<std::string, int> executable() const override { return handle_.executable(); }
  std::expected<std::vector<std::string>, int> command_line() const override {
    return handle_.command_line();
  }
  std::expected<std::vector<std::string>, int> environment() const override {
    return handle_.environment();
  }
  std::expected<process::FileIdentity, int> file_identity(const std::string& path) const override {
    return handle_.file_identity(path);
  }

 private:
  const process::ProcessHandle& handle_;
};

std::optional<AgentRun> run_of(const ProcessFacts& facts, pid_t pid, const std::string& boot,
                               const std::string& account_home) {
  auto executable = facts.executable();
  if (!executable) return std::nullopt;
  // The program's place first: most processes are none of the agents'.
  if (program_at(*executable) == nullptr) return std::nullopt;
  auto status = facts.status();
  if (!status || status->ended() || status->effective_uid != ::geteuid()) return std::nullopt;
  auto argv = facts.command_line();
  if (!argv) return std::nullopt;
  const std::optional<Agent> agent = agent_program(*executable, *argv);
  if (!agent) return std::nullopt;
  auto environment = facts.environment();
  if (!environment) return std::nullopt;
  AgentRun run{pid, *status, boot, *agent, joined(*argv), std::move(*environment), {}};
  run.reads = files_read(*agent, run.environment, account_home);
  if (run.reads.empty()) return std::nullopt;
  return run;
}

std::optional<ReadFile> read_of(const ProcessFacts& facts, const AgentRun& run,
                                std::span<const WatchedFile> watched, std::span<const std::string> named) {
  for (const std::string& path : run.reads) {
    const std::string_view folder_name = folder_text(path);
    const auto file = facts.file_identity(path);
    const auto folder = facts.file_identity(folder_name.empty() ? std::string(".") : std::string(folder_name));
    for (std::size_t i = 0; i < watched.size(); ++i) {
      const WatchedFile& w = watched[i];
      const bool same_file = file && std::ranges::find(w.files, *file) != w.files.end();
      const bool same_place = folder && w.folder == *folder && last_name(path) == w.name;
      if (same_file || same_place) return ReadFile{path, i};
    }
  }
  for (const std::string& path : run.reads) {
    if (std::ranges::find(named, path) != named.end()) return ReadFile{path, watched.size(), false};
  }
  return std::nullopt;
}

// Whether the pinned process is still the one `wanted` names, this user's, running the same
// agent's program: read through its handle, then found not to have ended.
bool still_pinned(const process::ProcessHandle& handle, const AgentProcess& wanted) {
  const Pinned facts(handle);
  auto status = facts.status();
  if (!status || status->ended() || status->start_ticks != wanted.start_ticks ||
      status->effective_uid != ::geteuid()) {
    return false;
  }
  auto executable = facts.executable();
  auto argv = facts.command_line();
  if (!executable || !argv || agent_program(*executable, *argv) != wanted.agent) return false;
  return handle.alive().value_or(false);
}

}  // namespace

std::optional<Moment> moment_now(const process::ProcessSystem& processes) {
  auto boot = processes.boot_id();
  auto ticks = processes.ticks_now();
  if (!boot || !ticks) return std::nullopt;
  return Moment{std::move(*boot), *ticks};
}

bool started_since(const Moment& moment, std::string_view boot, std::uint64_t start_ticks) {
  return boot != moment.boot || start_ticks >= moment.ticks;
}

std::optional<Agent> agent_program(std::string_view executable, std::span<const std::string> argv) {
  const AgentProgram* program = program_at(executable);
  if (program == nullptr || argv.empty()) return std::nullopt;
  // Started by its command's name or its file's: not as one of the helpers the same file serves
  // under another name (Claude Code's search as `rg`, Codex's `apply_patch` or its sandbox).
  const std::string_view first = last_name(argv.front());
  if (first != program->command && first != last_name(executable)) return std::nullopt;
  return program->session(argv) ? std::optional(program->agent) : std::nullopt;
}

WatchedFile watch_file(const process::ProcessSystem& processes, std::string path) {
  WatchedFile out;
  out.name = std::string(last_name(path));
  if (auto folder = processes.file_identity(::getpid(), std::string(folder_text(path)))) out.folder = *folder;
  out.path = std::move(path);
  watch_again(processes, out);
  return out;
}

void watch_again(const process::ProcessSystem& processes, WatchedFile& file) {
  auto identity = processes.file_identity(::getpid(), file.path);
  if (identity && std::ranges::find(file.files, *identity) == file.files.end()) {
    file.files.push_back(*identity);
  }
}

std::optional<AgentRun> agent_run(const process::ProcessSystem& processes, pid_t pid,
                                  const std::string& boot, const std::string& account_home) {
  return run_of(ByPid(processes, pid), pid, boot, account_home);
}

std::vector<AgentRun> agent_runs(const process::ProcessSystem& processes,
                                 const std::string& account_home) {
  std::vector<AgentRun> out;
  auto boot = processes.boot_id();
  auto pids = processes.pids();
  if (!boot || !pids) return out;
  for (const pid_t pid : *pids) {
    if (pid == ::getpid()) continue;
    if (auto run = agent_run(processes, pid, *boot, account_home)) out.push_back(std::move(*run));
  }
  std::ranges::sort(out, {}, &AgentRun::pid);
  return out;
}

std::optional<ReadFile> reads_watched(const process::ProcessSystem& processes, const AgentRun& run,
                                      std::span<const WatchedFile> watched,
                                      std::span<const std::string> named) {
  return read_of(ByPid(processes, run.pid), run, watched, named);
}

std::string variable_of(const AgentRun& run, std::string_view name) {
  return RunEnvironment(run.environment, {}).variable(name);
}

AgentProcess agent_process(const AgentRun& run, std::string reads, Holds holds, std::string sends_to) {
  AgentProcess out;
  out.agent = run.agent;
  out.pid = run.pid;
  out.start_ticks = run.status.start_ticks;
  out.boot = run.boot;
  out.started = time::format_rfc3339(run.status.start_seconds, 0, 0);
  out.command = run.command;
  out.reads = std::move(reads);
  out.holds = holds;
  out.sends_to = std::move(sends_to);
  return out;
}

bool still_running(const process::ProcessSystem& processes, const AgentProcess& process) {
  auto boot = processes.boot_id();
  if (!boot || *boot != process.boot) return false;
  auto status = processes.status(static_cast<pid_t>(process.pid));
  return status && !status->ended() && status->start_ticks == process.start_ticks;
}

std::vector<ProcessEnding> pin_approved(const process::ProcessSystem& processes,
                                        std::span<const AgentProcess> found,
                                        std::span<const std::string> approved,
                                        std::span<const WatchedFile> watched,
                                        const std::string& account_home) {
  std::vector<ProcessEnding> out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const AgentProcess& wanted = found[i];
    if (std::ranges::find(approved, wanted.id()) == approved.end()) continue;
    // Pinned first, and every fact read through the handle: of the process the signal reaches,
    // once it is found still running after they were read.
    auto handle = processes.open(static_cast<pid_t>(wanted.pid));
    if (!handle) continue;
    const Pinned facts(**handle);
    const auto run = run_of(facts, static_cast<pid_t>(wanted.pid), wanted.boot, account_home);
    if (!run || run->status.start_ticks != wanted.start_ticks || run->agent != wanted.agent ||
        !read_of(facts, *run, watched, {}) || !(*handle)->alive().value_or(false)) {
      continue;
    }
    out.push_back(ProcessEnding{i, std::move(*handle)});
  }
  return out;
}

void name_running(AgentProcess& process) {
  process.end = ProcessEnd::running;
  process.end_command = fmt::format("kill {}", process.pid);
}

void signal_pinned(std::vector<ProcessEnding>& pinned, std::vector<AgentProcess>& found) {
  for (AgentProcess& process : found) name_running(process);
  std::erase_if(pinned, [&](ProcessEnding& ending) {
    AgentProcess& process = found[ending.index];
    // Verified once more: it may have ended, or run another program, since it was pinned.
    if (!still_pinned(*ending.process, process)) {
      if (!ending.process->alive().value_or(true)) {
        process.end = ProcessEnd::ended;
        process.end_command.clear();
      }
      return true;
    }
    auto sent = ending.process->send_signal(SIGTERM);
    if (!sent) {
      if (sent.error() == ESRCH) {
        process.end = ProcessEnd::ended;
        process.end_command.clear();
      }
      return true;
    }
    process.end = ProcessEnd::ending;
    return false;
  });
}

void await_pinned(std::vector<ProcessEnding> pinned, std::vector<AgentProcess>& found,
                  std::chrono::steady_clock::time_point until) {
  for (ProcessEnding& ending : pinned) {
    if (ended_by(*ending.process, until)) {
      found[ending.index].end = ProcessEnd::ended;
      found[ending.index].end_command.clear();
    }
  }
}

}  // namespace quorlane::agent
