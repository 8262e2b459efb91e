/*
 * Turns the engine's enums and records into fixed texts and JSON, and reads an agent's id back
 * from text. The name functions are the base: each maps an enumerator to a literal, and the
 * to_json overloads call them for enum members. The detection record's overload nests those for
 * recovery, cleanup, left files and running processes, so a change to one of these also shows in
 * the record. Nothing here keeps state between calls, so no order of calls is needed.
 */
#include "manager/agent/types.h"

#include <fmt/format.h>

namespace quorlane::agent {

std::string_view agent_id(Agent agent) {
  switch (agent) {
    case Agent::claude: return "claude";
    case Agent::opencode: return "opencode";
    case Agent::codex: return "codex";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can report an agent added without an id.
  return "";
}

std::string_view display_name(Agent agent) {
  switch (agent) {
    case Agent::claude: return "Claude Code";
    case Agent::opencode: return "opencode";
    case Agent::codex: return "Codex";
  }
  return "";
}

// Searches kAgents by the text agent_id writes, so the ids read and the ids written cannot drift
// apart. An agent missing from kAgents would have an id but never be found here. Empty text
// matches no agent.
std::optional<Agent> parse_agent(std::string_view id) {
  for (Agent a : kAgents) {
    if (agent_id(a) == id) return a;
  }
  return std::nullopt;
}

std::string_view mark_name(Mark mark) {
  switch (mark) {
    case Mark::router: return "router";
    case Mark::key: return "key";
    // Shares the final return, so a value outside the enumerators also reads as "provider", not as
    // empty text.
    case Mark::provider: break;
  }
  return "provider";
}

std::string_view sign_in_name(SignIn sign_in) {
  switch (sign_in) {
    case SignIn::given_back: return "given_back";
    case SignIn::sign_in_again: return "sign_in_again";
    // An empty text means there is nothing to tell, so a caller can test for emptiness instead of
    // comparing enumerators.
    case SignIn::none: break;
  }
  return "";
}

std::string_view codex_service_name(CodexService service) {
  switch (service) {
    case CodexService::stopped: return "stopped";
    case CodexService::stopping: return "stopping";
    case CodexService::running: return "running";
    case CodexService::none: break;
  }
  return "";
}

std::string_view holds_name(Holds holds) {
  switch (holds) {
    case Holds::users: return "users";
    case Holds::untold: return "untold";
    // As with marks, the fallback is a real name: an out-of-range value reads as "ours".
    case Holds::ours: break;
  }
  return "ours";
}

std::string_view process_end_name(ProcessEnd end) {
  switch (end) {
    case ProcessEnd::ended: return "ended";
    case ProcessEnd::ending: return "ending";
    case ProcessEnd::running: return "running";
    case ProcessEnd::none: break;
  }
  return "";
}

// Pid 4120 started at tick 98765 gives "4120:98765". The ticks tell a process from a later one
// that reuses its pid; the boot is not part of the text, so ids of different boots can coincide.
std::string AgentProcess::id() const { return fmt::format("{}:{}", pid, start_ticks); }

std::string_view format_name(Format format) {
  switch (format) {
    case Format::json: return "json";
    case Format::jsonc: return "jsonc";
    case Format::toml: return "toml";
  }
  return "";
}

std::string_view reason_name(RecoveryReason reason) {
  switch (reason) {
    case RecoveryReason::syntax_invalid: return "syntax_invalid";
    case RecoveryReason::unsupported_structure: return "unsupported_structure";
    case RecoveryReason::unreadable: return "unreadable";
    case RecoveryReason::oversized: return "oversized";
    case RecoveryReason::non_regular: return "non_regular";
    case RecoveryReason::linked: return "linked";
    case RecoveryReason::not_writable: return "not_writable";
    case RecoveryReason::parent_unavailable: return "parent_unavailable";
    case RecoveryReason::transaction_recovery_pending: return "transaction_recovery_pending";
    case RecoveryReason::writes_disabled: return "writes_disabled";
  }
  return "";
}

// Every other reason gives false, unsupported_structure included, although it too concerns what a
// file holds.
bool is_content_reason(RecoveryReason reason) {
  return reason == RecoveryReason::syntax_invalid || reason == RecoveryReason::unreadable ||
         reason == RecoveryReason::oversized || reason == RecoveryReason::non_regular;
}

std::string_view reason_name(CleanupUnavailableReason reason) {
  switch (reason) {
    case CleanupUnavailableReason::not_managed: return "not_managed";
    case CleanupUnavailableReason::model_state_invalid: return "model_state_invalid";
    case CleanupUnavailableReason::writes_disabled: return "writes_disabled";
  }
  return "";
}

namespace {

// Keeps the order and any repeats of the input. Both callers skip an empty list, so "reasons" is
// either absent or has at least one entry.
json::Value reasons_json(const std::vector<RecoveryReason>& reasons) {
  json::Array out;
  out.reserve(reasons.size());
  for (RecoveryReason r : reasons) out.emplace_back(reason_name(r));
  return out;
}

}  // namespace

json::Value to_json(const RecoveryFileState& file) {
  json::Value v = json::Object{};
  v.set("role", file.role);
  v.set("path", file.path);
  v.set("format", format_name(file.format));
  v.set("exists", file.exists);
  if (!file.reasons.empty()) v.set("reasons", reasons_json(file.reasons));
  return v;
}

json::Value to_json(const RecoveryState& recovery) {
  json::Value v = json::Object{};
  v.set("eligible", recovery.eligible);
  if (!recovery.reasons.empty()) v.set("reasons", reasons_json(recovery.reasons));
  json::Array files;
  files.reserve(recovery.files.size());
  for (const RecoveryFileState& f : recovery.files) files.push_back(to_json(f));
  // Written even when empty, unlike "reasons": a reader can count on the array being there.
  v.set("files", std::move(files));
  return v;
}

json::Value to_json(const CleanupState& cleanup) {
  json::Value v = json::Object{};
  v.set("managed", cleanup.managed);
  v.set("available", cleanup.available);
  if (cleanup.reason) v.set("reason", reason_name(*cleanup.reason));
  return v;
}

json::Value to_json(const State& state) {
  json::Value v = json::Object{};
  v.set("agent", agent_id(state.agent));
  v.set("name", state.name);
  v.set("detected", state.detected);
  v.set("command", state.command);
  v.set("path", state.path);
  // Members set under a condition are left out rather than written empty, null or false; a reader
  // must take absence as the default.
  if (!state.auth_path.empty()) v.set("auth_path", state.auth_path);
  v.set("format", format_name(state.format));
  v.set("exists", state.exists);
  v.set("writable", state.writable);
  v.set("configured", state.configured);
  v.set("invalid", state.invalid);
  if (state.migratable) v.set("migratable", true);
  v.set("recovery", to_json(state.recovery));
  v.set("cleanup", to_json(state.cleanup));
  if (state.refusal) {
    json::Value refusal = json::Object{};
    refusal.set("code", contract::protocol::wire_name(state.refusal->code));
    // An absent path or rule becomes empty text, so a refusal has both members in any case, while
    // "other" appears only when set.
    refusal.set("path", state.refusal->path.value_or(std::string()));
    refusal.set("rule", state.refusal->rule.value_or(std::string()));
    if (state.refusal->other) refusal.set("other", *state.refusal->other);
    v.set("refusal", std::move(refusal));
  }
  if (!state.left.empty()) {
    json::Array left;
    for (const LeftFile& file : state.left) left.push_back(to_json(file));
    v.set("left", std::move(left));
  }
  if (!state.switched.empty()) v.set("switched", state.switched);
  if (!state.running.empty()) {
    json::Array running;
    for (const AgentProcess& process : state.running) running.push_back(to_json(process));
    v.set("running", std::move(running));
  }
  return v;
}

json::Value to_json(const AgentProcess& process) {
  // Members in byte order of their names, "end" and "end_command" only once told.
  json::Object members{{"agent", json::Value(agent_id(process.agent))},
                       {"command", json::Value(process.command)}};
  // A process that ended gets "end" alone; one still ending or running also gets "end_command",
  // even if that text is empty.
  if (process.end != ProcessEnd::none) {
    members.push_back({"end", json::Value(process_end_name(process.end))});
    if (process.end != ProcessEnd::ended) members.push_back({"end_command", json::Value(process.end_command)});
  }
  // Appended after the optional members because "end" and "end_command" sort between "command" and
  // "holds"; adding these earlier would break the byte order. The temporary object lives until the
  // loop finishes, so its members can be moved out.
  for (auto& member : json::Object{{"holds", json::Value(holds_name(process.holds))},
                                   {"id", json::Value(process.id())},
                                   {"pid", json::Value(process.pid)},
                                   {"reads", json::Value(process.reads)},
                                   {"sends_to", json::Value(process.sends_to)},
                                   {"started", json::Value(process.started)}}) {
    members.push_back(std::move(member));
  }
  return json::Value(std::move(members));
}

// The marks keep the order of the record; nothing is sorted or merged here.
json::Value to_json(const LeftFile& file) {
  json::Array holds;
  for (Mark mark : file.holds) holds.emplace_back(mark_name(mark));
  return json::Value(
      json::Object{{"holds", json::Value(std::move(holds))}, {"path", json::Value(file.path)}});
}

std::string OperationError::debug_string() const {
  // Present text is quoted and an absent one is a bare none, so a path that reads none stays
  // distinct from no path. Quotes inside a text are not escaped, so the result is for people to
  // read, not to parse.
  const auto optional_text = [](const std::optional<std::string>& s) {
    return s ? fmt::format("\"{}\"", *s) : std::string("none");
  };
  return fmt::format("OperationError {{ code: {}, message: \"{}\", path: {}, rule: {}{} }}",
                     contract::protocol::wire_name(code), message, optional_text(path),
                     optional_text(rule), other ? ", other: " + optional_text(other) : "");
}

// Compares the whole name, case included; either of the two names is enough.
bool is_managed_provider_display_name(std::string_view name) {
  return name == "HalverineRouter" || name == "quorlane";
}

}  // namespace quorlane::agent

namespace quorlane::json {

// A value that is not a string gives a type error, and a string that names no agent gives a value
// error quoting it. The ids in that message are spelled out by hand and must be kept in step with
// kAgents.
std::expected<agent::Agent, Error> Codec<agent::Agent>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(type_error("a variant identifier", v));
  if (auto a = agent::parse_agent(v.as_string())) return *a;
  return std::unexpected(value_error(fmt::format(
      "unknown variant `{}`, expected one of `claude`, `opencode`, `codex`", v.as_string())));
}

}  // namespace quorlane::json
