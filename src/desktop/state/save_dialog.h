#pragma once
// Asking the user where to save a file.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorlane::desktop {

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The path chosen for a ZIP archive, offered `default_name`; nothing when cancelled.
  virtual std::optional<std::filesystem::path> choose_zip_path(std::string_view default_name) = 0;
};

}  // namespace quorlane::desktop
