#pragma once
// The router's model catalogs as the workbench reads and uses them: the strict reader of a
// catalog body, and the choice of chat and image models and sizes. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

inline constexpr std::string_view kPreferredChatModel = "gemini-3.8-flash";
inline constexpr std::string_view kPreferredImageModel = "ag/gemini-3.1-flash-image";
inline constexpr std::string_view kVerifiedEditModel = "cx/gpt-5.5-image";
inline constexpr std::size_t kMaxCatalogBytes = 1'048'576;
inline constexpr std::size_t kMaxCatalogItems = 1'000;

struct ModelChoice {
  std::optional<std::string> id;
  bool listed = false;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

struct ImageChoice {
  std::string id;
  std::string display_name;
  bool verified_edit = false;
  bool allowed = false;
  friend bool operator==(const ImageChoice&, const ImageChoice&) = default;
  // {"id", "display_name", "verified_edit", "allowed"}, in that order.
  json::Value to_json() const;
};

// The ids of a catalog body, in catalog order, repeats dropped; NotReady for anything that is
// not a catalog of 1 to 1,000 valid ids.
Result<std::vector<std::string>> parse_ids(std::string_view body);
// The ids without "/".
std::vector<std::string> parse_chat_models(const std::vector<std::string>& ids);
ModelChoice select_chat_model(const std::optional<std::string>& requested,
                              const std::vector<std::string>& chat_ids);
ModelChoice select_image_model(const std::optional<std::string>& requested,
                               const std::vector<std::string>& image_ids);
std::vector<ImageChoice> grouped_image_choices(const std::vector<std::string>& image_ids,
                                               const std::optional<std::string>& selected);
// "1024x1024", "1792x1024" or "1024x1792".
bool valid_size(std::string_view size);

}  // namespace quorlane::desktop::workbench
