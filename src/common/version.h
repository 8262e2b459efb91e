#pragma once
// The release version of this build. It is defined in a translation unit of its own (and an
// archive member of its own), so that an executable can carry another release's number by
// defining the constant itself: the test build's "next release" does exactly that.

#include <string_view>

namespace quorlane::version {

extern const std::string_view kVersion;  // e.g. "0.6.1"

}  // namespace quorlane::version
