#include "desktop/state/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::app_log {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

struct FakeClock : Clock {
  std::chrono::system_clock::time_point wall_now =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
  std::chrono::steady_clock::time_point mono_now{};
  std::chrono::system_clock::time_point wall() const override { return wall_now; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_now; }
};

std::shared_ptr<AppLog> open_log(const stdfs::path& dir, const Clock& clock,
                                 fs::Os& os = fs::Os::system()) {
  auto log = AppLog::create(dir, {.clock = &clock, .os = &os});
  EXPECT_TRUE(log) << log.error().message();
  return log ? *log : nullptr;
}

AppLogEvent event(std::string_view name = "router.start_finished") {
  return {.level = "info", .event = name, .component = "router", .outcome = "success"};
}

json::Value parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  if (!line) return {};
  EXPECT_TRUE(line->ends_with('\n'));
  return *json::parse(*line);
}

// A line of exactly `size` bytes, line feed included.
std::string line_of(std::size_t size, char fill = 'x') { return std::string(size - 1, fill) + "\n"; }

TEST(AppLogRecord, LineShapeAndVocabularies) {
  TempDir dir;
  FakeClock clock;
  auto log = open_log(dir.path(), clock);
  json::Value v = parsed(log->format(event()));
  EXPECT_EQ(v.find("ts")->as_string(), "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(v.find("session_id")->as_string(), log->session_id());
  EXPECT_EQ(v.find("os")->as_string(), "linux");
  EXPECT_EQ(v.find("app_version")->as_string(), "0.6.1");
  EXPECT_FALSE(v.find("arch")->as_string().empty());
  EXPECT_EQ(v.find("code"), nullptr);
  EXPECT_EQ(v.find("detail"), nullptr);
  EXPECT_EQ(v.find("operation_id"), nullptr);
  // Keys come sorted, no spaces.
  const std::string line = *log->format(event());
  EXPECT_TRUE(line.starts_with(R"({"app_version":"0.6.1","arch":)")) << line;

  for (auto broken : {AppLogEvent{.level = "warning", .event = "app.ready", .component = "router", .outcome = "success"},
                      AppLogEvent{.level = "info", .event = "app.ready", .component = "router", .outcome = "ok"},
                      AppLogEvent{.level = "info", .event = "app.started", .component = "router", .outcome = "success"},
                      AppLogEvent{.level = "info", .event = "app.ready", .component = "ui", .outcome = "success"}}) {
    EXPECT_FALSE(log->format(broken)) << broken.level << broken.event << broken.component << broken.outcome;
  }

  struct CodeCase {
    std::string code;
    std::string written;
  };
  const CodeCase codes[] = {{"PORT_OCCUPIED", "PORT_OCCUPIED"}, {"router_failed", "UNCLASSIFIED"},
                            {std::string(64, 'A'), std::string(64, 'A')},
                            {std::string(65, 'A'), "UNCLASSIFIED"}, {"9ABC", "UNCLASSIFIED"}};
  for (const CodeCase& c : codes) {
    AppLogEvent e = event();
    e.code = c.code;
    EXPECT_EQ(parsed(log->format(e)).find("code")->as_string(), c.written) << c.code;
  }
  const std::pair<std::string, bool> stages[] = {
      {"spawn", true}, {"Spawn", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"a-b", false}};
  for (const auto& [stage, kept] : stages) {
    AppLogEvent e = event();
    e.stage = stage;
    EXPECT_EQ(parsed(log->format(e)).find("stage") != nullptr, kept) << stage;
  }
  for (auto [ms, kept] : {std::pair{86'400'000ull, true}, std::pair{86'400'001ull, false}}) {
    AppLogEvent e = event();
    e.duration_ms = ms;
    EXPECT_EQ(parsed(log->format(e)).find("duration_ms") != nullptr, kept) << ms;
  }
}

TEST(AppLogRecord, DetailRules) {
  TempDir dir;
  FakeClock clock;
  auto log = open_log(dir.path(), clock);
  const std::tuple<std::string, std::string, bool> pairs[] = {
      {"path", "/tmp", false},
      {"agent", "claude", true},
      {"agent", "cursor", false},
      {"count", "-1", false},
      {"count", std::string(20, '9'), true},
      {"count", std::string(21, '9'), false},
      {"version", "1.2", false},
      {"version", "v1.2.3", false},
      {"version", "10.20.30", true},
      {"version", "1..3", false},
      {"period", "this_month", true},
      {"enabled", "yes", false},
      {"language", "zh-CN", true},
      {"state", "desktop_owned", true},
      {"state", std::string(33, 'a'), false},
      {"owner", "Desktop", false},
  };
  for (const auto& [key, value, kept] : pairs) {
    AppLogEvent e = event();
    e.detail = {{key, value}};
    EXPECT_EQ(parsed(log->format(e)).find("detail") != nullptr, kept) << key << "=" << value;
  }
  AppLogEvent e = event();
  e.detail = {{"count", "1"}, {"path", "/x"}, {"count", "2"}, {"agent", "codex"}};
  json::Value v = parsed(log->format(e));
  EXPECT_EQ(json::write(*v.find("detail")), R"({"agent":"codex","count":"2"})");
}

TEST(AppLogRecord, SecretMarkers) {
  const std::pair<std::string_view, bool> texts[] = {
      {"sk-abc", true},          {"SK-ABC", true},           {"-----BEGIN PRIVATE KEY", true},
      {"begin certificate", true}, {"Authorization: Bearer x", true}, {"bearer", false},
      {"begin  private", false}, {"task-id", true}, {"s-k", false},
  };
  for (auto [text, marked] : texts) EXPECT_EQ(contains_secret_marker(text), marked) << text;
}

TEST(AppLogRecord, OperationIdWhileTheGuardLives) {
  TempDir dir;
  FakeClock clock;
  auto log = open_log(dir.path(), clock);
  {
    OperationGuard guard = begin_operation();
    const json::Value v = parsed(log->format(event()));
    const json::Value* id = v.find("operation_id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->as_string(), *current_operation());
  }
  EXPECT_EQ(parsed(log->format(event())).find("operation_id"), nullptr);
}

TEST(AppLogRecord, SuppressionWindowsOnTheInjectedClock) {
  TempDir dir;
  FakeClock clock;
  auto log = open_log(dir.path(), clock);
  AppLogEvent failed{.level = "error", .event = "command.failed", .component = "command",
                     .outcome = "failure", .code = "PORT_OCCUPIED"};
  AppLogEvent staged = failed;
  staged.stage = "spawn";
  AppLogEvent other = event("router.start_finished");
  other.code = "ROUTER_START_FAILED";
  AppLogEvent failed_after_other = failed;
  failed_after_other.code = "ROUTER_START_FAILED";
  AppLogEvent uncoded{.level = "error", .event = "command.failed", .component = "command",
                      .outcome = "failure", .code = "lower"};
  AppLogEvent shown = event("app.window_shown");
  shown.component = "lifecycle";
  AppLogEvent hidden = shown;
  hidden.event = "app.window_hidden";

  struct Step {
    std::chrono::milliseconds at;
    const AppLogEvent* event;
    bool written;
  };
  const Step steps[] = {
      {0ms, &failed, true},        {10s, &failed, false},        {10s, &staged, true},
      {29999ms, &failed, false},   {31s, &failed, true},         {31s, &other, true},
      {40s, &failed_after_other, false}, {62s, &failed_after_other, true},
      {62s, &uncoded, true},       {62s, &uncoded, true},
      {70s, &shown, true},         {70500ms, &shown, false},     {70600ms, &hidden, true},
      {72s, &shown, true},
  };
  std::size_t expected_lines = 0;
  for (const Step& s : steps) {
    clock.mono_now = std::chrono::steady_clock::time_point(s.at);
    log->record(*s.event);
    if (s.written) ++expected_lines;
    log->flush();
    EXPECT_EQ(log->recent(100).size(), expected_lines)
        << s.event->event << " at " << s.at.count() << " ms";
  }
}

TEST(AppLogWriter, RotatesAfterTheLineThatReachesTheLimit) {
  TempDir dir;
  FakeClock clock;
  const std::string first(5'242'000 - 1, 'a');
  put_file(dir / "app.log", first + "\n", 0644);
  {
    auto log = open_log(dir.path(), clock);
    EXPECT_EQ(file_mode(dir / "app.log"), 0600);  // narrowed on open
    log->write_line(line_of(880, 'b'), true);     // 5,242,880 exactly: appended
    EXPECT_EQ(stdfs::file_size(dir / "app.log"), 5'242'880u);
    EXPECT_FALSE(stdfs::exists(dir / "app.log.1"));
    log->write_line(line_of(10, 'c'), true);  // rotates first
    EXPECT_EQ(file_text(dir / "app.log"), line_of(10, 'c'));
    EXPECT_EQ(stdfs::file_size(dir / "app.log.1"), 5'242'880u);
    EXPECT_FALSE(stdfs::exists(dir / "app.log.2"));
    EXPECT_EQ(file_mode(dir / "app.log"), 0600);
    // A line that is too long or unterminated is skipped, and still acknowledged.
    log->write_line(line_of(2049, 'd'), true);
    log->write_line("no line feed", true);
    EXPECT_EQ(file_text(dir / "app.log"), line_of(10, 'c'));
  }
  // Two more rotations, each from a file grown to the limit.
  for (char fill : {'e', 'f'}) {
    {
      std::ofstream grow(dir / "app.log", std::ios::app | std::ios::binary);
      grow << std::string(5'242'880 - stdfs::file_size(dir / "app.log") - 1, fill) << '\n';
    }
    auto log = open_log(dir.path(), clock);
    log->write_line(line_of(20, fill), true);
  }
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2"}));
  EXPECT_EQ(file_text(dir / "app.log"), line_of(20, 'f'));
  EXPECT_TRUE(file_text(dir / "app.log.2").starts_with(line_of(10, 'c')));  // 'a' lines are gone
}

// Fails the rename of app.log to app.log.1 `rename_failures` times, then the open of a new
// app.log `open_failures` times.
struct FlakyOs : fs::Os {
  std::atomic<int> rename_failures{0};
  std::atomic<int> open_failures{0};
  std::atomic<int> shifts_of_older{0};
  int rename(const char* from, const char* to) override {
    const std::string_view f = from;
    if (f.ends_with("/app.log.1")) ++shifts_of_older;
    if (f.ends_with("/app.log") && rename_failures > 0) {
      --rename_failures;
      errno = EIO;
      return -1;
    }
    return Os::rename(from, to);
  }
  int open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with("/app.log") && open_failures > 0 && rename_failures == 0) {
      --open_failures;
      errno = ENOSPC;
      return -1;
    }
    return Os::open(path, flags, mode);
  }
};

TEST(AppLogWriter, FailedRotationStepsResumeWithoutLosingOlderFiles) {
  TempDir dir;
  FakeClock clock;
  FlakyOs os;
  put_file(dir / "app.log.2", "oldest\n");
  put_file(dir / "app.log.1", "older\n");
  const std::string current = line_of(5'242'880 - 8, 'n') + "current\n";
  put_file(dir / "app.log", current);
  auto log = open_log(dir.path(), clock, os);
  os.rename_failures = 3;
  os.open_failures = 2;
  for (int i = 0; i < 6; ++i) log->write_line("lost " + std::to_string(i) + "\n", true);
  // Three failed renames and two failed opens lose five lines; the sixth opens the new file.
  EXPECT_EQ(file_text(dir / "app.log"), "lost 5\n");
  EXPECT_EQ(file_text(dir / "app.log.1"), current);
  EXPECT_EQ(file_text(dir / "app.log.2"), "older\n");
  EXPECT_EQ(os.shifts_of_older.load(), 1);
  log->write_line("next\n", true);
  EXPECT_EQ(file_text(dir / "app.log"), "lost 5\nnext\n");
  EXPECT_EQ(file_mode(dir / "app.log"), 0600);
}

// An app.log.2 that can be neither removed nor replaced (a directory with an entry) does not
// stop rotation: app.log still becomes app.log.1 and logging goes on, in this launch and the next.
TEST(AppLogWriter, OldestFileThatCannotBeReplacedDoesNotEndLogging) {
  TempDir dir;
  FakeClock clock;
  stdfs::create_directories(dir / "app.log.2" / "inside");
  put_file(dir / "app.log.1", "older\n");
  const std::string current = line_of(5'242'880, 'n');
  put_file(dir / "app.log", current);
  {
    auto log = open_log(dir.path(), clock);
    log->write_line("first\n", true);
    EXPECT_EQ(file_text(dir / "app.log"), "first\n");
    EXPECT_EQ(file_text(dir / "app.log.1"), current);
    EXPECT_TRUE(stdfs::is_directory(dir / "app.log.2"));
    log->write_line("second\n", true);
    EXPECT_EQ(file_text(dir / "app.log"), "first\nsecond\n");
  }
  // The next launch rotates again past the same directory.
  {
    std::ofstream grow(dir / "app.log", std::ios::app | std::ios::binary);
    grow << line_of(5'242'880 - stdfs::file_size(dir / "app.log"), 'm');
  }
  auto log = open_log(dir.path(), clock);
  log->write_line("next launch\n", true);
  EXPECT_EQ(file_text(dir / "app.log"), "next launch\n");
  EXPECT_TRUE(file_text(dir / "app.log.1").starts_with("first\nsecond\n"));
}

TEST(AppLogWriter, LinkNamedAppLogIsNotWrittenThrough) {
  TempDir dir;
  put_file(dir / "elsewhere", "keep\n");
  stdfs::create_directory(dir / "logs");
  stdfs::create_symlink(dir / "elsewhere", dir / "logs" / "app.log");
  open(dir / "logs");
  EXPECT_EQ(current(), nullptr);
  record(event());
  flush();
  EXPECT_TRUE(recent(10).empty());
  EXPECT_EQ(file_text(dir / "elsewhere"), "keep\n");
  // A directory that cannot be created leaves no log either.
  put_file(dir / "file", "");
  open(dir / "file" / "logs");
  EXPECT_EQ(current(), nullptr);
}

TEST(AppLogReader, RecentReadsAcrossTheFiles) {
  TempDir dir;
  auto line = [](std::string_view event, std::string_view extra = "") {
    return R"({"ts":"2026-01-01T00:00:00.000+02:00","level":"info","event":")" + std::string(event) +
           R"(","component":"router","outcome":"success")" + std::string(extra) + "}\n";
  };
  put_file(dir / "app.log.2", line("app.quit") + line("app.ready") + line("app.starting"));
  put_file(dir / "app.log.1", "");
  put_file(dir / "app.log",
           line("app.window_shown") + "\r\n" + line("app.window_hidden", R"(,"duration_ms":5)") +
               line("router.stop_requested", R"(,"detail":{"count":"3","path":"/x"})") +
               line("router.stop_finished"));
  FakeClock clock;
  auto log = open_log(dir.path(), clock);
  auto records = log->recent(5);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].event, "app.starting");
  EXPECT_EQ(records[2].duration_ms, 5u);
  EXPECT_EQ(records[3].detail, (std::map<std::string, std::string>{{"count", "3"}}));
  EXPECT_EQ(records[4].event, "router.stop_finished");
  EXPECT_EQ(json::write(AppLogRecord::json_schema().write(records[3])),
            R"({"ts":"2026-01-01T00:00:00.000+02:00","level":"info","event":"router.stop_requested",)"
            R"("component":"router","outcome":"success","detail":{"count":"3"}})");
  EXPECT_TRUE(log->recent(0).empty());

  // One broken line among the newest five leaves four.
  put_file(dir / "app.log", line("app.window_shown") + line("app.bogus") + line("app.quit"));
  EXPECT_EQ(log->recent(5).size(), 4u);
}

TEST(AppLogReader, LineRules) {
  const std::string head = R"({"ts":"2026-01-01T00:00:00Z","level":"info","event":"app.quit","component":"router","outcome":"success")";
  const std::pair<std::string, bool> lines[] = {
      {head + "}", true},
      {head + R"(,"code":"PORT_OCCUPIED","stage":"spawn","session_id":"x","future":1})", true},
      {head + R"(,"code":"router_failed"})", false},
      {head + R"(,"stage":"Spawn"})", false},
      {head + R"(,"duration_ms":-1})", false},
      {head + R"(,"duration_ms":1.5})", false},
      {head + R"(,"detail":{"count":3}})", false},
      {head + R"(,"detail":"x"})", false},
      {R"({"ts":"yesterday","level":"info","event":"app.quit","component":"router","outcome":"success"})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& [text, ok] : lines) EXPECT_EQ(read_recent(text).has_value(), ok) << text;
  auto unknown_detail = read_recent(head + R"(,"detail":{"path":"/x","agent":"codex"}})");
  ASSERT_TRUE(unknown_detail);
  EXPECT_EQ(unknown_detail->detail, (std::map<std::string, std::string>{{"agent", "codex"}}));
}

TEST(AppLogProcess, OpenRecordFlushAndTheWriterThread) {
  TempDir dir;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  open(dir / "new" / "logs");
  ASSERT_NE(current(), nullptr);
  EXPECT_EQ(file_mode(dir / "new"), 0777 & ~mask);
  EXPECT_EQ(file_mode(dir / "new" / "logs" / "app.log"), 0600);
  EXPECT_TRUE(testing::thread_named(kThreadName));
  AppLogEvent e = event("app.starting");
  e.component = "lifecycle";
  e.stage = "startup";
  e.flush = true;
  record(e);  // on disk when the call returns
  EXPECT_NE(file_text(dir / "new" / "logs" / "app.log").find("\"event\":\"app.starting\""),
            std::string::npos);
  ASSERT_EQ(recent(10).size(), 1u);
  install(nullptr);
}

TEST(AppLogProcess, NoLogMeansNoOp) {
  install(nullptr);
  record(event());
  flush();
  EXPECT_TRUE(recent(10).empty());
}

}  // namespace
}  // namespace quorlane::desktop::app_log
