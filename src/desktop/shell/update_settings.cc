// The updater's build settings (cmake/BuildSettings.cmake).

#include "desktop/build.h"
#include "desktop/shell/updater.h"

namespace quorlane::desktop::updater {

Settings Settings::from_build(fs::Path executable) {
  return Settings{.feed = QUORLANE_UPDATE_FEED,
                  .public_key = QUORLANE_UPDATE_PUBLIC_KEY,
                  .max_package_bytes = QUORLANE_UPDATE_MAX_PACKAGE_BYTES,
                  .current_version = std::string(build::kVersion),
                  .executable = std::move(executable)};
}

}  // namespace quorlane::desktop::updater
