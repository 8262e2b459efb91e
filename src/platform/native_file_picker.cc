#include "platform/native_file_picker.h"

#include "platform/native_dialog.h"

namespace quorlane::platform {

std::optional<std::filesystem::path> NativePicker::pick() {
  return run_file_dialog({.save = false,
                          .title = {},
                          .filter_name = "Images",
                          .patterns = {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.webp", "*.WEBP"},
                          .current_name = {},
                          .folder = {}});
}

std::optional<std::filesystem::path> NativePicker::save(std::string_view suggested_name) {
  return run_file_dialog({.save = true,
                          .title = "Save picture",
                          .filter_name = {},
                          .patterns = {},
                          .current_name = std::string(suggested_name),
                          .folder = {}});
}

}  // namespace quorlane::platform
