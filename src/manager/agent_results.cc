#include "manager/agent_results.h"

#include <algorithm>

#include "contract/protocol.h"

namespace quorlane::manager::agent_results {
namespace {

using json::Array;
using json::Object;
using json::Value;

Value texts(const std::vector<std::string>& list) {
  Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return Value(std::move(out));
}

// Files a clean-up leaves as they are, each with what it holds of ours.
Value left_files(const std::vector<agent::LeftFile>& list) {
  Array out;
  for (const agent::LeftFile& file : list) out.push_back(agent::to_json(file));
  return Value(std::move(out));
}

// The members a clean-up leaves as the user set them, by file.
Value kept_files(const std::vector<agent::KeptFile>& list) {
  Array out;
  for (const agent::KeptFile& file : list) {
    out.push_back(Value(Object{{"members", texts(file.members)}, {"path", Value(file.path)}}));
  }
  return Value(std::move(out));
}

// What became of Codex's background services: {"command", "record", "service"}.
Value codex_services(const std::vector<agent::CodexServiceStop>& list) {
  Array out;
  for (const agent::CodexServiceStop& stop : list) {
    out.push_back(Value(Object{{"command", Value(stop.command)},
                               {"record", Value(stop.record)},
                               {"service", Value(agent::codex_service_name(stop.service))}}));
  }
  return Value(std::move(out));
}

// The files a clean-up asks about, on a volume nothing tells from the one written, or beneath a
// folder bound there that the record does not tell of ("shows": the folder it shows).
Value untold_files(const std::vector<agent::UntoldFile>& list) {
  Array out;
  for (const agent::UntoldFile& file : list) {
    Object entry{{"is", Value(agent::untold_name(file.is))},
                 {"path", Value(file.path)},
                 {"place", Value(file.place)}};
    if (!file.shows.empty()) entry.push_back({"shows", Value(file.shows)});
    out.push_back(Value(std::move(entry)));
  }
  return Value(std::move(out));
}

Value agent_word(agent::Agent a) { return Value(agent::agent_id(a)); }

// The agents' running processes an operation found, each with its id and what it holds.
Value processes(const std::vector<agent::AgentProcess>& list) {
  Array out;
  for (const agent::AgentProcess& process : list) out.push_back(agent::to_json(process));
  return Value(std::move(out));
}

// Adds `key` in its place among `object`'s sorted members: for the members written only when
// they say something.
void insert_sorted(Object& object, std::string_view key, Value value) {
  const auto at = std::ranges::find_if(object, [&](const json::Member& m) { return m.key > key; });
  object.insert(at, {std::string(key), std::move(value)});
}

// Codex's sign-in a write sets aside, as `key`, only when there is one.
void add_sign_in(Object& object, std::string_view key, agent::SignIn sign_in) {
  if (sign_in != agent::SignIn::none) {
    insert_sorted(object, key, Value(agent::sign_in_name(sign_in)));
  }
}

Value agents(const std::vector<agent::Agent>& list) {
  Array out;
  for (agent::Agent a : list) out.push_back(agent_word(a));
  return Value(std::move(out));
}

template <class Fragment>
Value fragment(const Fragment& f) {
  return Value(Object{{"agent", agent_word(f.agent)},
                      {"content", Value(f.content)},
                      {"format", Value(agent::format_name(f.format))},
                      {"path", Value(f.path)},
                      {"role", Value(f.role)}});
}

template <class Fragments>
Value fragments(const Fragments& list) {
  Array out;
  for (const auto& f : list) out.push_back(fragment(f));
  return Value(std::move(out));
}

// The members a planned-file and a state-file object share.
Object file_members(const agent::FilePreview& file) {
  return Object{{"backup_pattern", Value(file.backup_pattern)},
                {"backup_required", Value(file.backup_required)},
                {"backup_sensitive", Value(file.backup_sensitive)},
                {"format", Value(agent::format_name(file.format))},
                {"operation", Value(agent::operation_name(file.operation))},
                {"path", Value(file.path)},
                {"role", Value(file.role)}};
}

Value planned_file(const agent::AgentPreview& owner, const agent::FilePreview& file) {
  Object o = file_members(file);
  o.push_back({"agent", agent_word(owner.agent)});
  o.push_back({"mode", Value(agent::mode_name(owner.mode))});
  o.push_back({"preserves", texts(file.preserves)});
  o.push_back({"warning", Value(file.warning)});
  return Value(std::move(o));
}

Value optional_file(const std::optional<agent::FilePreview>& file) {
  return file ? map_file_preview(*file) : Value(nullptr);
}

Value written_state(const std::optional<agent::FileWriteStatus>& file) {
  if (!file) return Value(nullptr);
  return Value(Object{{"format", Value("json")},
                      {"operation", Value(agent::operation_name(file->operation))},
                      {"path", Value(file->path)},
                      {"role", Value("state")}});
}

// Per agent word, what `wrap` makes of its model ids.
template <class Wrap>
Value per_agent(const std::map<agent::Agent, std::vector<std::string>>& models, Wrap wrap) {
  Object out;
  for (const auto& [a, ids] : models) out.push_back({std::string(agent::agent_id(a)), wrap(ids)});
  return Value(std::move(out));
}

}  // namespace

Value model_config_value(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : Value(Object{});
}

Value map_models(const agent::ModelDiscovery& discovery, const std::vector<std::string>& models,
                 const agent::TrustedBinding& binding) {
  const agent::ModelsExisting& existing = discovery.existing;
  const agent::ModelsPreset& preset = discovery.preset;
  Value unavailable_agents = per_agent(preset.unavailable_models, [](const std::vector<std::string>& ids) {
    return Value(Object{{"code", Value(contract::protocol::wire_name(contract::protocol::ErrorCode::ModelNotAvailable))},
                        {"models", texts(ids)}});
  });
  return Value(Object{
      {"api_base_url", Value(binding.api_base_url)},
      {"catalog_token", Value(discovery.catalog_token)},
      {"existing", Value(Object{{"drifted_agents", agents(existing.drifted_agents)},
                                {"model_config", model_config_value(existing.model_config)},
                                {"unavailable_models", per_agent(existing.unavailable_models, texts)}})},
      {"models", texts(models)},
      {"preset", Value(Object{{"model_config", model_config_value(preset.model_config)},
                              {"unavailable_agents", std::move(unavailable_agents)}})},
      {"router_base_url", Value(binding.router_base_url)},
  });
}

Value map_render(const agent::RenderResult& render) {
  return Value(Object{{"fragments", fragments(render.fragments)},
                      {"model_config", model_config_value(render.model_config)}});
}

Value map_file_preview(const agent::FilePreview& file) {
  Object o = file_members(file);
  o.push_back({"warning", Value(file.backup_warning)});
  return Value(std::move(o));
}

Value map_preview(const agent::Preview& preview) {
  Array files;
  for (const agent::AgentPreview& a : preview.agents) {
    for (const agent::FilePreview& f : a.files) files.push_back(planned_file(a, f));
  }
  Array collisions;
  for (const agent::ManagedCollision& c : preview.managed_collisions) {
    collisions.push_back(agent::to_json(c));
  }
  Object mapped{{"drifted_agents", agents(preview.drifted_agents)},
                {"files", Value(std::move(files))},
                {"fragments", fragments(preview.fragments)},
                {"managed_collisions", Value(std::move(collisions))},
                {"managed_config_drift", Value(preview.managed_config_drift)},
                {"model_config", preview.model_config},
                {"requires_codex_auth_approval", Value(preview.requires_codex_auth_approval)},
                {"revision_token", Value(preview.revision_token)},
                {"state_backup", optional_file(preview.state_backup)},
                {"state_change", optional_file(preview.state_change)}};
  // Profiles that would send the key elsewhere, only when there are any.
  if (!preview.profile_warnings.empty()) {
    Array warnings;
    for (const agent::ProfileWarning& w : preview.profile_warnings) {
      warnings.push_back(Value(Object{{"agent", agent_word(w.agent)},
                                      {"host", Value(w.host)},
                                      {"path", Value(w.path)},
                                      {"profile", Value(w.profile)},
                                      {"provider", Value(w.provider)}}));
    }
    insert_sorted(mapped, "profile_warnings", Value(std::move(warnings)));
  }
  add_sign_in(mapped, "codex_sign_in", preview.codex_sign_in);
  // The running processes holding the user's key the write replaces, only when there are any.
  if (!preview.processes.empty()) insert_sorted(mapped, "processes", processes(preview.processes));
  return Value(std::move(mapped));
}

Value map_cleanup_preview(const agent::CleanupPreview& preview) {
  Array files;
  for (const agent::FilePreview& f : preview.files) files.push_back(map_file_preview(f));
  Object mapped{{"agent", agent_word(preview.agent)},
                {"files", Value(std::move(files))},
                {"managed_config_drift", Value(preview.managed_config_drift)},
                {"removed_paths", texts(preview.removed_paths)},
                {"revision_token", Value(preview.revision_token)},
                {"state_backup", optional_file(preview.state_backup)},
                {"state_change", optional_file(preview.state_change)}};
  // The settings among those removed where the user's value comes back, only when there are any.
  if (!preview.given_back.empty()) {
    insert_sorted(mapped, "given_back", texts(preview.given_back));
  }
  // The files the clean-up would leave holding marks of ours, only when there are any.
  if (!preview.left.empty()) insert_sorted(mapped, "left", left_files(preview.left));
  // The members it would leave as the user set them since the write, only when there are any.
  if (!preview.kept.empty()) insert_sorted(mapped, "kept", kept_files(preview.kept));
  // The user's address or key in this system's provider entry, which go with it, only when any.
  if (!preview.dropped.empty()) insert_sorted(mapped, "dropped", kept_files(preview.dropped));
  // The files on a volume nothing tells from the one written, which the user approves or not,
  // and the records it drops of files out of reach, only when there are any.
  if (!preview.untold.empty()) insert_sorted(mapped, "untold", untold_files(preview.untold));
  if (!preview.unreached.empty()) {
    insert_sorted(mapped, "unreached", left_files(preview.unreached));
  }
  // The files whose folder was moved away or removed, whose records stay, only when any.
  if (!preview.moved_away.empty()) {
    insert_sorted(mapped, "moved_away", left_files(preview.moved_away));
  }
  add_sign_in(mapped, "sign_in", preview.sign_in);
  // The running processes holding this system's key, only when there are any.
  if (!preview.processes.empty()) insert_sorted(mapped, "processes", processes(preview.processes));
  return Value(std::move(mapped));
}

Value map_write(const agent::WriteResult& result) {
  Array statuses;
  for (const agent::AgentWriteStatus& s : result.agents) {
    Object status{
        {"agent", agent_word(s.agent)},
        {"backups", texts(s.backups)},
        {"changed", texts(s.changed)},
        {"error_code", s.error_code ? Value(contract::protocol::wire_name(*s.error_code)) : Value(nullptr)},
        {"success", Value(s.success)}};
    // A clean-up's files left as they are, only when there are any.
    if (!s.left.empty()) insert_sorted(status, "left", left_files(s.left));
    if (!s.kept.empty()) insert_sorted(status, "kept", kept_files(s.kept));
    if (!s.dropped.empty()) insert_sorted(status, "dropped", kept_files(s.dropped));
    if (!s.unreached.empty()) insert_sorted(status, "unreached", left_files(s.unreached));
    if (!s.moved_away.empty()) insert_sorted(status, "moved_away", left_files(s.moved_away));
    add_sign_in(status, "sign_in", s.sign_in);
    // Codex's background services the write or clean-up stopped or tried to stop, each with its
    // record and the command that stops it: only when one was found.
    if (!s.codex_services.empty()) insert_sorted(status, "codex_services", codex_services(s.codex_services));
    // The running processes it found, each with what became of it: only when there are any.
    if (!s.processes.empty()) insert_sorted(status, "processes", processes(s.processes));
    statuses.push_back(Value(std::move(status)));
  }
  return Value(Object{{"agents", Value(std::move(statuses))},
                      {"state_backup", written_state(result.state_backup)},
                      {"state_change", written_state(result.state_change)},
                      {"transaction_id", Value(result.transaction_id)}});
}

}  // namespace quorlane::manager::agent_results
