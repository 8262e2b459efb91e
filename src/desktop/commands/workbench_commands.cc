/*
 * Serves the image workbench's commands: it defines how request records are read from JSON, checks
 * them before a body runs, and turns store and service results into replies. A request is read
 * twice, first by its check function for an error text and then by the body, which relies on that
 * check and unwraps the result untested. Sending and regenerating first obtain a router target and
 * a key through access(), and run inside guarded() because the work may throw. Replies made of
 * records pass through sorted(), so their member order does not depend on the schemas.
 */
#include "desktop/commands/workbench_commands.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/never_destroyed.h"
#include "common/secret.h"
#include "desktop/client/credential.h"
#include "desktop/commands/bodies.h"
#include "desktop/shell/app.h"
#include "desktop/state/app_log.h"
#include "desktop/state/ipc_error.h"
#include "desktop/workbench/binding.h"

namespace quorlane::desktop::commands {

namespace wb = workbench;

// --- Request records -----------------------------------------------------------------------------

namespace {

// Shared by the request schemas so that they treat unknown members alike: a misspelt optional
// member is refused instead of being silently ignored.
template <class R>
typename json::Schema<R>::Options request_options() {
  return {.unknown = json::Unknown::Refuse, .positional = json::Positional::Accept, .extra = nullptr};
}

// An array of integers from 0 to 255 read into one byte buffer, or taken whole from `taken` when
// the text's reader already read it there.
json::Field<ImportBytesRequest> bytes_field(json::ByteArray* taken) {
  // The first callback reads the member, either by taking over the buffer in `taken` or by
  // converting the array; the second writes the bytes back as integers. The reader keeps the raw
  // pointer, so `taken` must outlive the field and any schema built from it.
  return json::Field<ImportBytesRequest>{
      "bytes", json::Presence::Required,
      [taken](ImportBytesRequest& r, const json::Value& v) -> std::expected<void, json::Error> {
        // Comes first for both ways of reading: bytes taken out beforehand leave an empty array in
        // their place, which passes.
        if (!v.is_array()) return std::unexpected(json::type_error("an array", v));
        // A non-empty `at` says that the text's reader took an array out. Otherwise the integers
        // are still in `v` and are converted below.
        if (taken != nullptr && !taken->at.empty()) {
          // The reader keeps as the stray exactly what is not an integer from 0 to 255.
          if (taken->stray) {
            // A stray refuses the whole request. It is read again only to obtain the error
            // describing it, nested under its index in the array; if that read succeeds after all,
            // the fixed error stands in.
            auto byte = json::read_unsigned(taken->stray->second, 255);
            return std::unexpected(byte ? json::Error{"", "value", 0, "not a byte", "not a byte"}
                                        : json::nest(std::move(byte.error()), taken->stray->first));
          }
          // Moves the buffer out, so a second read from the same `taken` would no longer find the
          // image.
          r.bytes = std::move(taken->bytes);
          return {};
        }
        const json::Array& items = v.as_array();
        r.bytes.clear();
        r.bytes.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto byte = json::read_unsigned(items[i], 255);
          // Stops at the first bad element and nests its index into the error. The bytes collected
          // up to there are not returned, since the read as a whole fails.
          if (!byte) return std::unexpected(json::nest(std::move(byte.error()), i));
          r.bytes.push_back(static_cast<char>(*byte));
        }
        return {};
      },
      [](const ImportBytesRequest& r) -> std::optional<json::Value> {
        json::Array out;
        // Going through unsigned char keeps high bytes positive: 0xFF is written as 255, not as -1
        // where char is signed.
        for (char c : r.bytes) out.emplace_back(static_cast<unsigned char>(c));
        return json::Value(std::move(out));
      }};
}

}  // namespace

const json::Schema<ConversationIdRequest>& ConversationIdRequest::json_schema() {
  // Built on the first call and never destroyed, so the returned reference stays valid even while
  // other statics are torn down at exit. The other request schemas follow the same pattern.
  static const auto& s = never_destroyed(json::Schema<ConversationIdRequest>(
      "struct ConversationIdRequest", {json::required("conversation_id", &ConversationIdRequest::conversation_id)},
      request_options<ConversationIdRequest>()));
  return s;
}

const json::Schema<ImportBytesRequest>& ImportBytesRequest::json_schema() {
  // The null pointer makes this shared schema convert the array itself; it must not hold on to a
  // buffer that belongs to one call.
  static const auto& s = never_destroyed(json::Schema<ImportBytesRequest>("struct ImportBytesRequest", {bytes_field(nullptr)},
                                                  request_options<ImportBytesRequest>()));
  return s;
}

std::expected<ImportBytesRequest, json::Error> ImportBytesRequest::read(const json::Value& value,
                                                                        json::ByteArray& taken) {
  if (taken.at.empty()) return json_schema().read(value);
  // Built anew for this call and not kept static, because its field captures the address of
  // `taken`.
  const json::Schema<ImportBytesRequest> s("struct ImportBytesRequest", {bytes_field(&taken)},
                                           request_options<ImportBytesRequest>());
  return s.read(value);
}

const json::Schema<QuoteAssetRequest>& QuoteAssetRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<QuoteAssetRequest>(
      "struct QuoteAssetRequest", {json::required("asset_id", &QuoteAssetRequest::asset_id)},
      request_options<QuoteAssetRequest>()));
  return s;
}

const json::Schema<AssetIdRequest>& AssetIdRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AssetIdRequest>("struct AssetIdRequest",
                                              {json::required("asset_id", &AssetIdRequest::asset_id)},
                                              request_options<AssetIdRequest>()));
  return s;
}

const json::Schema<SendRequest>& SendRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<SendRequest>("struct SendRequest",
                                           {
                                               json::required("conversation_id", &SendRequest::conversation_id),
                                               json::required("text", &SendRequest::text),
                                               json::required("force_image", &SendRequest::force_image),
                                               json::optional("reference_asset_id", &SendRequest::reference_asset_id),
                                           },
                                           request_options<SendRequest>()));
  return s;
}

const json::Schema<RegenerateRequest>& RegenerateRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RegenerateRequest>(
      "struct RegenerateRequest",
      {
          json::required("conversation_id", &RegenerateRequest::conversation_id),
          json::required("job_id", &RegenerateRequest::job_id),
          json::optional("reference_asset_id", &RegenerateRequest::reference_asset_id),
      },
      request_options<RegenerateRequest>()));
  return s;
}

const json::Schema<SetOptionsRequest>& SetOptionsRequest::json_schema() {
  static const auto& s = never_destroyed(json::Schema<SetOptionsRequest>("struct SetOptionsRequest",
                                                 {
                                                     json::required("conversation_id", &SetOptionsRequest::conversation_id),
                                                     json::optional("chat_model", &SetOptionsRequest::chat_model),
                                                     json::optional("image_model", &SetOptionsRequest::image_model),
                                                     json::optional("size", &SetOptionsRequest::size),
                                                 },
                                                 request_options<SetOptionsRequest>()));
  return s;
}

// --- Events, replies -----------------------------------------------------------------------------

void AppSink::emit(std::string_view event, const json::Value& payload) { (void)shell_.emit(event, payload); }

// Works from the inside out: the values of an object are sorted before its own members, while
// arrays keep the order of their elements. For example {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}. Other values come back unchanged. The value is moved through the
// recursion, so a temporary reply is not copied.
json::Value sorted(json::Value value) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) element = sorted(std::move(element));
  } else if (value.is_object()) {
    json::Object& members = value.as_object();
    for (json::Member& member : members) member.value = sorted(std::move(member.value));
    // Stable, so members that share a name would keep their relative order.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  }
  return value;
}

namespace {

// Writes the records in list order and leaves their members as the schema orders them; the callers
// sort the finished reply once.
template <class R>
json::Value records(const std::vector<R>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const R& record : list) out.push_back(R::json_schema().write(record));
  return json::Value(std::move(out));
}

json::Value selected_id(const wb::Snapshot& s) {
  // Without a selection a default json::Value is returned, so the replies still carry the
  // selected_conversation_id member.
  return s.selected_conversation_id ? json::Value(*s.selected_conversation_id) : json::Value();
}

}  // namespace

json::Value listing(const wb::Snapshot& s) {
  return sorted(json::Value(json::Object{{"assets", records(s.assets)},
                                         {"conversations", records(s.conversations)},
                                         {"jobs", records(s.jobs)},
                                         {"messages", records(s.messages)},
                                         {"selected_conversation_id", selected_id(s)}}));
}

json::Value conversation_list(const wb::Snapshot& s) {
  return sorted(json::Value(
      json::Object{{"conversations", records(s.conversations)}, {"selected_conversation_id", selected_id(s)}}));
}

json::Value messages_and_jobs(const wb::Snapshot& s) {
  return sorted(json::Value(
      json::Object{{"assets", records(s.assets)}, {"jobs", records(s.jobs)}, {"messages", records(s.messages)}}));
}

namespace {

template <class R>
json::Value record(const R& r) {
  return sorted(R::json_schema().write(r));
}

CommandError failure(wb::WorkbenchError error) { return workbench_command_error(error); }

// Changes only the error type, so that code returning an Outcome can pass the error on as it is; a
// good value is moved through.
template <class T>
std::expected<T, CommandError> lift(wb::Result<T> result) {
  if (!result) return std::unexpected(failure(result.error()));
  return std::move(*result);
}

// A request already checked by the dispatcher.
template <class R>
R request(const Args& args) {
  // value() throws if the read fails, so R has to be the same record that the command's check
  // function has read.
  return R::json_schema().read(args.record("request")).value();
}

// Both pointers are followed untested: a body that calls this needs a workbench whose service
// exists.
wb::Workbench& service(Context& ctx) { return *ctx.state->workbench->service; }

// Runs work that may fault anywhere below it; an escaping exception is the workbench's
// "failed", and the operation slot is already free again (the operations end it on unwinding).
template <class F>
Outcome guarded(F&& work) {
  // An error that the work returns passes through unchanged; only an exception is turned into
  // Failed, whatever its type.
  try {
    return work();
  } catch (...) {
    return std::unexpected(failure(wb::WorkbenchError::Failed));
  }
}

// The event name is the same for each caller, so outcome and stage are what tell a finished send
// from a cancellation in the log.
void record_finished(std::string_view outcome, std::string_view stage, std::vector<app_log::DetailPair> detail) {
  app_log::record({.level = "info",
                   .event = "workbench.finished",
                   .component = "workbench",
                   .outcome = outcome,
                   .stage = stage,
                   .detail = std::move(detail)});
}

// The router to talk to and the key to talk with, in that order: a missing key is reported
// only for a usable router.
struct Access {
  wb::TrustTarget target;
  secret::SecretString key;
};

std::expected<Access, CommandError> access(const shell::AppState& state) {
  ManagerClient manager = state.manager;
  auto target = wb::bind_target(manager);
  // Returning here means that the credential store is not asked for the key at all when no router
  // can be bound.
  if (!target) return std::unexpected(std::move(target.error()));
  auto key = state.credentials->use();
  if (!key) return std::unexpected(key.error().to_command_error());
  return Access{std::move(*target), std::move(*key)};
}

}  // namespace

// --- Readiness --------------------------------------------------------------------------------------

std::expected<wb::Readiness, CommandError> refresh_if_possible(const shell::AppState& state) {
  // Each step that cannot go on answers with a readiness snapshot instead of an error. The two
  // flags passed to it say whether a key is saved and whether a router could be bound.
  wb::Workbench& workbench = *state.workbench->service;
  auto summary = state.credentials->read_summary();
  // A summary that cannot be read counts as no saved key, so it does not fail the command.
  const bool has_credential = summary && summary->present;
  ManagerClient manager = state.manager;
  auto target = wb::bind_target(manager);
  if (!target) return workbench.readiness_snapshot(has_credential, false);
  // Ends here without calling use(), so a key that was never saved is not reported as an error.
  if (!has_credential) return workbench.readiness_snapshot(false, true);
  auto key = state.credentials->use();
  if (!key) return std::unexpected(key.error().to_command_error());
  // Starts as Failed so that an exception in the refresh leaves an error behind; a thrown and a
  // returned failure then both reach the snapshot at the end.
  wb::Result<wb::Readiness> refreshed = std::unexpected(wb::WorkbenchError::Failed);
  try {
    refreshed = workbench.refresh_catalogs(*target, key->view());
  } catch (...) {
  }
  if (refreshed) return std::move(*refreshed);
  // Both flags are true because this point is reached only with a saved key and a bound router;
  // only the fetching of the catalogs went wrong.
  return workbench.readiness_snapshot(true, true);
}

void refresh_after_credential_change(const shell::AppState& state) {
  // Without a workbench or its service there are no catalogs to invalidate, and
  // refresh_if_possible would follow these same pointers untested.
  if (!state.workbench || !state.workbench->service) return;
  // The order matters: the refresh may end in a readiness snapshot without fetching anything, so
  // the catalogs that belong to the former key are invalidated first.
  state.workbench->service->invalidate_catalogs();
  (void)refresh_if_possible(state);
}

// --- The dispatcher's rows ------------------------------------------------------------------------

Outcome workbench_readiness(Context& ctx, const Args&) {
  auto readiness = refresh_if_possible(*ctx.state);
  if (!readiness) return std::unexpected(std::move(readiness.error()));
  return readiness->to_json();
}

// Needs no step of its own, because the readiness command already asks for the catalogs whenever
// there is a key and a router.
Outcome workbench_refresh_catalogs(Context& ctx, const Args& args) { return workbench_readiness(ctx, args); }

Outcome workbench_list(Context& ctx, const Args&) {
  auto snapshot = service(ctx).store().snapshot();
  // A snapshot that cannot be had is answered with an empty document, so this command returns no
  // error for it.
  return listing(snapshot ? *snapshot : wb::empty_snapshot());
}

Outcome workbench_create(Context& ctx, const Args&) {
  // Both flags are passed as true without looking for a key or a router, since only the two model
  // lists are used from the answer. Nothing is refreshed here, so creating a conversation does not
  // wait for the router.
  const wb::Readiness cached = service(ctx).readiness_snapshot(true, true);
  std::optional<std::string> chat;
  std::optional<std::string> image;
  const auto& chats = cached.chat_models;
  // The preferred model is set only when the cached list offers it. With an empty list, as before
  // a first successful fetch, the conversation is created without a chat model; the image model
  // below follows the same rule.
  if (std::find(chats.begin(), chats.end(), wb::kPreferredChatModel) != chats.end()) {
    chat = std::string(wb::kPreferredChatModel);
  }
  for (const wb::ImageChoice& choice : cached.image_models) {
    if (choice.id == wb::kPreferredImageModel) image = choice.id;
  }
  auto created = service(ctx).store().create_conversation(std::move(chat), std::move(image), "1024x1024");
  if (!created) return std::unexpected(failure(created.error()));
  return record(*created);
}

Outcome workbench_select(Context& ctx, const Args& args) {
  auto selected = service(ctx).store().select_conversation(request<ConversationIdRequest>(args).conversation_id);
  if (!selected) return std::unexpected(failure(selected.error()));
  // Replies with the selection alone, while deleting also returns the remaining conversations.
  return selected_id(*selected);
}

Outcome workbench_delete(Context& ctx, const Args& args) {
  auto left = service(ctx).delete_conversation(request<ConversationIdRequest>(args).conversation_id);
  if (!left) return std::unexpected(failure(left.error()));
  return conversation_list(*left);
}

Outcome workbench_set_options(Context& ctx, const Args& args) {
  auto r = request<SetOptionsRequest>(args);
  // An option missing from the request is handed over as an empty optional; no default is filled
  // in here.
  auto set = service(ctx).store().set_options(r.conversation_id, std::move(r.chat_model), std::move(r.image_model),
                                              std::move(r.size));
  if (!set) return std::unexpected(failure(set.error()));
  return nullptr;
}

Outcome workbench_pick_reference(Context& ctx, const Args&) {
  return guarded([&]() -> Outcome {
    auto asset = lift(service(ctx).pick_reference());
    if (!asset) return std::unexpected(std::move(asset.error()));
    return record(*asset);
  });
}

wb::Result<wb::AssetMeta> import_bytes(wb::WorkbenchStore& store, std::string_view bytes) {
  // An image of exactly kMaxImageBytes still passes.
  if (bytes.size() > wb::kMaxImageBytes) return std::unexpected(wb::WorkbenchError::ImageTooLarge);
  auto image = wb::validate_image(bytes);
  if (!image) return std::unexpected(image.error());
  return store.persist_asset(std::move(*image), "import");
}

Outcome workbench_import_bytes(Context& ctx, const Args& args) {
  // Reads the request only once, because the read moves the image out of args.bytes(). The
  // temporary request lives until the end of this statement, so the view that import_bytes
  // receives stays valid throughout the call.
  auto asset = import_bytes(service(ctx).store(), ImportBytesRequest::read(args.record("request"), args.bytes()).value().bytes);
  if (!asset) return std::unexpected(failure(asset.error()));
  return record(*asset);
}

Outcome workbench_quote_asset(Context& ctx, const Args& args) {
  auto asset = service(ctx).store().read_asset(request<QuoteAssetRequest>(args).asset_id);
  if (!asset) return std::unexpected(failure(asset.error()));
  // Only the first part of what read_asset returns goes into the reply; the second is dropped.
  return record(asset->first);
}

Outcome workbench_send(Context& ctx, const Args& args) {
  auto r = request<SendRequest>(args);
  auto granted = access(*ctx.state);
  if (!granted) return std::unexpected(std::move(granted.error()));
  // Taken now because the text is moved away in the call below. It counts bytes, not characters:
  // "é" in UTF-8 counts as 2. The log entry gets this number and not the text.
  const std::string bytes = std::to_string(r.text.size());
  return guarded([&]() -> Outcome {
    // Lives on this stack frame for the length of the call, so the service can send events to the
    // page while the operation is still running.
    AppSink sink(ctx.shell);
    auto sent = service(ctx).send({.conversation_id = std::move(r.conversation_id),
                                   .text = std::move(r.text),
                                   .force_image = r.force_image,
                                   .reference_asset_id = std::move(r.reference_asset_id)},
                                  granted->target, granted->key.view(), sink);
    // Drops the key as soon as the service returns, before the log entry and the reply are made.
    // If send throws, this line is skipped and the key goes when `granted` is destroyed at the end
    // of the function.
    granted->key = secret::SecretString();
    if (!sent) return std::unexpected(failure(sent.error()));
    record_finished("success", "send", {{"result", "send"}, {"bytes", bytes}});
    return listing(*sent);
  });
}

Outcome workbench_regenerate(Context& ctx, const Args& args) {
  auto r = request<RegenerateRequest>(args);
  auto granted = access(*ctx.state);
  if (!granted) return std::unexpected(std::move(granted.error()));
  return guarded([&]() -> Outcome {
    AppSink sink(ctx.shell);
    // Builds the request from copies of the ids. Unlike a send, a finished regeneration writes no
    // log entry here and answers without the conversations and the selection.
    auto made = service(ctx).regenerate(
        {.conversation_id = r.conversation_id, .job_id = r.job_id, .reference_asset_id = r.reference_asset_id},
        granted->target, granted->key.view(), sink);
    granted->key = secret::SecretString();
    if (!made) return std::unexpected(failure(made.error()));
    return messages_and_jobs(*made);
  });
}

Outcome workbench_cancel(Context& ctx, const Args&) {
  service(ctx).cancel();
  // The service's cancel gives no result that is looked at here, so the entry and the reply are
  // the same whether or not an operation was running.
  record_finished("cancelled", "cancel", {{"result", "cancel"}});
  return nullptr;
}

Outcome workbench_save_asset(Context& ctx, const Args& args) {
  const std::string id = request<AssetIdRequest>(args).asset_id;
  return guarded([&]() -> Outcome {
    auto saved = service(ctx).save_asset(id);
    if (!saved) {
      const wb::SaveAssetFailure& why = saved.error();
      // A failed save carries its own reason next to the workbench error; with_reason adds that
      // code and text to the command error, where other commands pass on the workbench error
      // alone.
      return std::unexpected(failure(why.error).with_reason(why.reason.code, why.reason.text));
    }
    return json::Value(saved->string());
  });
}

Outcome workbench_rebuild(Context& ctx, const Args&) {
  auto rebuilt = service(ctx).store().rebuild();
  if (!rebuilt) return std::unexpected(failure(rebuilt.error()));
  // Replies with the version of the rebuilt document only; its contents are not part of the
  // answer.
  return json::Value(json::Object{{"version", json::Value(rebuilt->version)}});
}

// --- Checks before a body runs ------------------------------------------------------------------

namespace {
// No value means that the request is acceptable; otherwise the text describes what is wrong. The
// record read here is thrown away, and the body reads it again through request().
template <class R>
std::optional<std::string> check(const json::Value& value) {
  auto read = R::json_schema().read(value);
  if (read) return std::nullopt;
  return read.error().describe();
}
}  // namespace

// The byte array is ignored here and in the similar checks below; it is a parameter so that they
// share one signature with the import check.
std::optional<std::string> check_conversation_request(const json::Value& v, const json::ByteArray&) { return check<ConversationIdRequest>(v); }
std::optional<std::string> check_import_request(const json::Value& v, const json::ByteArray& bytes) {
  // Checked without the bytes themselves: the body takes them.
  json::ByteArray probe{bytes.at, {}, bytes.stray};
  auto read = ImportBytesRequest::read(v, probe);
  if (read) return std::nullopt;
  return read.error().describe();
}
std::optional<std::string> check_quote_request(const json::Value& v, const json::ByteArray&) { return check<QuoteAssetRequest>(v); }
std::optional<std::string> check_asset_request(const json::Value& v, const json::ByteArray&) { return check<AssetIdRequest>(v); }
std::optional<std::string> check_send_request(const json::Value& v, const json::ByteArray&) { return check<SendRequest>(v); }
std::optional<std::string> check_regenerate_request(const json::Value& v, const json::ByteArray&) { return check<RegenerateRequest>(v); }
std::optional<std::string> check_options_request(const json::Value& v, const json::ByteArray&) { return check<SetOptionsRequest>(v); }

}  // namespace quorlane::desktop::commands
