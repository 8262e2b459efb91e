#pragma once
// The workbench service: the one object through which the commands, the readiness refresh and
// the shell act on the image workbench. It owns the store, runs at most one chat-and-image
// operation at a time (send or regenerate) and lets the user cancel it, caches the router's two
// model catalogs, computes the readiness record, reports progress as application events and
// offers the two file dialogs.
//
// Every operation may be called from any thread. The service's three locks (operation slot,
// catalog cache, language) and the store's own are each held only for a short copy or update,
// never two together. Send and regenerate block on the network: run them on the pool.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/save_failure.h"
#include "desktop/workbench/catalog.h"
#include "desktop/workbench/channel.h"
#include "desktop/workbench/error.h"
#include "desktop/workbench/file_picker.h"
#include "desktop/workbench/prompt.h"
#include "desktop/workbench/records.h"
#include "desktop/workbench/store.h"

namespace quorlane::desktop::workbench {

inline constexpr std::string_view kPhaseEvent = "workbench-phase";
inline constexpr std::string_view kChatDeltaEvent = "workbench-chat-delta";
inline constexpr std::string_view kImageStatusEvent = "workbench-image-status";
inline constexpr std::string_view kOperationDoneEvent = "workbench-operation-done";

inline constexpr std::size_t kMaxSendTextBytes = 20'480;
// What a picked file may hold and still be read whole: one byte over the image limit, so that
// validation reports a larger file as too large without the rest being read.
inline constexpr std::size_t kMaxPickedBytes = 20'971'521;
inline constexpr std::string_view kEnglishDefaultText = "Continue editing from this reference image.";
inline constexpr std::string_view kChineseDefaultText = "根据这张参考图继续改。";
inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::string_view kImagePath = "/v1/images/generations?response_format=binary";

// Where progress goes: the page's event emission in the application.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivery failures are the sink's own business.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// Whether the user can send, and why not.
struct Readiness {
  bool ready = false;
  bool has_credential = false;
  bool router_trusted = false;
  bool health_ok = false;
  bool store_corrupt = false;
  bool store_incompatible = false;
  std::vector<std::string> chat_models;
  std::vector<ImageChoice> image_models;
  bool can_submit = false;
  std::optional<std::string> reason;
  bool busy = false;

  // The keys in the order above.
  json::Value to_json() const;
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

struct CatalogCache {
  std::vector<std::string> chat_ids;
  std::vector<std::string> image_ids;
};

// The deadlines of the service's exchanges; tests shorten them.
struct WorkbenchSettings {
  std::chrono::steady_clock::duration catalog_deadline = std::chrono::seconds(20);
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(180);
};

struct SendInput {
  std::string conversation_id;
  std::string text;
  bool force_image = false;
  std::optional<std::string> reference_asset_id;
};

struct RegenerateInput {
  std::string conversation_id;
  std::string job_id;
  std::optional<std::string> reference_asset_id;
};

// Who the events of one operation are about.
struct OperationIds {
  std::string operation_id;
  std::string conversation_id;
};

// A picture that was not saved: the workbench's error, and for a chosen file that could not be
// written (WorkbenchError::Failed) why not; no reason for the other failures.
struct SaveAssetFailure {
  WorkbenchError error = WorkbenchError::Failed;
  fs::SaveFailure reason;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class Workbench {
 public:
  // Opens the store; its failure is returned unchanged. Language "zh-CN", no catalogs.
  static Result<std::shared_ptr<Workbench>> open(const WorkbenchPaths& paths,
                                                 std::shared_ptr<desktop::workbench::FilePicker> picker,
                                                 fs::Os& os, WorkbenchSettings settings = {});
  Workbench(std::shared_ptr<WorkbenchStore> store, std::shared_ptr<desktop::workbench::FilePicker> picker,
            WorkbenchSettings settings = {});

  WorkbenchStore& store() const { return *store_; }
  const std::shared_ptr<WorkbenchStore>& shared_store() const { return store_; }
  // Substitution points of the channel; set before any operation runs (tests only).
  ChannelHooks& hooks() { return hooks_; }
  const WorkbenchSettings& settings() const { return settings_; }

  void set_language(std::string language);
  // True only for exactly "en".
  bool english() const;

  // The new operation's cancel flag, or Busy while another runs.
  Result<SharedFlag> begin_operation(std::string operation_id, std::string conversation_id);
  void end_operation();
  // Sets the running operation's flag; nothing without one.
  void cancel();
  // Sets the running operation's flag, then marks every running job, and each in-flight message
  // that has one, interrupted in the store (a failing write is ignored). Not for an exit that
  // is then held back.
  void interrupt_on_exit();
  bool busy() const;

  void invalidate_catalogs();
  std::optional<CatalogCache> catalogs() const;
  // Both catalogs over one trusted connection; the cache is replaced only on success.
  Result<Readiness> refresh_catalogs(const TrustTarget& target, std::string_view api_key);
  Readiness readiness_snapshot(bool has_credential, bool router_trusted) const;

  // Open dialog, read (at most 20,971,521 bytes of a regular file), validate, store as "upload".
  Result<AssetMeta> pick_reference();
  // Read the asset, save dialog, write the chosen file atomically (0666 less the umask); the
  // path written. A file that could not be written is WorkbenchError::Failed with why.
  std::expected<std::filesystem::path, SaveAssetFailure> save_asset(std::string_view asset_id);

  Result<Snapshot> send(SendInput input, const TrustTarget& target, std::string_view api_key, EventSink& sink);
  Result<Snapshot> regenerate(const RegenerateInput& input, const TrustTarget& target, std::string_view api_key,
                              EventSink& sink);

  // Deletes the conversation in the store, after cancelling the running operation when it is
  // this conversation's: nothing is requested or stored for a conversation that is gone.
  Result<Snapshot> delete_conversation(std::string_view conversation_id);

  // Records a job's end and announces it. Without `output` the job keeps the image it has: a
  // job that ran again keeps its previous picture until a new one is stored. A job that is gone
  // (deleted with its conversation) is neither recorded nor announced.
  Result<void> finish_job(std::string_view job_id, std::string_view status, const std::optional<std::string>& output,
                          std::optional<WorkbenchError> error, EventSink& sink, const OperationIds& ids,
                          std::string_view message_id);

 private:
  struct Operation {
    std::string operation_id;
    std::string conversation_id;
    SharedFlag cancel;
  };
  // One image request on a session of its own: the stored asset, recorded as the job's output
  // ("succeeded") in the same write, or Cancelled when the job is gone by then.
  Result<AssetMeta> run_image_job(const TrustTarget& target, std::string_view authorization,
                                  std::string_view body, const CancelFlag& cancel, std::string_view job_id);
  // A send that failed after its messages were stored: the assistant message gets the error.
  Result<void> fail_assistant(std::string_view message_id, WorkbenchError error, EventSink& sink,
                              const OperationIds& ids);
  Deadline request_deadline() const;

  std::shared_ptr<WorkbenchStore> store_;
  std::shared_ptr<desktop::workbench::FilePicker> picker_;
  WorkbenchSettings settings_;
  ChannelHooks hooks_;
  mutable std::mutex slot_mutex_;
  std::optional<Operation> operation_;
  mutable std::mutex cache_mutex_;
  std::optional<CatalogCache> cache_;
  mutable std::mutex language_mutex_;
  std::string language_ = "zh-CN";
};

// --- Helpers shared by send and regenerate ---------------------------------------------------

// "op_" (or "j_") and a new version-4 UUID.
Result<std::string> new_operation_id();
Result<std::string> new_job_id();

// The newest succeeded job of the conversation decides: its prompt, its output (maybe none).
std::optional<std::string> last_success_prompt(const Snapshot& snapshot, std::string_view conversation_id);
std::optional<std::string> last_success_asset(const Snapshot& snapshot, std::string_view conversation_id);

// The conversation's messages as history turns, in the store's order.
std::vector<HistoryTurn> history_turns(const Snapshot& snapshot, std::string_view conversation_id);

// "data:<media type>;base64,<bytes>"; jpeg/jpg and webp by name, png for anything else.
std::string data_uri(std::string_view format, std::string_view bytes);

// In the document: the job's end (status, output when given, error kind), `kept` its output
// afterwards. False when the document holds no such job.
bool record_job_end(Snapshot& s, std::string_view job_id, std::string_view status,
                    const std::optional<std::string>& output, std::optional<WorkbenchError> error,
                    std::optional<std::string>& kept);

// The event payloads, members in ascending byte order of their names.
void announce_job(EventSink& sink, const OperationIds& ids, std::string_view message_id, std::string_view job_id,
                  std::string_view status, const std::optional<std::string>& output,
                  std::optional<WorkbenchError> error);
void emit_phase(EventSink& sink, const OperationIds& ids, std::string_view message_id, std::string_view phase);
void emit_done(EventSink& sink, const OperationIds& ids);

}  // namespace quorlane::desktop::workbench
