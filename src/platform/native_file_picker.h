#pragma once
// The workbench's native file dialogs (GtkFileChooserNative, through the desktop portal where
// there is one). They run on the GTK main thread; a caller on another thread waits for the
// answer, and the main thread itself never waits.

#include "desktop/workbench/file_picker.h"

namespace quorlane::platform {

class NativePicker final : public desktop::workbench::FilePicker {
 public:
  // One filter, "Images": png, jpg, jpeg and webp in either letter case.
  std::optional<std::filesystem::path> pick() override;
  // Titled "Save picture"; no filter, only the suggested name.
  std::optional<std::filesystem::path> save(std::string_view suggested_name) override;
};

}  // namespace quorlane::platform
