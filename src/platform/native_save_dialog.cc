#include "platform/native_save_dialog.h"

#include <glib.h>

#include "platform/native_dialog.h"

namespace quorlane::platform {

std::optional<std::filesystem::path> NativeSaveDialog::choose_zip_path(std::string_view default_name) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return run_file_dialog({.save = true,
                          .title = "Save support bundle",
                          .filter_name = "ZIP",
                          .patterns = {"*.zip"},
                          .current_name = std::string(default_name),
                          .folder = downloads != nullptr ? downloads : ""});
}

}  // namespace quorlane::platform
