/*
 * Turns a plan's in-memory records into the names, JSON and summaries shown or signed elsewhere.
 * The name functions supply fixed texts, and revision_files uses operation_name for its entries.
 * result_for_plan and revision_files both walk the plan's files in order but split them
 * differently: the first groups them by agent and sets the state file apart, the second drops the
 * state file. Nothing here changes a plan or touches the disk.
 */
#include "manager/agent/plan.h"
#include "manager/agent/walk.h"

#include <algorithm>


namespace quorlane::agent {

std::string_view mode_name(ConfigMode mode) {
  return mode == ConfigMode::rebuild ? "rebuild" : "merge";
}

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::create: return "create";
    case Operation::replace: return "replace";
    case Operation::delete_: return "delete";
    case Operation::preserve: return "preserve";
    case Operation::backup: return "backup";
    case Operation::unchanged: return "unchanged";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "create";
}

std::string_view scope_name(JournalScope scope) {
  return scope == JournalScope::manager_state ? "manager_state" : "agent";
}

// Keys come out in ascending order whichever optional ones are left out, so a new key belongs at
// its sorted place.
json::Value to_json(const ManagedCollision& collision) {
  json::Object out{{"action", json::Value(collision.action)},
                   {"agent", json::Value(agent_id(collision.agent))}};
  if (!collision.file.empty()) out.push_back({"file", json::Value(collision.file)});
  if (collision.found) out.push_back({"found", *collision.found});
  if (!collision.hidden.empty()) out.push_back({"hidden", json::Value(collision.hidden)});
  out.push_back({"path", json::Value(collision.path)});
  out.push_back({"type", json::Value(collision.type)});
  if (collision.written) out.push_back({"written", *collision.written});
  return json::Value(std::move(out));
}

namespace {

// The backup paths stay empty and `changed` and `restored` stay false, because nothing has been
// executed yet.
FileWriteStatus planned_status(const PlannedFile& file) {
  FileWriteStatus status;
  status.path = file.target_path;
  status.operation = file.operation;
  return status;
}

}  // namespace

WriteResult result_for_plan(std::string transaction_id, const WritePlan& plan) {
  WriteResult result;
  result.transaction_id = std::move(transaction_id);
  for (Agent agent : plan.agents) {
    AgentWriteStatus status;
    status.agent = agent;
    for (const PlannedFile& file : plan.files) {
      // A file without an agent equals none, so the state file never lands in an agent's list.
      if (file.agent == agent) {
        status.files.push_back(planned_status(file));
      }
    }
    result.agents.push_back(std::move(status));
  }
  const auto state = std::ranges::find(plan.files, JournalScope::manager_state, &PlannedFile::scope);
  if (state != plan.files.end()) {
    result.state_change = planned_status(*state);
  }
  return result;
}

std::vector<std::string> unique_warnings(std::vector<std::string> warnings) {
  // Sorting must come before `unique`, which drops only adjacent repeats: {"b", "", "a", "b"}
  // becomes {"a", "b"}.
  std::erase(warnings, std::string());
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  return warnings;
}

std::vector<modelconfig::RevisionFile> revision_files(std::span<const PlannedFile> files) {
  std::vector<modelconfig::RevisionFile> out;
  for (const PlannedFile& file : files) {
    // The agent is dereferenced below, so an entry without one must be skipped here.
    if (file.scope != JournalScope::agent || !file.agent) continue;
    modelconfig::RevisionFile entry;
    entry.agent = *file.agent;
    entry.role = file.role;
    entry.format = std::string(format_name(file.format));
    entry.source_path = clean_path(file.source_path);
    entry.target_path = clean_path(file.target_path);
    // The flag wins over the planned operation: a replace marked unchanged is entered as
    // "unchanged".
    entry.operation =
        std::string(operation_name(file.unchanged ? Operation::unchanged : file.operation));
    entry.backup_required = file.backup_required;
    if (file.backup_required && !file.backup_source.empty()) {
      entry.backup_source = clean_path(file.backup_source);
    }
    entry.source_revision = file.source_revision;
    entry.target_revision = file.target_revision;
    entry.companion_exists = file.companion_exists;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Agent> unique_kinds(std::span<const Agent> agents) {
  return modelconfig::normalize_agents(agents);
}

}  // namespace quorlane::agent
