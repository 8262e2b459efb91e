#pragma once
// Vocabulary the manager's modules share: the running desktop's own identity and the states in
// which discovery finds the router's listen port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::manager {

// The running desktop: what state records are compared with.
struct CurrentLineage {
  std::string desktop_session_id;
  std::string installation_id;
  std::string deployment_id;                // "halverine-production"
  std::string management_protocol_version;  // "4"
  std::string process_started_at;           // in the form process identity reports
  std::string process_executable;           // normalised executable of this process
  std::int32_t pid = 0;
  std::int32_t package_generation = 0;  // never negative
};

// What occupies the listen port, numbered as reported.
enum class DiscoveryState : std::uint8_t {
  DesktopOwned = 0,       // "desktop_owned"
  ExternalCompatible = 1, // "external_compatible"
  Degraded = 2,           // "degraded"
  Stale = 3,              // "stale"
  LegacyManaged = 4,      // "legacy_managed"
  Absent = 5,             // "absent"
  UnknownOccupant = 6,    // "unknown_occupant"
};

std::string_view state_name(DiscoveryState state);
std::optional<DiscoveryState> state_from_name(std::string_view name);

// A router's version triple, as "/version" answers it or a state record holds it.
struct VersionInfo {
  std::string version;
  std::string deployment_id;
  std::string management_protocol_version;
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

}  // namespace quorlane::manager
