/*
 * Turns the workbench's two file questions into `FileDialog` descriptions and lets
 * `run_file_dialog` ask them. The words are looked up on each call, so they follow the shell's
 * dialog language at that moment.
 */
#include "platform/native_file_picker.h"

#include "platform/native_dialog.h"

namespace quorlane::platform {

namespace tray = desktop::shell::tray;

std::optional<std::filesystem::path> NativePicker::pick() {
  // Patterns are matched with their letter case, hence the lower-case and upper-case form of each
  // extension.
  return run_file_dialog({.save = false,
                          .words = tray::file_dialog_words(tray::FileDialog::ReferencePicture, shell_.dialog_language()),
                          .filter_name = "Images",
                          .patterns = {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.webp", "*.WEBP"},
                          .current_name = {},
                          .folder = {}});
}

std::optional<std::filesystem::path> NativePicker::save(std::string_view suggested_name) {
  // With `folder` empty, `run_file_dialog` starts in the folder that `save_folder` picks.
  return run_file_dialog({.save = true,
                          .words = tray::file_dialog_words(tray::FileDialog::Picture, shell_.dialog_language()),
                          .filter_name = {},
                          .patterns = {},
                          .current_name = std::string(suggested_name),
                          .folder = {}});
}

}  // namespace quorlane::platform
