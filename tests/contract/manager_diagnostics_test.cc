/*
 * Tests a small log of manager failures that keeps the latest eight stage and code pairs and
 * passes a formatted line for each to a callback. Entries arrive in two ways: directly, when
 * unknown stages and malformed codes are replaced, or from the manager's standard error, whose
 * chunks are joined into lines and searched for bootstrap records. On that second path a call
 * returns true when it recorded something, finish_stderr handles a last line without a line feed,
 * and a line over the limit is dropped whole.
 */
#include "contract/manager_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorlane::contract::manager_diagnostics {
namespace {

using ::testing::ElementsAre;

// There is no line feed at the end, so each test decides when the line is complete.
constexpr std::string_view kBootstrap =
    R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"SIDECAR_MISSING"})";

// A ring whose standard-error lines are kept for the test.
struct Ring {
  std::vector<std::string> lines;
  ManagerDiagnosticRing ring{[this](std::string_view line) { lines.emplace_back(line); }};
};

ManagerDiagnostic entry(std::string stage, std::string code) { return {std::move(stage), std::move(code)}; }

// `text` padded with spaces (JSON white space) to exactly `size` bytes.
std::string padded(std::string_view text, std::size_t size) {
  std::string out(text);
  // The size must be at least the length of the text. The subtraction is unsigned, and a smaller
  // size would wrap to a huge count.
  out.append(size - out.size(), ' ');
  return out;
}

TEST(ManagerDiagnosticRing, KeepsTheLastEightAndWritesALineForEach) {
  Ring r;
  EXPECT_EQ(r.ring.last(), std::nullopt);
  // Nine entries go into eight places, so CODE_1 falls out and the rest stay in order, oldest
  // first. The callback still receives all nine lines.
  for (int i = 1; i <= 9; ++i) r.ring.record("handshake", "CODE_" + std::to_string(i));
  auto entries = r.ring.entries();
  ASSERT_EQ(entries.size(), kCapacity);
  EXPECT_EQ(entries.front(), entry("handshake", "CODE_2"));
  EXPECT_EQ(entries.back(), entry("handshake", "CODE_9"));
  EXPECT_EQ(r.ring.last(), entry("handshake", "CODE_9"));
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[0], "HalverineRouter manager: stage=handshake code=CODE_1\n");

  // Copies of the handle share the ring.
  ManagerDiagnosticRing copy = r.ring;
  // The copy also writes through the same callback, so its line appears in r.lines. An empty code
  // is stored as it is and not replaced.
  copy.record("spawn", "");
  EXPECT_EQ(r.ring.last(), entry("spawn", ""));
  EXPECT_EQ(r.lines.back(), "HalverineRouter manager: stage=spawn code=\n");
}

TEST(ManagerDiagnosticRing, StoresOnlyKnownStagesAndSanitisedCodes) {
  // Stages are matched exactly, including case, and anything else becomes unexpected_exit, so a
  // failure is still recorded when its stage is unknown.
  const std::pair<std::string, ManagerDiagnostic> stages[] = {
      {"spawn", entry("spawn", "X")},
      {"handshake", entry("handshake", "X")},
      {"protocol_parse", entry("protocol_parse", "X")},
      {"unexpected_exit", entry("unexpected_exit", "X")},
      {"watchdog_timeout", entry("watchdog_timeout", "X")},
      {"sidecar_resolution", entry("sidecar_resolution", "X")},
      {"startup", entry("unexpected_exit", "X")},
      {"Spawn", entry("unexpected_exit", "X")},
      {"", entry("unexpected_exit", "X")},
  };
  for (const auto& [stage, expected] : stages) {
    Ring r;
    r.ring.record(stage, "X");
    EXPECT_EQ(r.ring.last(), expected) << stage;
  }
  // A code may be empty or have up to 64 uppercase letters, digits and underscores; a single wrong
  // character replaces the whole code. A line feed that was let through would split the written
  // line in two.
  const std::pair<std::string, std::string> codes[] = {
      {"", ""},
      {"MANAGER_UNAVAILABLE", "MANAGER_UNAVAILABLE"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {"E2BIG_9", "E2BIG_9"},
      {std::string(65, 'A'), "MANAGER_FAILED"},
      {"manager_unavailable", "MANAGER_FAILED"},
      {"MANAGER-UNAVAILABLE", "MANAGER_FAILED"},
      {"MANAGER FAILED", "MANAGER_FAILED"},
      {"CODE\n", "MANAGER_FAILED"},
  };
  for (const auto& [code, expected] : codes) {
    Ring r;
    r.ring.record("spawn", code);
    EXPECT_EQ(r.ring.last()->code, expected) << code;
  }
}

TEST(ManagerDiagnosticRing, RecordsTheCodeOfACommandError) {
  Ring r;
  r.ring.record_error("watchdog_timeout", CommandError::manager_failed());
  EXPECT_EQ(r.ring.last(), entry("watchdog_timeout", "MANAGER_FAILED"));
  // Only the code of the error is kept. The message appears neither in the entry nor in the line.
  r.ring.record_error("spawn", CommandError("CREDENTIAL_IO", "cannot read the credential"));
  EXPECT_EQ(r.ring.last(), entry("spawn", "CREDENTIAL_IO"));
  EXPECT_EQ(r.lines.back(), "HalverineRouter manager: stage=spawn code=CREDENTIAL_IO\n");
}

TEST(ManagerDiagnosticRing, RecordsBootstrapRecordsFromCompletedLines) {
  Ring r;
  std::string line(kBootstrap);
  // The first 30 bytes end inside the value of "kind", so the record has to be joined from two
  // chunks. Even with all its text present, nothing is recorded until the line feed arrives.
  EXPECT_FALSE(r.ring.ingest_stderr(line.substr(0, 30)));
  EXPECT_EQ(r.ring.last(), std::nullopt);
  EXPECT_FALSE(r.ring.ingest_stderr(line.substr(30)));
  EXPECT_TRUE(r.ring.ingest_stderr("\n"));
  EXPECT_EQ(r.ring.last(), entry("spawn", "SIDECAR_MISSING"));
  EXPECT_FALSE(r.ring.finish_stderr());  // nothing left over

  // The stream's end completes a last line without a line feed, and the next stream starts
  // afresh; an overlong last line stays dropped.
  Ring end;
  EXPECT_FALSE(end.ring.ingest_stderr(R"({"schema_version":1,"kind":"manager_bootstrap_failure",)"));
  EXPECT_FALSE(end.ring.ingest_stderr(R"("stage":"handshake","code":"SIDECAR_MISSING"})"));
  EXPECT_TRUE(end.ring.finish_stderr());
  EXPECT_EQ(end.ring.last(), entry("handshake", "SIDECAR_MISSING"));
  // The first finish emptied the buffer, so a second one has nothing to record again.
  EXPECT_FALSE(end.ring.finish_stderr());
  EXPECT_TRUE(end.ring.ingest_stderr(line + "\n"));
  EXPECT_EQ(end.ring.entries().size(), 2u);
  // The blanks alone exceed the limit, so the record that follows them belongs to a dropped line.
  // The end of the stream must not bring that tail back.
  EXPECT_FALSE(end.ring.ingest_stderr(std::string(kMaxLineBytes + 1, ' ') + line));
  EXPECT_FALSE(end.ring.finish_stderr());
  EXPECT_EQ(end.ring.entries().size(), 2u);

  // Two in one chunk, in order; white space around a record (a carriage return too) and the
  // array form are read; other lines are ignored.
  Ring two;
  // True means that at least one line was recorded, not how many or that all were. "BAD CODE"
  // breaks the form of a code because of its blank, yet the record is kept with MANAGER_FAILED in
  // its place.
  EXPECT_TRUE(two.ring.ingest_stderr(
      "thread 'main' panicked at src/main.rs:1\n"
      "  " + line + " \r\n\n"
      R"(["schema_version", 1])" "\n"
      R"([1,"manager_bootstrap_failure","handshake","BAD CODE"])" "\n"
      "INFO starting\n"));
  EXPECT_THAT(two.ring.entries(),
              ElementsAre(entry("spawn", "SIDECAR_MISSING"), entry("handshake", "MANAGER_FAILED")));
  EXPECT_THAT(two.lines, ElementsAre("HalverineRouter manager: stage=spawn code=SIDECAR_MISSING\n",
                                     "HalverineRouter manager: stage=handshake code=MANAGER_FAILED\n"));
}

TEST(ManagerDiagnosticRing, IgnoresRecordsThatBreakARule) {
  // Here an unknown stage such as "startup" drops the record, whereas a direct call to record
  // turns it into unexpected_exit. The other lines have a wrong version, kind or type, a missing,
  // extra or repeated member, or text after the record.
  const std::string lines[] = {
      R"({"schema_version":2,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X"})",
      R"({"schema_version":1,"kind":"manager_failure","stage":"spawn","code":"X"})",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"startup","code":"X"})",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X","at":1})",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn"})",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":null})",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X","code":"Y"})",
      R"({"schema_version":"1","kind":"manager_bootstrap_failure","stage":"spawn","code":"X"})",
      R"([1,"manager_bootstrap_failure","spawn"])",
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X"} {})",
  };
  for (const std::string& line : lines) {
    Ring r;
    EXPECT_FALSE(r.ring.ingest_stderr(line + "\n")) << line;
    EXPECT_EQ(r.ring.last(), std::nullopt) << line;
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(ManagerDiagnosticRing, DropsLinesLongerThanTheLimitWhole) {
  Ring r;
  // The line feed does not count towards the limit, so a line of exactly kMaxLineBytes still
  // passes.
  EXPECT_TRUE(r.ring.ingest_stderr(padded(kBootstrap, kMaxLineBytes) + "\n"));

  Ring over;
  // The padding is only white space, so this text would parse as a good record; its length is the
  // one reason to drop it.
  std::string long_line = padded(kBootstrap, kMaxLineBytes + 1);
  // Fed in pieces, the overflow is noticed across chunks and the rest of the line is skipped.
  EXPECT_FALSE(over.ring.ingest_stderr(long_line.substr(0, 4000)));
  EXPECT_FALSE(over.ring.ingest_stderr(long_line.substr(4000)));
  // This chunk holds a complete record, but it continues the overlong line. If the overflow only
  // cleared the buffer without skipping up to the line feed, the record would be taken for a line
  // of its own.
  EXPECT_FALSE(over.ring.ingest_stderr(std::string(kBootstrap) + "\n"));
  EXPECT_EQ(over.ring.last(), std::nullopt);
  // The next line after its line feed is read normally.
  std::string recorded =
      R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"handshake","code":"LATER"})";
  EXPECT_TRUE(over.ring.ingest_stderr(recorded + "\n"));
  EXPECT_EQ(over.ring.last(), entry("handshake", "LATER"));
}

}  // namespace
}  // namespace quorlane::contract::manager_diagnostics
