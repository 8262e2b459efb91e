#pragma once
// A short, bounded memory of why the manager session failed: the last few (stage, code) pairs.
// Only known stages and sanitised codes ever enter it, so its content is safe to log and to
// show. Every entry added is also written to standard error as one line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "contract/error.h"

namespace quorlane::contract::manager_diagnostics {

inline constexpr std::size_t kCapacity = 8;
// The longest error-stream line that is read; longer lines are dropped whole.
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::string_view kStderrPrefix = "HalverineRouter manager: ";

inline constexpr std::string_view kKnownStages[] = {
    "spawn", "handshake", "protocol_parse", "unexpected_exit", "watchdog_timeout", "sidecar_resolution",
};

struct ManagerDiagnostic {
  std::string stage;  // one of kKnownStages
  std::string code;   // empty, or 1 to 64 of A-Z, 0-9 and '_'
  friend bool operator==(const ManagerDiagnostic&, const ManagerDiagnostic&) = default;
};

bool known_stage(std::string_view stage);
// The stage itself when known, otherwise "unexpected_exit".
std::string sanitize_stage(std::string_view stage);
// The code itself when it is at most 64 bytes of A-Z, 0-9 and '_' (empty included), otherwise
// "MANAGER_FAILED".
std::string sanitize_code(std::string_view code);

// The line a manager session writes to its error stream when it fails before it can answer on
// the protocol. Exactly these four members; also read from an array of the values in order.
struct BootstrapRecord {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string stage;
  std::string code;
  static const json::Schema<BootstrapRecord>& json_schema();
};

// A handle to one shared ring; copies share it. Every operation is safe from any thread.
class ManagerDiagnosticRing {
 public:
  // Receives each entry's line (with its line feed) while the ring's lock is held, so lines
  // arrive in the order the entries were added.
  using LineSink = std::function<void(std::string_view line)>;

  // Writes entry lines to standard error.
  ManagerDiagnosticRing();
  explicit ManagerDiagnosticRing(LineSink sink);

  // Adds an entry after sanitising both texts; the oldest goes when the ring is full.
  void record(std::string_view stage, std::string_view code) const;
  void record_error(std::string_view stage, const CommandError& error) const;

  // The newest entry.
  std::optional<ManagerDiagnostic> last() const;
  // Every entry, oldest first.
  std::vector<ManagerDiagnostic> entries() const;

  // Feeds a chunk of the manager session's error stream. Each completed line that is a valid
  // bootstrap record adds an entry; other lines are ignored, and a line longer than
  // kMaxLineBytes is dropped whole. True when at least one entry was added.
  bool ingest_stderr(std::string_view bytes) const;
  // The session's error stream has ended: its last line, when it had no line feed, is read like
  // a completed one, and the next session's stream starts afresh. True when an entry was added.
  bool finish_stderr() const;

 private:
  struct State;
  void add(ManagerDiagnostic entry) const;
  bool add_bootstrap_records(const std::vector<std::string>& lines) const;

  std::shared_ptr<State> state_;
};

}  // namespace quorlane::contract::manager_diagnostics
