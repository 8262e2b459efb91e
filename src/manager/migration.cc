/*
 * Keeps the record of a legacy migration as an indented JSON file and renders it as one diagnostic
 * line. Two word tables tie the enums to their text in both directions: the codecs use them for
 * the file, the name functions for the line as well. Reading goes from a bounded file read through
 * the schema to a record, and writing goes from the schema to a replaced file. File errors on both
 * paths are reduced to a RecordError by from_fs.
 */
#include "manager/migration.h"

#include <fcntl.h>

#include <array>

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/never_destroyed.h"
#include "common/time.h"

namespace quorlane::manager::legacy {
namespace {

// A word's position is its enum value: read_word casts the index and outcome_name indexes with the
// value. "stop_timeout" at index 2 is thus read as value 2, so the order must stay that of
// MigrationOutcome.
constexpr std::array<std::string_view, 6> kOutcomes = {
    "pending", "stopped", "stop_timeout", "identity_changed", "signal_refused", "port_reoccupied"};
constexpr std::array<std::string_view, 2> kSignals = {"interrupt", "kill"};
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Words must match exactly, including case. The error tells a value that is no string from a
// string that is not in the table.
template <class E, std::size_t N>
std::expected<E, json::Error> read_word(const json::Value& v,
                                        const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return std::unexpected(json::type_error("a string", v));
  for (std::size_t i = 0; i < N; ++i) {
    if (v.as_string() == words[i]) return static_cast<E>(i);
  }
  return std::unexpected(json::value_error("not one of the known words"));
}

// The code is looked at only for system faults. ENOTDIR counts as not found because a file cannot
// exist below something that is no directory. An oversized file is Invalid, the same as one that
// does not parse.
RecordError from_fs(const fs::Error& e) {
  if (e.fault == fs::Fault::System) {
    if (e.code == ENOENT || e.code == ENOTDIR) return RecordError::NotFound;
    if (e.code == EACCES || e.code == EPERM) return RecordError::NotPermitted;
  }
  if (e.fault == fs::Fault::TooLarge) return RecordError::Invalid;
  return RecordError::Other;
}

}  // namespace
}  // namespace quorlane::manager::legacy

namespace quorlane::json {
// Both codecs must stand before schema(), since a specialization has to be declared before the use
// that would instantiate it. That is why the legacy namespace is closed above and opened again
// below.
template <>
struct Codec<manager::legacy::MigrationOutcome> {
  static std::expected<manager::legacy::MigrationOutcome, Error> read(const Value& v) {
    return manager::legacy::read_word<manager::legacy::MigrationOutcome>(
        v, manager::legacy::kOutcomes);
  }
  static Value write(manager::legacy::MigrationOutcome o) {
    return Value(manager::legacy::outcome_name(o));
  }
};
template <>
struct Codec<manager::legacy::IssuedSignal> {
  static std::expected<manager::legacy::IssuedSignal, Error> read(const Value& v) {
    return manager::legacy::read_word<manager::legacy::IssuedSignal>(v,
                                                                      manager::legacy::kSignals);
  }
  static Value write(manager::legacy::IssuedSignal s) {
    return Value(manager::legacy::signal_name(s));
  }
};
}  // namespace quorlane::json

namespace quorlane::manager::legacy {
namespace {

const json::Schema<MigrationRecord>& schema() {
  using R = MigrationRecord;
  // Built on the first call and kept for the life of the process, so it stays usable while other
  // static objects are being destroyed.
  static const auto& s = never_destroyed(json::Schema<R>(
      "MigrationRecord",
      {
          json::defaulted("installation_id", &R::installation_id),
          json::defaulted("package_generation", &R::package_generation),
          json::defaulted("source_generation", &R::source_generation),
          json::defaulted("source_protocol", &R::source_protocol),
          json::defaulted("target_pid", &R::target_pid),
          json::defaulted("target_started_at", &R::target_started_at),
          json::defaulted("attempted_at", &R::attempted_at),
          json::defaulted("signals", &R::signals),
          json::defaulted("outcome", &R::outcome),
      },
      {json::Unknown::Skip, json::Positional::Accept}));
  return s;
}

}  // namespace

// at() throws for a value beyond the table instead of reading past its end.
std::string_view outcome_name(MigrationOutcome outcome) {
  return kOutcomes.at(static_cast<std::size_t>(outcome));
}

std::string_view signal_name(IssuedSignal signal) {
  return kSignals.at(static_cast<std::size_t>(signal));
}

// The installation and its package generation come from the current lineage, while the source
// fields and the process come from the router being replaced. Signals and outcome keep the
// record's own defaults.
MigrationRecord MigrationRecord::pending(const CurrentLineage& lineage,
                                         const state::RouterState& target,
                                         std::chrono::system_clock::time_point now) {
  MigrationRecord r;
  r.installation_id = lineage.installation_id;
  r.package_generation = lineage.package_generation;
  r.source_generation = target.package_generation;
  r.source_protocol = target.management_protocol_version;
  r.target_pid = target.pid;
  r.target_started_at = target.process_started_at;
  r.attempted_at = time::format_rfc3339(now, 0);
  return r;
}

// Signals are joined by commas in the order they were issued, as in "signals=interrupt,kill". With
// no signal the field reads "none", so it is never empty.
std::string MigrationRecord::diagnostic_line() const {
  std::string signal_text;
  for (IssuedSignal s : signals) {
    if (!signal_text.empty()) signal_text += ',';
    signal_text += signal_name(s);
  }
  if (signal_text.empty()) signal_text = "none";
  return fmt::format(
      "legacy_migration generation={} source_generation={} source_protocol={} pid={} signals={} "
      "outcome={} attempted_at={}",
      package_generation, source_generation, source_protocol, target_pid, signal_text,
      outcome_name(outcome), attempted_at);
}

std::string serialize(const MigrationRecord& record) {
  return json::write(schema().write(record), {.sort_keys = false, .indent = true});
}

// A missing file is a success without a record, so callers must test the optional as well as the
// error.
std::expected<std::optional<MigrationRecord>, RecordError> read_record(
    const std::filesystem::path& path, fs::Os& os) {
  auto file = fs::open(path, O_RDONLY | O_CLOEXEC, 0, os);
  if (!file) {
    RecordError e = from_fs(file.error());
    if (e == RecordError::NotFound) return std::nullopt;
    return std::unexpected(e);
  }
  auto bytes = fs::read_all(file->get(), kMaxRecordBytes, 0, path, os);
  if (!bytes) return std::unexpected(from_fs(bytes.error()));
  json::ReadOptions options;
  options.bom = json::Bom::Skip;
  // A file that names the same member twice is refused as Invalid, so neither value is silently
  // chosen.
  options.duplicates = json::Duplicates::Refuse;
  auto record = json::read(bytes->view(), schema(), options);
  if (!record) return std::unexpected(RecordError::Invalid);
  return std::move(*record);
}

std::expected<void, RecordError> write_record(const std::filesystem::path& path,
                                              const MigrationRecord& record, fs::Os& os) {
  if (auto replaced = state::replace_file(path, serialize(record), os); !replaced) {
    return std::unexpected(from_fs(replaced.error()));
  }
  return {};
}

}  // namespace quorlane::manager::legacy
