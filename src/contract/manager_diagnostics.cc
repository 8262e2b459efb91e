/*
 * Turns manager session failures into sanitised (stage, code) pairs, kept in a bounded ring and
 * echoed to a line sink. Pairs arrive directly through `record`, or from the session's error
 * stream, which `ingest_stderr` cuts into lines and `read_bootstrap` parses; both routes end in
 * `add`. The unfinished line lives in the shared state between chunks, so `finish_stderr` has to
 * run when one stream ends, before bytes of the next are fed in. One mutex guards the ring, the
 * line buffer and the sink.
 */
#include "contract/manager_diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include "common/never_destroyed.h"

namespace quorlane::contract::manager_diagnostics {
namespace {

constexpr std::size_t kMaxCodeBytes = 64;

void write_to_stderr(std::string_view line) {
  // One write per line, so lines of concurrent writers do not interleave.
  while (!line.empty()) {
    // A short write continues with the remaining bytes and an interrupted one is repeated; any
    // other failure drops the rest of the line.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An unknown stage rejects the whole record here, whereas `record` would turn it into
// "unexpected_exit". A malformed code is merely replaced.
std::optional<ManagerDiagnostic> read_bootstrap(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  options.duplicates = json::Duplicates::Refuse;
  auto record = json::read(line, BootstrapRecord::json_schema(), options);
  if (!record || record->schema_version != 1 || record->kind != "manager_bootstrap_failure" ||
      !known_stage(record->stage)) {
    return std::nullopt;
  }
  return ManagerDiagnostic{std::move(record->stage), sanitize_code(record->code)};
}

}  // namespace

bool known_stage(std::string_view stage) {
  return std::find(std::begin(kKnownStages), std::end(kKnownStages), stage) != std::end(kKnownStages);
}

std::string sanitize_stage(std::string_view stage) {
  return std::string(known_stage(stage) ? stage : "unexpected_exit");
}

// "EXIT_1" passes unchanged, while "exit 1" becomes "MANAGER_FAILED" for its lower case and its
// blank. Empty text passes because `all_of` holds for an empty range.
std::string sanitize_code(std::string_view code) {
  bool valid = code.size() <= kMaxCodeBytes &&
               std::all_of(code.begin(), code.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
               });
  return std::string(valid ? code : "MANAGER_FAILED");
}

const json::Schema<BootstrapRecord>& BootstrapRecord::json_schema() {
  static const auto& schema = never_destroyed(json::Schema<BootstrapRecord>(
      "BootstrapRecord",
      {
          json::required("schema_version", &BootstrapRecord::schema_version),
          json::required("kind", &BootstrapRecord::kind),
          json::required("stage", &BootstrapRecord::stage),
          json::required("code", &BootstrapRecord::code),
      },
      {.unknown = json::Unknown::Refuse, .positional = json::Positional::Accept}));
  return schema;
}

struct ManagerDiagnosticRing::State {
  explicit State(LineSink s) : sink(std::move(s)) {}

  std::mutex mutex;
  std::deque<ManagerDiagnostic> entries;  // oldest first
  std::string line;                       // the incomplete error-stream line so far
  bool discarding = false;                // the current line overflowed; skip to its line feed
  LineSink sink;
};

ManagerDiagnosticRing::ManagerDiagnosticRing() : ManagerDiagnosticRing(LineSink(write_to_stderr)) {}

ManagerDiagnosticRing::ManagerDiagnosticRing(LineSink sink)
    : state_(std::make_shared<State>(std::move(sink))) {}

// Stores the entry as given, so callers must have checked the stage and sanitised the code.
void ManagerDiagnosticRing::add(ManagerDiagnostic entry) const {
  // Built before the entry is moved into the ring below.
  std::string text = std::string(kStderrPrefix) + "stage=" + entry.stage + " code=" + entry.code + "\n";
  std::lock_guard lock(state_->mutex);
  if (state_->entries.size() == kCapacity) state_->entries.pop_front();
  state_->entries.push_back(std::move(entry));
  // The mutex is not recursive: a sink that calls back into this ring would deadlock.
  state_->sink(text);
}

void ManagerDiagnosticRing::record(std::string_view stage, std::string_view code) const {
  add(ManagerDiagnostic{sanitize_stage(stage), sanitize_code(code)});
}

void ManagerDiagnosticRing::record_error(std::string_view stage, const CommandError& error) const {
  record(stage, error.code());
}

std::optional<ManagerDiagnostic> ManagerDiagnosticRing::last() const {
  std::lock_guard lock(state_->mutex);
  if (state_->entries.empty()) return std::nullopt;
  return state_->entries.back();
}

std::vector<ManagerDiagnostic> ManagerDiagnosticRing::entries() const {
  std::lock_guard lock(state_->mutex);
  return {state_->entries.begin(), state_->entries.end()};
}

// Completed lines are only collected under the lock and parsed after it is released, because `add`
// takes the same mutex.
bool ManagerDiagnosticRing::ingest_stderr(std::string_view bytes) const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    while (!bytes.empty()) {
      std::size_t feed = bytes.find('\n');
      std::string_view piece = bytes.substr(0, feed);
      if (!s.discarding) {
        // The line feed does not count: 4000 bytes held plus a piece of 96 still fit, but a piece
        // of 97 makes 4097 and drops the line.
        if (s.line.size() + piece.size() > kMaxLineBytes) {
          s.line.clear();
          s.discarding = true;
        } else {
          s.line.append(piece);
        }
      }
      // The chunk ended inside a line; the buffer and the discarding flag stay as they are for the
      // next call.
      if (feed == std::string_view::npos) break;
      if (!s.discarding && !s.line.empty()) lines.push_back(std::move(s.line));
      // Also gives the string a known empty state after the move above.
      s.line.clear();
      s.discarding = false;
      bytes.remove_prefix(feed + 1);
    }
  }
  return add_bootstrap_records(lines);
}

bool ManagerDiagnosticRing::finish_stderr() const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // A last line that overflowed is dropped here too, and the reset below keeps its flag from
    // swallowing the next stream's first line.
    if (!s.discarding && !s.line.empty()) lines.push_back(std::move(s.line));
    s.line.clear();
    s.discarding = false;
  }
  return add_bootstrap_records(lines);
}

bool ManagerDiagnosticRing::add_bootstrap_records(const std::vector<std::string>& lines) const {
  bool added = false;
  for (const std::string& line : lines) {
    if (auto entry = read_bootstrap(line)) {
      add(std::move(*entry));
      added = true;
    }
  }
  return added;
}

}  // namespace quorlane::contract::manager_diagnostics
