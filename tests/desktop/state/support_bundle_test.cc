#include "desktop/state/support_bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/save_failure.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::support_bundle {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::run_process;
using testing::TempDir;

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 5 / 6} + 12h;

struct FakeDialog : desktop::SaveDialog {
  std::optional<stdfs::path> answer;
  std::string offered;
  std::optional<stdfs::path> choose_zip_path(std::string_view default_name) override {
    offered = default_name;
    return answer;
  }
};

DiagnosticSnapshot snapshot() { return diagnostic_snapshot::from_poll({}, std::nullopt, kNow); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> entry_names(const stdfs::path& zip) {
  auto r = run_process({"zipinfo", "-1", zip.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = split_lines(r.out);
  return {lines.begin(), lines.end()};
}

std::string entry(const stdfs::path& zip, const std::string& name) {
  return run_process({"unzip", "-p", zip.string(), name}).out;
}

class SupportBundleTest : public ::testing::Test {
 protected:
  stdfs::path logs() const { return dir_ / "data" / "quorlane-logs"; }
  stdfs::path destination() const { return dir_ / "out" / "bundle.zip"; }
  std::expected<stdfs::path, contract::CommandError> run() {
    dialog_.answer = destination();
    return export_support_bundle(snapshot(), logs(), dialog_, {.now = kNow});
  }
  TempDir dir_;
  FakeDialog dialog_;
};

TEST_F(SupportBundleTest, ArchiveHoldsRedactedLogsAndLeavesTheRestOut) {
  stdfs::create_directories(logs() / "journal");
  stdfs::create_directories(logs() / "Identity");
  stdfs::create_directories(logs() / "extra");
  const std::string key = "sk-test0123456789abcdef";
  put_file(logs() / "app.log", "{\"event\":\"app.ready\"}\nAuthorization: Bearer abc\n");
  put_file(logs() / "app.log.1", "old " + key + " line\n");
  put_file(logs() / "app.log.2", "oldest\n");
  for (const char* name : {"Credentials.JSON", "old.BAK", "trace.sqlite3", "cert.p8",
                           ".identity-stage-01", "bundle.zip", "x.tmp"}) {
    put_file(logs() / name, "secret\n");
  }
  put_file(logs() / "journal" / "tx.log", "secret\n");
  put_file(logs() / "Identity" / "state.json", "secret\n");
  put_file(logs() / "extra" / "notes.txt", "notes\n");
  put_file(dir_ / "outside.txt", "outside\n");
  stdfs::create_symlink(dir_ / "outside.txt", logs() / "link.log");
  put_file(logs() / "binary.log", std::string("\xff\xfe not text\n"));

  auto written = run();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, destination());
  EXPECT_EQ(dialog_.offered, default_file_name(kNow));
  EXPECT_EQ(file_mode(destination()), 0600);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ / "out"), {}), 1);

  auto test = run_process({"unzip", "-t", destination().string()});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  EXPECT_EQ(entry_names(destination()),
            (std::set<std::string>{"last-diagnostics.json", "quorlane-logs/app.log",
                                   "quorlane-logs/app.log.1", "quorlane-logs/app.log.2",
                                   "quorlane-logs/extra/notes.txt"}));
  auto info = run_process({"zipinfo", destination().string()});
  int entries = 0;
  for (const std::string& line : split_lines(info.out)) {
    if (!line.starts_with("-")) continue;
    ++entries;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    EXPECT_NE(line.find(" defN 80-Jan-01 00:00 "), std::string::npos) << line;
  }
  EXPECT_EQ(entries, 5);
  EXPECT_TRUE(entry(destination(), "quorlane-logs/app.log.1").find(key) == std::string::npos);
  EXPECT_NE(entry(destination(), "quorlane-logs/app.log.1").find("[REDACTED KEY]"), std::string::npos);
  EXPECT_EQ(entry(destination(), "quorlane-logs/app.log").find("Bearer abc"), std::string::npos);
  EXPECT_EQ(entry(destination(), "last-diagnostics.json"), snapshot().to_pretty_json());
}

TEST_F(SupportBundleTest, OnlyTheSnapshotWithoutLogs) {
  ASSERT_TRUE(run());
  EXPECT_EQ(entry_names(destination()), std::set<std::string>{"last-diagnostics.json"});
  stdfs::create_directories(logs());
  ASSERT_TRUE(run());
  EXPECT_EQ(entry_names(destination()), std::set<std::string>{"last-diagnostics.json"});
}

TEST_F(SupportBundleTest, LargeFilesKeepTheirNewestLines) {
  stdfs::create_directories(logs());
  // A 20 MiB session log: its last 8 MiB from a line start, after "[truncated]".
  std::string session;
  for (int i = 0; session.size() < (std::size_t{20} << 20); ++i) session += "session line " + std::to_string(i) + "\n";
  put_file(logs() / "session-1.log", session);
  // The application's own log is never cut.
  const std::string app(std::size_t{9} << 20, 'a');
  put_file(logs() / "app.log", app + "\n");
  ASSERT_TRUE(run());
  const std::string packed = entry(destination(), "quorlane-logs/session-1.log");
  ASSERT_TRUE(packed.starts_with("[truncated]\n"));
  const std::string tail = packed.substr(12);
  EXPECT_LE(tail.size(), kFileLimit);
  EXPECT_GT(tail.size(), kFileLimit - 64);
  EXPECT_TRUE(session.ends_with(tail));
  EXPECT_EQ(session[session.size() - tail.size() - 1], '\n');
  EXPECT_TRUE(tail.starts_with("session line "));
  EXPECT_EQ(entry(destination(), "quorlane-logs/app.log").size(), app.size() + 1);
}

// A cut inside a private key's block hands none of the block to the archive: the tail begins
// after the block's END line, or is empty when the block never ends. Blocks wholly inside the
// tail are redacted, and one that closed before the cut does not swallow the tail.
TEST_F(SupportBundleTest, CutInsideAPemBlockLeavesNoneOfItsBody) {
  stdfs::create_directories(logs());
  auto filler = [](std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "session line " + std::to_string(i) + "\n";
    return text;
  };
  const std::string body_line = "S0VZQk9EWUtFWUJPRFlLRVlCT0RZS0VZQk9EWUtFWUJPRFlLRVlCT0RZ\n";  // "KEYBODY..."
  auto body = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += body_line;
    return text;
  };
  const std::string begin = "2026-05-06 key -----BEGIN PRIVATE KEY-----\n";
  const std::string end = "-----END PRIVATE KEY----- and the rest of its line\n";
  const std::string after = "after the key\n";
  const std::string whole_block = begin + body(4096) + end;
  struct Case {
    std::string name;
    std::string text;
    std::string tail_start;  // what the kept tail begins with, after "[truncated]"
    bool redacted;           // "[REDACTED PEM]" appears in the entry
  };
  // In the first file the cut falls about 128 KiB before the end of a 1 MiB body.
  const std::size_t before_cut = kFileLimit - (std::size_t{64} << 10);
  const Case cases[] = {
      {"closed-after-cut.log",
       filler(std::size_t{1} << 20) + begin + body(std::size_t{1} << 20) + end + after + whole_block +
           filler(before_cut - (std::size_t{64} << 10) - after.size() - whole_block.size()),
       after, true},
      {"never-closed.log", filler(std::size_t{1} << 20) + begin + body(kFileLimit + (std::size_t{1} << 20)), "",
       false},
      {"closed-before-cut.log", filler(std::size_t{1} << 20) + whole_block + filler(kFileLimit + 4096),
       "session line ", false},
  };
  for (const Case& c : cases) put_file(logs() / c.name, c.text);
  ASSERT_TRUE(run());
  for (const Case& c : cases) {
    const std::string packed = entry(destination(), "quorlane-logs/" + c.name);
    ASSERT_TRUE(packed.starts_with("[truncated]\n")) << c.name;
    const std::string tail = packed.substr(12);
    EXPECT_TRUE(tail.starts_with(c.tail_start)) << c.name << ": " << tail.substr(0, 80);
    if (c.tail_start.empty()) {
      EXPECT_EQ(tail, "") << c.name;
    }
    EXPECT_EQ(tail.find("S0VZQk9EWUtFWUJP"), std::string::npos) << c.name;
    EXPECT_EQ(tail.find("PRIVATE KEY"), std::string::npos) << c.name;
    EXPECT_EQ(tail.find("[REDACTED PEM]") != std::string::npos, c.redacted) << c.name;
  }
}

TEST_F(SupportBundleTest, TotalIsBoundNewestFirst) {
  stdfs::create_directories(logs());
  const std::string eight_mib(kFileLimit, 'x');
  // Nine files of 8 MiB: the oldest does not fit in 64 MiB.
  for (int i = 0; i < 9; ++i) {
    const stdfs::path p = logs() / ("s" + std::to_string(i) + ".log");
    put_file(p, eight_mib);
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::hours(9 - i));
  }
  ASSERT_TRUE(run());
  auto names = entry_names(destination());
  EXPECT_EQ(names.size(), 9u);
  EXPECT_FALSE(names.contains("quorlane-logs/s0.log"));
  EXPECT_TRUE(names.contains("quorlane-logs/s8.log"));
}

TEST_F(SupportBundleTest, CancelEmptyAndMissingDirectory) {
  dialog_.answer = std::nullopt;
  auto cancelled = export_support_bundle(snapshot(), logs(), dialog_, {.now = kNow});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "DIALOG_CANCELLED");
  EXPECT_EQ(cancelled.error().message(), "export cancelled");
  dialog_.answer = stdfs::path();
  EXPECT_EQ(export_support_bundle(snapshot(), logs(), dialog_).error().message(),
            "export destination is empty");
  dialog_.answer = "relative.zip";
  EXPECT_EQ(export_support_bundle(snapshot(), logs(), dialog_).error().code(), "EXPORT_FAILED");
  EXPECT_FALSE(stdfs::exists(dir_ / "out"));
  ASSERT_TRUE(run());  // the destination's directory is created
  EXPECT_EQ(file_mode(dir_ / "out"), 0777 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(SupportBundleTest, ReadOnlyDestinationKeepsTheEarlierFile) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to test as another user";
  stdfs::permissions(dir_.path(), stdfs::perms(0755));
  stdfs::create_directories(logs());
  stdfs::create_directories(dir_ / "out");
  put_file(destination(), "earlier", 0644);
  stdfs::permissions(dir_ / "out", stdfs::perms(0555));
  auto exit = testing::run_in_child(
      [&](testing::ChildChannel&) {
        auto written = run();
        return !written && written.error().code() == "EXPORT_FAILED" &&
                       written.error().message() == "cannot write support bundle" &&
                       written.error().reason_code() == "permission_denied"
                   ? 0
                   : 1;
      },
      {.uid = testing::kNobodyUid, .gid = testing::kNobodyGid});
  EXPECT_TRUE(exit.ok()) << exit.code;
  EXPECT_EQ(file_text(destination()), "earlier");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ / "out"), {}), 1);
}

TEST_F(SupportBundleTest, FailedRenameLeavesNoTemporary) {
  struct FailingRename : fs::Os {
    int rename(const char*, const char*) override {
      errno = EXDEV;
      return -1;
    }
  } os;
  stdfs::create_directories(dir_ / "out");
  put_file(destination(), "earlier");
  dialog_.answer = destination();
  auto written = export_support_bundle(snapshot(), logs(), dialog_, {.now = kNow, .os = &os});
  EXPECT_EQ(written.error().code(), "EXPORT_FAILED");
  EXPECT_EQ(file_text(destination()), "earlier");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ / "out"), {}), 1);
}

// A destination that cannot take the archive says why, by the errno: a cause the page words
// itself where there is one, the system's words always; the message stays the fixed one.
TEST_F(SupportBundleTest, AFailedWriteSaysWhyBesideTheFixedMessage) {
  struct FailingWrite : fs::Os {
    int error = 0;
    ssize_t write(int, const void*, std::size_t) override {
      errno = error;
      return -1;
    }
  } os;
  struct Case {
    int error;
    std::string_view code;
  } cases[] = {{ENOSPC, "disk_full"}, {EROFS, "read_only_file_system"}, {EACCES, "permission_denied"}, {EIO, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    os.error = c.error;
    dialog_.answer = destination();
    auto written = export_support_bundle(snapshot(), logs(), dialog_, {.now = kNow, .os = &os});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "EXPORT_FAILED");
    EXPECT_EQ(written.error().message(), "cannot write support bundle");
    EXPECT_EQ(written.error().reason_code(), c.code);
    EXPECT_EQ(written.error().reason(), fs::lower_initial(std::strerror(c.error)));
  }
  // A destination whose folder is a file, or a folder that takes no new file: no folder is
  // missing (a missing one is made), no file can be made there.
  put_file(dir_ / "a-file", "kept");
  for (const stdfs::path& chosen : {dir_ / "a-file" / "bundle.zip", stdfs::path("/proc/quorlane-bundle.zip"),
                                    stdfs::path("/proc/quorlane-folder/bundle.zip")}) {
    SCOPED_TRACE(chosen.string());
    dialog_.answer = chosen;
    auto refused = export_support_bundle(snapshot(), logs(), dialog_, {.now = kNow});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "EXPORT_FAILED");
    EXPECT_EQ(refused.error().reason_code(), "cannot_create_file");
  }
  EXPECT_EQ(file_text(dir_ / "a-file"), "kept");
}

TEST(SupportBundleNames, SkipList) {
  const std::pair<std::string_view, bool> names[] = {
      {"Credentials.JSON", true}, {"old.BAK", true}, {"trace.sqlite3", true}, {"cert.p8", true},
      {".identity-stage-01", true}, {"bundle.zip", true}, {"a.pem", true}, {"a.KEY", true},
      {"a.csr", true}, {"a.p12", true}, {"a.pfx", true}, {"a.der", true}, {"a.tmp", true},
      {"journal/x.log", true}, {"x/Identity/y", true}, {"enroll-state", true},
      {"a/router-identity/b.txt", true}, {"app.log", false}, {"extra/notes.txt", false},
      {"journals/x.log", false}, {"extra/", false}, {"credentials.json.txt", false},
  };
  for (auto [name, skipped] : names) EXPECT_EQ(skip_packaged_log_name(name), skipped) << name;
  EXPECT_EQ(default_file_name(kNow).size(), std::string("halverine-router-diagnostics-20260506-120000.zip").size());
  EXPECT_TRUE(default_file_name(kNow).starts_with("halverine-router-diagnostics-2026050"));
}

}  // namespace
}  // namespace quorlane::desktop::support_bundle
