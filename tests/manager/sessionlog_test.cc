/*
 * Exercises the naming of per-session log files, the pointer to the newest one, and the formatting
 * and writing of access log lines. Each test works in its own TempDir. prepare_session_log first
 * creates a file under a directory derived from the main log path, and record_latest_session then
 * stores that file's place relative to the directory in a pointer file. The access logger is
 * separate from both and appends to whatever path its shared AccessLogTarget holds at the time of
 * the event.
 */
#include "manager/sessionlog.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::manager::sessionlog {
namespace {

namespace stdfs = std::filesystem;
using quorlane::testing::TempDir;
using quorlane::testing::file_mode;
using quorlane::testing::file_text;
using quorlane::testing::put_file;

// std::tm counts years from 1900 and months from 0, so month 11 is December and the day directory
// becomes 2026-12-10.
std::tm at(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 10;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(SessionLog, NamesLogsByDayAndSecondAndCountsUpWithinASecond) {
  TempDir dir;
  stdfs::path log = dir / "quorlane.log";
  std::vector<stdfs::path> made;
  // All three calls ask for the same second. A name already taken gets a numeric suffix that
  // starts at 2, so an earlier session's log is not reused.
  for (int i = 0; i < 3; ++i) {
    auto path = prepare_session_log(log, at(12, 21, 16));
    ASSERT_TRUE(path) << path.error().message();
    made.push_back(*path);
  }
  stdfs::path day = dir / "quorlane-logs" / "2026-12-10";
  EXPECT_EQ(made, (std::vector<stdfs::path>{day / "12-21-16.log", day / "12-21-16-2.log",
                                            day / "12-21-16-3.log"}));
  EXPECT_EQ(file_mode(day), 0700u);
  EXPECT_EQ(file_mode(made[0]), 0600u);
  EXPECT_EQ(file_text(made[0]), "");

  struct Case {
    stdfs::path log;
    stdfs::path directory;
    std::string extension;
  };
  // The directory is the log's stem plus "-logs", next to the log. A missing extension becomes
  // ".log", and a stem that is not valid UTF-8 falls back to "quorlane".
  const Case cases[] = {
      {"/d/quorlane.log", "/d/quorlane-logs", ".log"},
      {"/d/router", "/d/router-logs", ".log"},
      {"/d/x.txt", "/d/x-logs", ".txt"},
      {"/d/\xff\xfe.log", "/d/quorlane-logs", ".log"},
      {"quorlane.log", "quorlane-logs", ".log"},
  };
  for (const Case& c : cases) {
    Parts parts = session_log_parts(c.log);
    EXPECT_EQ(parts.directory, c.directory) << c.log;
    EXPECT_EQ(parts.extension, c.extension) << c.log;
  }
}

TEST(SessionLog, PointsAtTheNewestLogAndRefusesOneElsewhere) {
  TempDir dir;
  stdfs::path log = dir / "quorlane.log";
  auto first = prepare_session_log(log, at(9, 0, 1));
  auto second = prepare_session_log(log, at(12, 21, 16));
  ASSERT_TRUE(first && second);
  stdfs::path pointer = dir / "quorlane-logs" / ".latest-session";
  ASSERT_TRUE(record_latest_session(log, *first));
  ASSERT_TRUE(record_latest_session(log, *second));
  EXPECT_EQ(file_text(pointer), "2026-12-10/12-21-16.log");
  EXPECT_EQ(file_mode(pointer), 0600u);

  // Both refusals must leave the pointer as it was, which the last check of this test confirms.
  auto outside = record_latest_session(log, dir / "elsewhere" / "2026-12-10" / "a.log");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().what, "session log outside log dir");
  auto deep = record_latest_session(log, dir / "quorlane-logs" / "2026-12-10" / "x" / "a.log");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what, "session log must be <date>/<file>");
  EXPECT_EQ(file_text(pointer), "2026-12-10/12-21-16.log");
}

TEST(AccessLog, WritesOneLinePerEventIntoTheCurrentTarget) {
  // 21,016,500 ms is 5 h 50 min 16.5 s, which added to 12:00 gives the 17:50:16.500 expected
  // below.
  auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 10) + std::chrono::hours(12) +
             std::chrono::milliseconds(21'016'500);
  using router::ProxyLog;
  EXPECT_EQ(access_line({ProxyLog::Access{"GET", "/v1/models", 200, 512, 12}}, now),
            "time=2026-12-10T17:50:16.500Z level=INFO msg=access method=GET path=/v1/models "
            "status=200 bytes=512 latency=12ms\n");
  EXPECT_EQ(access_line({ProxyLog::Failed{"POST", "/v1/chat", 502, "upstream_failure"}}, now),
            "time=2026-12-10T17:50:16.500Z level=ERROR msg=\"proxy request failed\" method=POST "
            "path=/v1/chat status=502 reason=upstream_failure\n");
  EXPECT_EQ(access_line({ProxyLog::StreamFailed{}}, now),
            "time=2026-12-10T17:50:16.500Z level=ERROR msg=\"proxy stream failed\"\n");

  TempDir dir;
  auto target = std::make_shared<AccessLogTarget>();
  // The logger shares the target, so a later set() reaches a logger that already exists.
  auto logger = desktop_access_logger(target);
  (*logger)({ProxyLog::StreamFailed{}});  // no target yet: dropped
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  stdfs::path file = dir / "session.log";
  target->set(file);
  (*logger)({ProxyLog::Access{"GET", "/v1/models", 200, 5, 1}});
  (*logger)({ProxyLog::StreamFailed{}});
  EXPECT_EQ(file_mode(file), 0600u);
  std::string text = file_text(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("msg=access method=GET path=/v1/models status=200 bytes=5 latency=1ms\n"),
            std::string::npos);
  // The next event creates the file anew, so the count restarts at one line.
  stdfs::remove(file);
  (*logger)({ProxyLog::StreamFailed{}});
  text = file_text(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace quorlane::manager::sessionlog
