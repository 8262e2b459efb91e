/*
 * Reads, stores and clears the user's listen address. Addresses from callers and from the file go
 * through the same parser, so the rest of the code can compare canonical strings directly. The
 * factory address is represented by having no file: storing it clears the override, and a missing
 * file loads as the factory configuration. Bad caller input is reported as INVALID_PARAMS, trouble
 * with the file as LISTEN_OVERRIDE_INVALID.
 */
#include "desktop/state/listen_override.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/never_destroyed.h"
#include "common/utf8.h"

namespace quorlane::desktop::listen_override {

namespace {

constexpr std::string_view kPrefix = "127.0.0.1:";
constexpr std::string_view kNotLoopback = "listen override must be 127.0.0.1:<port>";
constexpr std::string_view kBadPort = "listen port must be between 1 and 65535";

contract::CommandError invalid(std::string_view message) {
  return contract::CommandError("LISTEN_OVERRIDE_INVALID", std::string(message));
}

contract::CommandError invalid_params(std::string message) {
  return contract::CommandError("INVALID_PARAMS", std::move(message));
}

// Needs the canonical form, since the comparison is textual. A file that holds the factory address
// therefore loads as not overridden.
ListenConfig config_for(std::string canonical) {
  if (canonical == kFactoryListen) return ListenConfig::factory();
  return ListenConfig{std::move(canonical), std::string(kFactoryListen), true};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

const json::Schema<ListenConfig>& ListenConfig::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ListenConfig>("ListenConfig", {
      json::required("listen_addr", &ListenConfig::listen_addr),
      json::required("factory_default", &ListenConfig::factory_default),
      json::required("overridden", &ListenConfig::overridden),
  }));
  return s;
}

// An unknown key is refused, which load_configured reports as a corrupt file.
const json::Schema<OverrideRecord>& OverrideRecord::json_schema() {
  static const auto& s = never_destroyed(json::Schema<OverrideRecord>(
      "OverrideRecord",
      {
          json::required("schema_version", &OverrideRecord::schema_version),
          json::required("listen_addr", &OverrideRecord::listen_addr),
      },
      {json::Unknown::Refuse, json::Positional::Accept}));
  return s;
}

std::expected<std::string, std::string> parse_exact_loopback_listen(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) {
    return std::unexpected(std::string(kNotLoopback));
  }
  const std::string_view port = text.substr(kPrefix.size());
  // At most five digits keeps the value below 100000, so the sum cannot overflow. "080" is refused
  // for its leading zero; a lone "0" passes here and fails the range test below.
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port.front() == '0')) {
    return std::unexpected(std::string(kBadPort));
  }
  unsigned value = 0;
  for (char c : port) {
    // Digits only, so signs and inner spaces are refused. "8080" builds up as 8, 80, 808, 8080.
    if (c < '0' || c > '9') return std::unexpected(std::string(kBadPort));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Needed because five digits can still exceed a port: 65535 passes, 65536 does not.
  if (value == 0 || value > 65535) return std::unexpected(std::string(kBadPort));
  return std::string(kPrefix) + std::to_string(value);
}

std::expected<std::string, contract::CommandError> listen_from_port(std::uint16_t port) {
  if (port == 0) return std::unexpected(invalid_params(std::string(kBadPort)));
  // Built as text and parsed again, so a port number and a typed address end up in the same
  // canonical form.
  auto parsed = parse_exact_loopback_listen(std::string(kPrefix) + std::to_string(port));
  if (!parsed) return std::unexpected(invalid_params(std::move(parsed.error())));
  return std::move(*parsed);
}

// Compares whole pieces, not substrings: "listen_refusal=access_denied," with a trailing comma
// does not match.
bool line_has_access_denied(std::string_view line) {
  constexpr std::string_view token = "listen_refusal=access_denied";
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    // After trailing white space this piece is empty, matches nothing, and the outer loop ends.
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    if (line.substr(pos, end - pos) == token) return true;
    pos = end;
  }
  return false;
}

std::expected<ListenConfig, contract::CommandError> load_configured(
    const std::filesystem::path& data_dir, fs::Os& os) {
  const std::filesystem::path path = data_dir / kFileName;
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) {
    // A missing file is the normal state without an override. Other open failures are reported
    // instead of quietly falling back to the factory address.
    if (file.error().not_found()) return ListenConfig::factory();
    return std::unexpected(invalid("desktop listen override is unreadable"));
  }
  auto bytes = fs::read_all(file->get(), std::numeric_limits<std::size_t>::max(), 256, path, os);
  if (!bytes) return std::unexpected(invalid("desktop listen override is unreadable"));
  auto record = json::read(bytes->view(), OverrideRecord::json_schema());
  if (!record) return std::unexpected(invalid("desktop listen override is corrupt"));
  // Tested before the address, so a record of another version is called incompatible whatever
  // address it holds.
  if (record->schema_version != 1) {
    return std::unexpected(invalid("desktop listen override is incompatible"));
  }
  // The stored text is parsed again because the file may have been changed since it was written;
  // surrounding white space is accepted and dropped.
  auto canonical = parse_exact_loopback_listen(record->listen_addr);
  if (!canonical) return std::unexpected(invalid("desktop listen override is corrupt"));
  return config_for(std::move(*canonical));
}

std::expected<ListenConfig, contract::CommandError> store_override(
    const std::filesystem::path& data_dir, std::string_view address, fs::Os& os) {
  auto canonical = parse_exact_loopback_listen(address);
  if (!canonical) return std::unexpected(invalid_params(std::move(canonical.error())));
  // Returns before the directory is created, so choosing the factory address writes nothing.
  if (*canonical == kFactoryListen) return clear_override(data_dir);
  if (!fs::create_directories(data_dir, 0777, os)) {
    return std::unexpected(invalid("cannot create listen override directory"));
  }
  const std::string bytes = json::write(
      OverrideRecord::json_schema().write(OverrideRecord{1, *canonical}), {.indent = true});
  // Replacing through a temporary file keeps the previous override in place until the new one is
  // complete.
  if (!fs::atomic_replace(data_dir / kFileName, bytes,
                          {.temp_prefix = ".listen-override-", .temp_suffix = ".tmp"}, os)) {
    return std::unexpected(invalid("cannot persist listen override"));
  }
  return config_for(std::move(*canonical));
}

std::expected<ListenConfig, contract::CommandError> clear_override(
    const std::filesystem::path& data_dir) {
  // An absent file counts as success, so clearing twice is fine. errno is looked at only after
  // unlink has failed.
  if (::unlink((data_dir / kFileName).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(invalid("cannot clear listen override"));
  }
  return ListenConfig::factory();
}

}  // namespace quorlane::desktop::listen_override
