/*
 * Stores router state records as JSON files and reads them back, reducing file and format faults
 * to a few error kinds. `read` parses the file once and then chooses: a command-line record goes
 * through that format's own strict reader and is mapped to a `RouterState`, and other content goes
 * through the tolerant schema. `write` serialises a record and replaces the file as a whole.
 * `protects_pid` uses `read` on several files to find out whether a process is on record.
 */
#include "manager/state.h"

#include <fcntl.h>

#include <array>

#include "common/never_destroyed.h"
#include "common/utf8.h"
#include "contract/cli_state.h"

namespace quorlane::manager::state {
namespace {

// Anything but a missing file or a refused permission counts as plain I/O trouble.
StateError by_kind(int code) {
  if (code == ENOENT) return StateError::Missing;
  if (code == EACCES || code == EPERM) return StateError::PermissionDenied;
  return StateError::Io;
}

StateError from_fs(const fs::Error& e) {
  if (e.fault == fs::Fault::System) return by_kind(e.code);
  // An oversized file could be read but can't be a proper record, so it counts as invalid content,
  // not as an I/O error.
  if (e.fault == fs::Fault::TooLarge) return StateError::Invalid;
  return StateError::Io;
}

// An integer written only when it is not 0.
template <class R>
json::Field<R> nonzero(std::string_view key, std::int32_t R::*member) {
  // Reading stays as `json::defaulted` has it; only the presence rule and the writer are replaced.
  json::Field<R> f = json::defaulted(key, member);
  f.presence = json::Presence::OmitEmpty;
  f.write = [member](const R& r) -> std::optional<json::Value> {
    if (r.*member == 0) return std::nullopt;
    return json::Value(r.*member);
  };
  return f;
}

}  // namespace

std::string_view error_name(StateError error) {
  // Indexed by the enumerator's value, so the order here must follow the order of `StateError`.
  static constexpr std::array<std::string_view, 4> kNames = {"missing", "permission_denied",
                                                             "invalid", "io"};
  return kNames[static_cast<std::size_t>(error)];
}

const json::Schema<RouterState>& RouterState::json_schema() {
  using R = RouterState;
  // Built on first use and never destroyed, so it can still be used while the process is shutting
  // down. The field order is also the written order, as `serialize` doesn't sort keys, and it must
  // match `kKeys` in `from_json`. The schema refuses arrays because `from_json` converts them
  // first.
  static const auto& schema = never_destroyed(json::Schema<R>(
      "RouterState",
      {
          json::defaulted("pid", &R::pid),
          json::omit_empty("listen_addr", &R::listen_addr),
          json::omit_empty("binary_path", &R::binary_path),
          json::omit_empty("log_path", &R::log_path),
          json::omit_empty("started_at", &R::started_at),
          json::omit_empty("process_started_at", &R::process_started_at),
          json::omit_empty("process_executable", &R::process_executable),
          json::omit_empty("owner", &R::owner),
          json::omit_empty("desktop_session_id", &R::desktop_session_id),
          json::omit_empty("installation_id", &R::installation_id),
          nonzero("package_generation", &R::package_generation),
          nonzero("manager_pid", &R::manager_pid),
          json::omit_empty("manager_process_started_at", &R::manager_process_started_at),
          json::omit_empty("manager_process_executable", &R::manager_process_executable),
          json::omit_empty("manager_version", &R::manager_version),
          json::omit_empty("router_version", &R::router_version),
          json::omit_empty("deployment_id", &R::deployment_id),
          json::omit_empty("management_protocol_version", &R::management_protocol_version),
      },
      {.unknown = json::Unknown::Skip, .positional = json::Positional::Refuse}));
  return schema;
}

std::string serialize(const RouterState& record) {
  return json::write(RouterState::json_schema().write(record), {.sort_keys = false, .indent = true});
}

fs::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                              fs::Os& os) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "state.json" has no parent and is refused, not placed in the working
  // directory.
  if (parent.empty()) return std::unexpected(fs::Error{fs::Fault::System, EINVAL, "parent", path.string()});
  if (auto made = fs::create_directories(parent, 0777, os); !made) return std::unexpected(made.error());

  std::string name = path.filename().string();
  // The temporary file takes its name from the target: "router.json" gives ".router.json-", a UUID
  // without hyphens, then ".tmp". A name that isn't UTF-8 is replaced by "state" in this temporary
  // name only.
  if (name.empty() || !utf8::valid(name)) name = "state";
  const std::string prefix = "." + name + "-";
  fs::ReplaceOptions options;
  options.temp_prefix = prefix;
  options.temp_suffix = ".tmp";
  options.uuid_without_hyphens = true;
  // The record is readable by its owner alone, whatever the mode of the directories created above.
  options.mode = 0600;
  // Syncing the directory as well makes the rename itself last through a crash.
  options.sync_directory = true;
  return fs::atomic_replace(path, bytes, options, os);
}

std::expected<void, StateError> write(const std::filesystem::path& path, const RouterState& record,
                                      fs::Os& os) {
  if (auto replaced = replace_file(path, serialize(record), os); !replaced) {
    return std::unexpected(from_fs(replaced.error()));
  }
  return {};
}

std::expected<json::Value, StateError> read_json(const std::filesystem::path& path, fs::Os& os) {
  auto file = fs::open(path, O_RDONLY, 0, os);
  if (!file) return std::unexpected(from_fs(file.error()));
  // The read is bounded by `kMaxJsonBytes`, so a huge file can't fill memory; going over the limit
  // comes back as `Invalid` through `from_fs`.
  auto bytes = fs::read_all(file->get(), kMaxJsonBytes, 0, path, os);
  if (!bytes) return std::unexpected(from_fs(bytes.error()));
  json::ReadOptions options;
  options.max_depth = 128;
  options.bom = json::Bom::Skip;
  // A repeated name makes the whole file invalid, unlike in a session's request lines, where the
  // last value wins.
  options.duplicates = json::Duplicates::Refuse;
  auto value = json::parse(bytes->view(), options);
  if (!value) return std::unexpected(StateError::Invalid);
  return std::move(*value);
}

std::expected<RouterState, StateError> from_json(const json::Value& value) {
  if (value.is_array()) {
    // The positional form: the values in field order; missing trailing values take defaults.
    static const std::array<std::string_view, 18> kKeys = {
        "pid", "listen_addr", "binary_path", "log_path", "started_at", "process_started_at",
        "process_executable", "owner", "desktop_session_id", "installation_id",
        "package_generation", "manager_pid", "manager_process_started_at",
        "manager_process_executable", "manager_version", "router_version", "deployment_id",
        "management_protocol_version"};
    const json::Array& values = value.as_array();
    // More values than fields can't be matched to names, so a list of 19 is invalid.
    if (values.size() > kKeys.size()) return std::unexpected(StateError::Invalid);
    json::Object object;
    for (std::size_t i = 0; i < values.size(); ++i) {
      object.push_back(json::Member{std::string(kKeys[i]), values[i]});
    }
    // Recurses only once, because the value passed on is an object.
    return from_json(json::Value(std::move(object)));
  }
  auto record = RouterState::json_schema().read(value);
  if (!record) return std::unexpected(StateError::Invalid);
  return std::move(*record);
}

std::expected<RouterState, StateError> read(const std::filesystem::path& path, fs::Os& os) {
  auto value = read_json(path, os);
  if (!value) return std::unexpected(value.error());

  const json::Value* schema_version = value->find("schema_version");
  const json::Value* owner = value->find("owner");
  // Both marks are needed: the integer `schema_version` 1 and the owner "cli". With only one of
  // them the file is read by the tolerant schema.
  const bool command_line = value->is_object() && schema_version != nullptr &&
                            schema_version->is_number() && schema_version->to_i64() == 1 &&
                            schema_version->is_integer() && owner != nullptr && owner->is_string() &&
                            owner->as_string() == "cli";
  if (!command_line) return from_json(*value);

  // The strict reader opens the path again, so the record comes from this second read and the
  // parsed value above only made the choice. There is no falling back: a file marked as a
  // command-line record that breaks its format is an error.
  auto strict = contract::cli_state::read_record(path, os);
  if (!strict) {
    // A file that vanished between the two reads is still `Missing`; other failures of the strict
    // reader, a refused permission included, become `Invalid`.
    return std::unexpected(strict.error().failure == contract::cli_state::ReadFailure::Missing
                               ? StateError::Missing
                               : StateError::Invalid);
  }
  RouterState record;
  record.pid = strict->pid;
  record.listen_addr = "http://" + strict->listen_addr;
  record.binary_path = strict->process_executable;
  record.process_started_at = strict->process_started_at;
  record.process_executable = strict->process_executable;
  record.owner = strict->owner;
  record.router_version = strict->router_version;
  record.deployment_id = strict->deployment_id;
  record.management_protocol_version = strict->management_protocol_version;
  return record;
}

bool protects_pid(const std::vector<std::filesystem::path>& paths, std::int32_t pid, fs::Os& os) {
  // A record without a pid reads as the default, so a pid of 0 or below must not match anything.
  if (pid <= 0) return false;
  for (const auto& path : paths) {
    auto record = read(path, os);
    // A file that can't be read is passed over and the search goes on, so one missing or broken
    // file doesn't hide a match in a later one.
    if (record && record->pid >= 1 && record->pid == pid) return true;
  }
  return false;
}

}  // namespace quorlane::manager::state
