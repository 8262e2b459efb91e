/*
 * Holds the state that the workbench's operations share and the helpers they are built from. The
 * single operation slot, the model lists and the language each have a mutex of their own, while
 * conversations, jobs and pictures are read and changed through the store. An operation takes the
 * slot, watches the flag it was given and frees the slot at its end; cancelling just sets that
 * flag. The model lists must have been fetched before readiness can be reported, and readiness is
 * worked out from them, the store and the slot on every call. Job results are written to the store
 * first and announced to the page afterwards.
 */
#include "desktop/workbench/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/secret.h"

namespace quorlane::desktop::workbench {

namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& item : list) out.emplace_back(item);
  return json::Value(std::move(out));
}

// No id counts as not listed, so a conversation without a chosen model is treated like one whose
// model has disappeared.
bool listed(const std::vector<std::string>& ids, const std::optional<std::string>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// At most `limit` + 1 bytes of a regular file: ImageTooLarge past `limit`, ImageInvalid when it
// cannot be read or is not a regular file (a FIFO or a device is never read from).
Result<std::string> read_regular_file(const fs::Path& path, std::size_t limit, fs::Os& os) {
  // O_NONBLOCK matters before the type is known: opening a FIFO that has no writer would otherwise
  // hang here. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  fs::Fd fd(os.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd) return std::unexpected(WorkbenchError::ImageInvalid);
  struct stat meta {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced in between.
  if (::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return std::unexpected(WorkbenchError::ImageInvalid);
  // The size passed along is st_size capped at the limit: 5 for a five-byte file, the limit itself
  // for anything larger. The file can still grow after fstat, so the verdict on its size is left
  // to read_all.
  auto bytes = fs::read_all(fd.get(), limit, static_cast<std::size_t>(std::min<off_t>(meta.st_size, limit)), path,
                            os);
  if (!bytes) {
    return std::unexpected(bytes.error().fault == fs::Fault::TooLarge ? WorkbenchError::ImageTooLarge
                                                                       : WorkbenchError::ImageInvalid);
  }
  return std::string(bytes->view());
}

}  // namespace

// --- Readiness -------------------------------------------------------------------------------

json::Value Readiness::to_json() const {
  json::Array choices;
  choices.reserve(image_models.size());
  for (const ImageChoice& choice : image_models) choices.push_back(choice.to_json());
  return json::Value(json::Object{
      {"ready", json::Value(ready)},
      {"has_credential", json::Value(has_credential)},
      {"router_trusted", json::Value(router_trusted)},
      {"health_ok", json::Value(health_ok)},
      {"store_corrupt", json::Value(store_corrupt)},
      {"store_incompatible", json::Value(store_incompatible)},
      {"chat_models", texts(chat_models)},
      {"image_models", json::Value(std::move(choices))},
      {"can_submit", json::Value(can_submit)},
      {"reason", text_or_null(reason)},
      {"busy", json::Value(busy)},
  });
}

// --- Construction and small operations ----------------------------------------------------------

Result<std::shared_ptr<Workbench>> Workbench::open(const WorkbenchPaths& paths,
                                                   std::shared_ptr<desktop::workbench::FilePicker> picker,
                                                   fs::Os& os, WorkbenchSettings settings) {
  auto store = WorkbenchStore::open(paths, os);
  if (!store) return std::unexpected(store.error());
  return std::make_shared<Workbench>(std::shared_ptr<WorkbenchStore>(std::move(*store)), std::move(picker),
                                     settings);
}

Workbench::Workbench(std::shared_ptr<WorkbenchStore> store, std::shared_ptr<desktop::workbench::FilePicker> picker,
                     WorkbenchSettings settings)
    : store_(std::move(store)), picker_(std::move(picker)), settings_(settings) {}

void Workbench::set_language(std::string language) {
  std::lock_guard lock(language_mutex_);
  language_ = std::move(language);
}

// Matches exactly "en"; any other value, "en-US" included, makes send fall back on the Chinese
// default text.
bool Workbench::english() const {
  std::lock_guard lock(language_mutex_);
  return language_ == "en";
}

Result<SharedFlag> Workbench::begin_operation(std::string operation_id, std::string conversation_id) {
  // The test and the filling happen under one lock, so of two operations starting at once one gets
  // Busy. The flag is shared between the slot and the caller, who can go on reading it after the
  // slot is emptied.
  std::lock_guard lock(slot_mutex_);
  if (operation_) return std::unexpected(WorkbenchError::Busy);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  operation_ = Operation{std::move(operation_id), std::move(conversation_id), flag};
  return flag;
}

void Workbench::end_operation() {
  // Empties the slot without asking whose it is, so it may be called only by the operation that
  // filled it.
  std::lock_guard lock(slot_mutex_);
  operation_.reset();
}

void Workbench::cancel() {
  // Just a request: the slot stays taken until the operation notices the flag and returns, and a
  // new one started right after this still gets Busy.
  std::lock_guard lock(slot_mutex_);
  if (operation_) operation_->cancel->store(true);
}

Result<Snapshot> Workbench::delete_conversation(std::string_view conversation_id) {
  {
    // The flag goes up before the records are removed, so the running operation is already told to
    // stop when they vanish. The lock is dropped before the store is called, so that nobody waits
    // for the slot during a write. An operation in another conversation is left running.
    std::lock_guard lock(slot_mutex_);
    if (operation_ && operation_->conversation_id == conversation_id) operation_->cancel->store(true);
  }
  return store_->delete_conversation(conversation_id);
}

bool Workbench::busy() const {
  // May be out of date as soon as it returns. Good for display; begin_operation is what decides.
  std::lock_guard lock(slot_mutex_);
  return operation_.has_value();
}

void Workbench::interrupt_on_exit() {
  // Raised first, so a running operation starts no further job while the records are being marked.
  cancel();
  const std::string interrupted(code(WorkbenchError::Interrupted));
  (void)store_->apply([&](Snapshot& s) -> Result<void> {
    // Messages come before jobs because the test below looks for jobs still "running", a status
    // that the second loop replaces. In the other order no message would be marked.
    for (Message& message : s.messages) {
      if (!message.phase || message.phase->empty() || *message.phase == "interrupted") continue;
      // An error already recorded is kept, not replaced by the interruption.
      if (message.error_kind || message.job_ids.empty()) continue;
      const bool running = std::any_of(message.job_ids.begin(), message.job_ids.end(), [&](const std::string& id) {
        return std::any_of(s.jobs.begin(), s.jobs.end(),
                           [&](const ImageJob& job) { return job.id == id && job.status == "running"; });
      });
      if (!running) continue;
      message.phase = "interrupted";
      message.error_kind = interrupted;
    }
    // Goes over the jobs by themselves, since regenerate sets a job running without giving its
    // message a phase; the loop above skips such a message.
    for (ImageJob& job : s.jobs) {
      if (job.status != "running") continue;
      job.status = "interrupted";
      job.error_kind = interrupted;
    }
    return {};
  });
}

void Workbench::invalidate_catalogs() {
  // Until the next successful refresh, send answers NotReady and readiness reports the catalog as
  // the reason.
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

std::optional<CatalogCache> Workbench::catalogs() const {
  // Returns a copy, so the caller can work on one consistent pair of lists without holding the
  // lock.
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

// Counted from the moment of the call, so a deadline should be taken right before the work it
// limits. The steady clock is not moved by changes to the system time.
Deadline Workbench::request_deadline() const { return std::chrono::steady_clock::now() + settings_.request_deadline; }

// --- Catalogs and readiness -----------------------------------------------------------------------

Result<Readiness> Workbench::refresh_catalogs(const TrustTarget& target, std::string_view api_key) {
  // connect wants a cancel flag, but a refresh is no operation and takes no slot, so cancel() does
  // not reach it. This flag is never raised; the deadline is what ends a slow refresh.
  auto never = std::make_shared<const std::atomic<bool>>(false);
  // A single deadline for connecting and both requests together.
  const Deadline deadline = std::chrono::steady_clock::now() + settings_.catalog_deadline;
  auto session = BoundSession::connect(target, hooks_, deadline, never);
  if (!session) return std::unexpected(session.error());
  std::string authorization = "Bearer ";
  authorization += api_key;
  // Declared after the string it refers to and so destroyed before it, which means the wipe runs
  // on a live buffer on every return below.
  struct Wipe {
    std::string& text;
    ~Wipe() { secret::wipe(text); }
  } wipe{authorization};

  auto chat = session->request("GET", "/v1/models", authorization, "", deadline, kCatalogBodyLimit, true);
  if (!chat) return std::unexpected(chat.error());
  if (chat->status != 200) return std::unexpected(WorkbenchError::NotReady);
  auto chat_ids = parse_ids(chat->body);
  if (!chat_ids) return std::unexpected(chat_ids.error());
  // The second request uses the same connection. If the first reply says it will be closed, the
  // refresh stops with Redial and the cache keeps what it had.
  if (chat->close) return std::unexpected(WorkbenchError::Redial);
  auto image = session->request("GET", "/v1/models/image", authorization, "", deadline, kCatalogBodyLimit, true);
  if (!image) return std::unexpected(image.error());
  if (image->status != 200) return std::unexpected(WorkbenchError::NotReady);
  auto image_ids = parse_ids(image->body);
  if (!image_ids) return std::unexpected(image_ids.error());
  {
    // Both lists are replaced together, after both were fetched and parsed. A refresh that fails
    // earlier leaves the previous pair in use.
    std::lock_guard lock(cache_mutex_);
    cache_ = CatalogCache{parse_chat_models(*chat_ids), std::move(*image_ids)};
  }
  // Getting here took a key and a target, so both are reported as present.
  return readiness_snapshot(true, true);
}

Readiness Workbench::readiness_snapshot(bool has_credential, bool router_trusted) const {
  Readiness r;
  r.has_credential = has_credential;
  r.router_trusted = router_trusted;
  // The store's state, the cache, the selected conversation and the slot are read one after
  // another, not under a common lock. The result describes roughly this moment and doesn't reserve
  // anything.
  r.store_corrupt = store_->is_corrupt();
  r.store_incompatible = store_->is_incompatible();
  const std::optional<CatalogCache> cache = catalogs();
  r.health_ok = cache.has_value();
  // A named empty list, so that the two references below have something to refer to when there is
  // no cache.
  const std::vector<std::string> no_ids;
  const std::vector<std::string>& chat_ids = cache ? cache->chat_ids : no_ids;
  const std::vector<std::string>& image_ids = cache ? cache->image_ids : no_ids;

  std::optional<Conversation> selected;
  // If the snapshot can't be read or nothing is selected, selected stays empty and neither model
  // counts as available.
  if (auto snapshot = store_->snapshot(); snapshot && snapshot->selected_conversation_id) {
    for (const Conversation& c : snapshot->conversations) {
      if (c.id == *snapshot->selected_conversation_id) selected = c;
    }
  }
  const bool chat_available = selected && listed(chat_ids, selected->selected_chat_model);
  const bool image_available = selected && listed(image_ids, selected->selected_image_model);
  r.busy = busy();
  r.image_models = grouped_image_choices(image_ids, selected ? selected->selected_image_model : std::nullopt);
  r.chat_models = chat_ids;
  // Leaves busy out on purpose of can_submit below: a workbench at work is still ready, it just
  // can't take another message.
  r.ready = has_credential && router_trusted && !r.store_corrupt && !r.store_incompatible && r.health_ok &&
            chat_available && image_available;
  // The first match wins, so the order ranks the causes: with neither a key nor a catalog, the
  // reason is the missing key. No reason is set exactly when can_submit is true.
  if (r.store_incompatible) {
    r.reason = "WORKBENCH_STORE_INCOMPATIBLE";
  } else if (r.store_corrupt) {
    r.reason = "WORKBENCH_STORE_CORRUPT";
  } else if (!has_credential) {
    r.reason = "WORKBENCH_NO_CREDENTIAL";
  } else if (!router_trusted) {
    r.reason = "WORKBENCH_ROUTER";
  } else if (!r.health_ok) {
    r.reason = "WORKBENCH_CATALOG";
  } else if (!chat_available || !image_available) {
    r.reason = "WORKBENCH_MODEL_MISSING";
  } else if (r.busy) {
    r.reason = "WORKBENCH_BUSY";
  }
  r.can_submit = r.ready && !r.busy;
  return r;
}

// --- File dialogs ---------------------------------------------------------------------------------

Result<AssetMeta> Workbench::pick_reference() {
  // A workbench without a picker behaves as if the user had closed the dialog.
  auto chosen = picker_ ? picker_->pick() : std::nullopt;
  if (!chosen) return std::unexpected(WorkbenchError::Cancelled);
  // The limit is the largest size allowed, so a file of exactly kMaxPickedBytes is already too
  // large.
  auto bytes = read_regular_file(*chosen, kMaxPickedBytes - 1, store_->os());
  if (!bytes) return std::unexpected(bytes.error());
  // Judged by its bytes; the file's name and extension play no part.
  auto image = validate_image(*bytes);
  if (!image) return std::unexpected(image.error());
  // Without a callback only the picture is stored; no message or job refers to it until a send
  // names it as its reference.
  return store_->persist_asset(std::move(*image), "upload");
}

std::expected<std::filesystem::path, SaveAssetFailure> Workbench::save_asset(std::string_view asset_id) {
  auto asset = store_->read_asset(asset_id);
  if (!asset) return std::unexpected(SaveAssetFailure{asset.error(), {}});
  const auto& [meta, bytes] = *asset;
  // The first eight characters of the id and the format: id "0123456789ab" with format "png"
  // suggests "01234567.png". A shorter id is used whole.
  const std::string suggested = meta.id.substr(0, 8) + "." + meta.format;
  auto chosen = picker_ ? picker_->save(suggested) : std::nullopt;
  if (!chosen) return std::unexpected(SaveAssetFailure{WorkbenchError::Cancelled, {}});
  // An empty path is an answer that can't be used, unlike a closed dialog, and so is Failed and
  // not Cancelled.
  if (chosen->empty()) return std::unexpected(SaveAssetFailure{WorkbenchError::Failed, {}});
  // Through a temporary sibling: a failed write leaves the user's file as it was.
  const fs::ReplaceOptions options{.temp_prefix = ".", .temp_suffix = ".part", .mode = 0666 & ~fs::current_umask()};
  // The mode is the usual one for a new file: with a umask of 022, 0666 becomes 0644.
  if (auto written = fs::atomic_replace(*chosen, bytes, options, store_->os()); !written) {
    return std::unexpected(SaveAssetFailure{WorkbenchError::Failed, fs::save_failure(written.error())});
  }
  return *chosen;
}

// --- Shared helpers ---------------------------------------------------------------------------------

Result<std::string> new_operation_id() { return new_id("op"); }
Result<std::string> new_job_id() { return new_id("j"); }

namespace {
// The newest succeeded job of the conversation's messages.
const ImageJob* last_success_job(const Snapshot& snapshot, std::string_view conversation_id) {
  // Newest by position, not by time: the last message first, and within it the last job first. If
  // message 1 has j1 succeeded and message 2 has j2 failed and j3 succeeded, the result is j3; had
  // j3 failed too, it would be j1. Regenerating j1 does not move it ahead of j3. The pointer goes
  // into the snapshot and must not outlive it.
  for (auto m = snapshot.messages.rbegin(); m != snapshot.messages.rend(); ++m) {
    if (m->conversation_id != conversation_id) continue;
    for (auto id = m->job_ids.rbegin(); id != m->job_ids.rend(); ++id) {
      for (const ImageJob& job : snapshot.jobs) {
        if (job.id == *id && job.status == "succeeded") return &job;
      }
    }
  }
  return nullptr;
}
}  // namespace

std::optional<std::string> last_success_prompt(const Snapshot& snapshot, std::string_view conversation_id) {
  const ImageJob* job = last_success_job(snapshot, conversation_id);
  return job ? std::optional<std::string>(job->prompt) : std::nullopt;
}

std::optional<std::string> last_success_asset(const Snapshot& snapshot, std::string_view conversation_id) {
  const ImageJob* job = last_success_job(snapshot, conversation_id);
  // Empty in two cases: no job succeeded, or the one that did has no picture recorded.
  return job ? job->output_asset_id : std::nullopt;
}

std::string data_uri(std::string_view format, std::string_view bytes) {
  // PNG is also the label for a format not named below. Base64 turns three bytes into four
  // characters, so the result is about a third larger than the picture.
  std::string_view media = "image/png";
  if (format == "jpeg" || format == "jpg") media = "image/jpeg";
  if (format == "webp") media = "image/webp";
  std::string out = "data:";
  out += media;
  out += ";base64,";
  out += base64::encode(bytes);
  return out;
}

// Tells the page and stores nothing. Where the phase is kept on the message, the caller writes it
// first.
void emit_phase(EventSink& sink, const OperationIds& ids, std::string_view message_id, std::string_view phase) {
  sink.emit(kPhaseEvent, json::Value(json::Object{{"conversation_id", json::Value(ids.conversation_id)},
                                                  {"message_id", json::Value(message_id)},
                                                  {"operation_id", json::Value(ids.operation_id)},
                                                  {"phase", json::Value(phase)}}));
}

void emit_done(EventSink& sink, const OperationIds& ids) {
  sink.emit(kOperationDoneEvent, json::Value(json::Object{{"conversation_id", json::Value(ids.conversation_id)},
                                                          {"operation_id", json::Value(ids.operation_id)}}));
}

// Changes the given snapshot in place, so it belongs inside a store write. Without an output the
// job keeps the picture it had: a regenerated job with picture a1 that fails ends as "failed",
// still with a1, and kept is a1. Without an error an earlier one is cleared. False means that the
// job no longer exists and nothing was changed.
bool record_job_end(Snapshot& s, std::string_view job_id, std::string_view status,
                    const std::optional<std::string>& output, std::optional<WorkbenchError> error,
                    std::optional<std::string>& kept) {
  bool found = false;
  for (ImageJob& job : s.jobs) {
    if (job.id != job_id) continue;
    found = true;
    job.status = std::string(status);
    if (output) job.output_asset_id = output;
    job.error_kind = error ? std::optional<std::string>(std::string(code(*error))) : std::nullopt;
    kept = job.output_asset_id;
  }
  return found;
}

void announce_job(EventSink& sink, const OperationIds& ids, std::string_view message_id, std::string_view job_id,
                  std::string_view status, const std::optional<std::string>& output,
                  std::optional<WorkbenchError> error) {
  sink.emit(kImageStatusEvent,
            json::Value(json::Object{
                {"conversation_id", json::Value(ids.conversation_id)},
                {"error_kind", error ? json::Value(code(*error)) : json::Value()},
                {"job_id", json::Value(job_id)},
                {"message_id", json::Value(message_id)},
                {"operation_id", json::Value(ids.operation_id)},
                {"output_asset_id", text_or_null(output)},
                {"status", json::Value(status)},
            }));
}

Result<void> Workbench::finish_job(std::string_view job_id, std::string_view status,
                                   const std::optional<std::string>& output, std::optional<WorkbenchError> error,
                                   EventSink& sink, const OperationIds& ids, std::string_view message_id) {
  std::optional<std::string> kept;
  // Has three states. True and false come from the lookup; it stays empty if the write failed
  // before the lookup ran. Empty does not equal false, so that case goes on to return the store's
  // error and isn't taken for a deleted job.
  std::optional<bool> found;
  auto written = store_->apply([&](Snapshot& s) -> Result<void> {
    found = record_job_end(s, job_id, status, output, error, kept);
    if (!*found) return std::unexpected(WorkbenchError::Cancelled);  // nothing to write
    return {};
  });
  // A job whose conversation was deleted has nothing left to record or announce.
  if (found == false) return {};
  if (!written) return std::unexpected(written.error());
  // Announces kept, not output, so the page goes on showing the earlier picture of a job whose new
  // run failed.
  announce_job(sink, ids, message_id, job_id, status, kept, error);
  return {};
}

}  // namespace quorlane::desktop::workbench
