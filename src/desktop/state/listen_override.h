#pragma once
// The user's listen address: "listen-override.json" in the data directory, the effective
// `ListenConfig`, and the one accepted form of a listen address, "127.0.0.1:<port>".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json_record.h"
#include "contract/error.h"

namespace quorlane::desktop::listen_override {

inline constexpr std::string_view kFactoryListen = "127.0.0.1:19099";
inline constexpr std::string_view kFileName = "listen-override.json";

struct ListenConfig {
  std::string listen_addr;
  std::string factory_default = std::string(kFactoryListen);
  bool overridden = false;

  static ListenConfig factory() { return {std::string(kFactoryListen), std::string(kFactoryListen), false}; }
  static const json::Schema<ListenConfig>& json_schema();
  friend bool operator==(const ListenConfig&, const ListenConfig&) = default;
};

// The file's record: {"schema_version": 1, "listen_addr": "127.0.0.1:<port>"}.
struct OverrideRecord {
  std::uint32_t schema_version = 0;
  std::string listen_addr;
  static const json::Schema<OverrideRecord>& json_schema();
};

// The canonical "127.0.0.1:<port>" (port 1 to 65535, no sign, no leading zero) of a text with
// optional white space around it, or the message why it is refused.
std::expected<std::string, std::string> parse_exact_loopback_listen(std::string_view text);

// INVALID_PARAMS for port 0.
std::expected<std::string, contract::CommandError> listen_from_port(std::uint16_t port);

// True when a white-space separated piece of the line is exactly "listen_refusal=access_denied".
bool line_has_access_denied(std::string_view line);

std::expected<ListenConfig, contract::CommandError> load_configured(const std::filesystem::path& data_dir,
                                                                    fs::Os& os);
std::expected<ListenConfig, contract::CommandError> store_override(
    const std::filesystem::path& data_dir, std::string_view address, fs::Os& os);
std::expected<ListenConfig, contract::CommandError> clear_override(const std::filesystem::path& data_dir);

}  // namespace quorlane::desktop::listen_override
