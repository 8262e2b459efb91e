#pragma once
// The record that a router started from a command line leaves of itself: "router-state.json" in
// a per-user state directory. This system only reads it, strictly: the file must be private to
// the user and the record must be exactly the one below.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "common/json_record.h"

namespace quorlane::contract::cli_state {

inline constexpr std::string_view kRecordFileName = "router-state.json";
inline constexpr std::size_t kMaxRecordBytes = 16384;

// `xdg_state_home` (when present and not empty, used as it is, even relative) or
// `home`/.local/state, joined with "halverine-router". The caller reads the environment.
std::filesystem::path default_directory(const std::filesystem::path& home,
                                        std::optional<std::string_view> xdg_state_home);

struct ProcessRecord {
  std::uint32_t schema_version = 0;
  std::int32_t pid = 0;
  std::string listen_addr;
  std::string process_started_at;  // RFC 3339, or "%a %b %e %H:%M:%S %Y" in local time
  std::string process_executable;
  std::string owner;
  std::string router_version;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string upstream_auth;
  std::string auth_protocol_version;

  // All eleven members required, no other; also read from an array of the values in order.
  static const json::Schema<ProcessRecord>& json_schema();
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// Reads the bytes of a record. A member given twice, an unknown or missing member, a value of
// the wrong type (null included) or a leading byte-order mark makes it unreadable.
std::expected<ProcessRecord, json::Error> parse_record(std::string_view bytes);

// Whether a readable record holds values this system accepts: schema version 1, owner "cli",
// upstream auth "per_user_mtls" with protocol "1", a pid of at least 1, a start text, an absolute
// executable path and a listen address 127.0.0.1:<1..65535>. The error names the first value
// that fails.
std::expected<void, std::string> check_record(const ProcessRecord& record);

enum class ReadFailure : std::uint8_t {
  Missing,  // there is no record (neither the file nor its directory exists)
  Invalid,  // there is one, but it cannot be trusted: wrong kind, owner, mode or size of the
            // file or its directory, unreadable, or holding values that are not accepted
};

struct ReadError {
  ReadFailure failure;
  std::string detail;  // for developers' logs
};

// Reads and checks the record at `file` (normally default_directory(...) / kRecordFileName).
// The directory must be a real directory (not a symbolic link) owned by the effective user with
// mode 0700; the file a regular file (not a symbolic link) owned by the effective user with mode
// 0600 and at most kMaxRecordBytes long.
std::expected<ProcessRecord, ReadError> read_record(const std::filesystem::path& file, fs::Os& os);

}  // namespace quorlane::contract::cli_state
