/*
 * Reads a model list into unique ids, then derives from id lists what can be offered and which
 * model is selected. Parsing is all or nothing: one malformed item refuses the whole list.
 * Selection never replaces a model the user asked for; it reports whether that model is in the
 * list, and defaults apply only when nothing was requested.
 */
#include "desktop/workbench/catalog.h"

#include <algorithm>

#include "common/utf8.h"

namespace quorlane::desktop::workbench {
namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The one member `key`; nothing when it is missing or given twice.
const json::Value* sole_member(const json::Value& object, std::string_view key) {
  // Null stands for both missing and repeated, so callers refuse the two cases alike.
  const json::Value* found = nullptr;
  for (const auto& member : object.as_object()) {
    if (member.key != key) continue;
    if (found != nullptr) return nullptr;
    found = &member.value;
  }
  return found;
}

// The C0 controls, then DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool valid_id(std::string_view id) {
  // The limit counts bytes, not characters. Refusing an empty id here also means the loop sets
  // first and last before they are dereferenced.
  if (id.empty() || id.size() > 256) return false;
  std::optional<char32_t> first, last;
  for (std::size_t at = 0; at < id.size();) {
    auto decoded = utf8::decode(id, at);
    if (!decoded || is_control(decoded->code_point)) return false;
    if (!first) first = decoded->code_point;
    last = decoded->code_point;
    at += decoded->length;
  }
  return !utf8::is_white_space(*first) && !utf8::is_white_space(*last);
}

ImageChoice choice(const std::string& id, bool allowed) {
  return ImageChoice{id, id, id == kVerifiedEditModel, allowed};
}

}  // namespace

json::Value ImageChoice::to_json() const {
  return json::Value(json::Object{{"id", json::Value(id)},
                                  {"display_name", json::Value(display_name)},
                                  {"verified_edit", json::Value(verified_edit)},
                                  {"allowed", json::Value(allowed)}});
}

Result<std::vector<std::string>> parse_ids(std::string_view body) {
  constexpr auto bad = WorkbenchError::NotReady;
  // Checked before parsing, so an oversized body costs no parsing work.
  if (body.size() > kMaxCatalogBytes) return std::unexpected(bad);
  // Repeats are kept while reading so that a repeated "data" or "id" can be refused; other
  // members, repeated or not, are ignored.
  json::ReadOptions options;
  options.duplicates = json::Duplicates::Keep;
  auto value = json::parse(body, options);
  if (!value || !value->is_object()) return std::unexpected(bad);
  const json::Value* data = sole_member(*value, "data");
  if (data == nullptr || !data->is_array()) return std::unexpected(bad);
  // Counts items before repeats are dropped, which also bounds the linear search made for each id
  // below.
  if (data->as_array().size() > kMaxCatalogItems) return std::unexpected(bad);
  std::vector<std::string> ids;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) return std::unexpected(bad);
    const json::Value* id = sole_member(item, "id");
    if (id == nullptr || !id->is_string() || !valid_id(id->as_string())) return std::unexpected(bad);
    // A repeated id is dropped, not refused, and the first position is kept: a, b, a gives a, b.
    if (!contains(ids, id->as_string())) ids.push_back(id->as_string());
  }
  if (ids.empty()) return std::unexpected(bad);
  return ids;
}

std::vector<std::string> parse_chat_models(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // An id with a slash anywhere is left out: of "x/y" and "z", only "z" stays.
    if (id.find('/') == std::string::npos) out.push_back(id);
  }
  return out;
}

ModelChoice select_chat_model(const std::optional<std::string>& requested,
                              const std::vector<std::string>& chat_ids) {
  if (requested) return {*requested, contains(chat_ids, *requested)};
  if (contains(chat_ids, kPreferredChatModel)) return {std::string(kPreferredChatModel), true};
  // With the preferred model absent, no other chat model is put in its place.
  return {};
}

ModelChoice select_image_model(const std::optional<std::string>& requested,
                               const std::vector<std::string>& image_ids) {
  if (requested) return {*requested, contains(image_ids, *requested)};
  if (image_ids.empty()) return {};
  if (contains(image_ids, kPreferredImageModel)) return {std::string(kPreferredImageModel), true};
  // Unlike the chat selection, this falls back to the first id, so the order of the list matters.
  return {image_ids.front(), true};
}

std::vector<ImageChoice> grouped_image_choices(const std::vector<std::string>& image_ids,
                                               const std::optional<std::string>& selected) {
  std::vector<ImageChoice> out;
  // A selected model missing from the list is still shown, first and marked as not allowed: with a
  // and b listed and c selected, the result is c, a, b.
  if (selected && !contains(image_ids, *selected)) out.push_back(choice(*selected, false));
  for (const auto& id : image_ids) out.push_back(choice(id, true));
  return out;
}

// Compares the exact text, so "1024X1024" or a trailing space is refused.
bool valid_size(std::string_view size) {
  return size == "1024x1024" || size == "1792x1024" || size == "1024x1792";
}

}  // namespace quorlane::desktop::workbench
