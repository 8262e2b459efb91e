#pragma once
// The image workbench's commands: the seven request records the page sends, the readiness
// refresh that the workbench and the credential commands share, and the event sink through
// which a running operation reaches the page. The bodies themselves are rows of the dispatcher
// (bodies.h).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "desktop/commands/result.h"
#include "desktop/shell/shell.h"
#include "desktop/workbench/service.h"

namespace quorlane::desktop::shell {
struct AppState;
}  // namespace quorlane::desktop::shell

namespace quorlane::desktop::commands {

struct ConversationIdRequest {
  std::string conversation_id;
  static const json::Schema<ConversationIdRequest>& json_schema();
};

// The image file's bytes, each element an integer from 0 to 255, read into one buffer.
struct ImportBytesRequest {
  std::string bytes;
  static const json::Schema<ImportBytesRequest>& json_schema();
  // The request whose array of bytes its reader may have taken out beforehand (`taken`, its
  // place holding an empty array); the bytes are moved out of `taken`.
  static std::expected<ImportBytesRequest, json::Error> read(const json::Value& value, json::ByteArray& taken);
};

struct QuoteAssetRequest {
  std::string asset_id;
  static const json::Schema<QuoteAssetRequest>& json_schema();
};

struct AssetIdRequest {
  std::string asset_id;
  static const json::Schema<AssetIdRequest>& json_schema();
};

struct SendRequest {
  std::string conversation_id;
  std::string text;
  bool force_image = false;
  std::optional<std::string> reference_asset_id;
  static const json::Schema<SendRequest>& json_schema();
};

struct RegenerateRequest {
  std::string conversation_id;
  std::string job_id;
  std::optional<std::string> reference_asset_id;
  static const json::Schema<RegenerateRequest>& json_schema();
};

struct SetOptionsRequest {
  std::string conversation_id;
  std::optional<std::string> chat_model;
  std::optional<std::string> image_model;
  std::optional<std::string> size;
  static const json::Schema<SetOptionsRequest>& json_schema();
};

// The page's events, through the shell's application-wide emission; a failed delivery is
// dropped.
class AppSink final : public workbench::EventSink {
 public:
  explicit AppSink(shell::Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const json::Value& payload) override;

 private:
  shell::Shell& shell_;
};

// The readiness record: the catalogs fetched first when a key is saved and the router could be
// bound. Fails only when a key said to be saved cannot be read. Blocks: run it on the pool.
std::expected<workbench::Readiness, CommandError> refresh_if_possible(const shell::AppState& state);
// The same after the key was saved or deleted, its outcome discarded.
void refresh_after_credential_change(const shell::AppState& state);

// An image the page pasted: more than 20 MiB is refused before anything looks at the bytes;
// otherwise validated and stored with the source "import".
workbench::Result<workbench::AssetMeta> import_bytes(workbench::WorkbenchStore& store, std::string_view bytes);

// The replies of "workbench_list" (the whole document), "workbench_delete" (the conversations
// and the selection) and "workbench_regenerate" (messages, jobs and assets).
json::Value listing(const workbench::Snapshot& s);
json::Value conversation_list(const workbench::Snapshot& s);
json::Value messages_and_jobs(const workbench::Snapshot& s);

// A reply value with the members of every object in ascending byte order of their names.
json::Value sorted(json::Value value);

}  // namespace quorlane::desktop::commands
