/*
 * Loads the installation record, or creates it with a random id when the file does not exist. A
 * stored record is validated, then compared with what this build would write, and the file is
 * replaced only if they differ. The installation id is carried over through such a rewrite. Each
 * failure comes back as INSTALLATION_INVALID, told apart by its message alone.
 */
#include "desktop/state/installation.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>

#include "common/never_destroyed.h"
#include "common/random.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "desktop/state/build.h"

namespace quorlane::desktop::installation {

namespace {

contract::CommandError invalid(std::string_view message) {
  return contract::CommandError("INSTALLATION_INVALID", std::string(message));
}

constexpr std::string_view kCorrupt = "desktop installation metadata is corrupt";

bool blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// An empty digest passes because the field is optional. Upper-case hexadecimal is refused.
bool hash_ok(std::string_view hash) {
  return hash.empty() ||
         (hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }));
}

}  // namespace

const json::Schema<InstallationOwnership>& InstallationOwnership::json_schema() {
  using R = InstallationOwnership;
  // Unknown keys are skipped on reading, so a file with extra keys still loads; a later rewrite
  // writes only the fields listed here.
  static const auto& s = never_destroyed(json::Schema<R>(
      "InstallationOwnership",
      {
          json::required("schema_version", &R::schema_version),
          json::required("installation_id", &R::installation_id),
          json::required("package_generation", &R::package_generation),
          json::required("deployment_id", &R::deployment_id),
          json::required("management_protocol_version", &R::management_protocol_version),
          json::omit_empty("manager_sidecar_sha256", &R::manager_sidecar_sha256),
          json::omit_empty("router_sidecar_sha256", &R::router_sidecar_sha256),
      },
      {json::Unknown::Skip, json::Positional::Refuse}));
  return s;
}

// The values are positional and must follow the member order of InstallationOwnership. Both
// digests are left empty.
InstallationOwnership expected_record() {
  return InstallationOwnership{1, "", kPackageGeneration, std::string(build::kDeploymentId),
                               std::string(build::kManagementProtocol), "", ""};
}

// The version is tested first, so a record with another schema version is called incompatible even
// if its other fields would fail too.
std::expected<void, contract::CommandError> validate(const InstallationOwnership& r) {
  if (r.schema_version != 1) {
    return std::unexpected(invalid("desktop installation metadata is incompatible"));
  }
  if (!uuid::parse(r.installation_id)) {
    return std::unexpected(invalid("desktop installation identity is invalid"));
  }
  if (r.package_generation == 0 || blank(r.deployment_id) ||
      blank(r.management_protocol_version) || !hash_ok(r.manager_sidecar_sha256) ||
      !hash_ok(r.router_sidecar_sha256)) {
    return std::unexpected(invalid(kCorrupt));
  }
  return {};
}

// Does not validate the record; load_or_create does so before each call. The temporary file and
// replacement keep a reader from seeing a half-written record.
std::expected<void, contract::CommandError> write_atomic(const std::filesystem::path& path,
                                                         const InstallationOwnership& record,
                                                         fs::Os& os) {
  const std::string bytes =
      json::write(InstallationOwnership::json_schema().write(record), {.indent = true});
  if (!fs::atomic_replace(path, bytes,
                          {.temp_prefix = ".installation-", .temp_suffix = ".tmp"}, os)) {
    return std::unexpected(invalid("cannot persist installation metadata"));
  }
  return {};
}

std::expected<InstallationOwnership, contract::CommandError> load_or_create(
    const std::filesystem::path& data_dir, fs::Os& os) {
  const std::filesystem::path path = data_dir / kFileName;
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, os);
  // Only a missing file leads to creation. Any other failure stops here, because going on would
  // replace an existing id with a new one.
  if (!file && !file.error().not_found()) {
    return std::unexpected(invalid("desktop installation metadata is unreadable"));
  }
  if (!file) {
    InstallationOwnership fresh = expected_record();
    auto id = random::uuid_v4();
    if (!id) return std::unexpected(invalid("cannot persist installation metadata"));
    fresh.installation_id = std::move(*id);
    // Also covers this build's own constants, so a blank deployment id or protocol version is
    // never written.
    if (auto ok = validate(fresh); !ok) return std::unexpected(ok.error());
    if (!fs::create_directories(data_dir, 0777, os)) {
      return std::unexpected(invalid("cannot create installation directory"));
    }
    // The new id is returned only after it has been stored; otherwise the next launch would make a
    // different one.
    if (auto written = write_atomic(path, fresh, os); !written) {
      return std::unexpected(written.error());
    }
    return fresh;
  }

  auto bytes = fs::read_all(file->get(), std::size_t{1} << 20, 512, path, os);
  if (!bytes) {
    // A file over 1 MiB counts as corrupt, while other read failures count as unreadable.
    if (bytes.error().fault == fs::Fault::TooLarge) return std::unexpected(invalid(kCorrupt));
    return std::unexpected(invalid("desktop installation metadata is unreadable"));
  }
  auto stored = json::read(bytes->view(), InstallationOwnership::json_schema());
  if (!stored) return std::unexpected(invalid(kCorrupt));
  if (auto ok = validate(*stored); !ok) return std::unexpected(ok.error());

  // Starts from this build's values and takes over just the version and the id. For example, a
  // stored generation 2 becomes 3 under the same id, and stored digests are replaced by empty
  // ones.
  InstallationOwnership updated = expected_record();
  updated.schema_version = stored->schema_version;
  updated.installation_id = stored->installation_id;
  if (auto ok = validate(updated); !ok) return std::unexpected(ok.error());
  // The comparison covers all fields, so a launch of the same build normally leaves the file
  // untouched.
  if (updated == *stored) return *stored;
  // If the rewrite fails the caller gets the error, not the updated record, and so never works
  // with values that are not on disk.
  if (auto written = write_atomic(path, updated, os); !written) {
    return std::unexpected(written.error());
  }
  return updated;
}

}  // namespace quorlane::desktop::installation
