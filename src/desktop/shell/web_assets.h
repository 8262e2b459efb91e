#pragma once
// The web interface's files (as built into the build tree's web/dist), built into the executable.

#include <optional>
#include <string_view>

namespace quorlane::desktop::shell {

struct WebAsset {
  std::string_view path;  // relative to the built web/dist, with "/" separators
  std::string_view bytes;
};

// The asset at `path` (relative, no leading "/"); nothing when there is none.
std::optional<WebAsset> find_web_asset(std::string_view path);

}  // namespace quorlane::desktop::shell
