/*
 * Gives the build's identity constants their values from macros that must be defined when this
 * source is compiled.
 */
#include "desktop/state/build.h"

namespace quorlane::desktop::build {

const std::string_view kDeploymentId = QUORLANE_DEPLOYMENT_ID;
const std::string_view kManagementProtocol = QUORLANE_MANAGEMENT_PROTOCOL;
const std::string_view kArch = QUORLANE_TARGET_ARCH;
const std::string_view kTarget = QUORLANE_TARGET_TRIPLE;
const std::string_view kHandshakeTarget = QUORLANE_HANDSHAKE_TARGET;

}  // namespace quorlane::desktop::build
