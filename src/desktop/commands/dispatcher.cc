/*
 * Turns a page call into the run of a command body and a reply. A constant table gives each
 * command its argument shapes, its thread and its body; dispatch_text parses the raw text and
 * passes it to dispatch, which finds the row, checks and copies the arguments, and runs the body
 * in place or on the pool. Refused arguments, a missing state and the body's outcome all end in
 * the same reply callback. Returning false means that no body was found and nothing was replied.
 * Bodies may rely on the presence and type of the arguments their row names.
 */
#include "desktop/commands/dispatcher.h"

#include <array>
#include <set>
#include <utility>

#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "desktop/agent/model_config.h"
#include "desktop/agent/types.h"
#include "desktop/commands/bodies.h"
#include "desktop/shell/bridge.h"
#include "desktop/state/ipc_error.h"

namespace quorlane::desktop::commands {

namespace {

using enum ArgType;

// --- Argument shapes -------------------------------------------------------------------------

constexpr std::span<const Arg> kNone;
constexpr Arg kPort[] = {{"port", U16}};
constexpr Arg kOwner[] = {{"owner", Text}};
constexpr Arg kLimit[] = {{"limit", U16}};
constexpr Arg kVersion[] = {{"version", Text}};
constexpr Arg kApiKey[] = {{"apiKey", Text}};
constexpr Arg kEnabled[] = {{"enabled", Bool}};
constexpr Arg kVisible[] = {{"visible", Bool}};
constexpr Arg kLanguage[] = {{"language", Text}};
constexpr Arg kFlowId[] = {{"flowId", Text}};

constexpr Field kTokenFields[] = {{"confirmation_token", Text}};
// With both flags on, read_record takes the object {"confirmation_token": "x"} or the one-element
// list ["x"], and refuses an object with further keys.
constexpr Arg kTokenRequest[] = {{"request", Record, kTokenFields, true, true}};
constexpr Field kPeriodFields[] = {{"period", Text}};
constexpr Arg kPeriodRequest[] = {{"request", Record, kPeriodFields, true, true}};
constexpr Field kDirtyFields[] = {{"dirty", Bool}};
constexpr Arg kDirtyRequest[] = {{"request", Record, kDirtyFields, true}};
constexpr Field kConfirmedFields[] = {{"confirmed", Bool}};
constexpr Arg kConfirmedRequest[] = {{"request", Record, kConfirmedFields, true}};

// The agent requests and the model configuration: their owners' readers decide.
std::optional<std::string> reader_message(const json::Error& error) {
  // An error without a message of its own is described instead, so the refusal still carries a
  // reason.
  return error.message.empty() ? error.describe() : error.message;
}
// Used only as a test: the typed record is dropped, and read_args passes the JSON value itself on
// to the body.
template <class R>
std::optional<std::string> read_agent_request(const json::Value& value, const json::ByteArray&) {
  auto read = desktop::agent::read_request<R>(value);
  if (read) return std::nullopt;
  return reader_message(read.error());
}
std::optional<std::string> read_model_config(const json::Value& value, const json::ByteArray&) {
  auto read = desktop::model_config::read(value);
  if (read) return std::nullopt;
  return reader_message(read.error());
}
// Makes one argument row per request type, each with its own reader. Since read_args turns to the
// reader before it looks at the type or the fields, the empty field list here does not mean that
// the content goes unchecked.
template <class R>
constexpr Arg kAgentRequestArg[] = {{"request", Record, {}, false, false, read_agent_request<R>}};
constexpr auto& kAgentsRequest = kAgentRequestArg<desktop::agent::AgentModelsRequest>;
constexpr auto& kConfigRequest = kAgentRequestArg<desktop::agent::AgentConfigRequest>;
constexpr auto& kWriteRequest = kAgentRequestArg<desktop::agent::AgentWriteRequest>;
constexpr auto& kAgentRequest = kAgentRequestArg<desktop::agent::AgentCleanupPreviewRequest>;
constexpr auto& kCleanupWriteRequest = kAgentRequestArg<desktop::agent::AgentCleanupWriteRequest>;
constexpr Arg kConfigImport[] = {{"content", Text}, {"agents", TextList}, {"flowId", Text}};
constexpr Arg kConfigExport[] = {
    {"modelConfig", Record, {}, false, false, read_model_config}, {"agents", TextList}, {"flowId", Text}};

// The workbench requests are read whole by their records.
constexpr Arg kConversationRequest[] = {{"request", Any, {}, false, false, check_conversation_request}};
constexpr Arg kOptionsRequest[] = {{"request", Any, {}, false, false, check_options_request}};
// Readers receive the call's byte array next to the JSON value; read_args moves the bytes into
// Args only after the readers have run.
constexpr Arg kBytesRequest[] = {{"request", Any, {}, false, false, check_import_request}};
constexpr Arg kQuoteRequest[] = {{"request", Any, {}, false, false, check_quote_request}};
constexpr Arg kAssetRequest[] = {{"request", Any, {}, false, false, check_asset_request}};
constexpr Arg kSendRequest[] = {{"request", Any, {}, false, false, check_send_request}};
constexpr Arg kRegenerateRequest[] = {{"request", Any, {}, false, false, check_regenerate_request}};

// A Main body runs inside dispatch and holds up the calling thread until it returns, so a body
// that blocks belongs under Task, which goes through run_blocking.
constexpr Runs M = Runs::Main;
constexpr Runs T = Runs::Task;

// The commands in registration order. The agent and workbench rows get their bodies with their
// subsystems; until then they are answered as unknown.
const Command kCommands[] = {
    {"identity_status", kNone, T, identity_status},
    {"identity_connect", kNone, T, identity_connect},
    {"identity_renew", kNone, T, identity_renew},
    {"identity_disconnect", kNone, T, identity_disconnect},
    {"router_status", kNone, T, router_status},
    {"router_listen_config", kNone, M, router_listen_config},
    {"router_set_listen_override", kPort, T, router_set_listen_override},
    {"router_clear_listen_override", kNone, T, router_clear_listen_override},
    {"router_start", kOwner, T, router_start},
    {"router_stop", kNone, T, router_stop},
    {"router_inspect_occupant", kNone, T, router_inspect_occupant},
    {"router_force_terminate_occupant", kTokenRequest, T, router_force_terminate_occupant},
    {"router_cancel_release_observation", kNone, T, router_cancel_release_observation},
    {"router_health", kNone, T, router_health},
    {"poll_snapshot", kNone, T, poll_snapshot},
    {"router_logs", kLimit, T, router_logs},
    {"app_logs", kLimit, M, app_logs},
    {"component_versions", kNone, T, component_versions},
    {"update_check", kNone, T, update_check},
    {"update_install", kVersion, T, update_install},
    {"diagnostics_collect", kNone, T, diagnostics_collect},
    {"diagnostics_snapshot", kNone, M, diagnostics_snapshot},
    {"export_support_bundle", kNone, T, export_support_bundle},
    {"open_github_releases", kNone, M, open_github_releases},
    {"open_log_location", kNone, M, open_log_location},
    {"agent_detect", kNone, T, agent_detect},
    {"agent_models", kAgentsRequest, T, agent_models},
    {"agent_render", kConfigRequest, T, agent_render},
    {"agent_preview", kConfigRequest, T, agent_preview},
    {"agent_write", kWriteRequest, T, agent_write},
    {"agent_cleanup_preview", kAgentRequest, T, agent_cleanup_preview},
    {"agent_cleanup_write", kCleanupWriteRequest, T, agent_cleanup_write},
    {"agent_model_flow_destroy", kFlowId, T, agent_model_flow_destroy},
    {"agent_model_config_import", kConfigImport, T, agent_model_config_import},
    {"agent_model_config_export", kConfigExport, T, agent_model_config_export},
    {"get_credential", kNone, T, get_credential},
    {"save_credential", kApiKey, T, save_credential},
    {"delete_credential", kNone, T, delete_credential},
    {"apikey_usage", kPeriodRequest, T, apikey_usage},
    {"autostart_get", kNone, M, autostart_get, Failures::Message},
    {"autostart_set", kEnabled, M, autostart_set, Failures::Message},
    {"prepare_for_uninstall", kNone, M, prepare_for_uninstall, Failures::Message},
    {"desktop_paths", kNone, M, desktop_paths},
    {"window_visibility", kVisible, T, window_visibility},
    {"set_native_language", kLanguage, M, set_native_language},
    {"set_agent_draft_dirty", kDirtyRequest, M, set_agent_draft_dirty},
    {"resolve_app_quit", kConfirmedRequest, M, resolve_app_quit},
    {"workbench_readiness", kNone, T, workbench_readiness},
    {"workbench_refresh_catalogs", kNone, T, workbench_refresh_catalogs},
    {"workbench_list", kNone, T, workbench_list},
    {"workbench_create", kNone, T, workbench_create},
    {"workbench_select", kConversationRequest, T, workbench_select},
    {"workbench_delete", kConversationRequest, T, workbench_delete},
    {"workbench_set_options", kOptionsRequest, T, workbench_set_options},
    {"workbench_pick_reference", kNone, T, workbench_pick_reference},
    {"workbench_import_bytes", kBytesRequest, T, workbench_import_bytes},
    {"workbench_quote_asset", kQuoteRequest, T, workbench_quote_asset},
    {"workbench_send", kSendRequest, T, workbench_send},
    {"workbench_regenerate", kRegenerateRequest, T, workbench_regenerate},
    {"workbench_cancel", kNone, T, workbench_cancel},
    {"workbench_save_asset", kAssetRequest, T, workbench_save_asset},
    {"workbench_rebuild", kNone, T, workbench_rebuild},
};

// --- Reading arguments -------------------------------------------------------------------------

// The first member name repeated in any object within `value`, or null.
const std::string* repeated_key(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (const std::string* key = repeated_key(element)) return key;
    }
  } else if (value.is_object()) {
    // Each object gets its own set, so {"a": {"b": 1}, "b": 2} is fine while {"a": {"b": 1, "b":
    // 2}} reports b.
    std::set<std::string_view> seen;
    for (const json::Member& member : value.as_object()) {
      // The pointer leads into `value` and is good only while that value lives; callers copy the
      // name into their message at once.
      if (!seen.insert(member.key).second) return &member.key;
      if (const std::string* key = repeated_key(member.value)) return key;
    }
  }
  return nullptr;
}

// Why `value` is not of `type`, or empty.
std::string type_fault(const json::Value& value, ArgType type) {
  switch (type) {
    case Text:
      return value.is_string() ? "" : "expected a text";
    case Bool:
      return value.is_bool() ? "" : "expected a boolean";
    case U16: {
      if (value.is_number()) {
        // Reads the number's text as an unsigned 64-bit integer before the range test, so 65536 is
        // refused rather than wrapped to 0.
        auto n = json::parse_u64(value.number_text());
        if (n && *n <= 0xFFFF) return "";
      }
      return "expected an integer from 0 to 65535";
    }
    case TextList:
      if (value.is_array()) {
        // An empty list passes, as no element speaks against it.
        bool all = true;
        for (const json::Value& e : value.as_array()) all = all && e.is_string();
        if (all) return "";
      }
      return "expected a list of texts";
    case Record:
      return value.is_object() ? "" : "expected an object";
    // Accepts whatever is given; the rows that use this type leave the decision to their reader.
    case Any:
      return "";
  }
  return "unexpected value";
}

// The record argument `arg` read from `value` (a one-element positional form unwrapped), or why
// it is refused.
std::expected<json::Value, std::string> read_record(const Arg& arg, const json::Value& value) {
  // Pairs list items with fields by position, then checks the result as an ordinary record: ["7d"]
  // for apikey_usage becomes {"period": "7d"}. The second call receives an object, so the
  // recursion stops there.
  if (arg.positional && value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() != arg.fields.size()) return std::unexpected(std::string("wrong number of positional fields"));
    json::Object record;
    for (std::size_t i = 0; i < items.size(); ++i) record.push_back({std::string(arg.fields[i].key), items[i]});
    return read_record(arg, json::Value(std::move(record)));
  }
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  // Comes before the field lookups, because find returns a single member and would hide the other
  // one of the same name.
  if (const std::string* key = repeated_key(value)) return std::unexpected("repeated key " + *key);
  for (const Field& field : arg.fields) {
    const json::Value* v = value.find(field.key);
    if (v == nullptr) return std::unexpected("missing key " + std::string(field.key));
    // A null allowed here stays in the record, so the body has to expect it.
    if (field.nullable && v->is_null()) continue;
    if (std::string fault = type_fault(*v, field.type); !fault.empty()) {
      return std::unexpected(std::string(field.key) + ": " + fault);
    }
  }
  // Without this flag, unknown keys are not refused and reach the body, since the whole value is
  // returned rather than the listed fields alone.
  if (arg.strict) {
    for (const json::Member& member : value.as_object()) {
      bool known = false;
      for (const Field& field : arg.fields) known = known || member.key == field.key;
      if (!known) return std::unexpected("unknown key " + member.key);
    }
  }
  return value;
}

// Checks the given object against the command's row and copies out the arguments it names. The
// first fault ends the reading with the text for the page. Arguments the row does not name are not
// refused; they are simply left out of the result. `bytes` is moved from only on success.
std::expected<Args, std::string> read_args(const Command& command, const json::Value& given,
                                           json::ByteArray& bytes) {
  if (!given.is_object()) return std::unexpected(invalid_argument_text(command.name, "args", "expected an object"));
  std::set<std::string_view> seen;
  // Covers every top-level name, even one the row does not use: {"limit": 5, "limit": 9} is
  // refused instead of one value being picked.
  for (const json::Member& member : given.as_object()) {
    if (!seen.insert(member.key).second) {
      return std::unexpected(invalid_argument_text(command.name, member.key, "repeated key"));
    }
  }
  json::Object read;
  for (const Arg& arg : command.args) {
    const json::Value* v = given.find(arg.key);
    if (v == nullptr) return std::unexpected(invalid_argument_text(command.name, arg.key, "missing"));
    // A reader replaces the type and field checks below, but repeated keys are ruled out first, so
    // it does not have to choose between two values.
    if (arg.reader != nullptr) {
      if (const std::string* key = repeated_key(*v)) {
        return std::unexpected(invalid_argument_text(command.name, arg.key, "repeated key " + *key));
      }
      if (auto fault = arg.reader(*v, bytes)) return std::unexpected(invalid_argument_text(command.name, arg.key, *fault));
      read.push_back({std::string(arg.key), *v});
      continue;
    }
    // A record with listed fields may come back in another form than it was given, so the checked
    // result is stored and not the original value.
    if (arg.type == Record && !arg.fields.empty()) {
      auto record = read_record(arg, *v);
      if (!record) return std::unexpected(invalid_argument_text(command.name, arg.key, record.error()));
      read.push_back({std::string(arg.key), std::move(*record)});
      continue;
    }
    if (std::string fault = type_fault(*v, arg.type); !fault.empty()) {
      return std::unexpected(invalid_argument_text(command.name, arg.key, fault));
    }
    if (const std::string* key = repeated_key(*v)) {
      return std::unexpected(invalid_argument_text(command.name, arg.key, "repeated key " + *key));
    }
    read.push_back({std::string(arg.key), *v});
  }
  return Args(std::move(read), std::move(bytes));
}

// --- Running -----------------------------------------------------------------------------------

shell::InvokeResult answer(const Command& command, Outcome outcome) {
  if (outcome) return {true, std::move(*outcome)};
  // Rows marked Message answer a failure with a bare string; the others answer with the page value
  // built by IpcError. The page tells success from failure by the leading flag, not by the value's
  // shape.
  if (command.failures == Failures::Message) return {false, json::Value(outcome.error().message())};
  return {false, IpcError::from(std::move(outcome.error())).to_page_value()};
}

shell::InvokeResult run(const Command& command, Context& ctx, const Args& args) {
  return answer(command, command.body(ctx, args));
}

}  // namespace

// --- Texts -------------------------------------------------------------------------------------

std::string unknown_command_text(std::string_view command) { return shell::unknown_command_text(command); }

// For a missing limit this gives "invalid argument limit of command app_logs: missing".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid argument ";
  out += key;
  out += " of command ";
  out += command;
  out += ": ";
  out += reason;
  return out;
}

std::string state_not_ready_text(std::string_view command) {
  return "application state is not ready for command " + std::string(command);
}

// --- Args --------------------------------------------------------------------------------------

Args::~Args() {
  // Arguments can hold a secret, such as the `apiKey` of save_credential, so each value is wiped
  // when the call's arguments go away.
  for (json::Member& member : object_) secret::wipe(member.value);
}

// The reference points into this object and must not outlive it. An absent key gives a shared
// default value, kept for the life of the process so that the reference stays valid during
// shutdown.
const json::Value& Args::value(std::string_view key) const {
  for (const json::Member& member : object_) {
    if (member.key == key) return member.value;
  }
  static const json::Value& null = never_destroyed<json::Value>();
  return null;
}
// This and the other typed readers do not check the type: use them only with a key of the
// command's own row and the type declared there, which read_args has verified.
const std::string& Args::text(std::string_view key) const { return value(key).as_string(); }
bool Args::boolean(std::string_view key) const { return value(key).as_bool(); }
std::uint16_t Args::u16(std::string_view key) const {
  // The cast loses nothing, because type_fault let through only numbers up to 65535.
  return static_cast<std::uint16_t>(json::parse_u64(value(key).number_text()).value_or(0));
}
std::vector<std::string> Args::texts(std::string_view key) const {
  std::vector<std::string> out;
  for (const json::Value& e : value(key).as_array()) out.push_back(e.as_string());
  return out;
}
const json::Value& Args::record(std::string_view key) const { return value(key); }

// --- The table and the entry -------------------------------------------------------------------

std::span<const Command> commands() { return kCommands; }

// Names are matched exactly. The result points into the constant table, so a task may keep it
// after dispatch has returned.
const Command* find(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

json::ReadOptions argument_read_options() {
  json::ReadOptions options;
  options.max_bytes = kMaxArgumentBytes;
  options.max_depth = kMaxArgumentDepth;
  // Repeated names are kept by the parser so that read_args can see them and refuse the call;
  // dropping them here would make those checks useless.
  options.duplicates = json::Duplicates::Keep;
  return options;
}

// False leaves the invocation's reply untouched, so the caller still has to answer. True means
// that the reply has been made or has gone with the task, and the caller must not reply again. By
// then the invocation's arguments have been wiped.
bool dispatch(shell::App& app, shell::Shell& shell, shell::Invocation& invocation) {
  const Command* command = find(invocation.command);
  if (command == nullptr || command->body == nullptr) return false;
  auto args = read_args(*command, invocation.args, invocation.bytes);
  // The body works on the copy just read; the page's own is not kept.
  secret::wipe(invocation.args);
  if (!args) {
    invocation.reply({false, json::Value(std::move(args.error()))});
    return true;
  }
  // Fetched after the arguments are read, so a malformed call is told about its arguments even
  // while the state is not ready.
  auto state = app.shared_state();
  if (!state) {
    invocation.reply({false, json::Value(state_not_ready_text(command->name))});
    return true;
  }
  if (command->runs == Runs::Main) {
    Context ctx{app, std::move(state), shell};
    invocation.reply(run(*command, ctx, *args));
    return true;
  }
  // The invocation may be gone once dispatch returns, as it is a local of dispatch_text, so the
  // task takes the state, arguments and reply with it. `app` and `shell` are held by reference and
  // must outlive the task. The lambda is mutable because the state and the reply are moved out of
  // it.
  app.run_blocking([command, &app, &shell, state = std::move(state), args = std::move(*args),
                    reply = std::move(invocation.reply)]() mutable {
    Context ctx{app, std::move(state), shell};
    // Held through a shared pointer so that the posted lambda, which is not mutable, can still
    // move the result out, and copying that lambda would not copy the result.
    auto result = std::make_shared<shell::InvokeResult>(run(*command, ctx, args));
    // The reply is handed to the shell instead of being called on the pool thread.
    shell.post([reply = std::move(reply), result] { reply(std::move(*result)); });
  });
  return true;
}

bool dispatch_text(shell::App& app, shell::Shell& shell, std::string command, std::string_view args_text,
                   shell::Reply reply) {
  // Looked up before parsing, so the text of an unknown command is never parsed and the answer is
  // false even if that text is malformed.
  const Command* row = find(command);
  if (row == nullptr || row->body == nullptr) return false;
  json::ByteArray bytes;
  json::ReadOptions options = argument_read_options();
  // For this one command the parser is given places where byte arrays may stand and a buffer to
  // put them in. `bytes` has to outlive the parse, as the options hold its address.
  if (command == shell::kByteArrayCommand) {
    options.byte_arrays = shell::kByteArrayPointers;
    options.byte_array = &bytes;
  }
  auto parsed = json::parse(args_text, options);
  if (!parsed || !parsed->is_object()) {
    // Two faults share this reply: text that does not parse gives the parser's description, and
    // valid JSON of another kind, such as [1], gives "expected an object".
    reply({false, json::Value(invalid_argument_text(command, "args",
                                                    parsed ? "expected an object" : parsed.error().describe()))});
    return true;
  }
  // `command` is moved only here, after its last use above; dispatch finds the row again from the
  // invocation's copy.
  shell::Invocation invocation{std::move(command), std::move(*parsed), std::move(reply), std::move(bytes)};
  return dispatch(app, shell, invocation);
}

}  // namespace quorlane::desktop::commands
