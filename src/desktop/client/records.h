#pragma once
// Records the desktop keeps of the manager's router answers and returns to the web interface:
// the desktop paths, the router status and health, and the poll snapshot with its parts.
//
// Reading (manager results): an object, or an array of the values in field order; a required
// key missing, a key given twice or a value of the wrong type refuses the whole record; an
// optional key may be absent or null; unknown keys are skipped. Writing: keys in field order,
// absent optional keys left out, except in the poll snapshot, which writes every key (null for
// an absent value).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"

namespace quorlane::desktop {

struct DesktopPaths {
  std::string data_dir;
  std::string log_directory;
  std::string credentials_path;
  bool can_prepare_for_uninstall = true;
  static const json::Schema<DesktopPaths>& json_schema();
  friend bool operator==(const DesktopPaths&, const DesktopPaths&) = default;
};

struct RouterStatus {
  std::string state = {};
  std::optional<std::string> owner = {};
  std::optional<std::string> listen_addr = {};
  std::optional<std::uint32_t> pid = {};
  std::optional<std::string> last_error = {};
  std::optional<std::vector<std::string>> recent_logs = {};
  std::optional<std::string> manager_stage = {};
  std::optional<std::string> manager_code = {};
  static const json::Schema<RouterStatus>& json_schema();
  friend bool operator==(const RouterStatus&, const RouterStatus&) = default;
};

struct RouterHealth {
  std::string status;      // "ok" when the upstream is healthy
  std::string checked_at;  // RFC 3339, as received
  static const json::Schema<RouterHealth>& json_schema();
  friend bool operator==(const RouterHealth&, const RouterHealth&) = default;
};

struct PollError {
  std::string code;
  std::optional<std::string> stage;
  static const json::Schema<PollError>& json_schema();
  friend bool operator==(const PollError&, const PollError&) = default;
};

// What the poll scheduler reports of a port released after an occupant was terminated:
// "observing", "released" or "reoccupied".
struct ReleaseObservation {
  std::string state;
  static const json::Schema<ReleaseObservation>& json_schema();
  friend bool operator==(const ReleaseObservation&, const ReleaseObservation&) = default;
};

// The published poll view; only the poll scheduler changes it.
struct PollSnapshot {
  std::uint64_t revision = 0;
  std::optional<RouterStatus> status;
  std::optional<RouterHealth> health;
  bool health_stale = false;
  std::optional<PollError> status_error;
  std::optional<PollError> health_error;
  std::optional<ReleaseObservation> release_observation;
  static const json::Schema<PollSnapshot>& json_schema();
  friend bool operator==(const PollSnapshot&, const PollSnapshot&) = default;
};

}  // namespace quorlane::desktop
