/*
 * Maps the page's requests and the manager's answers between JSON and records, and writes the
 * records as compact JSON text for the replies. Each json_schema() holds one table of keys, built
 * on its first call, which says what may be missing and whether unknown keys are refused. An
 * answer is read through its table into a record, and an append_json overload then writes the
 * record through ObjectWriter, nested records included. The two sides are separate: a key added to
 * a table reaches the page only when the matching append_json writes it too.
 */
#include "desktop/agent/types.h"

#include <cstdio>
#include <utility>

#include "common/never_destroyed.h"
#include "common/uuid.h"

namespace quorlane::desktop::agent {

namespace {

// The page's requests and the manager's strict answers: unknown keys refused.
template <class R>
constexpr typename json::Schema<R>::Options kStrict{json::Unknown::Refuse, json::Positional::Short};
// The manager's lenient answers: unknown keys skipped with their values.
template <class R>
constexpr typename json::Schema<R>::Options kLenient{json::Unknown::Skip, json::Positional::Short};

}  // namespace

// --- Requests ----------------------------------------------------------------------------------

const json::Schema<AgentModelsRequest>& AgentModelsRequest::json_schema() {
  // A local static is set up once, on the first call, even when several threads arrive together;
  // later calls return the same table. Building it inside the function also avoids any dependence
  // on the order in which globals of different source files are set up. The other schemas follow
  // the same pattern.
  static const auto& s = never_destroyed(json::Schema<AgentModelsRequest>(
      "AgentModelsRequest", {json::required("agents", &AgentModelsRequest::agents)},
      kStrict<AgentModelsRequest>));
  return s;
}

const json::Schema<AgentConfigRequest>& AgentConfigRequest::json_schema() {
  using R = AgentConfigRequest;
  // Only modes may be left out. With the strict options a misspelt "modes" is refused as an
  // unknown key instead of passing silently as an absent one.
  static const auto& s = never_destroyed(json::Schema<R>("AgentConfigRequest",
                                 {
                                     json::required("agents", &R::agents),
                                     json::required("flow_id", &R::flow_id),
                                     json::required("catalog_token", &R::catalog_token),
                                     json::required("model_config", &R::model_config),
                                     json::optional("modes", &R::modes),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentWriteRequest>& AgentWriteRequest::json_schema() {
  using R = AgentWriteRequest;
  // The three approvals are required, so a request that omits one fails to read and is not taken
  // as an answer to the question. Only end_processes may be missing, in which case the member
  // keeps the value a new record has.
  static const auto& s = never_destroyed(json::Schema<R>(
      "AgentWriteRequest",
      {
          json::required("agents", &R::agents),
          json::required("flow_id", &R::flow_id),
          json::required("catalog_token", &R::catalog_token),
          json::required("model_config", &R::model_config),
          json::required("revision_token", &R::revision_token),
          json::required("approve_managed_overwrite", &R::approve_managed_overwrite),
          json::required("approve_codex_auth_change", &R::approve_codex_auth_change),
          json::required("approve_rebuild", &R::approve_rebuild),
          json::defaulted("end_processes", &R::end_processes),
      },
      kStrict<R>));
  return s;
}

const json::Schema<AgentCleanupPreviewRequest>& AgentCleanupPreviewRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentCleanupPreviewRequest>(
      "AgentCleanupPreviewRequest", {json::required("agent", &AgentCleanupPreviewRequest::agent)},
      kStrict<AgentCleanupPreviewRequest>));
  return s;
}

const json::Schema<AgentCleanupWriteRequest>& AgentCleanupWriteRequest::json_schema() {
  using R = AgentCleanupWriteRequest;
  // Here approve_untold_storage is defaulted although approve_managed_overwrite is required: a
  // request without it still reads, with the value a new record has.
  static const auto& s = never_destroyed(json::Schema<R>(
      "AgentCleanupWriteRequest",
      {
          json::required("agent", &R::agent),
          json::required("revision_token", &R::revision_token),
          json::required("approve_managed_overwrite", &R::approve_managed_overwrite),
          json::defaulted("approve_untold_storage", &R::approve_untold_storage),
          json::defaulted("end_processes", &R::end_processes),
      },
      kStrict<R>));
  return s;
}

json::Value to_params(const AgentCleanupPreviewRequest& request) {
  // Uses the same table that reads the page's request, so the manager receives the key names the
  // page sent. Renaming a key there changes both sides at once.
  return AgentCleanupPreviewRequest::json_schema().write(request);
}

json::Value to_params(const AgentCleanupWriteRequest& request) {
  return AgentCleanupWriteRequest::json_schema().write(request);
}

std::optional<std::string> parse_flow_id(std::string_view text) {
  auto bytes = uuid::parse(text);
  // Byte 6 holds the version in its upper four bits. A byte of 0x4A gives 0x4A >> 4 = 4 and is
  // accepted; 0x1A gives 1 and yields nothing, just like a text that does not parse.
  if (!bytes || ((*bytes)[6] >> 4) != 4) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 digits and four hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // Each byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 produce groups of 8, 4,
    // 4, 4 and 12 digits. Whatever form the text came in, the result has this one lower-case form,
    // so two spellings of the same identifier compare equal afterwards.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Upper half first: 0xA7 becomes "a7".
    out.push_back(kHex[(*bytes)[i] >> 4]);
    out.push_back(kHex[(*bytes)[i] & 0xF]);
  }
  return out;
}

// --- The manager's answers -----------------------------------------------------------------------

const json::Schema<AgentFileEffect>& AgentFileEffect::json_schema() {
  using R = AgentFileEffect;
  // Four keys are required and the other eight fall back to the values of a new record, yet
  // append_json writes all twelve. The options are strict, so a key that the manager starts to
  // send must be added here first, or the whole answer stops reading.
  static const auto& s = never_destroyed(json::Schema<R>("AgentFileEffect",
                                 {
                                     json::defaulted("agent", &R::agent),
                                     json::defaulted("mode", &R::mode),
                                     json::required("path", &R::path),
                                     json::required("role", &R::role),
                                     json::required("format", &R::format),
                                     json::required("operation", &R::operation),
                                     json::defaulted("backup_path", &R::backup_path),
                                     json::defaulted("backup_required", &R::backup_required),
                                     json::defaulted("backup_pattern", &R::backup_pattern),
                                     json::defaulted("backup_sensitive", &R::backup_sensitive),
                                     json::defaulted("preserves", &R::preserves),
                                     json::defaulted("warning", &R::warning),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentFragment>& AgentFragment::json_schema() {
  using R = AgentFragment;
  // All five keys are required, but unknown ones are skipped, so the manager can add to a fragment
  // without breaking this reader.
  static const auto& s = never_destroyed(json::Schema<R>("AgentFragment",
                                 {
                                     json::required("agent", &R::agent),
                                     json::required("role", &R::role),
                                     json::required("path", &R::path),
                                     json::required("format", &R::format),
                                     json::required("content", &R::content),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<ManagedCollision>& ManagedCollision::json_schema() {
  using R = ManagedCollision;
  // The first four keys identify the collision and what is done about it; the other four may be
  // absent. found and written hold free JSON and are optional members, which append_json has to
  // fill in when it writes them.
  static const auto& s = never_destroyed(json::Schema<R>("ManagedCollision",
                                 {
                                     json::required("agent", &R::agent),
                                     json::required("path", &R::path),
                                     json::required("type", &R::type),
                                     json::required("action", &R::action),
                                     json::defaulted("file", &R::file),
                                     json::defaulted("found", &R::found),
                                     json::defaulted("written", &R::written),
                                     json::defaulted("hidden", &R::hidden),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentLeftFile>& AgentLeftFile::json_schema() {
  using R = AgentLeftFile;
  static const auto& s = never_destroyed(json::Schema<R>("AgentLeftFile",
                                 {
                                     json::required("path", &R::path),
                                     json::required("holds", &R::holds),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentUntoldFile>& AgentUntoldFile::json_schema() {
  using R = AgentUntoldFile;
  // shows is the one key that may be missing, and append_json leaves it out again when it is
  // empty.
  static const auto& s = never_destroyed(json::Schema<R>("AgentUntoldFile",
                                 {
                                     json::required("path", &R::path),
                                     json::required("place", &R::place),
                                     json::required("is", &R::is),
                                     json::defaulted("shows", &R::shows),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentKeptFile>& AgentKeptFile::json_schema() {
  using R = AgentKeptFile;
  static const auto& s = never_destroyed(json::Schema<R>("AgentKeptFile",
                                 {
                                     json::required("path", &R::path),
                                     json::required("members", &R::members),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentCodexService>& AgentCodexService::json_schema() {
  using R = AgentCodexService;
  static const auto& s = never_destroyed(json::Schema<R>("AgentCodexService",
                                 {
                                     json::required("service", &R::service),
                                     json::required("record", &R::record),
                                     json::required("command", &R::command),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentProcess>& AgentProcess::json_schema() {
  using R = AgentProcess;
  // Seven keys are required. The last three may be absent, and append_json does not treat them
  // alike: an empty sends_to is still written, an empty end or end_command is not.
  static const auto& s = never_destroyed(json::Schema<R>("AgentProcess",
                                 {
                                     json::required("agent", &R::agent),
                                     json::required("pid", &R::pid),
                                     json::required("id", &R::id),
                                     json::required("started", &R::started),
                                     json::required("command", &R::command),
                                     json::required("reads", &R::reads),
                                     json::required("holds", &R::holds),
                                     json::defaulted("sends_to", &R::sends_to),
                                     json::defaulted("end", &R::end),
                                     json::defaulted("end_command", &R::end_command),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentWriteStatus>& AgentWriteStatus::json_schema() {
  using R = AgentWriteStatus;
  // Only agent and success are required, so a short status from the manager still reads.
  // error_code needs a field written by hand because it accepts null; its writer gives text in
  // every case, so a null that was read is not written back as null.
  static const auto& s = never_destroyed(json::Schema<R>(
      "AgentWriteStatus",
      {
          json::required("agent", &R::agent),
          json::required("success", &R::success),
          json::defaulted("changed", &R::changed),
          json::defaulted("backups", &R::backups),
          // Null reads as the empty text, the same as a missing key.
          json::Field<R>{"error_code", json::Presence::Defaulted,
                         [](R& r, const json::Value& v) -> std::expected<void, json::Error> {
                           // Succeeds without assigning, so the member keeps what it held. That is
                           // the empty text only because the record being filled is a new one.
                           if (v.is_null()) return {};
                           // Anything other than null must be a string; for a number or an object
                           // the codec's own error is passed on.
                           auto text = json::Codec<std::string>::read(v);
                           if (!text) return std::unexpected(std::move(text.error()));
                           r.error_code = std::move(*text);
                           return {};
                         },
                         [](const R& r) -> std::optional<json::Value> { return json::Value(r.error_code); }},
          json::defaulted("left", &R::left),
          json::defaulted("sign_in", &R::sign_in),
          json::defaulted("kept", &R::kept),
          json::defaulted("dropped", &R::dropped),
          json::defaulted("unreached", &R::unreached),
          json::defaulted("codex_services", &R::codex_services),
          json::defaulted("processes", &R::processes),
          json::defaulted("moved_away", &R::moved_away),
      },
      kStrict<R>));
  return s;
}

const json::Schema<AgentWriteResult>& AgentWriteResult::json_schema() {
  using R = AgentWriteResult;
  // Both state keys may be absent from the answer, but append_json writes them as null, so the
  // page finds them in every reply.
  static const auto& s = never_destroyed(json::Schema<R>("AgentWriteResult",
                                 {
                                     json::required("transaction_id", &R::transaction_id),
                                     json::required("agents", &R::agents),
                                     json::optional("state_change", &R::state_change),
                                     json::optional("state_backup", &R::state_backup),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentPreview>& AgentPreview::json_schema() {
  using R = AgentPreview;
  // The drift flag is required while the list of drifted agents is not: an answer carrying only
  // the flag still reads, and the page then gets an empty list. Unknown keys are skipped, unlike
  // in the cleanup preview further down.
  static const auto& s = never_destroyed(json::Schema<R>(
      "AgentPreview",
      {
          json::required("revision_token", &R::revision_token),
          json::required("model_config", &R::model_config),
          json::required("fragments", &R::fragments),
          json::defaulted("files", &R::files),
          json::required("managed_config_drift", &R::managed_config_drift),
          json::defaulted("drifted_agents", &R::drifted_agents),
          json::defaulted("managed_collisions", &R::managed_collisions),
          json::required("requires_codex_auth_approval", &R::requires_codex_auth_approval),
          json::optional("state_change", &R::state_change),
          json::optional("state_backup", &R::state_backup),
          json::defaulted("profile_warnings", &R::profile_warnings),
          json::defaulted("codex_sign_in", &R::codex_sign_in),
          json::defaulted("processes", &R::processes),
      },
      kLenient<R>));
  return s;
}

const json::Schema<AgentProfileWarning>& AgentProfileWarning::json_schema() {
  using R = AgentProfileWarning;
  static const auto& s = never_destroyed(json::Schema<R>("AgentProfileWarning",
                                 {
                                     json::required("agent", &R::agent),
                                     json::required("profile", &R::profile),
                                     json::required("path", &R::path),
                                     json::required("provider", &R::provider),
                                     json::required("host", &R::host),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentRecoveryFileState>& AgentRecoveryFileState::json_schema() {
  using R = AgentRecoveryFileState;
  // A file state without reasons reads as one with an empty list, and is written back with that
  // list present.
  static const auto& s = never_destroyed(json::Schema<R>("AgentRecoveryFileState",
                                 {
                                     json::required("role", &R::role),
                                     json::required("path", &R::path),
                                     json::required("format", &R::format),
                                     json::required("exists", &R::exists),
                                     json::defaulted("reasons", &R::reasons),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentRecoveryState>& AgentRecoveryState::json_schema() {
  using R = AgentRecoveryState;
  // files is required here even if the manager has none to report; an empty list must be sent as
  // such. Only reasons may be dropped.
  static const auto& s = never_destroyed(json::Schema<R>("AgentRecoveryState",
                                 {
                                     json::required("eligible", &R::eligible),
                                     json::defaulted("reasons", &R::reasons),
                                     json::required("files", &R::files),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentCleanupState>& AgentCleanupState::json_schema() {
  using R = AgentCleanupState;
  // Strict, although the agent state that carries the "cleanup" key is lenient. A new key beside
  // managed, available and reason is refused here.
  static const auto& s = never_destroyed(json::Schema<R>("AgentCleanupState",
                                 {
                                     json::required("managed", &R::managed),
                                     json::required("available", &R::available),
                                     json::optional("reason", &R::reason),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentRefusal>& AgentRefusal::json_schema() {
  using R = AgentRefusal;
  // other is the single optional key; when it is absent the reply leaves it out instead of writing
  // null.
  static const auto& s = never_destroyed(json::Schema<R>("AgentRefusal",
                                 {
                                     json::required("code", &R::code),
                                     json::required("path", &R::path),
                                     json::required("rule", &R::rule),
                                     json::optional("other", &R::other),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentState>& AgentState::json_schema() {
  using R = AgentState;
  // The defaulted keys may be missing from the answer without making it unreadable. On the way out
  // they split: command, auth_path and migratable are written regardless, refusal becomes null
  // when absent, and left, switched and running disappear when empty.
  static const auto& s = never_destroyed(json::Schema<R>("AgentState",
                                 {
                                     json::required("agent", &R::agent),
                                     json::required("name", &R::name),
                                     json::required("detected", &R::detected),
                                     json::defaulted("command", &R::command),
                                     json::required("path", &R::path),
                                     json::defaulted("auth_path", &R::auth_path),
                                     json::required("format", &R::format),
                                     json::required("exists", &R::exists),
                                     json::required("writable", &R::writable),
                                     json::required("configured", &R::configured),
                                     json::required("invalid", &R::invalid),
                                     json::defaulted("migratable", &R::migratable),
                                     json::required("recovery", &R::recovery),
                                     json::required("cleanup", &R::cleanup),
                                     json::defaulted("refusal", &R::refusal),
                                     json::defaulted("left", &R::left),
                                     json::defaulted("switched", &R::switched),
                                     json::defaulted("running", &R::running),
                                 },
                                 kLenient<R>));
  return s;
}

const json::Schema<AgentDetect>& AgentDetect::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AgentDetect>(
      "AgentDetect", {json::required("agents", &AgentDetect::agents)}, kLenient<AgentDetect>));
  return s;
}

const json::Schema<AgentCleanupPreview>& AgentCleanupPreview::json_schema() {
  using R = AgentCleanupPreview;
  // The first five keys are required and the table is strict, so this preview accepts less
  // variation than AgentPreview does. The lists from left onwards may be absent and are written
  // only when they hold something.
  static const auto& s = never_destroyed(json::Schema<R>("AgentCleanupPreview",
                                 {
                                     json::required("revision_token", &R::revision_token),
                                     json::required("agent", &R::agent),
                                     json::required("files", &R::files),
                                     json::required("removed_paths", &R::removed_paths),
                                     json::required("managed_config_drift", &R::managed_config_drift),
                                     json::optional("state_change", &R::state_change),
                                     json::optional("state_backup", &R::state_backup),
                                     json::defaulted("left", &R::left),
                                     json::defaulted("sign_in", &R::sign_in),
                                     json::defaulted("kept", &R::kept),
                                     json::defaulted("dropped", &R::dropped),
                                     json::defaulted("unreached", &R::unreached),
                                     json::defaulted("untold", &R::untold),
                                     json::defaulted("given_back", &R::given_back),
                                     json::defaulted("processes", &R::processes),
                                     json::defaulted("moved_away", &R::moved_away),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentPresetUnavailable>& AgentPresetUnavailable::json_schema() {
  using R = AgentPresetUnavailable;
  // code is required on reading, but append_json does not copy it from the record; it writes the
  // one text this code can have.
  static const auto& s = never_destroyed(json::Schema<R>("AgentPresetUnavailable",
                                 {
                                     json::required("code", &R::code),
                                     json::required("models", &R::models),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentModelsExisting>& AgentModelsExisting::json_schema() {
  using R = AgentModelsExisting;
  // All three keys must be present, so an answer with nothing to report sends empty containers
  // instead of leaving keys out.
  static const auto& s = never_destroyed(json::Schema<R>("AgentModelsExisting",
                                 {
                                     json::required("model_config", &R::model_config),
                                     json::required("unavailable_models", &R::unavailable_models),
                                     json::required("drifted_agents", &R::drifted_agents),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentModelsPreset>& AgentModelsPreset::json_schema() {
  using R = AgentModelsPreset;
  static const auto& s = never_destroyed(json::Schema<R>("AgentModelsPreset",
                                 {
                                     json::required("model_config", &R::model_config),
                                     json::required("unavailable_agents", &R::unavailable_agents),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<ManagerModelsResult>& ManagerModelsResult::json_schema() {
  using R = ManagerModelsResult;
  // Describes the manager's answer, which has no flow identifier. Because the table is strict, an
  // answer that did carry a "flow_id" would be refused; the reply gets that key from
  // AgentModelsResult when it is written.
  static const auto& s = never_destroyed(json::Schema<R>("ManagerModelsResult",
                                 {
                                     json::required("models", &R::models),
                                     json::required("catalog_token", &R::catalog_token),
                                     json::required("router_base_url", &R::router_base_url),
                                     json::required("api_base_url", &R::api_base_url),
                                     json::required("existing", &R::existing),
                                     json::required("preset", &R::preset),
                                 },
                                 kStrict<R>));
  return s;
}

const json::Schema<AgentRenderResult>& AgentRenderResult::json_schema() {
  using R = AgentRenderResult;
  // Shares its two required keys with the preview, and unknown keys are skipped, so a fuller
  // answer still reads.
  static const auto& s = never_destroyed(json::Schema<R>("AgentRenderResult",
                                 {
                                     json::required("model_config", &R::model_config),
                                     json::required("fragments", &R::fragments),
                                 },
                                 kLenient<R>));
  return s;
}

// --- Replies -----------------------------------------------------------------------------------

namespace {

// One object being written: members in the order they are added, no whitespace.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one by the destructor, so the text is
  // complete only once the writer goes out of scope. Code that uses a writer must append nothing
  // else to the same string before then.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Runs at the end of each append_json, after its last member. A nested record's writer is
  // destroyed before control returns to the outer one, so braces close in the right order, and a
  // record with no members still gives "{}".
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would have its own destructor and close the same object a second time.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void text(std::string_view key, std::string_view value) {
    name(key);
    json::append_quoted(out_, value);
  }
  void boolean(std::string_view key, bool value) {
    name(key);
    // The conditional is evaluated before the assignment, so this appends one of the two words,
    // unquoted.
    out_ += value ? "true" : "false";
  }
  // Members sorted by name at every depth.
  void value(std::string_view key, const json::Value& value) {
    name(key);
    // Only free JSON is sorted. The record's own keys stay in the order of the calls, so moving a
    // call in an append_json changes the text of the reply.
    json::write_to(out_, value, json::WriteOptions{.sort_keys = true});
  }
  template <class T>
  void list(std::string_view key, const std::vector<T>& items) {
    name(key);
    // An empty list is written as "[]". Leaving the key out for an empty list is the caller's
    // choice, made with a test before the call.
    append_list(out_, items);
  }
  template <class T>
  void nullable(std::string_view key, const std::optional<T>& item) {
    name(key);
    if (item) {
      // Overload resolution picks the form: a string is quoted, a vector becomes an array, and any
      // other type is written by its append_json.
      append_item(out_, *item);
    } else {
      // The key stays in the object, so the page can tell "known to be absent" from a key that
      // this reply does not have.
      out_ += "null";
    }
  }
  template <class T>
  void record(std::string_view key, const T& item) {
    name(key);
    // The call depends on T, so the overloads in the record's own namespace are found when the
    // template is instantiated. A record type without an append_json fails to compile here.
    append_json(out_, item);
  }
  template <class T>
  void map(std::string_view key, const std::unordered_map<std::string, T>& items) {
    name(key);
    out_.push_back('{');
    // Kept apart from first_, which tracks the commas of the enclosing object. Sharing it would
    // put a comma before the first entry of this map.
    bool first = true;
    // An unordered_map has no fixed order, so two equal records may give their entries in
    // different orders. The text must not be compared or hashed as if it were canonical.
    for (const auto& [k, item] : items) {
      if (!first) out_.push_back(',');
      first = false;
      json::append_quoted(out_, k);
      out_.push_back(':');
      append_item(out_, item);
    }
    out_.push_back('}');
  }

 private:
  void name(std::string_view key) {
    // A comma goes before each member except the first, so the writer need not know which member
    // is the last. Every public method has to go through here before it writes its value, or the
    // commas and colons no longer match.
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_quoted(out_, key);
    out_.push_back(':');
  }

  // A plain function wins over the templates for an exact match, so strings are quoted here and do
  // not reach append_json.
  static void append_item(std::string& out, const std::string& text) { json::append_quoted(out, text); }
  template <class T>
  static void append_item(std::string& out, const std::vector<T>& items) {
    // More specialised than the general template below, so vectors come here. Lists within lists
    // work by recursion, and a map whose entries are lists uses this form as well: {"a", "b"}
    // gives ["a","b"].
    append_list(out, items);
  }
  template <class T>
  static void append_item(std::string& out, const T& record) {
    append_json(out, record);
  }
  template <class T>
  static void append_list(std::string& out, const std::vector<T>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The separator comes before each element but the first, so one element gives no comma and
      // none gives "[]".
      if (i > 0) out.push_back(',');
      append_item(out, items[i]);
    }
    out.push_back(']');
  }

  // The caller's string, shared by all nested writers, so text is appended in place without
  // building parts first. It must outlive the writer, whose destructor still appends to it.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Writes all twelve keys even when they are empty, so the page can read any of them without
// testing for its presence.
void append_json(std::string& out, const AgentFileEffect& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.text("mode", r.mode);
  w.text("path", r.path);
  w.text("role", r.role);
  w.text("format", r.format);
  w.text("operation", r.operation);
  w.text("backup_path", r.backup_path);
  w.boolean("backup_required", r.backup_required);
  w.text("backup_pattern", r.backup_pattern);
  w.boolean("backup_sensitive", r.backup_sensitive);
  w.list("preserves", r.preserves);
  w.text("warning", r.warning);
}

void append_json(std::string& out, const AgentFragment& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.text("role", r.role);
  w.text("path", r.path);
  w.text("format", r.format);
  w.text("content", r.content);
}

void append_json(std::string& out, const ManagedCollision& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.text("path", r.path);
  w.text("type", r.type);
  w.text("action", r.action);
  w.text("file", r.file);
  // An absent value is written as a default-constructed json::Value, so both keys are present in
  // every collision.
  w.value("found", r.found.value_or(json::Value()));
  w.value("written", r.written.value_or(json::Value()));
  w.text("hidden", r.hidden);
}

void append_json(std::string& out, const AgentWriteStatus& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.boolean("success", r.success);
  w.list("changed", r.changed);
  w.list("backups", r.backups);
  w.text("error_code", r.error_code);
  // The five keys above are in every status; from here on a key appears only when it has content.
  // A reader of the reply has to take a missing key as empty.
  if (!r.left.empty()) w.list("left", r.left);
  if (!r.sign_in.empty()) w.text("sign_in", r.sign_in);
  if (!r.kept.empty()) w.list("kept", r.kept);
  if (!r.dropped.empty()) w.list("dropped", r.dropped);
  if (!r.unreached.empty()) w.list("unreached", r.unreached);
  if (!r.codex_services.empty()) w.list("codex_services", r.codex_services);
  if (!r.processes.empty()) w.list("processes", r.processes);
  if (!r.moved_away.empty()) w.list("moved_away", r.moved_away);
}

void append_json(std::string& out, const AgentWriteResult& r) {
  ObjectWriter w(out);
  w.text("transaction_id", r.transaction_id);
  w.list("agents", r.agents);
  // Unlike the empty lists of a status, an absent state change is written as null, which keeps the
  // four keys of this reply constant.
  w.nullable("state_change", r.state_change);
  w.nullable("state_backup", r.state_backup);
}

void append_json(std::string& out, const AgentPreview& r) {
  ObjectWriter w(out);
  w.text("revision_token", r.revision_token);
  // The configuration is passed through as free JSON with sorted names and is not read into a
  // typed record here.
  w.value("model_config", r.model_config);
  w.list("fragments", r.fragments);
  w.list("files", r.files);
  w.boolean("managed_config_drift", r.managed_config_drift);
  w.list("drifted_agents", r.drifted_agents);
  w.list("managed_collisions", r.managed_collisions);
  w.boolean("requires_codex_auth_approval", r.requires_codex_auth_approval);
  w.nullable("state_change", r.state_change);
  w.nullable("state_backup", r.state_backup);
  // These three keys are left out when empty, whereas the lists above, such as files and
  // drifted_agents, are written as "[]". Moving a key from one group to the other changes what the
  // page must expect.
  if (!r.profile_warnings.empty()) w.list("profile_warnings", r.profile_warnings);
  if (!r.codex_sign_in.empty()) w.text("codex_sign_in", r.codex_sign_in);
  if (!r.processes.empty()) w.list("processes", r.processes);
}

void append_json(std::string& out, const AgentProfileWarning& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.text("profile", r.profile);
  w.text("path", r.path);
  w.text("provider", r.provider);
  w.text("host", r.host);
}

void append_json(std::string& out, const AgentRecoveryFileState& r) {
  ObjectWriter w(out);
  w.text("role", r.role);
  w.text("path", r.path);
  w.text("format", r.format);
  w.boolean("exists", r.exists);
  w.list("reasons", r.reasons);
}

void append_json(std::string& out, const AgentRecoveryState& r) {
  ObjectWriter w(out);
  w.boolean("eligible", r.eligible);
  // The reasons for the whole agent; each entry of files writes its own list under the same name,
  // one level deeper.
  w.list("reasons", r.reasons);
  w.list("files", r.files);
}

void append_json(std::string& out, const AgentCleanupState& r) {
  ObjectWriter w(out);
  w.boolean("managed", r.managed);
  w.boolean("available", r.available);
  // null here means that the manager gave no reason; the two flags are written regardless.
  w.nullable("reason", r.reason);
}

void append_json(std::string& out, const AgentRefusal& r) {
  ObjectWriter w(out);
  w.text("code", r.code);
  w.text("path", r.path);
  w.text("rule", r.rule);
  // Tests the optional itself and not its text, so an other that is present but empty is still
  // written.
  if (r.other) w.text("other", *r.other);
}

void append_json(std::string& out, const AgentState& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  w.text("name", r.name);
  w.boolean("detected", r.detected);
  w.text("command", r.command);
  w.text("path", r.path);
  w.text("auth_path", r.auth_path);
  w.text("format", r.format);
  w.boolean("exists", r.exists);
  w.boolean("writable", r.writable);
  w.boolean("configured", r.configured);
  w.boolean("invalid", r.invalid);
  w.boolean("migratable", r.migratable);
  // Both of these are members held by value, not optional ones, so the page finds an object under
  // each key for every agent.
  w.record("recovery", r.recovery);
  w.record("cleanup", r.cleanup);
  // null stands for an agent without a refusal. The three keys after it follow the other
  // convention and vanish when empty.
  w.nullable("refusal", r.refusal);
  if (!r.left.empty()) w.list("left", r.left);
  if (!r.switched.empty()) w.text("switched", r.switched);
  if (!r.running.empty()) w.list("running", r.running);
}

void append_json(std::string& out, const AgentDetect& r) {
  ObjectWriter w(out);
  // With no agents the reply is {"agents":[]}.
  w.list("agents", r.agents);
}

void append_json(std::string& out, const AgentCleanupPreview& r) {
  ObjectWriter w(out);
  w.text("revision_token", r.revision_token);
  w.text("agent", r.agent);
  w.list("files", r.files);
  w.list("removed_paths", r.removed_paths);
  w.boolean("managed_config_drift", r.managed_config_drift);
  // From the revision token to these two nullable keys the shape is fixed; the nine keys that
  // follow appear only with content.
  w.nullable("state_change", r.state_change);
  w.nullable("state_backup", r.state_backup);
  if (!r.left.empty()) w.list("left", r.left);
  if (!r.sign_in.empty()) w.text("sign_in", r.sign_in);
  if (!r.kept.empty()) w.list("kept", r.kept);
  if (!r.dropped.empty()) w.list("dropped", r.dropped);
  if (!r.unreached.empty()) w.list("unreached", r.unreached);
  if (!r.untold.empty()) w.list("untold", r.untold);
  if (!r.given_back.empty()) w.list("given_back", r.given_back);
  if (!r.processes.empty()) w.list("processes", r.processes);
  if (!r.moved_away.empty()) w.list("moved_away", r.moved_away);
}

void append_json(std::string& out, const AgentLeftFile& r) {
  ObjectWriter w(out);
  w.text("path", r.path);
  w.list("holds", r.holds);
}

void append_json(std::string& out, const AgentUntoldFile& r) {
  ObjectWriter w(out);
  w.text("path", r.path);
  w.text("place", r.place);
  w.text("is", r.is);
  // The only key of this record that can be missing from the reply, matching the only one that may
  // be missing when it is read.
  if (!r.shows.empty()) w.text("shows", r.shows);
}

void append_json(std::string& out, const AgentKeptFile& r) {
  ObjectWriter w(out);
  w.text("path", r.path);
  w.list("members", r.members);
}

void append_json(std::string& out, const AgentCodexService& r) {
  ObjectWriter w(out);
  w.text("service", r.service);
  w.text("record", r.record);
  w.text("command", r.command);
}

void append_json(std::string& out, const AgentProcess& r) {
  ObjectWriter w(out);
  w.text("agent", r.agent);
  // The writer has no method for numbers, so the process id is wrapped in a json::Value and comes
  // out as a JSON number.
  w.value("pid", json::Value(r.pid));
  w.text("id", r.id);
  w.text("started", r.started);
  w.text("command", r.command);
  w.text("reads", r.reads);
  w.text("holds", r.holds);
  // Written even when empty, while end and end_command below are dropped; a reader may count on
  // this key but not on those two.
  w.text("sends_to", r.sends_to);
  if (!r.end.empty()) w.text("end", r.end);
  if (!r.end_command.empty()) w.text("end_command", r.end_command);
}

void append_json(std::string& out, const AgentPresetUnavailable& r) {
  ObjectWriter w(out);
  // A constant, not the record's member. It must stay equal to the text that the codec at the end
  // accepts, or what is written here could no longer be read back.
  w.text("code", "MODEL_NOT_AVAILABLE");
  w.list("models", r.models);
}

void append_json(std::string& out, const AgentModelsExisting& r) {
  ObjectWriter w(out);
  w.value("model_config", r.model_config);
  // A JSON object keyed by the map's strings, with its entries in the hash map's order. An empty
  // map gives "{}", so the key is present either way.
  w.map("unavailable_models", r.unavailable_models);
  w.list("drifted_agents", r.drifted_agents);
}

void append_json(std::string& out, const AgentModelsPreset& r) {
  ObjectWriter w(out);
  w.value("model_config", r.model_config);
  // Each value is a record here, so the map hands its entries to the matching append_json instead
  // of quoting them.
  w.map("unavailable_agents", r.unavailable_agents);
}

void append_json(std::string& out, const AgentModelsResult& r) {
  ObjectWriter w(out);
  // The flow identifier comes first and is the only member not taken from the manager's answer.
  // The six values of the nested result follow at the same level, not inside an object of their
  // own, so the page sees one flat reply. A key added to ManagerModelsResult has to be written
  // here by hand.
  w.text("flow_id", r.flow_id);
  w.list("models", r.result.models);
  w.text("catalog_token", r.result.catalog_token);
  w.text("router_base_url", r.result.router_base_url);
  w.text("api_base_url", r.result.api_base_url);
  w.record("existing", r.result.existing);
  w.record("preset", r.result.preset);
}

void append_json(std::string& out, const AgentRenderResult& r) {
  ObjectWriter w(out);
  w.value("model_config", r.model_config);
  w.list("fragments", r.fragments);
}

}  // namespace quorlane::desktop::agent

namespace quorlane::json {

std::expected<desktop::agent::ModelUnavailableCode, Error>
Codec<desktop::agent::ModelUnavailableCode>::read(const Value& v) {
  // Checks the value against the one accepted name and passes on the reader's error for anything
  // else. With a single enumerator, success leaves nothing to choose; a second code would need a
  // real mapping here and in the writer of AgentPresetUnavailable.
  if (auto r = read_unit_variant(v, "MODEL_NOT_AVAILABLE"); !r) return std::unexpected(std::move(r.error()));
  return desktop::agent::ModelUnavailableCode::ModelNotAvailable;
}

}  // namespace quorlane::json
