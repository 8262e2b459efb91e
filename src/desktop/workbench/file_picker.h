#pragma once
// Asking the user for an image to open, or for where to save one.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorlane::desktop::workbench {

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // An open dialog for images: the chosen path, or nothing when it was dismissed.
  virtual std::optional<std::filesystem::path> pick() = 0;
  // A save dialog offering `suggested_name`: the chosen path, or nothing when dismissed.
  virtual std::optional<std::filesystem::path> save(std::string_view suggested_name) = 0;
};

}  // namespace quorlane::desktop::workbench
