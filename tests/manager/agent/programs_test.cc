// The agents' programs are found wherever a way of installing them on Linux leaves them (npm with
// its install scripts, npx's cache, the platform packages, the native installers, Codex's release
// archives and an editor's bundled Codex), each path as that channel lays it out; the launchers
// and placeholders that hold no session, the helpers an agent's program serves under another name,
// and the agents' commands that hold none are not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_processes.h"
#include "manager/agent/running.h"

namespace quorlane::agent {
namespace {

using testing::FakeProcesses;

// One process as the checks see it, with the answer expected for it. The path and the arguments
// are both needed, since neither settles the answer alone: the same claude.exe under
// @anthropic-ai/claude-code is Claude Code when started as "claude", but not when started as "rg
// --files" or "claude update".
struct Row {
  // Labels the row in a failure's trace and takes no part in the matching, so it can be reworded
  // freely.
  std::string channel;
  std::string executable;  // as /proc/<pid>/exe names it
  // The first element is what the program was started as, which may be a bare command, a full path
  // or a helper's name. In the row for npx itself the whole title "npm exec
  // @anthropic-ai/claude-code" is one element, not three.
  std::vector<std::string> argv;
  // Empty when the process must not be reported at all, which covers launchers, helpers and
  // commands such as a sign-in or a version query.
  std::optional<Agent> found;
};

// The table that drives the test; a new install channel needs only a new row here. Long paths are
// split into adjacent string literals that the language joins, so a comma belongs after the last
// piece only: one dropped between two arguments would silently merge them, and one added inside a
// path would shift the fields. A row's place decides its pid in the test, but no expectation names
// a pid, so rows can be added or moved.
const std::vector<Row>& rows() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid.
  static const std::vector<Row> kRows = {
      // Claude Code.
      {"npm -g, the install script's hard link, started by its command",
       "/usr/local/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", {"claude"}, Agent::claude},
      {"npm -g into the user's prefix, started by its path",
       "/home/u/.npm-global/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
       {"/home/u/.npm-global/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", "-p", "hi"}, Agent::claude},
      {"a project's npm install", "/home/u/app/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
       {"claude", "--resume"}, Agent::claude},
      {"npx's cache", "/home/u/.npm/_npx/0c5e8ac5ee3e2a3f/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
       {"claude"}, Agent::claude},
      {"pnpm's global store",
       "/home/u/.local/share/pnpm/global/5/.pnpm/@anthropic-ai+claude-code@2.1.346/node_modules/@anthropic-ai/"
       "claude-code/bin/claude.exe",
       {"claude"}, Agent::claude},
      {"the platform package, x64", "/usr/lib/node_modules/@anthropic-ai/claude-code-linux-x64/claude",
       {"/usr/lib/node_modules/@anthropic-ai/claude-code-linux-x64/claude"}, Agent::claude},
      {"the platform package, arm64 musl", "/usr/lib/node_modules/@anthropic-ai/claude-code-linux-arm64-musl/claude",
       {"claude", "-p", "hi"}, Agent::claude},
      {"the native installer's version", "/home/u/.local/share/claude/versions/2.1.346", {"claude"}, Agent::claude},
      {"the native installer's version, by its path", "/home/u/.local/share/claude/versions/2.1.346",
       {"/home/u/.local/share/claude/versions/2.1.346", "-c"}, Agent::claude},
      {"its search, served as rg", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
       {"rg", "--files"}, std::nullopt},
      {"a version's search, served as grep", "/home/u/.local/share/claude/versions/2.1.346",
       {"grep", "-r", "x"}, std::nullopt},
      {"an update", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", {"claude", "update"},
       std::nullopt},
      {"the placeholder, the install script not run (a shell runs it)", "/usr/bin/dash",
       {"/bin/sh", "/usr/local/bin/claude"}, std::nullopt},
      {"npm's fallback launcher, node (its program holds the session)", "/usr/bin/node",
       {"node", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs"}, std::nullopt},
      {"npx itself", "/usr/bin/node", {"npm exec @anthropic-ai/claude-code"}, std::nullopt},
      {"a claude.exe of another package", "/opt/tools/bin/claude.exe", {"claude.exe"}, std::nullopt},
      {"a file in another versions folder", "/home/u/.local/share/other/versions/1.0", {"1.0"}, std::nullopt},

      // opencode.
      {"npm -g opencode-ai, the install script's hard link, its full screen",
       "/usr/local/lib/node_modules/opencode-ai/bin/opencode.exe", {"opencode"}, Agent::opencode},
      {"npm -g opencode-ai, serve", "/home/u/.npm-global/lib/node_modules/opencode-ai/bin/opencode.exe",
       {"opencode", "serve", "--port", "4096"}, Agent::opencode},
      {"npx's cache, a project's folder", "/home/u/.npm/_npx/9f1d/node_modules/opencode-ai/bin/opencode.exe",
       {"opencode", "/home/u/app"}, Agent::opencode},
      {"the platform package", "/usr/lib/node_modules/opencode-linux-x64/bin/opencode", {"opencode", "run", "hi"},
       Agent::opencode},
      {"the platform package, baseline musl", "/usr/lib/node_modules/opencode-linux-x64-baseline-musl/bin/opencode",
       {"opencode", "web"}, Agent::opencode},
      {"the platform package, arm64", "/usr/lib/node_modules/opencode-linux-arm64/bin/opencode", {"opencode", "acp"},
       Agent::opencode},
      {"its install script", "/home/u/.opencode/bin/opencode", {"opencode"}, Agent::opencode},
      {"a sign-in", "/usr/local/lib/node_modules/opencode-ai/bin/opencode.exe", {"opencode", "auth", "login"},
       std::nullopt},
      {"its version", "/usr/local/lib/node_modules/opencode-ai/bin/opencode.exe", {"opencode", "--version"},
       std::nullopt},
      {"the placeholder, the install script not run", "/usr/bin/dash", {"/bin/sh", "/usr/local/bin/opencode"},
       std::nullopt},

      // Codex.
      {"npm's vendored program, started by its launcher",
       "/usr/local/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
       "x86_64-unknown-linux-musl/bin/codex",
       {"/usr/local/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/"
        "x86_64-unknown-linux-musl/bin/codex",
        "app-server"},
       Agent::codex},
      {"npm's vendored program, arm64",
       "/home/u/app/node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex",
       {"/home/u/app/node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex"},
       Agent::codex},
      {"npm's launcher, node", "/usr/bin/node", {"node", "/usr/local/bin/codex", "app-server"}, std::nullopt},
      {"the release archive's x86_64 musl program", "/home/u/.local/bin/codex-x86_64-unknown-linux-musl",
       {"codex-x86_64-unknown-linux-musl", "exec", "hi"}, Agent::codex},
      {"the release archive's aarch64 musl program", "/opt/codex-aarch64-unknown-linux-musl",
       {"/opt/codex-aarch64-unknown-linux-musl"}, Agent::codex},
      {"the release archive's x86_64 gnu program", "/home/u/bin/codex-x86_64-unknown-linux-gnu",
       {"codex-x86_64-unknown-linux-gnu", "app-server"}, Agent::codex},
      {"the release archive's aarch64 gnu program", "/home/u/bin/codex-aarch64-unknown-linux-gnu",
       {"codex-aarch64-unknown-linux-gnu", "review"}, Agent::codex},
      {"the release archive's program, renamed", "/usr/local/bin/codex", {"codex"}, Agent::codex},
      {"an editor's bundled program",
       "/home/u/.vscode/extensions/openai.chatgpt-26.5.10-linux-x64/bin/linux-x86_64/codex",
       {"/home/u/.vscode/extensions/openai.chatgpt-26.5.10-linux-x64/bin/linux-x86_64/codex", "app-server",
        "--analytics-default-enabled"},
       Agent::codex},
      {"its patch helper, served as apply_patch", "/home/u/.local/bin/codex-x86_64-unknown-linux-musl",
       {"/home/u/.codex/tmp/arg0/codex-arg0Xq1/apply_patch"}, std::nullopt},
      {"its sandbox, served under its own name", "/usr/local/bin/codex", {"codex-linux-sandbox", "--", "ls"},
       std::nullopt},
      {"the release archive's program, a sign-in", "/home/u/.local/bin/codex-x86_64-unknown-linux-musl",
       {"codex-x86_64-unknown-linux-musl", "login", "status"}, std::nullopt},
      {"the vendored program's companion",
       "/usr/lib/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex-code-mode-host",
       {"codex-code-mode-host"}, std::nullopt},
      {"an archive's name of another system", "/home/u/bin/codex-x86_64-apple-darwin",
       {"codex-x86_64-apple-darwin"}, std::nullopt},
  };
  return kRows;
}

// Wraps a row as a live process for the fake process table. All that differs between two rows is
// the executable and the arguments, so a difference in the outcome can come from nothing else.
FakeProcesses::Process process_of(const Row& row) {
  contract::process::ProcessStatus status;
  // The process belongs to whoever runs the test, root or an ordinary user, so that no fixed uid
  // has to match.
  status.effective_uid = ::geteuid();
  // Each row gets the same start time, so the pid alone tells the processes apart.
  status.start_ticks = 100;
  // Linux's letter for a sleeping process, that is one that is alive, unlike 'Z' for a zombie.
  status.state = 'S';
  FakeProcesses::Process process{status, row.executable};
  process.argv = row.argv;
  // The same home that the test hands to agent_run and agent_runs. Programs installed outside it,
  // such as those under /usr or /opt, carry it too.
  process.environment = {"HOME=/home/u"};
  return process;
}

// Each row is asked about in three ways that have to agree: agent_program judges the bare path and
// arguments, agent_run looks at one pid in the process table, and agent_runs scans the whole table
// at the end. A row that passes the first but fails the second points at how the process is read,
// not at how its program is recognised.
TEST(AgentPrograms, EachInstallChannelsProgramIsFoundAndWhatHoldsNoSessionIsNot) {
  FakeProcesses processes;
  // The pids that agent_run reported for rows that expect an agent, in rising order because pid
  // only grows.
  std::vector<pid_t> found;
  pid_t pid = 4000;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.channel);
    // Raised before use, so the first row is pid 4001, and each row has a pid of its own.
    ++pid;
    // Rows pile up in the table and are not removed, so each lookup by pid runs beside the earlier
    // rows, and the scan after the loop sees them all.
    processes.processes[pid] = process_of(row);
    EXPECT_EQ(agent_program(row.executable, row.argv), row.found);
    const auto run = agent_run(processes, pid, processes.boot, "/home/u");
    // Compares presence first, so that a mismatch is reported as a failure. The agents are
    // compared only when both sides hold one, since reading an empty optional is undefined
    // behaviour.
    EXPECT_EQ(run.has_value(), row.found.has_value());
    if (run && row.found) {
      EXPECT_EQ(run->agent, *row.found);
      found.push_back(pid);
    }
  }
  // The scan of all of them at once finds the same.
  std::vector<pid_t> scanned;
  // Only the pids are kept, as the loop has already checked which agent each one runs.
  for (const AgentRun& run : agent_runs(processes, "/home/u")) scanned.push_back(run.pid);
  // Equal vectors mean the same pids in the same order, so the scan has to report them by rising
  // pid, with none missing, extra or repeated. The first nine rows give 4001 to 4009; the next
  // eight hold no session, so the pid after 4009 has to be 4018, the first opencode row.
  EXPECT_EQ(scanned, found);
}

}  // namespace
}  // namespace quorlane::agent
