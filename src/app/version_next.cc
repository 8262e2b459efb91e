// The version of the test build's "next release" (see common/version.h).
#include "common/version.h"

namespace quorlane::version {

const std::string_view kVersion = "0.6.2";

}  // namespace quorlane::version
