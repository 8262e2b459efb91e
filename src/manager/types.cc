/*
 * Translates discovery states to and from their text names through one table used in both
 * directions.
 */
#include "manager/types.h"

#include <array>

namespace quorlane::manager {
namespace {

// The position is the enum's number, so "stale" sits at index 3; reordering only one side would
// mislabel states.
constexpr std::array<std::string_view, 7> kStateNames = {
    "desktop_owned", "external_compatible", "degraded", "stale",
    "legacy_managed", "absent", "unknown_occupant"};

}  // namespace

std::string_view state_name(DiscoveryState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<DiscoveryState> state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<DiscoveryState>(i);
  }
  return std::nullopt;
}

}  // namespace quorlane::manager
