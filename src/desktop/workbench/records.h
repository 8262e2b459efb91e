#pragma once
// The workbench's records and its index document: conversations, messages, image jobs and the
// metadata of stored images, all in one JSON file. Every record keeps the members this version
// does not know in `extra` and writes them back after its own, so a document written by another
// version survives a round trip.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> selected_chat_model;
  std::optional<std::string> selected_image_model;
  std::string selected_size;
  std::vector<std::string> message_ids;
  json::Extra extra;

  static const json::Schema<Conversation>& json_schema();
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

struct Message {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string visible_text;
  std::string created_at;
  std::optional<std::string> reference_asset_id;
  std::optional<std::string> phase;
  std::optional<std::string> error_kind;
  std::vector<std::string> job_ids;
  json::Extra extra;

  static const json::Schema<Message>& json_schema();
  friend bool operator==(const Message&, const Message&) = default;
};

struct ImageJob {
  std::string id;
  std::string message_id;
  std::string action;
  std::string prompt;
  std::string size;
  std::string status;
  std::optional<std::string> output_asset_id;
  std::optional<std::string> error_kind;
  json::Extra extra;

  static const json::Schema<ImageJob>& json_schema();
  friend bool operator==(const ImageJob&, const ImageJob&) = default;
};

struct AssetMeta {
  std::string id;
  std::string format;
  std::uint64_t byte_len = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string source;
  json::Extra extra;

  static const json::Schema<AssetMeta>& json_schema();
  friend bool operator==(const AssetMeta&, const AssetMeta&) = default;
};

// The index format this build writes and reads in full; a later one is read, kept and written
// back with its version, its unknown members untouched.
inline constexpr std::uint32_t kIndexVersion = 1;

// The index document.
struct Snapshot {
  std::uint32_t version = kIndexVersion;
  std::optional<std::uint32_t> min_reader_version = 1;
  std::optional<std::string> selected_conversation_id;
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  std::vector<ImageJob> jobs;
  std::vector<AssetMeta> assets;
  json::Extra extra;

  static const json::Schema<Snapshot>& json_schema();
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The empty store: version 1, nothing selected, four empty lists.
Snapshot empty_snapshot();

// Reads the index bytes: the snapshot, or StoreIncompatible for a document that declares a
// newer minimum reader (decided before anything else of the content), or StoreCorrupt for
// anything that is not a well-formed document. A key given twice keeps its last value.
std::expected<Snapshot, WorkbenchError> read_index(std::string_view bytes);

// The document's bytes: two-space indented, keys in declared order, kept members after them,
// no final newline.
std::string write_index(const Snapshot& snapshot);

// Asset ids of every message's reference and every job's output.
std::vector<std::string> referenced_assets(const Snapshot& snapshot);

}  // namespace quorlane::desktop::workbench
