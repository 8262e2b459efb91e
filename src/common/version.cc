/*
 * Fixes the version text at compile time from the QUORLANE_VERSION macro.
 */
#include "common/version.h"

namespace quorlane::version {

const std::string_view kVersion = QUORLANE_VERSION;

}  // namespace quorlane::version
