#include "contract/cli_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace quorlane::contract::cli_state {
namespace {

using platform::UniqueFd;

std::unexpected<ReadError> invalid(std::string detail) {
  return std::unexpected(ReadError{ReadFailure::Invalid, std::move(detail)});
}

std::unexpected<ReadError> system_failure(std::string_view what, const std::filesystem::path& path,
                                          int error) {
  ReadFailure failure = error == ENOENT ? ReadFailure::Missing : ReadFailure::Invalid;
  return std::unexpected(
      ReadError{failure, fmt::format("{} {}: {}", what, path.string(), std::strerror(error))});
}

// Owned by the effective user with exactly these permission bits.
std::expected<void, ReadError> check_private(const struct stat& st, ::mode_t mode,
                                             const std::filesystem::path& path) {
  if (st.st_uid != ::geteuid()) {
    return invalid(fmt::format("{} belongs to user {}, not {}", path.string(), st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 0777) != mode) {
    return invalid(fmt::format("{} has mode {:04o}, not {:04o}", path.string(), st.st_mode & 0777, mode));
  }
  return {};
}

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
  std::filesystem::path base = xdg_state_home && !xdg_state_home->empty()
                                   ? std::filesystem::path(*xdg_state_home)
                                   : home / ".local" / "state";
  return base / "halverine-router";
}

const json::Schema<ProcessRecord>& ProcessRecord::json_schema() {
  static const json::Schema<ProcessRecord> schema(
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
      {.unknown = json::Unknown::Refuse, .positional = json::Positional::Accept});
  return schema;
}

std::expected<ProcessRecord, json::Error> parse_record(std::string_view bytes) {
  json::ReadOptions options;
  options.max_bytes = kMaxRecordBytes;
  options.duplicates = json::Duplicates::Refuse;
  options.bom = json::Bom::Skip;
  return json::read(bytes, ProcessRecord::json_schema(), options);
}

std::expected<void, std::string> check_record(const ProcessRecord& r) {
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

std::expected<ProcessRecord, ReadError> read_record(const std::filesystem::path& file) {
  std::filesystem::path directory = file.parent_path();
  std::filesystem::path name = file.filename();
  if (directory.empty() || name.empty()) return invalid("no directory and file name in " + file.string());

  // The directory is opened once, without following a link, and the file is opened through it,
  // so what was checked is what is read.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return system_failure("cannot open directory", directory, errno);
  UniqueFd dir(dir_fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return system_failure("cannot inspect", directory, errno);
  if (auto ok = check_private(st, 0700, directory); !ok) return std::unexpected(ok.error());

  // Non-blocking, so that a FIFO put in the file's place cannot stall the reader.
  int file_fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file_fd < 0) return system_failure("cannot open", file, errno);
  UniqueFd f(file_fd);
  if (::fstat(f.get(), &st) != 0) return system_failure("cannot inspect", file, errno);
  if (!S_ISREG(st.st_mode)) return invalid(file.string() + " is not a regular file");
  if (auto ok = check_private(st, 0600, file); !ok) return std::unexpected(ok.error());
  if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    return invalid(fmt::format("{} holds {} bytes, more than {}", file.string(), st.st_size, kMaxRecordBytes));
  }

  // One byte more than the limit tells a file that grew since it was inspected.
  std::string bytes(kMaxRecordBytes + 1, '\0');
  std::size_t length = 0;
  while (length < bytes.size()) {
    ssize_t n = ::read(f.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure("cannot read", file, errno);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > kMaxRecordBytes) return invalid(file.string() + " grew beyond the size limit");
  bytes.resize(length);

  auto record = parse_record(bytes);
  if (!record) return invalid(file.string() + ": " + record.error().describe());
  if (auto ok = check_record(*record); !ok) return invalid(file.string() + ": " + ok.error());
  return std::move(*record);
}

}  // namespace quorlane::contract::cli_state
