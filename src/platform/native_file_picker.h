#pragma once
// The workbench's native file dialogs (GtkFileChooserNative, through the desktop portal where
// there is one). They run on the GTK main thread; a caller on another thread waits for the
// answer, and the main thread itself never waits.

#include "desktop/workbench/file_picker.h"
#include "platform/gtk_shell.h"

namespace quorlane::platform {

class NativePicker final : public desktop::workbench::FilePicker {
 public:
  // Their words follow the language `shell` was given for its dialogs; `shell` outlives it.
  explicit NativePicker(const GtkShell& shell) : shell_(shell) {}
  // Titled "Choose a reference picture"; one filter, "Images": png, jpg, jpeg and webp in
  // either letter case.
  std::optional<std::filesystem::path> pick() override;
  // Titled "Save picture"; no filter, only the suggested name.
  std::optional<std::filesystem::path> save(std::string_view suggested_name) override;

 private:
  const GtkShell& shell_;
};

}  // namespace quorlane::platform
