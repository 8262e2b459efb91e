#pragma once
// Who holds whose key: of the agents' running processes (running.h) that read a file a write or
// clean-up changes, those that keep the other side's key once the files change, where each would
// send it if left running, and what the state an operation leaves keeps of them.

#include <span>
#include <string>
#include <vector>

#include "common/fs.h"
#include "contract/process_system.h"
#include "manager/agent/plan.h"
#include "manager/agent/plan_cleanup.h"
#include "manager/agent/running.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// What the policy looks at: the processes, the files, this user's home in the account database
// (which a process without HOME takes) and the router the agents are pointed at.
struct HolderLook {
  const contract::process::ProcessSystem& processes;
  fs::Os& os;
  std::string account_home;
  std::string router_base_url;
};

// The agents' running processes a write or clean-up found, and the files they read that it
// changes, by which each is found again when it is ended.
struct FoundProcesses {
  std::vector<AgentProcess> list;
  std::vector<WatchedFile> watched;
};

// The processes of Codex that hold the user's key or sign-in the write replaces: those that read an
// auth.json it changes, where the file was there before it, or a config.toml it changes that kept
// the key in the system's keyring, and started before Codex was first written (any, where Codex is
// not written yet; "untold" where the record keeps no moment). Left running, each takes config.toml
// anew and sends what it read to the router. One the record names as holding this system's key is
// named so. Claude Code takes
// the written key and address anew (the router drops a key of the user's beside the bearer), and
// opencode keeps the settings it read, which send the user's key to the user's provider: none of
// them is named.
FoundProcesses write_processes(const HolderLook& look, const WritePlan& plan);

// The processes that read a file the clean-up of `agent` changes (or one the write wrote that is
// gone since, where the write is still found) and hold this system's key: Claude Code's whenever
// they started (they take the settings anew), the others' where they started since the agent was
// first written ("untold" where the record keeps no moment). Codex's reading what its `/import`
// copied of Claude Code's settings are named at Claude Code's clean-up. Also those the record names
// as holding this system's key, whenever they started, and those that started since and name a
// written file by the path the record keeps while it leads elsewhere now ("untold").
FoundProcesses cleanup_processes(const HolderLook& look, Agent agent, const CleanupPlan& plan);

// The processes of one agent an operation's record keeps: those it `found`, each named running,
// and those `recorded` before that still run, which it did not name (nothing it changes is read
// by them now): a process is named until it ends. A clean-up keeps no process holding the user's
// key, which it gives back.
std::vector<AgentProcess> records_left(const contract::process::ProcessSystem& processes,
                                       std::vector<AgentProcess> found,
                                       std::span<const AgentProcess> recorded, bool cleanup);

// The records of running processes that still run, in the state an operation leaves: those of
// the other agents that have ended since are dropped with it.
void drop_ended(const contract::process::ProcessSystem& processes, LastAppliedState& state);

}  // namespace quorlane::agent
