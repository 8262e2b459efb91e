#pragma once
// "installation.json" in the data directory: this installation's random id, which never changes
// once made, and which build last ran on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/fs.h"
#include "common/json_record.h"
#include "contract/error.h"

namespace quorlane::desktop::installation {

inline constexpr std::string_view kFileName = "installation.json";
inline constexpr std::uint32_t kPackageGeneration = 3;

struct InstallationOwnership {
  std::uint32_t schema_version = 1;
  std::string installation_id;
  std::uint32_t package_generation = kPackageGeneration;
  std::string deployment_id;
  std::string management_protocol_version;
  std::string manager_sidecar_sha256;  // empty, or 64 lower-case hexadecimal digits
  std::string router_sidecar_sha256;
  static const json::Schema<InstallationOwnership>& json_schema();
  friend bool operator==(const InstallationOwnership&, const InstallationOwnership&) = default;
};

// This build's record, with an empty installation id.
InstallationOwnership expected_record();

// The record in force: loaded, created on first launch, or rewritten with this build's values
// (keeping the installation id). INSTALLATION_INVALID with the failure's message otherwise.
std::expected<InstallationOwnership, contract::CommandError> load_or_create(
    const std::filesystem::path& data_dir, fs::Os& os);

// The first failing rule: schema version, then installation id, then the rest as "corrupt".
std::expected<void, contract::CommandError> validate(const InstallationOwnership& record);

std::expected<void, contract::CommandError> write_atomic(const std::filesystem::path& path,
                                                         const InstallationOwnership& record,
                                                         fs::Os& os);

}  // namespace quorlane::desktop::installation
