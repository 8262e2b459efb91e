#pragma once
// Router state records: "desktop-state.json", which the desktop writes for the router it starts,
// and the command-line router's "router-state.json", read into the same record. A desktop record
// is read leniently (every field optional, unknown keys skipped); a command-line record strictly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/json_record.h"

namespace quorlane::manager::state {

// Empty texts and 0 mean "not recorded".
struct RouterState {
  std::int32_t pid = 0;
  std::string listen_addr;  // "http://host:port"
  std::string binary_path;
  std::string log_path;
  std::string started_at;   // RFC 3339, UTC, whole seconds, "Z"
  std::string process_started_at;
  std::string process_executable;
  std::string owner;        // "desktop" or "cli"
  std::string desktop_session_id;
  std::string installation_id;
  std::int32_t package_generation = 0;
  std::int32_t manager_pid = 0;
  std::string manager_process_started_at;
  std::string manager_process_executable;
  std::string manager_version;
  std::string router_version;
  std::string deployment_id;
  std::string management_protocol_version;

  // Eighteen members in this order; `pid` always written, texts only when not empty,
  // `package_generation` and `manager_pid` only when not 0. Read from an object (unknown keys
  // skipped) or an array of the values in order (missing trailing values take their defaults).
  static const json::Schema<RouterState>& json_schema();
  friend bool operator==(const RouterState&, const RouterState&) = default;
};

enum class StateError : std::uint8_t {
  Missing,           // the file does not exist
  PermissionDenied,
  Invalid,           // unreadable as a record, or refused by a check
  Io,                // any other input or output failure
};

std::string_view error_name(StateError error);

// The largest file `read_json` reads.
inline constexpr std::size_t kMaxJsonBytes = 1024 * 1024;

// Replaces the record atomically: the directory is created as needed, a temporary sibling
// ".<name>-<32 hex>.tmp" of mode 0600 is written and flushed, renamed over the target, and the
// directory flushed. A failure leaves the previous record and no temporary.
std::expected<void, StateError> write(const std::filesystem::path& path, const RouterState& record,
                                      fs::Os& os);

// The same replacement for any record file of the desktop directory; the file system's error.
fs::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                              fs::Os& os);

// The record's file content: pretty JSON, no final line feed.
std::string serialize(const RouterState& record);

// One JSON value from a file of at most kMaxJsonBytes; a leading byte-order mark is skipped.
std::expected<json::Value, StateError> read_json(const std::filesystem::path& path, fs::Os& os);

// A desktop record, or a command-line record (an object whose "schema_version" is the integer 1
// and whose "owner" is "cli") read strictly: its listen address becomes "http://" + address
// and its executable the binary path.
std::expected<RouterState, StateError> read(const std::filesystem::path& path, fs::Os& os);

// The record from a parsed value, leniently.
std::expected<RouterState, StateError> from_json(const json::Value& value);

// True when one of the records (read in order, unreadable ones skipped) has this pid (>= 1).
bool protects_pid(const std::vector<std::filesystem::path>& paths, std::int32_t pid, fs::Os& os);

}  // namespace quorlane::manager::state
