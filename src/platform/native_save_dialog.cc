/*
 * Asks where to save the support bundle by describing a ZIP save dialog to `run_file_dialog`, with
 * the words taken from the shell's dialog language at each call and the folder left to
 * `save_folder`.
 */
#include "platform/native_save_dialog.h"

#include "platform/native_dialog.h"

namespace quorlane::platform {

std::optional<std::filesystem::path> NativeSaveDialog::choose_zip_path(std::string_view default_name) {
  namespace tray = desktop::shell::tray;
  return run_file_dialog({.save = true,
                          .words = tray::file_dialog_words(tray::FileDialog::SupportBundle, shell_.dialog_language()),
                          .filter_name = "ZIP",
                          .patterns = {"*.zip"},
                          .current_name = std::string(default_name),
                          .folder = {}});
}

}  // namespace quorlane::platform
