#include "manager/agent/holders.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/never_destroyed.h"
#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/reads.h"
#include "manager/agent/replaced.h"

namespace quorlane::agent {

namespace {

// The text of the string value at `member` of an agent's file; empty when there is none.
std::string text_at(std::string_view content, Format format, std::span<const std::string> member) {
  const MemberValue held = value_at(content, format, member);
  if (!held.scalar) return {};
  auto value = json::parse(held.scalar->view());
  return value && value->is_string() ? value->as_string() : std::string();
}

// The planned file of the agent's of `role` (not a copy); nothing where the plan does not change
// such a file.
const PlannedFile* planned_file_of(const WritePlan& plan, Agent agent, std::string_view role) {
  for (const PlannedFile& file : plan.files) {
    if (file.agent == agent && file.role == role && file.scope == JournalScope::agent) return &file;
  }
  return nullptr;
}

// The bytes a planned file leaves.
std::string_view planned_bytes(const PlannedFile& file) {
  const auto* raw = file.render ? std::get_if<render_kind::Raw>(&*file.render) : nullptr;
  return raw != nullptr ? raw->bytes.view() : std::string_view();
}

// Where a process a clean-up of `agent` finds sends this system's key once the files are cleaned:
// Codex to the provider its cleaned config.toml selects (it reads it anew for each session);
// Claude Code to the address the cleaned settings.json gives (it takes its settings anew, but keeps
// a variable they no longer name), else to the router it read; opencode, and Codex's commands with
// what its `/import` copied, to the router they read.
std::string cleanup_sends_to(const HolderLook& look, Agent agent, const WritePlan& plan,
                             const AgentRun& run) {
  if (run.agent == Agent::codex && agent == Agent::codex) {
    const PlannedFile* config = planned_file_of(plan, Agent::codex, "config");
    std::string text;
    if (config != nullptr) {
      text = std::string(planned_bytes(*config));
    } else if (auto read = read_config_bytes(run.reads.back(), look.os)) {
      text = std::string(read->view());
    }
    return codex_key_destination(text, variable_of(run, "OPENAI_BASE_URL")).value_or(std::string());
  }
  const MarkPlace& router = marks_of(agent).router;
  const PlannedFile* file = planned_file_of(plan, agent, router.role);
  if (run.agent == Agent::claude && file != nullptr) {
    std::string now = text_at(planned_bytes(*file), file->format, router.member);
    if (!now.empty()) return now;
  }
  std::string held = file != nullptr ? text_at(file->backup_content.view(), file->format, router.member)
                                     : std::string();
  return held.empty() ? look.router_base_url : held;
}

// The processes as the record keeps them: each named running, with the command that ends it,
// until detection no longer finds it.
std::vector<AgentProcess> as_recorded(std::vector<AgentProcess> processes) {
  for (AgentProcess& process : processes) name_running(process);
  return processes;
}

// Whether Codex kept the user's key elsewhere than in auth.json before the write changes `config`:
// its config.toml chose a store other than files (the system's keyring). A session holding that
// key takes config.toml anew, which the write pins to files and points at the router.
bool key_kept_elsewhere(const PlannedFile& config) {
  static const auto& kStore = never_destroyed<std::vector<std::string>>({"cli_auth_credentials_store"});
  const std::string store = text_at(config.backup_content.view(), config.format, kStore);
  return !store.empty() && store != "file";
}

// The record of the process `run` among `recorded`: the same process (its boot and its start),
// where that record says it holds this system's key; nothing otherwise.
const AgentProcess* holding_ours(std::span<const AgentProcess> recorded, const AgentRun& run) {
  const auto found = std::ranges::find_if(recorded, [&](const AgentProcess& process) {
    return process.pid == run.pid && process.boot == run.boot && process.start_ticks == run.status.start_ticks;
  });
  return found == recorded.end() || found->holds == Holds::users ? nullptr : &*found;
}

// The processes an operation named are found again through the files they read as they name them
// (`pin_approved`), also those named by a record or by a path that leads elsewhere now.
void watch_named(const HolderLook& look, FoundProcesses& found) {
  for (const AgentProcess& process : found.list) {
    if (std::ranges::none_of(found.watched, [&](const WatchedFile& w) { return w.path == process.reads; })) {
      found.watched.push_back(watch_file(look.processes, process.reads));
    }
  }
}

}  // namespace

FoundProcesses write_processes(const HolderLook& look, const WritePlan& plan) {
  FoundProcesses out;
  for (const PlannedFile& file : plan.files) {
    if (file.agent != Agent::codex || file.unchanged) continue;
    if ((file.role == "auth" && file.source_revision.exists) ||
        (file.role == "config" && key_kept_elsewhere(file))) {
      out.watched.push_back(watch_file(look.processes, file.target_path));
    }
  }
  if (out.watched.empty()) return out;
  const auto entry = plan.previous_state.agents.find(Agent::codex);
  const auto recorded = plan.previous_state.running.find(Agent::codex);
  for (const AgentRun& run : agent_runs(look.processes, look.account_home)) {
    if (run.agent != Agent::codex) continue;
    auto read = reads_watched(look.processes, run, out.watched);
    if (!read) continue;
    Holds holds = Holds::users;
    if (recorded != plan.previous_state.running.end()) {
      if (const AgentProcess* record = holding_ours(recorded->second, run)) holds = record->holds;
    }
    if (holds == Holds::users && entry != plan.previous_state.agents.end()) {
      if (!entry->second.since) {
        holds = Holds::untold;
      } else if (started_since(*entry->second.since, run.boot, run.status.start_ticks)) {
        continue;
      }
    }
    out.list.push_back(agent_process(run, std::move(read->path), holds, plan.input.api_base_url));
  }
  return out;
}

FoundProcesses cleanup_processes(const HolderLook& look, Agent agent, const CleanupPlan& plan) {
  FoundProcesses out;
  for (const PlannedFile& file : plan.plan.files) {
    if (file.scope == JournalScope::agent) out.watched.push_back(watch_file(look.processes, file.target_path));
  }
  for (const std::string& gone : plan.gone) out.watched.push_back(watch_file(look.processes, gone));
  if (out.watched.empty()) return out;
  for (const AgentRun& run : agent_runs(look.processes, look.account_home)) {
    if (run.agent != agent && !(agent == Agent::claude && run.agent == Agent::codex)) continue;
    auto read = reads_watched(look.processes, run, out.watched, plan.named);
    // Once found holding this system's key, a process holds it until it ends.
    const AgentProcess* record = holding_ours(plan.running, run);
    if (!read && record == nullptr) continue;
    Holds holds = Holds::ours;
    if (record != nullptr) {
      holds = record->holds;
    } else if (run.agent != Agent::claude && !plan.since) {
      holds = Holds::untold;
    } else if (run.agent != Agent::claude && !started_since(*plan.since, run.boot, run.status.start_ticks)) {
      continue;
    } else if (!read->told) {
      holds = Holds::untold;
    }
    out.list.push_back(agent_process(run, read ? std::move(read->path) : record->reads, holds,
                                     cleanup_sends_to(look, agent, plan.plan, run)));
  }
  watch_named(look, out);
  return out;
}

std::vector<AgentProcess> records_left(const contract::process::ProcessSystem& processes,
                                       std::vector<AgentProcess> found,
                                       std::span<const AgentProcess> recorded, bool cleanup) {
  std::vector<AgentProcess> out = as_recorded(std::move(found));
  for (const AgentProcess& process : recorded) {
    if (cleanup && process.holds == Holds::users) continue;
    const bool named = std::ranges::any_of(out, [&](const AgentProcess& p) {
      return p.pid == process.pid && p.boot == process.boot && p.start_ticks == process.start_ticks;
    });
    if (!named && still_running(processes, process)) out.push_back(process);
  }
  return out;
}

void drop_ended(const contract::process::ProcessSystem& processes, LastAppliedState& state) {
  for (auto it = state.running.begin(); it != state.running.end();) {
    std::erase_if(it->second, [&](const AgentProcess& process) { return !still_running(processes, process); });
    it = it->second.empty() ? state.running.erase(it) : std::next(it);
  }
}

}  // namespace quorlane::agent
