// The updater's build settings (cmake/BuildSettings.cmake).

#include "desktop/shell/endpoints.h"
#include "desktop/shell/updater.h"
#include "desktop/state/build.h"
#include "identity/settings.h"

namespace quorlane::desktop::shell {

// The feed and key come from the same build macros as in updater::Settings::from_build below; a
// change to one must be made in both, or the two would disagree.
Endpoints Endpoints::from_build() {
  return Endpoints{.enrollment_origin = std::string(identity::settings::enrollment_origin()),
                   .relay_origin = std::string(identity::settings::relay_origin()),
                   .client_root_pem = std::string(identity::settings::client_root_pem()),
                   .relay_root_pem = std::string(identity::settings::relay_root_pem()),
                   .update_feed = QUORLANE_UPDATE_FEED,
                   .update_public_key = QUORLANE_UPDATE_PUBLIC_KEY};
}

}  // namespace quorlane::desktop::shell

namespace quorlane::desktop::updater {

// The timeouts and the file system interface are not set here and keep the defaults of Settings.
// The path is taken by value and moved into the result.
Settings Settings::from_build(fs::Path executable) {
  return Settings{.feed = QUORLANE_UPDATE_FEED,
                  .public_key = QUORLANE_UPDATE_PUBLIC_KEY,
                  .max_package_bytes = QUORLANE_UPDATE_MAX_PACKAGE_BYTES,
                  .current_version = std::string(build::kVersion),
                  .executable = std::move(executable)};
}

}  // namespace quorlane::desktop::updater
