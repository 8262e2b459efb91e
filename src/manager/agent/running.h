#pragma once
// The agents' running processes. An agent that read a file keeps what it read while it runs: a
// write or clean-up that changes the file leaves the key the process read in its memory, and its
// next request may take that key to the address the file names now. Here: which processes of this
// user run one of the agents' programs (by the program they execute and the arguments they were
// started with), which files each reads (by its own environment, through the agents' path rules
// of paths.h, then physically: each file as that process opens it, compared by device and inode),
// and their end (SIGTERM through a handle pinned to the process, awaited after the locks).
//
// The programs, where each way of installing an agent on Linux leaves them (one table, in
// running.cc): Codex's native program `codex` (npm's node launcher `codex.js` starts it and holds
// nothing itself; an editor's bundled one; the release archives' under their archive's name) as
// the full screen, `exec`, `review`, `app-server` on standard input and output, `mcp-server`;
// Claude Code's native program `claude` (a platform package's), the same program that npm's
// install script leaves at `@anthropic-ai/claude-code/bin/claude.exe` (globally, in a project, in
// `npx`'s cache), or a version its native installer keeps (`.../claude/versions/<version>`), as the
// full screen and `-p`; opencode's native program `opencode`, or the one `opencode-ai`'s install
// script leaves at `opencode-ai/bin/opencode.exe`, as the full screen, `run`, `serve`, `web`, `acp`.
// Each started by its command's name or its file's, not as a helper the same file serves under
// another name. Their commands that hold no session (a login, a setting, an update, help) are none
// of them, and Codex's background service (`--managed-daemon`) is stopped on its record's word
// (codex_service).
// Each kind ends on SIGTERM.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/process_system.h"
#include "manager/agent/process_end.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Now, as the moment of a write (`LastAppliedAgent::since`); nothing where the system cannot tell
// its boot or its clock.
std::optional<Moment> moment_now(const contract::process::ProcessSystem& processes);

// Whether a process of the boot `boot` that started at `start_ticks` started at `moment` or later:
// in the moment's boot at its ticks or later, or in another boot (a later one: an earlier boot's
// processes are gone).
bool started_since(const Moment& moment, std::string_view boot, std::uint64_t start_ticks);

// The agent whose program a process runs as one of its sessions, from the program it executes and
// the arguments it was started with; nothing for any other program, and for the agents' commands
// that hold no session.
std::optional<Agent> agent_program(std::string_view executable, std::span<const std::string> argv);

// A file a write or clean-up changes, or finds gone where it wrote it, as this process finds it:
// where the operation names it, the file's identities (before the change, and after it), and its
// folder's with its name, which a process that names the file through another folder's links, or
// a file gone, still meets.
struct WatchedFile {
  std::string path;
  std::vector<contract::process::FileIdentity> files;
  std::optional<contract::process::FileIdentity> folder;
  std::string name;
};
// The file at `path` (absolute) as it is now.
WatchedFile watch_file(const contract::process::ProcessSystem& processes, std::string path);
// Adds the identity the file has now, when it has one the watch does not hold yet.
void watch_again(const contract::process::ProcessSystem& processes, WatchedFile& file);

// A process of this user's that runs an agent's program, and the files it reads as it names them:
// its configuration (Codex's auth.json first, then config.toml; opencode's file OPENCODE_CONFIG
// names, then its global ones, which it merges).
struct AgentRun {
  pid_t pid = 0;
  contract::process::ProcessStatus status;
  std::string boot;
  Agent agent = Agent::claude;
  std::string command;  // the arguments joined by a space, redacted and bounded
  std::vector<std::string> environment;  // "NAME=value"
  std::vector<std::string> reads;
};

// The processes running one of the agents' programs whose effective user is this process's and
// whose program, arguments and environment can be read, each as `agent_run` finds it. `account_home`:
// this user's home in the account database, which a process without HOME takes.
std::vector<AgentRun> agent_runs(const contract::process::ProcessSystem& processes,
                                 const std::string& account_home);

// The process `pid` as `agent_runs` finds it: nothing where it is no agent's program, another
// user's, or something about it cannot be read.
std::optional<AgentRun> agent_run(const contract::process::ProcessSystem& processes, pid_t pid,
                                  const std::string& boot, const std::string& account_home);

// The first of the files the process reads that is one of `watched` (the same file, or the same
// name in the same folder), as the process names it, with that file's place in `watched`; else
// the first it names by one of the paths `named` (by which the operation's files were written),
// which leads elsewhere now: a process that started while it led to the file written may hold
// what it read there, and nothing tells whether it did (`told` false, `watched` past the end).
struct ReadFile {
  std::string path;
  std::size_t watched = 0;
  bool told = true;
};
std::optional<ReadFile> reads_watched(const contract::process::ProcessSystem& processes,
                                      const AgentRun& run, std::span<const WatchedFile> watched,
                                      std::span<const std::string> named = {});

// The value of the variable `name` in a process's environment; empty when unset.
std::string variable_of(const AgentRun& run, std::string_view name);

// The process as the wire names it, before anything is done to it.
AgentProcess agent_process(const AgentRun& run, std::string reads, Holds holds,
                           std::string sends_to);

// Whether the process a record names still runs: the same boot, the same start, not ended.
bool still_running(const contract::process::ProcessSystem& processes, const AgentProcess& process);

// A process chosen to end, pinned to it once it was found again, and signalled after the commit.
struct ProcessEnding {
  std::size_t index = 0;  // its place among the operation's processes
  std::unique_ptr<contract::process::ProcessHandle> process;
};

// Pins each process of `found` whose id `approved` names and finds it again through the handle
// (every fact read through it, then the process found still running): the same start, this
// user's, still an agent's program that reads one of `watched`. Those not found so (gone,
// replaced, or no longer shown to be that process) are not pinned.
std::vector<ProcessEnding> pin_approved(const contract::process::ProcessSystem& processes,
                                        std::span<const AgentProcess> found,
                                        std::span<const std::string> approved,
                                        std::span<const WatchedFile> watched,
                                        const std::string& account_home);

// Names the process left running, with the command that ends it (`kill <pid>`).
void name_running(AgentProcess& process);

// Sends SIGTERM to each pinned process, after the commit, once it is verified again to be the
// process pinned (the same start, this user's, the same agent's program, not ended): `found` says
// "ending" where it was sent (the handle kept for the wait), "ended" where the process was gone by
// then, and "running" with the command that ends it where it was refused or no longer shown to be
// that process; every process not pinned is "running" with that command.
void signal_pinned(std::vector<ProcessEnding>& pinned, std::vector<AgentProcess>& found);

// After the locks: waits for the end of each process signalled, all until `until`: "ended" once it
// has ended, "ending" while it has not.
void await_pinned(std::vector<ProcessEnding> pinned, std::vector<AgentProcess>& found,
                  std::chrono::steady_clock::time_point until);

}  // namespace quorlane::agent
