/*
 * Picks a save dialog's first folder; the error code keeps a failed directory check from throwing,
 * and a null `home` gives an empty string.
 */
#include <filesystem>
#include <system_error>

#include "platform/native_dialog.h"

namespace quorlane::platform {

std::string save_folder(const char* downloads, const char* home) {
  std::error_code ec;
  if (downloads != nullptr && *downloads != '\0' && std::filesystem::is_directory(downloads, ec)) return downloads;
  return home != nullptr ? home : "";
}

}  // namespace quorlane::platform
