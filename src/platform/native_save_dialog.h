#pragma once
// The native save dialog (GtkFileChooserNative, which goes through the desktop portal where
// there is one). It runs on the GTK main thread; a caller on another thread waits for it.

#include "desktop/state/save_dialog.h"
#include "platform/gtk_shell.h"

namespace quorlane::platform {

class NativeSaveDialog final : public desktop::SaveDialog {
 public:
  // Its words follow the language `shell` was given for its dialogs; `shell` outlives it.
  explicit NativeSaveDialog(const GtkShell& shell) : shell_(shell) {}
  // Titled "Save support bundle" (or in the page's other language), a filter "ZIP" for "*.zip",
  // `default_name` filled in, starting in the user's Downloads directory when there is one, else
  // in the home directory.
  std::optional<std::filesystem::path> choose_zip_path(std::string_view default_name) override;

 private:
  const GtkShell& shell_;
};

}  // namespace quorlane::platform
