// The two operations that talk to the models: send (a user message, the streamed reply, the
// image jobs it asks for) and regenerate (one image job run again). Each holds the operation
// slot from its start to every way out, and leaves no record marked as in flight: whatever
// ends it after its records were written is recorded on them.

#include <algorithm>
#include <utility>

#include "common/secret.h"
#include "common/utf8.h"
#include "desktop/workbench/exchange.h"
#include "desktop/workbench/extract.h"
#include "desktop/workbench/prompt.h"
#include "desktop/workbench/service.h"

namespace quorlane::desktop::workbench {

namespace {

// Ends the operation on every way out, an exception's included.
struct OperationGuard {
  // Built after start has succeeded: a caller turned away with Busy has no guard and so cannot
  // free the slot that another operation holds.
  Workbench& workbench;
  ~OperationGuard() { workbench.end_operation(); }
};

// A new operation of the workbench: its ids and cancel flag, or Busy.
struct Running {
  OperationIds ids;
  CancelFlag cancel;
};
// The id is made before the slot is asked for, so a failure there leaves the slot untouched. Once
// this returns a value the slot is taken, and the caller must build an OperationGuard before its
// next return.
Result<Running> start(Workbench& workbench, const std::string& conversation_id) {
  auto operation_id = new_operation_id();
  if (!operation_id) return std::unexpected(operation_id.error());
  auto flag = workbench.begin_operation(*operation_id, conversation_id);
  if (!flag) return std::unexpected(flag.error());
  return Running{{*operation_id, conversation_id}, *flag};
}

// "Bearer " and the key, in a buffer wiped when it goes.
struct Authorization {
  std::string value;
  // The key is appended in one step. If the string has to grow for it, the buffer left behind held
  // nothing but "Bearer ".
  explicit Authorization(std::string_view api_key) : value("Bearer ") { value += api_key; }
  ~Authorization() { secret::wipe(value); }
  // A copy would be a second buffer with the key in it, so copying is ruled out.
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;
};

// The pointer goes into the snapshot's vector and lasts until messages are added or removed. Null
// means the message is gone, which callers must expect, since a conversation can be deleted while
// its operation runs.
Message* find_message(Snapshot& s, std::string_view id) {
  for (Message& m : s.messages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const ImageJob* find_job(const Snapshot& s, std::string_view id) {
  for (const ImageJob& j : s.jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

const Conversation* find_conversation(const Snapshot& s, std::string_view id) {
  for (const Conversation& c : s.conversations) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

// Turns follow the order of the snapshot's messages; a turn's prompts follow the order of the
// snapshot's jobs, not of the message's job_ids. Jobs that failed, were cancelled or are still
// running add no prompt. Send calls this after storing its two new messages, so the new user text
// and the still empty assistant message are among the turns.
std::vector<HistoryTurn> history_turns(const Snapshot& snapshot, std::string_view conversation_id) {
  std::vector<HistoryTurn> turns;
  for (const Message& m : snapshot.messages) {
    if (m.conversation_id != conversation_id) continue;
    HistoryTurn turn{.role = m.role, .text = m.visible_text, .prompts = {}, .reference = std::nullopt};
    for (const ImageJob& job : snapshot.jobs) {
      if (job.status == "succeeded" && std::find(m.job_ids.begin(), m.job_ids.end(), job.id) != m.job_ids.end()) {
        turn.prompts.push_back(job.prompt);
      }
    }
    // Just the fact that there was a reference is passed on: the asset's id is not copied and its
    // bytes are not read.
    if (m.reference_asset_id) turn.reference = std::string();
    turns.push_back(std::move(turn));
  }
  return turns;
}

Result<void> Workbench::fail_assistant(std::string_view message_id, WorkbenchError error, EventSink& sink,
                                       const OperationIds& ids) {
  // Clears the phase and sets the error in one write, so the message never shows as both in flight
  // and failed. A message that is already gone counts as recorded, and the done event still goes
  // out. After a failed write there is no event.
  auto written = store_->apply([&](Snapshot& s) -> Result<void> {
    if (Message* m = find_message(s, message_id)) {
      m->phase = std::nullopt;
      m->error_kind = std::string(code(error));
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  emit_done(sink, ids);
  return {};
}

Result<AssetMeta> Workbench::run_image_job(const TrustTarget& target, std::string_view authorization,
                                           std::string_view body, const CancelFlag& cancel, std::string_view job_id) {
  // The deadline starts with this call and covers connecting and the request together. In a send
  // with three jobs, a slow first one takes no time from the other two.
  const Deadline deadline = request_deadline();
  auto session = BoundSession::connect(target, hooks_, deadline, cancel);
  if (!session) return std::unexpected(session.error());
  auto reply = session->request("POST", kImagePath, authorization, body, deadline, kImageBodyLimit, true);
  if (!reply) return std::unexpected(reply.error());
  // Success is exactly 200; a 204 or a redirect ends the job as ImageFailed without its body being
  // looked at.
  if (reply->status != 200) return std::unexpected(WorkbenchError::ImageFailed);
  auto bytes = decode_generation(*reply);
  if (!bytes) return std::unexpected(bytes.error());
  reply->body.clear();
  auto image = validate_image(*bytes);
  if (!image) return std::unexpected(image.error());
  // The picture and the job's success in one write: a job deleted meanwhile keeps nothing.
  return store_->persist_asset(std::move(*image), "generate", [&](Snapshot& s, const AssetMeta& meta) -> Result<void> {
    // record_job_end wants somewhere to report the job's picture. It isn't needed here, because
    // the new picture is meta itself.
    std::optional<std::string> kept;
    if (!record_job_end(s, job_id, "succeeded", meta.id, std::nullopt, kept)) {
      return std::unexpected(WorkbenchError::Cancelled);
    }
    return {};
  });
}

// --- Send ---------------------------------------------------------------------------------------

Result<Snapshot> Workbench::send(SendInput input, const TrustTarget& target, std::string_view api_key,
                                 EventSink& sink) {
  // Works in stages: check the input, store the two messages, stream the chat reply, store the
  // jobs it leads to, run them one after another, then clear the phase. The slot is taken first,
  // so what is read below cannot be changed by another send or regenerate.
  auto running = start(*this, input.conversation_id);
  if (!running) return std::unexpected(running.error());
  OperationGuard guard{*this};
  const OperationIds& ids = running->ids;
  const CancelFlag& cancel = running->cancel;

  // The text.
  std::string text(utf8::trim_white_space(input.text));
  // Comes after the copy above, which is built from this buffer.
  secret::wipe(input.text);
  // Counts UTF-8 bytes after trimming, not characters: a Chinese character usually takes three. A
  // text of exactly kMaxSendTextBytes passes.
  if (text.size() > kMaxSendTextBytes) return std::unexpected(WorkbenchError::InputTooLarge);
  // A reference picture may be sent without words. The default text then stands in for the user's
  // own everywhere below, in the stored message and in a new conversation's title too.
  if (text.empty()) {
    if (!input.reference_asset_id) return std::unexpected(WorkbenchError::InputEmpty);
    text = english() ? kEnglishDefaultText : kChineseDefaultText;
  }

  // The conversation, the models and the size.
  auto before = store_->snapshot();
  if (!before) return std::unexpected(before.error());
  const Conversation* found = find_conversation(*before, input.conversation_id);
  if (found == nullptr) return std::unexpected(WorkbenchError::Failed);
  // The rest of the send works from this copy, so a model or size chosen while it runs takes
  // effect with the next send.
  const Conversation conversation = *found;
  // The cache is filled by refresh_catalogs and emptied by invalidate_catalogs; without it no
  // choice can be checked against a list.
  const std::optional<CatalogCache> cache = catalogs();
  if (!cache) return std::unexpected(WorkbenchError::NotReady);
  const ModelChoice chat_model = select_chat_model(conversation.selected_chat_model, cache->chat_ids);
  const ModelChoice image_model = select_image_model(conversation.selected_image_model, cache->image_ids);
  // The image model is required even though the reply may ask for no picture, because that is not
  // known until the chat has ended.
  if (!chat_model.id || !chat_model.listed || !image_model.id || !image_model.listed) {
    return std::unexpected(WorkbenchError::NotReady);
  }
  if (!valid_size(conversation.selected_size)) return std::unexpected(WorkbenchError::NotReady);
  const std::string& size = conversation.selected_size;

  // The two messages.
  auto user_id = new_id("m");
  // Up to the write below, a failure returns with nothing stored and no event sent, so there is
  // nothing to undo.
  if (!user_id) return std::unexpected(user_id.error());
  auto assistant_id = new_id("m");
  if (!assistant_id) return std::unexpected(assistant_id.error());
  // Read from the earlier snapshot; the operation slot keeps another send from adding messages
  // before the write below.
  const bool is_new = conversation.message_ids.empty();
  auto stored = store_->apply([&](Snapshot& s) -> Result<void> {
    bool found = false;
    for (Conversation& c : s.conversations) {
      if (c.id != input.conversation_id) continue;
      found = true;
      if (is_new) c.title = WorkbenchStore::title_for_first_user(text);
      c.message_ids.push_back(*user_id);
      c.message_ids.push_back(*assistant_id);
      c.updated_at = now_text();
    }
    // Deleted since it was read: nothing is kept for a conversation that is gone.
    if (!found) return std::unexpected(WorkbenchError::Failed);
    s.messages.push_back(Message{.id = *user_id,
                                 .conversation_id = input.conversation_id,
                                 .role = "user",
                                 .visible_text = text,
                                 .created_at = now_text(),
                                 .reference_asset_id = input.reference_asset_id,
                                 .phase = std::nullopt,
                                 .error_kind = std::nullopt,
                                 .job_ids = {},
                                 .extra = {}});
    // Stored before any connection is made, so that a later failure has a record to be written on.
    s.messages.push_back(Message{.id = *assistant_id,
                                 .conversation_id = input.conversation_id,
                                 .role = "assistant",
                                 .visible_text = {},
                                 .created_at = now_text(),
                                 .reference_asset_id = std::nullopt,
                                 .phase = "requesting",
                                 .error_kind = std::nullopt,
                                 .job_ids = {},
                                 .extra = {}});
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  // Sent after the write, so a page that reacts by reading the store finds the message there.
  emit_phase(sink, ids, *assistant_id, "requesting");

  // From here on a failure is recorded on the assistant message before it is returned.
  auto fail = [&](WorkbenchError error) -> Result<Snapshot> {
    // fail_assistant sends the done event itself, so returning through fail needs no emit_done. If
    // the error cannot be recorded, the store's error is returned in place of the first one.
    auto recorded = fail_assistant(*assistant_id, error, sink, ids);
    return std::unexpected(recorded ? error : recorded.error());
  };

  // The chat.
  auto current = store_->snapshot();
  // Read again because the first snapshot lacks the two messages just stored.
  if (!current) return fail(current.error());
  const std::vector<HistoryTurn> history = history_turns(*current, input.conversation_id);
  const std::optional<std::string> last_prompt = last_success_prompt(*current, input.conversation_id);
  auto messages = rebuild_chat_messages(last_prompt, history, input.force_image, input.reference_asset_id.has_value());
  if (!messages) return fail(messages.error());
  const std::string body = chat_body(*chat_model.id, *messages);
  // Lives until send returns: the chat and the image jobs share it, and its destructor wipes it on
  // whichever return is taken.
  const Authorization authorization(api_key);
  // The page gets what changed in the visible text, extracted as often as the reply's growth
  // pays for.
  StreamedText shown(size);
  auto emit_delta = [&](const StreamedText::Delta& delta) {
    sink.emit(kChatDeltaEvent, json::Value(json::Object{{"conversation_id", json::Value(ids.conversation_id)},
                                                        {"keep", json::Value(delta.keep)},
                                                        {"message_id", json::Value(*assistant_id)},
                                                        {"operation_id", json::Value(ids.operation_id)},
                                                        {"visible_text", json::Value(delta.text)}}));
  };
  std::string reply;
  {
    // The inner scope closes the chat session before the image jobs start, since each of those
    // opens its own. One deadline covers connecting and the whole stream.
    const Deadline deadline = request_deadline();
    auto session = BoundSession::connect(target, hooks_, deadline, cancel);
    if (!session) return fail(session.error());
    emit_phase(sink, ids, *assistant_id, "thinking");
    auto streamed = session->post_sse(kChatPath, authorization.value, body, deadline, [&](const std::string& so_far) {
      // No delta means there is nothing new to show, and then no event is sent.
      if (auto delta = shown.piece(so_far)) emit_delta(*delta);
    });
    if (!streamed) return fail(streamed.error());
    reply = std::move(*streamed);
  }
  // The finished reply is extracted once more as a whole. What is stored below comes from this
  // result, and the last delta brings the page level with it.
  auto [extracted, last_delta] = shown.finish(reply);
  if (last_delta) emit_delta(*last_delta);

  // The jobs.
  auto latest = store_->snapshot();
  if (!latest) return fail(latest.error());
  const std::optional<std::string> last_asset = last_success_asset(*latest, input.conversation_id);
  auto decisions = decide_jobs(extracted.specs, text, input.force_image, input.reference_asset_id, last_asset, size,
                               english());
  if (!decisions) return fail(decisions.error());
  // job_ids[i] belongs to decisions[i] throughout. The ids are made before the write, so running
  // out halfway leaves no job recorded.
  std::vector<std::string> job_ids;
  for (std::size_t i = 0; i < decisions->size(); ++i) {
    auto job_id = new_job_id();
    if (!job_id) return fail(job_id.error());
    job_ids.push_back(std::move(*job_id));
  }
  auto planned = store_->apply([&](Snapshot& s) -> Result<void> {
    Message* m = find_message(s, *assistant_id);
    // Deleted with its conversation: no job is recorded for it.
    if (m == nullptr) return std::unexpected(WorkbenchError::Cancelled);
    m->visible_text = extracted.visible_text;
    // With no jobs the message is finished by this write. Otherwise it stays at "imaging" until
    // the last write below.
    m->phase = job_ids.empty() ? std::nullopt : std::optional<std::string>("imaging");
    for (std::size_t i = 0; i < job_ids.size(); ++i) {
      const JobDecision& d = (*decisions)[i];
      m->job_ids.push_back(job_ids[i]);
      // The jobs are stored as running together, although they run one at a time. The loop below
      // therefore has to give an end to those it never starts as well.
      s.jobs.push_back(ImageJob{.id = job_ids[i],
                                .message_id = *assistant_id,
                                .action = d.action,
                                .prompt = d.prompt,
                                .size = d.size,
                                .status = "running",
                                .output_asset_id = std::nullopt,
                                .error_kind = std::nullopt,
                                .extra = {}});
    }
    return {};
  });
  if (!planned) return fail(planned.error());
  if (!job_ids.empty()) emit_phase(sink, ids, *assistant_id, "imaging");

  std::optional<WorkbenchError> unreadable;  // a reference that could not be read ends the rest
  // A failed picture does not stop the loop: if the second of three jobs fails, the third is still
  // tried. An unreadable reference does stop the work: when job 2 of 3 hits one, jobs 2 and 3 are
  // both marked failed with that error and no request is made for either.
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    const JobDecision& d = (*decisions)[i];
    std::optional<std::string> reference;
    if (!unreadable && !cancel->load() && d.action == "edit") {
      auto asset = store_->read_asset(d.reference.value_or(std::string()));
      if (asset) {
        reference = data_uri(asset->first.format, asset->second);
      } else {
        unreadable = asset.error();
      }
    }
    // Starts out as success; the branch where a picture was made leaves it so, since it has no
    // second write to do.
    Result<void> finished;
    if (unreadable) {
      finished = finish_job(job_ids[i], "failed", std::nullopt, unreadable, sink, ids, *assistant_id);
    } else if (cancel->load()) {
      // Cancelled before its turn: the job gets its end without a connection being opened.
      finished = finish_job(job_ids[i], "cancelled", std::nullopt, WorkbenchError::Cancelled, sink, ids, *assistant_id);
    } else {
      const std::string request = generation_body(*image_model.id, d.prompt, d.size, reference);
      // The request holds its own copy of the encoded picture, so this one needn't stay in memory
      // during the call.
      reference.reset();
      auto made = run_image_job(target, authorization.value, request, cancel, job_ids[i]);
      if (made) {
        // run_image_job has already stored the success together with the picture; only the event
        // is left to send.
        announce_job(sink, ids, *assistant_id, job_ids[i], "succeeded", made->id, std::nullopt);
      } else if (cancel->load() || made.error() == WorkbenchError::Cancelled) {
        // The flag is looked at as well as the error, because a cancelled connection may report
        // some other error. Cancelled without the flag means that the job's record was gone when
        // the picture came; finish_job then finds nothing and announces nothing.
        finished = finish_job(job_ids[i], "cancelled", std::nullopt, WorkbenchError::Cancelled, sink, ids, *assistant_id);
      } else {
        finished = finish_job(job_ids[i], "failed", std::nullopt, made.error(), sink, ids, *assistant_id);
      }
    }
    if (!finished) return std::unexpected(finished.error());
  }

  auto done = store_->apply([&](Snapshot& s) -> Result<void> {
    // The message may have been deleted meanwhile; that is no error here.
    if (Message* m = find_message(s, *assistant_id)) m->phase = std::nullopt;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  emit_done(sink, ids);
  // Reported once everything is recorded and announced. Other failed or cancelled jobs don't make
  // send fail; they show in the returned snapshot.
  if (unreadable) return std::unexpected(*unreadable);
  return std::move(*done);
}

// --- Regenerate ---------------------------------------------------------------------------------

Result<Snapshot> Workbench::regenerate(const RegenerateInput& input, const TrustTarget& target,
                                       std::string_view api_key, EventSink& sink) {
  auto running = start(*this, input.conversation_id);
  if (!running) return std::unexpected(running.error());
  OperationGuard guard{*this};
  const OperationIds& ids = running->ids;
  const CancelFlag& cancel = running->cancel;

  // The checks up to the write below change nothing in the store, so a refused request leaves the
  // job with its earlier status and picture.
  auto snapshot = store_->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  const ImageJob* found = find_job(*snapshot, input.job_id);
  if (found == nullptr) return std::unexpected(WorkbenchError::Failed);
  const ImageJob job = *found;
  const Conversation* conversation = find_conversation(*snapshot, input.conversation_id);
  if (conversation == nullptr) return std::unexpected(WorkbenchError::Failed);
  if (!conversation->selected_image_model) return std::unexpected(WorkbenchError::NotReady);
  // The model is the conversation's present choice, while prompt and size come from the job as it
  // was first recorded.
  const std::string image_model = *conversation->selected_image_model;
  // Must be read before the job is set to running: only succeeded jobs count, so afterwards this
  // job's own picture could no longer be found as the last one.
  const std::optional<std::string> last_asset = last_success_asset(*snapshot, input.conversation_id);
  std::optional<std::string> reference_id;
  // Send records no reference on a job, so an edit needs one found anew: the one given, or else
  // the conversation's last picture, which may be the very one this job made.
  if (job.action == "edit") {
    reference_id = input.reference_asset_id ? input.reference_asset_id : last_asset;
    if (!reference_id) return std::unexpected(WorkbenchError::NoReference);
  }

  // Running again; the job keeps the picture it has until a new one is stored.
  auto started = store_->apply([&](Snapshot& s) -> Result<void> {
    // A job deleted since the snapshot is simply not found. The run then ends as Cancelled when
    // its picture is to be stored.
    for (ImageJob& j : s.jobs) {
      if (j.id != job.id) continue;
      j.status = "running";
      j.error_kind = std::nullopt;
    }
    return {};
  });
  if (!started) return std::unexpected(started.error());
  emit_phase(sink, ids, job.message_id, "imaging");

  auto fail = [&](WorkbenchError error) -> Result<Snapshot> {
    // No output is passed, so record_job_end keeps the earlier picture and the event names it. For
    // use only after the job was set to running above.
    auto recorded = finish_job(job.id, "failed", std::nullopt, error, sink, ids, job.message_id);
    return std::unexpected(recorded ? error : recorded.error());
  };
  std::optional<std::string> reference;
  if (reference_id) {
    auto asset = store_->read_asset(*reference_id);
    if (!asset) return fail(asset.error());
    reference = data_uri(asset->first.format, asset->second);
  }
  const std::string body = generation_body(image_model, job.prompt, job.size, reference);
  reference.reset();
  const Authorization authorization(api_key);
  auto made = run_image_job(target, authorization.value, body, cancel, job.id);
  // A cancelled connection may come back as another error, so the flag decides which one is
  // recorded.
  if (!made) return fail(cancel->load() ? WorkbenchError::Cancelled : made.error());
  announce_job(sink, ids, job.message_id, job.id, "succeeded", made->id, std::nullopt);
  auto after = store_->snapshot();
  if (!after) return std::unexpected(after.error());
  emit_done(sink, ids);
  return std::move(*after);
}

}  // namespace quorlane::desktop::workbench
