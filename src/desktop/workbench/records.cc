/*
 * Maps the workbench records to and from the JSON index and lists the assets they point to. Each
 * record type has one schema, built on first use, that ties JSON keys to members and hands unknown
 * keys to `extra`. read_index parses the bytes, checks the declared reader version, and only then
 * applies the Snapshot schema; write_index runs the same schema the other way.
 */
#include "desktop/workbench/records.h"

#include <algorithm>

#include "common/never_destroyed.h"

namespace quorlane::desktop::workbench {

namespace {

// Schema options shared by all five records: unknown members are kept, and `extra` says which
// field of R holds them.
template <class R>
typename json::Schema<R>::Options keeping(json::Extra R::*extra) {
  typename json::Schema<R>::Options options;
  options.unknown = json::Unknown::Keep;
  options.extra = extra;
  return options;
}

// A number written as a plain integer above 1, however large: a document for a newer reader.
bool declares_newer_reader(const json::Value& document) {
  // Works on the number's text, not a converted value, so 99999999999999999999 still counts as
  // newer though it fits no 32-bit field. Negative numbers, 0, 1 and values of another type return
  // false and are left to the schema.
  if (!document.is_object()) return false;
  const json::Value* v = document.find("min_reader_version");
  if (v == nullptr || !v->is_number() || !v->is_integer()) return false;
  const std::string& text = v->number_text();
  return !text.starts_with('-') && text != "0" && text != "1";
}

}  // namespace

// The key strings are the stored format: renaming one would turn the old key in existing indexes
// into an unknown member. The order of the list is the order in which keys are written.
const json::Schema<Conversation>& Conversation::json_schema() {
  static const auto& s = never_destroyed(json::Schema<Conversation>(
      "Conversation",
      {
          json::required("id", &Conversation::id),
          json::required("title", &Conversation::title),
          json::required("created_at", &Conversation::created_at),
          json::required("updated_at", &Conversation::updated_at),
          json::defaulted("selected_chat_model", &Conversation::selected_chat_model),
          json::defaulted("selected_image_model", &Conversation::selected_image_model),
          json::required("selected_size", &Conversation::selected_size),
          json::required("message_ids", &Conversation::message_ids),
      },
      keeping(&Conversation::extra)));
  return s;
}

// The defaulted members are the optional ones, so a message without a reference, phase or error
// can still be read.
const json::Schema<Message>& Message::json_schema() {
  static const auto& s = never_destroyed(json::Schema<Message>(
      "Message",
      {
          json::required("id", &Message::id),
          json::required("conversation_id", &Message::conversation_id),
          json::required("role", &Message::role),
          json::required("visible_text", &Message::visible_text),
          json::required("created_at", &Message::created_at),
          json::defaulted("reference_asset_id", &Message::reference_asset_id),
          json::defaulted("phase", &Message::phase),
          json::defaulted("error_kind", &Message::error_kind),
          json::required("job_ids", &Message::job_ids),
      },
      keeping(&Message::extra)));
  return s;
}

// output_asset_id is optional, and referenced_assets counts a job only when it is set.
const json::Schema<ImageJob>& ImageJob::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ImageJob>(
      "ImageJob",
      {
          json::required("id", &ImageJob::id),
          json::required("message_id", &ImageJob::message_id),
          json::required("action", &ImageJob::action),
          json::required("prompt", &ImageJob::prompt),
          json::required("size", &ImageJob::size),
          json::required("status", &ImageJob::status),
          json::defaulted("output_asset_id", &ImageJob::output_asset_id),
          json::defaulted("error_kind", &ImageJob::error_kind),
      },
      keeping(&ImageJob::extra)));
  return s;
}

// Every member is required here. serve_asset picks the content type from `format`, so a new format
// value needs a matching case there.
const json::Schema<AssetMeta>& AssetMeta::json_schema() {
  static const auto& s = never_destroyed(json::Schema<AssetMeta>(
      "AssetMeta",
      {
          json::required("id", &AssetMeta::id),
          json::required("format", &AssetMeta::format),
          json::required("byte_len", &AssetMeta::byte_len),
          json::required("width", &AssetMeta::width),
          json::required("height", &AssetMeta::height),
          json::required("source", &AssetMeta::source),
      },
      keeping(&AssetMeta::extra)));
  return s;
}

// `version` must be present, while min_reader_version may be missing; read_index settles both
// after reading.
const json::Schema<Snapshot>& Snapshot::json_schema() {
  static const auto& s = never_destroyed(json::Schema<Snapshot>(
      "Snapshot",
      {
          json::required("version", &Snapshot::version),
          json::defaulted("min_reader_version", &Snapshot::min_reader_version),
          json::defaulted("selected_conversation_id", &Snapshot::selected_conversation_id),
          json::required("conversations", &Snapshot::conversations),
          json::required("messages", &Snapshot::messages),
          json::required("jobs", &Snapshot::jobs),
          json::required("assets", &Snapshot::assets),
      },
      keeping(&Snapshot::extra)));
  return s;
}

Snapshot empty_snapshot() { return Snapshot{}; }

std::expected<Snapshot, WorkbenchError> read_index(std::string_view bytes) {
  auto document = json::parse(bytes, json::ReadOptions{.duplicates = json::Duplicates::LastWins});
  if (!document) return std::unexpected(WorkbenchError::StoreCorrupt);
  // Comes before the schema read, since a newer document may not fit this schema and would then be
  // reported as corrupt instead of incompatible.
  if (declares_newer_reader(*document)) return std::unexpected(WorkbenchError::StoreIncompatible);
  if (!document->is_object()) return std::unexpected(WorkbenchError::StoreCorrupt);
  auto snapshot = Snapshot::json_schema().read(*document);
  if (!snapshot) return std::unexpected(WorkbenchError::StoreCorrupt);
  // Raises version 0 to 1 and leaves a later one alone, so 3 stays 3 and is written back as 3.
  snapshot->version = std::max<std::uint32_t>(snapshot->version, 1);
  // Anything newer has already been turned away, so a missing value or a 0 becomes 1 and the next
  // write states it.
  snapshot->min_reader_version = 1;
  return std::move(*snapshot);
}

std::string write_index(const Snapshot& snapshot) {
  return json::write(Snapshot::json_schema().write(snapshot), json::WriteOptions{.indent = true});
}

std::vector<std::string> referenced_assets(const Snapshot& snapshot) {
  std::vector<std::string> ids;
  for (const Message& m : snapshot.messages) {
    if (m.reference_asset_id) ids.push_back(*m.reference_asset_id);
  }
  for (const ImageJob& j : snapshot.jobs) {
    if (j.output_asset_id) ids.push_back(*j.output_asset_id);
  }
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b. Callers get distinct ids in ascending order.
  std::ranges::sort(ids);
  auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

}  // namespace quorlane::desktop::workbench
