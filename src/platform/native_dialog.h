#pragma once
// A GTK file chooser (GtkFileChooserNative, through the desktop portal where there is one) run
// on the GTK main thread. Called there it runs at once; from another thread it is queued to the
// main thread while the caller waits, so the main thread never waits on anyone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/tray.h"

namespace quorlane::platform {

struct FileDialog {
  bool save = false;  // a save dialog; otherwise an open dialog
  desktop::shell::tray::FileDialogWords words;  // its title and its buttons' labels
  std::string filter_name;  // with `patterns`; no filter when empty
  std::vector<std::string> patterns;
  std::string current_name;  // save: the suggested file name
  // The folder shown first; empty: `save_folder` for a save dialog, the toolkit's choice for an
  // open dialog.
  std::string folder;
};

// Where a save dialog starts: `downloads` (the user's Downloads folder as the system names it)
// when that is an existing folder, else `home`; never the process's working directory. Either
// may be null.
std::string save_folder(const char* downloads, const char* home);

// The chosen path (empty when the choice has no local path), or nothing when dismissed.
std::optional<std::filesystem::path> run_file_dialog(const FileDialog& dialog);

}  // namespace quorlane::platform
