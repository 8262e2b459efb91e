#pragma once
// The record of a legacy router stop, "legacy-migration.json": which installation and
// generation attempted it, which router it targeted, the signals sent and how it ended. Written
// before the first signal and again at the end, so that an attempt cut short is seen by the next
// run, which then refuses to repeat it while that router lives.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "manager/state.h"
#include "manager/types.h"

namespace quorlane::manager::legacy {

enum class MigrationOutcome : std::uint8_t {
  Pending,          // "pending": begun, not ended
  Stopped,          // "stopped"
  StopTimeout,      // "stop_timeout"
  IdentityChanged,  // "identity_changed"
  SignalRefused,    // "signal_refused"
  PortReoccupied,   // "port_reoccupied"
};

enum class IssuedSignal : std::uint8_t { Interrupt, Kill };  // "interrupt", "kill"

std::string_view outcome_name(MigrationOutcome outcome);
std::string_view signal_name(IssuedSignal signal);

struct MigrationRecord {
  std::string installation_id;
  std::int32_t package_generation = 0;
  std::int32_t source_generation = 0;
  std::string source_protocol;
  std::int32_t target_pid = 0;
  std::string target_started_at;
  std::string attempted_at;  // RFC 3339, UTC, whole seconds, "Z"
  std::vector<IssuedSignal> signals;
  MigrationOutcome outcome = MigrationOutcome::Pending;

  // Outcome "pending", no signals, the lineage's installation and generation, the targeted
  // router's generation, protocol, pid and start.
  static MigrationRecord pending(const CurrentLineage& lineage, const state::RouterState& target,
                                 std::chrono::system_clock::time_point now);
  // "legacy_migration generation=… source_generation=… source_protocol=… pid=… signals=…
  // outcome=… attempted_at=…"
  std::string diagnostic_line() const;
  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

enum class RecordError : std::uint8_t { NotFound, NotPermitted, Invalid, Other };

// Nothing when there is no file. Keys in any order, unknown ones skipped, missing ones
// defaulted, none twice; also an array of the nine values.
std::expected<std::optional<MigrationRecord>, RecordError> read_record(
    const std::filesystem::path& path, fs::Os& os);

// Replaces the file durably (0600, file and directory flushed), creating its directory.
std::expected<void, RecordError> write_record(const std::filesystem::path& path,
                                              const MigrationRecord& record,
                                              fs::Os& os);

// The file content: indented JSON without a final line feed.
std::string serialize(const MigrationRecord& record);

// "legacy_migration record=corrupt"
inline constexpr std::string_view kCorruptLine = "legacy_migration record=corrupt";

}  // namespace quorlane::manager::legacy
