/*
 * Locates, reads and vets the state record left by a router that was started from a command line.
 * Reading runs from the directory's checks to the file's, then to strict JSON decoding and last to
 * the accepted values; the first failure ends it. Absence is reported apart from every other
 * failure, so a caller can tell "no record" from "a record to refuse". Nothing is written or
 * cached except the schema, which is built once.
 */
#include "contract/cli_state.h"

#include <charconv>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/never_destroyed.h"

namespace quorlane::contract::cli_state {
namespace {

std::unexpected<ReadError> invalid(std::string detail) {
  return std::unexpected(ReadError{ReadFailure::Invalid, std::move(detail)});
}

// The host is compared as text, so "localhost:80" and "[::1]:80" are refused.
bool is_loopback_listen_address(std::string_view text) {
  constexpr std::string_view host = "127.0.0.1:";
  if (!text.starts_with(host)) return false;
  std::string_view port = text.substr(host.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value >= 1 &&
         value <= 65535;
}

}  // namespace

std::filesystem::path default_directory(const std::filesystem::path& home,
                                        std::optional<std::string_view> xdg_state_home) {
  // An empty variable counts as unset; otherwise the path would become relative to the working
  // directory.
  std::filesystem::path base = xdg_state_home && !xdg_state_home->empty()
                                   ? std::filesystem::path(*xdg_state_home)
                                   : home / ".local" / "state";
  return base / "halverine-router";
}

const json::Schema<ProcessRecord>& ProcessRecord::json_schema() {
  // Positional reading is accepted, so the order of this list is part of the format: moving an
  // entry would assign array values to the wrong members.
  static const auto& schema = never_destroyed(json::Schema<ProcessRecord>(
      "ProcessRecord",
      {
          json::required("schema_version", &ProcessRecord::schema_version),
          json::required("pid", &ProcessRecord::pid),
          json::required("listen_addr", &ProcessRecord::listen_addr),
          json::required("process_started_at", &ProcessRecord::process_started_at),
          json::required("process_executable", &ProcessRecord::process_executable),
          json::required("owner", &ProcessRecord::owner),
          json::required("router_version", &ProcessRecord::router_version),
          json::required("deployment_id", &ProcessRecord::deployment_id),
          json::required("management_protocol_version", &ProcessRecord::management_protocol_version),
          json::required("upstream_auth", &ProcessRecord::upstream_auth),
          json::required("auth_protocol_version", &ProcessRecord::auth_protocol_version),
      },
      {.unknown = json::Unknown::Refuse, .positional = json::Positional::Accept}));
  return schema;
}

std::expected<ProcessRecord, json::Error> parse_record(std::string_view bytes) {
  json::ReadOptions options;
  // The file reader applies the same limit; this one also holds for callers that bring their own
  // bytes.
  options.max_bytes = kMaxRecordBytes;
  options.duplicates = json::Duplicates::Refuse;
  options.bom = json::Bom::Refuse;
  return json::read(bytes, ProcessRecord::json_schema(), options);
}

std::expected<void, std::string> check_record(const ProcessRecord& r) {
  // The schema version is tested first, as the other values only have the expected meaning under
  // version 1.
  if (r.schema_version != 1) return std::unexpected(fmt::format("schema_version {} is not 1", r.schema_version));
  if (r.owner != "cli") return std::unexpected("owner is not \"cli\"");
  if (r.upstream_auth != "per_user_mtls") return std::unexpected("upstream_auth is not \"per_user_mtls\"");
  if (r.auth_protocol_version != "1") return std::unexpected("auth_protocol_version is not \"1\"");
  if (r.pid < 1) return std::unexpected(fmt::format("pid {} is below 1", r.pid));
  if (r.process_started_at.empty()) return std::unexpected("process_started_at is empty");
  if (!r.process_executable.starts_with('/')) return std::unexpected("process_executable is not absolute");
  if (!is_loopback_listen_address(r.listen_addr)) {
    return std::unexpected("listen_addr is not 127.0.0.1 with a port from 1 to 65535");
  }
  return {};
}

std::expected<ProcessRecord, ReadError> read_record(const std::filesystem::path& file, fs::Os& os) {
  std::filesystem::path directory = file.parent_path();
  // A bare file name has no parent path and is refused, since there would be no directory to
  // check.
  if (directory.empty() || !file.has_filename()) {
    return invalid("no directory and file name in " + file.string());
  }
  // Looks at the entry itself, so a symbolic link is not judged by its target.
  auto meta = fs::lstat(directory);
  if (!meta) {
    // Only a directory that does not exist counts as missing; a refused lookup, for example, is
    // invalid.
    if (meta.error().not_found()) return std::unexpected(ReadError{ReadFailure::Missing, meta.error().message()});
    return invalid(meta.error().message());
  }
  if (auto own = fs::expect_own_directory(*meta, directory); !own) return invalid(own.error().message());
  // The nine permission bits must match exactly: 0755 fails, and so does the stricter 0500. The
  // directory matters as much as the file, because whoever can write to it can replace the file.
  if ((meta->st_mode & 0777) != 0700) {
    return invalid(fmt::format("{} has mode {:04o}, not 0700", directory.string(), meta->st_mode & 0777));
  }

  auto bytes = fs::read_private(file, 0600, kMaxRecordBytes, os);
  if (!bytes) return invalid(bytes.error().message());
  // Two layers: the outer one failed above when the file was unacceptable or unreadable, while an
  // empty inner one means there is no file.
  if (!*bytes) return std::unexpected(ReadError{ReadFailure::Missing, file.string() + " does not exist"});

  auto record = parse_record((*bytes)->view());
  if (!record) return invalid(file.string() + ": " + record.error().describe());
  // The value check knows nothing of the file, so its path is added here.
  if (auto ok = check_record(*record); !ok) return invalid(file.string() + ": " + ok.error());
  // The error types differ, so the value is moved out into a new result.
  return std::move(*record);
}

}  // namespace quorlane::contract::cli_state
