/*
 * Checks the store that keeps the newest diagnostic snapshot in memory and has a thread of its own
 * write it to disk, together with read_recorded_router, which reads the router identity saved in a
 * state file. A poll goes in through capture_and_persist, shows up at once in current(), and
 * reaches the file later; destroying or closing the store waits for that write. The tests replace
 * the clock and, where timing matters, the file system, and then look at the directory to see what
 * was really written.
 */
#include "desktop/state/diagnostic_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::put_file;
using testing::TempDir;

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + 12h;

// The store gets a pointer to the file system, not a copy, so `os` must outlive every store built
// from these options.
DiagnosticStore::Options at_now(fs::Os* os = &fs::Os::system()) {
  return {.now = [] { return kNow; }, .os = os};
}

TEST(DiagnosticStore, RecordedRouterIdentity) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    RecordedRouter expected;
  };
  // A field of no use is dropped while the file still counts as readable: pid -5 gives no pid, and
  // a path ending in ".." or "/" gives no executable. A wrong type, as in "pid":"3", or text after
  // the object makes the whole file corrupt. Only the last path component is kept, for either kind
  // of slash, with outer blanks removed: ".../MacOS/router " gives "router". A leading byte order
  // mark is accepted.
  const Case cases[] = {
      {std::nullopt, {}},
      {"{}", {"readable", {}, {}, {}}},
      {R"({"pid":-5})", {"readable", {}, {}, {}}},
      {R"({"pid":41,"process_started_at":"Mon Jan  5 10:00:00 2026","process_executable":"/Applications/X.app/Contents/MacOS/router "})",
       {"readable", 41u, "Mon Jan  5 10:00:00 2026", "router"}},
      {R"({"process_executable":"C:\\bin\\router.exe","state":"x"})", {"readable", {}, {}, "router.exe"}},
      {R"({"process_executable":"/opt/x/.."})", {"readable", {}, {}, {}}},
      {R"({"process_executable":"/opt/x/"})", {"readable", {}, {}, {}}},
      {"\xEF\xBB\xBF{\"pid\":3}\n", {"readable", 3u, {}, {}}},
      {R"({"pid":3} x)", {"corrupt", {}, {}, {}}},
      {R"({"pid":"3"})", {"corrupt", {}, {}, {}}},
      {"not json", {"corrupt", {}, {}, {}}},
      {R"({"process_started_at":"token=sk-abcdefghijklmnop"})", {"readable", {}, "token=[REDACTED]", {}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) put_file(dir / "desktop-state.json", *c.content);
    const RecordedRouter r = read_recorded_router(dir / "desktop-state.json", quorlane::fs::Os::system());
    const std::string label = c.content.value_or("(none)");
    EXPECT_EQ(r.state, c.expected.state) << label;
    EXPECT_EQ(r.pid, c.expected.pid) << label;
    EXPECT_EQ(r.started_at, c.expected.started_at) << label;
    EXPECT_EQ(r.executable, c.expected.executable) << label;
  }
  TempDir dir;
  // A directory under the file's name can be opened but not read as a file, which gives a failure
  // other than a missing file or a denied one.
  stdfs::create_directory(dir / "desktop-state.json");
  EXPECT_EQ(read_recorded_router(dir / "desktop-state.json", quorlane::fs::Os::system()).state, "unreadable");
  if (!testing::can_switch_user()) return;
  put_file(dir / "private.json", "{}", 0600);
  // The other user must be able to enter the directory, so that the 0600 mode of the file alone
  // causes the refusal.
  stdfs::permissions(dir.path(), stdfs::perms(0755));
  // Root can read the file whatever its mode, so the read runs in a child process under another
  // user, and the exit code carries the result back.
  auto exit = testing::run_in_child(
      [&](testing::ChildChannel&) {
        return read_recorded_router(dir / "private.json", quorlane::fs::Os::system()).state == "permission_denied" ? 0 : 1;
      },
      {.uid = testing::kNobodyUid, .gid = testing::kNobodyGid});
  EXPECT_TRUE(exit.ok());
}

TEST(DiagnosticStore, CurrentBeforeTheFirstPoll) {
  TempDir dir;
  {
    DiagnosticStore store(dir / "last-diagnostics.json", std::nullopt, at_now());
    const DiagnosticSnapshot fresh = store.current();
    EXPECT_EQ(fresh.classification, "not_started");
    EXPECT_TRUE(fresh.health_stale);
    // Asking for the current snapshot does not create the file; only a captured poll does.
    EXPECT_FALSE(stdfs::exists(dir / "last-diagnostics.json"));
  }
  DiagnosticSnapshot earlier = diagnostic_snapshot::from_poll({}, std::nullopt, kNow - 24h);
  // An empty poll would be classified not_started, so "healthy" shows that the second store took
  // its snapshot from the file and did not build a new one.
  earlier.classification = "healthy";
  ASSERT_TRUE(earlier.write_atomic(dir / "last-diagnostics.json", quorlane::fs::Os::system()));
  DiagnosticStore store(dir / "last-diagnostics.json", std::nullopt, at_now());
  EXPECT_EQ(store.current(), earlier);
  // The time is the one saved a day before kNow; loading does not stamp the snapshot anew.
  EXPECT_EQ(store.current().captured_at, "2026-05-05T12:00:00Z");
}

// Writes slowly and counts the snapshot files written.
struct SlowDisk : fs::Os {
  // Atomic because the store's thread counts while the test thread reads.
  std::atomic<int> writes{0};
  int rename(const char* from, const char* to) override {
    // The pause holds the first write long enough for later polls to arrive while it is under way.
    std::this_thread::sleep_for(50ms);
    ++writes;
    return Os::rename(from, to);
  }
};

TEST(DiagnosticStore, QuickPollsCoalesceAndTheFileHoldsTheNewest) {
  TempDir dir;
  // Declared before the store and so destroyed after it: the store's thread may still use the disk
  // while the store shuts down.
  SlowDisk disk;
  put_file(dir / "desktop-state.json", R"({"pid":9,"process_executable":"/usr/lib/quorlane/router"})");
  {
    DiagnosticStore store(dir / "last-diagnostics.json", dir / "desktop-state.json", at_now(&disk));
    EXPECT_TRUE(testing::thread_named(kDiagnosticsThreadShortName));
    for (std::uint32_t i = 1; i <= 10; ++i) {
      PollSnapshot poll;
      poll.revision = i;
      // The pid follows the revision, so a pid of 10 identifies the newest poll both in memory and
      // in the file.
      poll.status = RouterStatus{.state = "desktop_owned", .pid = i};
      store.capture_and_persist(poll, std::nullopt);
    }
    const DiagnosticSnapshot now = store.current();
    EXPECT_EQ(now.pid, 10u);
    EXPECT_EQ(now.recorded_state, "readable");
    EXPECT_EQ(now.recorded_pid, 9u);
    EXPECT_EQ(now.recorded_executable, "router");
  }  // the store lets its thread write what is queued
  auto saved = DiagnosticSnapshot::load(dir / "last-diagnostics.json", quorlane::fs::Os::system());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pid, 10u);
  // Ten captures take far less time than one 50ms rename, so waiting snapshots are replaced by
  // newer ones and not written one by one.
  EXPECT_LT(disk.writes.load(), 10);
  EXPECT_GE(disk.writes.load(), 1);
  EXPECT_EQ(file_mode(dir / "last-diagnostics.json"), 0600);
  // The two entries are desktop-state.json and last-diagnostics.json.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), {}), 2);  // no temporary
}

// The application ends without destroying the store: closing it finishes the write under way
// (the slow disk keeps it under way), and what comes later stays in memory.
TEST(DiagnosticStore, CloseFinishesTheWriteAndLaterSnapshotsStayInMemory) {
  TempDir dir;
  SlowDisk disk;
  DiagnosticStore store(dir / "last-diagnostics.json", std::nullopt, at_now(&disk));
  PollSnapshot poll;
  poll.revision = 1;
  poll.status = RouterStatus{.state = "desktop_owned", .pid = 1};
  store.capture_and_persist(poll, std::nullopt);
  store.close();
  auto saved = DiagnosticSnapshot::load(dir / "last-diagnostics.json", quorlane::fs::Os::system());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->pid, 1u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), {}), 1);  // no temporary
  // The revision stays 1 on purpose or not, current() still takes the new pid: a repeated revision
  // does not hold a capture back.
  poll.status = RouterStatus{.state = "desktop_owned", .pid = 2};
  store.capture_and_persist(poll, std::nullopt);
  EXPECT_EQ(store.current().pid, 2u);
  // Closing again is allowed and writes nothing: the file still holds pid 1 and the count stays at
  // one.
  store.close();
  EXPECT_EQ(DiagnosticSnapshot::load(dir / "last-diagnostics.json", quorlane::fs::Os::system())->pid, 1u);
  EXPECT_EQ(disk.writes.load(), 1);
}

TEST(DiagnosticStore, AWriteCutShortEarlierLeavesNoTemporaryBehind) {
  TempDir dir;
  const std::string leftover = ".last-diagnostics-2b466ac9-858c-480c-8215-c8afac5bcf69.tmp";
  put_file(dir / leftover, "{\"half");
  put_file(dir / "last-diagnostics.json", "{}");
  put_file(dir / ".credentials-1.tmp", "other");
  // This directory and the link below match the name pattern of a temporary but are not regular
  // files, so the clean-up has to look at the type as well as the name.
  stdfs::create_directory(dir / ".last-diagnostics-dir.tmp");
  stdfs::create_symlink(dir / "last-diagnostics.json", dir / ".last-diagnostics-link.tmp");
  { DiagnosticStore store(dir / "last-diagnostics.json", std::nullopt); }
  EXPECT_FALSE(stdfs::exists(dir / leftover));
  // Only interrupted writes of this store go: the rest stays as it was.
  EXPECT_TRUE(stdfs::exists(dir / "last-diagnostics.json"));
  EXPECT_TRUE(stdfs::exists(dir / ".credentials-1.tmp"));
  EXPECT_TRUE(stdfs::is_directory(dir / ".last-diagnostics-dir.tmp"));
  // is_symlink looks at the link itself; exists would follow it to last-diagnostics.json.
  EXPECT_TRUE(stdfs::is_symlink(dir / ".last-diagnostics-link.tmp"));
}

}  // namespace
}  // namespace quorlane::desktop
