/*
 * Exercises how a process is recorded by pid, start time and executable path, and how that record
 * is compared with what now runs before a signal goes out. Most checks run against an in-memory
 * system whose answers are set per test, so error codes and odd dates can be forced; others start
 * real sleep children and follow them from running to reaped. Text handling comes first (paths,
 * then start times), then inspecting, validating and signalling, each building on the one before.
 * The fake counts its process queries and lists the signals it delivered, which lets tests prove
 * that nothing was asked or sent.
 */
#include "contract/process.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::contract::process {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::SpawnedProcess;
using quorlane::testing::TempDir;

// A system whose answers the test sets; directories are resolved by the real one.
class FakeSystem final : public contract::process::ProcessSystem {
 public:
  // Together with the path below, these defaults describe the same process as kTool, so an
  // untouched fake makes inspect(42) return kTool. Tests then spoil one answer at a time.
  std::expected<contract::process::ProcessStatus, int> status_answer =
      contract::process::ProcessStatus{1000, 1714558830, 123456};  // 2024-05-01T10:20:30.123456Z
  std::expected<std::string, int> executable_answer = std::string("/usr/bin/tool");
  // Zero means the step succeeds; any other value is the errno that open or send_signal hands
  // back.
  int open_error = 0;
  int signal_error = 0;
  std::expected<std::string, int> cwd_answer = std::string("/");
  std::expected<std::string, int> boot_answer = std::string("boot");
  // Mutable because the interface's methods are const. Only status, executable and open add to it,
  // so a count of zero proves that no process was looked at, but says nothing about directory
  // lookups.
  mutable int calls = 0;
  // Shared by all handles opened from one fake, in order of delivery.
  mutable std::vector<int> sent;

  std::expected<contract::process::ProcessStatus, int> status(pid_t) const override {
    ++calls;
    return status_answer;
  }
  std::expected<std::string, int> executable(pid_t) const override {
    ++calls;
    return executable_answer;
  }
  std::expected<std::unique_ptr<contract::process::ProcessHandle>, int> open(pid_t) const override {
    ++calls;
    if (open_error != 0) return std::unexpected(open_error);
    // The handle keeps a reference to this fake, so the fake has to outlive the handles it gives
    // out.
    return std::make_unique<Handle>(*this);
  }
  std::expected<std::string, int> boot_id() const override { return boot_answer; }
  std::expected<std::string, int> current_directory() const override { return cwd_answer; }
  std::expected<std::string, int> canonical_path(const std::string& path) const override {
    // Goes to the real file system, so path tests need directories that exist on disk even though
    // the working directory is faked.
    return contract::process::process_system().canonical_path(path);
  }
  std::expected<std::uint64_t, int> tcp_socket_inode(const contract::process::TcpEndpoint&,
                                                     const contract::process::TcpEndpoint&) const override {
    return std::unexpected(ENOENT);
  }
  std::expected<bool, int> holds_socket(pid_t, std::uint64_t) const override { return false; }

 private:
  struct Handle final : contract::process::ProcessHandle {
    explicit Handle(const FakeSystem& s) : system(s) {}
    std::expected<void, int> send_signal(int signo) override {
      // The check precedes the push, so a refused signal never shows up in sent.
      if (system.signal_error != 0) return std::unexpected(system.signal_error);
      system.sent.push_back(signo);
      return {};
    }
    std::expected<bool, int> wait_for_exit(std::chrono::milliseconds) override { return true; }
    const FakeSystem& system;
  };
};

// Holds the start as inspect writes it: 123456 microseconds become the nine digits 123456000.
const Identity kTool{42, "2024-05-01T10:20:30.123456000Z", "/usr/bin/tool"};

// Resolved because /bin, or sleep itself, may be a symbolic link, while the path inspect reports
// for a running child is the resolved one.
std::string sleep_program() { return fs::canonical("/bin/sleep").string(); }

// Sets TZ for one test and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The text is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was absent is removed rather than set to an empty text, because the C library
  // treats those two differently. The closing tzset makes it take up the restored zone. TZ belongs
  // to the whole process, so other threads must not depend on it while this object lives.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty text.
  std::optional<std::string> old_;
};

// A ".." with nothing left to cancel is dropped, in relative paths too. In "a/../../b/./c" the
// first ".." cancels a, the second finds nothing, and "b/c" remains. A path that cancels out
// entirely becomes "." when relative and "/" when absolute.
TEST(CleanPath, IsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c//", "/a/c"}, {"/..", "/"},        {"../x", "x"},   {"a/..", "."},
      {"", "."},                 {"/", "/"},          {"//a//b/", "/a/b"}, {"a/../../b/./c", "b/c"},
      {"/a/b/../../../c", "/c"}, {"./", "."},          {"a/b/..", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(NormalizeExecutable, ResolvesDirectoriesButNotTheExecutableItself) {
  TempDir tmp;
  // The temporary directory may itself be reached through a link, so expected paths are built from
  // its resolved form while inputs use the unresolved one.
  fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "dir");
  fs::create_directory_symlink(real / "dir", real / "link");
  fs::create_symlink("/bin/true", real / "dir" / "tool-link");

  FakeSystem system;
  // The working directory is given through the link. "./bin/../tool" therefore cleans to
  // link/tool, and resolving the directory gives dir/tool. No file named tool exists there, which
  // shows that the last component need not exist.
  system.cwd_answer = (tmp.path() / "link").string();
  // Unicode white space around the text is trimmed.
  EXPECT_EQ(normalize_executable(" \t./bin/../tool\u00a0\n", system), (real / "dir" / "tool").string());
  // Only the directory part is resolved: link becomes dir, but tool-link stays although it points
  // to /bin/true.
  EXPECT_EQ(normalize_executable((tmp.path() / "link" / "tool-link").string(), system),
            (real / "dir" / "tool-link").string());
  // A directory that does not exist leaves the lexically cleaned path.
  EXPECT_EQ(normalize_executable("/no/such/./dir/../x", system), "/no/such/x");
  EXPECT_EQ(normalize_executable("/", system), "/");

  // The last entry holds an ideographic space and an em space, so blank is not limited to ASCII
  // white space.
  for (const char* blank : {"", "   ", "\t\n", "\u3000\u2003"}) {
    EXPECT_EQ(normalize_executable(blank, system), std::unexpected(ProcessError::Unavailable))
        << '"' << blank << '"';
  }
  // The working directory matters only to relative paths: its failure makes "relative" unavailable
  // and leaves "/absolute" untouched.
  system.cwd_answer = std::unexpected(ENOENT);
  EXPECT_EQ(normalize_executable("relative", system), std::unexpected(ProcessError::Unavailable));
  EXPECT_EQ(normalize_executable("/absolute", system), "/absolute");
}

TEST(NormalizeExecutable, ReplacesBytesThatAreNotUtf8) {
  FakeSystem system;
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // The byte 0xff cannot occur in UTF-8, so it alone becomes U+FFFD and its neighbours stay.
  EXPECT_EQ(normalize_executable("/no/such/a\xff" "b", system), "/no/such/a\uFFFDb");
}

// The two answers are separate because a comparison can be undecided: both are false when a text
// cannot be read or names no single instant. No row expects both to be true.
struct StartCase {
  const char* recorded;
  const char* observed;
  bool same;
  bool distinct;
};

// The order of the arguments matters: the recorded start may be in a form that is not accepted as
// a match when it stands on the observed side.
void check(const StartCase& c) {
  EXPECT_EQ(same_start_identity(c.recorded, c.observed), c.same)
      << '"' << c.recorded << "\" vs \"" << c.observed << '"';
  EXPECT_EQ(start_identities_distinct(c.recorded, c.observed), c.distinct)
      << '"' << c.recorded << "\" vs \"" << c.observed << '"';
}

TEST(StartIdentity, ComparesRfc3339Instants) {
  // Offsets are taken off before comparing: 12:20:30+02:00 and 08:50:30-01:30 both come to
  // 10:20:30Z, and 00:20:30+14:00 on May 2 falls back to May 1. Fractions are padded on the right,
  // so .5 equals .500000000, and a single nanosecond is enough to differ. 30 February, hour 24 and
  // second 60 are refused, while 29 February 2024 is a real leap day.
  const StartCase cases[] = {
      {"2024-05-01T10:20:30.123456000Z", "2024-05-01T10:20:30.123456000Z", true, false},
      {"2024-05-01T12:20:30.123456000+02:00", "2024-05-01T10:20:30.123456000Z", true, false},
      {"2024-05-01T08:50:30.123456-01:30", "2024-05-01T10:20:30.123456000Z", true, false},
      {"2024-05-01T10:20:30.123456001Z", "2024-05-01T10:20:30.123456000Z", false, true},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.500000000z", true, false},
      {"2024-05-01t10:20:30Z", "2024-05-01T10:20:30.000000000Z", true, false},
      {"2024-05-01T10:20:31Z", "2024-05-01T10:20:30Z", false, true},
      {"2024-05-02T00:20:30+14:00", "2024-05-01T10:20:30Z", true, false},
      // Unreadable texts prove nothing.
      {"", "2024-05-01T10:20:30Z", false, false},
      {"yesterday", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:30Z", "", false, false},
      {"2024-02-30T10:20:30Z", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T24:00:00Z", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:60Z", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:30", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:30.Z", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:30+0200", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01T10:20:30Z ", "2024-05-01T10:20:30Z", false, false},
      {"2024-05-01 10:20:30Z", "2024-05-01T10:20:30Z", false, false},
      {"2024-02-29T10:20:30Z", "2024-02-29T10:20:30Z", true, false},
  };
  for (const StartCase& c : cases) check(c);
}

TEST(StartIdentity, ReadsTheLocalTimeFormInUtc) {
  // With an offset of zero, the local form and the Z form show the same clock digits, so the rows
  // test only parsing and precision.
  ScopedTimeZone tz("UTC0");
  // The local form has whole seconds, so it matches any observed fraction within its second:
  // 10:20:30.999999 is the same, 10:20:29.999999 is distinct. The day must fill two columns, with
  // a space or a zero in front. In the last two rows equal local texts are not accepted as a
  // match, yet local texts one second apart still prove a difference.
  const StartCase cases[] = {
      {"Wed May  1 10:20:30 2024", "2024-05-01T10:20:30.999999000Z", true, false},
      {"Wed May  1 10:20:30 2024", "2024-05-01T10:20:30Z", true, false},
      {"Wed May  1 10:20:30 2024", "2024-05-01T10:20:31Z", false, true},
      {"Wed May  1 10:20:30 2024", "2024-05-01T10:20:29.999999Z", false, true},
      {"Wed May 01 10:20:30 2024", "2024-05-01T10:20:30Z", true, false},
      {"Mon Dec 31 23:59:59 2029", "2029-12-31T23:59:59.5Z", true, false},
      // The weekday must agree with the date; English names only, as the C library writes them.
      {"Thu May  1 10:20:30 2024", "2024-05-01T10:20:30Z", false, false},
      {"wed may  1 10:20:30 2024", "2024-05-01T10:20:30Z", false, false},
      {"Wed May 1 10:20:30 2024", "2024-05-01T10:20:30Z", false, false},
      {"Wed May  1 10:20:30 2024\n", "2024-05-01T10:20:30Z", false, false},
      // An observed start must be RFC 3339.
      {"2024-05-01T10:20:30Z", "Wed May  1 10:20:30 2024", false, false},
      {"Wed May  1 10:20:30 2024", "Wed May  1 10:20:30 2024", false, false},
      {"Wed May  1 10:20:31 2024", "Wed May  1 10:20:30 2024", false, true},
  };
  for (const StartCase& c : cases) check(c);
}

TEST(StartIdentity, ReadsTheLocalTimeFormAcrossDaylightSavingChanges) {
  // The rule is spelled out in POSIX form, so no time zone database is needed: daylight time runs
  // from the second Sunday in March to the first Sunday in November.
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  // In May the zone is four hours behind UTC, so 10:20:30 is 14:20:30Z; in January it is five,
  // giving 15:20:30Z. Both possible readings of each doubtful time are listed, 05:30Z and 06:30Z
  // for 01:30 in November, and neither may match. By 03:30 that day only standard time applies, so
  // 08:30Z matches.
  const StartCase cases[] = {
      {"Wed May  1 10:20:30 2024", "2024-05-01T14:20:30.250000000Z", true, false},
      {"Wed May  1 10:20:30 2024", "2024-05-01T10:20:30.250000000Z", false, true},
      {"Fri Jan  5 10:20:30 2024", "2024-01-05T15:20:30Z", true, false},
      // 02:30 on the day clocks go forward never happened; 01:30 on the day they go back
      // happened twice. Neither names one instant, so neither matches nor proves a difference.
      {"Sun Mar 10 02:30:00 2024", "2024-03-10T07:30:00Z", false, false},
      {"Sun Mar 10 02:30:00 2024", "2024-03-10T06:30:00Z", false, false},
      {"Sun Nov  3 01:30:00 2024", "2024-11-03T05:30:00Z", false, false},
      {"Sun Nov  3 01:30:00 2024", "2024-11-03T06:30:00Z", false, false},
      {"Sun Nov  3 03:30:00 2024", "2024-11-03T08:30:00Z", true, false},
  };
  for (const StartCase& c : cases) check(c);
}

TEST(Inspect, RefusesPidsBelowOneWithoutAsking) {
  FakeSystem system;
  EXPECT_EQ(inspect(0, system), std::unexpected(ProcessError::NotFound));
  EXPECT_EQ(inspect(-5, system), std::unexpected(ProcessError::NotFound));
  EXPECT_EQ(process_uid(0, system), std::unexpected(ProcessError::NotFound));
  // One count covers all three calls: none of them reached the system.
  EXPECT_EQ(system.calls, 0);
}

TEST(Inspect, ClassifiesWhatTheSystemSays) {
  // A zero leaves that answer at its good default, so each row fails in exactly one place.
  struct Case {
    int status_error;
    int executable_error;
    ProcessError expected;
  };
  const Case cases[] = {
      {ESRCH, 0, ProcessError::NotFound},          {ENOENT, 0, ProcessError::NotFound},
      {EACCES, 0, ProcessError::PermissionDenied}, {0, EPERM, ProcessError::PermissionDenied},
      {0, ENODATA, ProcessError::Unavailable},     {EIO, 0, ProcessError::Unavailable},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    if (c.status_error) system.status_answer = std::unexpected(c.status_error);
    if (c.executable_error) system.executable_answer = std::unexpected(c.executable_error);
    EXPECT_EQ(inspect(42, system), std::unexpected(c.expected)) << c.status_error << c.executable_error;
  }
  // The byte 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. Unlike
  // normalize_executable, which replaces such bytes, inspect refuses the path.
  for (const char* bad : {"", "/usr/bin/\xc3\x28"}) {
    FakeSystem system;
    system.executable_answer = std::string(bad);
    EXPECT_EQ(inspect(42, system), std::unexpected(ProcessError::Unavailable));
  }
  FakeSystem system;
  // The written year has four digits, so the limits are the first second after year 9999 and the
  // last one before year 0. The test below accepts 253402300799, one second less than this value.
  system.status_answer->start_seconds = 253402300800;  // year 10000
  EXPECT_EQ(inspect(42, system), std::unexpected(ProcessError::Unavailable));
  system.status_answer->start_seconds = -62167219201;  // a second before year 0
  EXPECT_EQ(inspect(42, system), std::unexpected(ProcessError::Unavailable));
}

TEST(Inspect, WritesTheStartInUtcWithNineDigits) {
  FakeSystem system;
  EXPECT_EQ(inspect(42, system), kTool);
  // Microseconds count forward from the second even before 1970: second -1 plus 10 microseconds is
  // 23:59:59.000010 on the last day of 1969.
  system.status_answer = contract::process::ProcessStatus{0, -1, 10};
  EXPECT_EQ(inspect(42, system)->started_at, "1969-12-31T23:59:59.000010000Z");
  system.status_answer = contract::process::ProcessStatus{0, 253402300799, 999999};
  EXPECT_EQ(inspect(42, system)->started_at, "9999-12-31T23:59:59.999999000Z");
}

TEST(Inspect, ReadsThisProcess) {
  auto self = inspect(::getpid());
  ASSERT_TRUE(self) << static_cast<int>(self.error());
  EXPECT_EQ(self->pid, ::getpid());
  // The system gives microseconds, so the last three of the nine digits are always zero.
  EXPECT_TRUE(std::regex_match(self->started_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}000Z)")))
      << self->started_at;
  EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(clean_path(self->executable), self->executable);
  // Two readings have to agree exactly, or a recorded identity could never match later.
  EXPECT_EQ(inspect(::getpid()), self);
  EXPECT_EQ(process_uid(::getpid()), std::to_string(::geteuid()));
  EXPECT_EQ(validate(*self, self->executable), Status::Same);
}

TEST(Validate, FollowsAChildProcessUntilItIsGone) {
  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto id = inspect(child.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->executable, sleep_program());
  // Comparing the texts compares the times, because both are in UTC with fixed-width fields.
  // Equality is allowed since both starts may carry the same value.
  EXPECT_GE(id->started_at, inspect(::getpid())->started_at);

  EXPECT_EQ(validate(*id, sleep_program()), Status::Same);
  // The same through another spelling of the executable's directory.
  EXPECT_EQ(validate(*id, "/proc/self/root" + sleep_program()), Status::Same);

  // Each copy differs from the real identity in one field, so each result below has one cause.
  Identity later = *id;
  later.started_at = "2999-01-01T00:00:00.000000000Z";
  Identity other_program = *id;
  other_program.executable = "/usr/bin/true";
  Identity incomplete = *id;
  incomplete.started_at.clear();
  EXPECT_EQ(validate(later, sleep_program()), Status::Changed);
  // The expected path agrees with the record here, so the mismatch can only come from the program
  // that is really running. The next check is the reverse: the record is right and the expected
  // path is wrong.
  EXPECT_EQ(validate(other_program, "/usr/bin/true"), Status::Changed);
  EXPECT_EQ(validate(*id, "/usr/bin/true"), Status::Changed);
  // A blank expected path cannot be normalized, yet validate reports a changed process rather than
  // an error.
  EXPECT_EQ(validate(*id, ""), Status::Changed);
  EXPECT_EQ(validate(incomplete, sleep_program()), Status::Changed);

  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // Waits without reaping, so the pid stays taken and the ended child can still be examined.
  ASSERT_TRUE(child.wait_until_zombie(5000));
  EXPECT_EQ(inspect(child.pid()), std::unexpected(ProcessError::Unavailable));
  // Ended but not yet reaped by its parent: a stop that worked, not a changed process.
  EXPECT_EQ(validate(*id, sleep_program()), Status::Gone);
  // signal has no separate answer for a process that is gone; it gives the same error as for a
  // changed one.
  EXPECT_EQ(signal(*id, sleep_program(), true), std::unexpected(ProcessError::IdentityChanged));
  // This wait reaps the child and frees the pid, which turns inspect's answer from Unavailable
  // into NotFound.
  ASSERT_TRUE(child.wait_for_exit(5000));
  EXPECT_EQ(inspect(child.pid()), std::unexpected(ProcessError::NotFound));
  EXPECT_EQ(validate(*id, sleep_program()), Status::Gone);
  EXPECT_EQ(signal(*id, sleep_program(), true), std::unexpected(ProcessError::IdentityChanged));
}

TEST(Validate, ChecksNothingForAnIncompleteIdentity) {
  FakeSystem system;
  // One identity lacks the pid, one the start and one the executable.
  for (Identity id : {Identity{0, kTool.started_at, kTool.executable},
                      Identity{42, "", kTool.executable}, Identity{42, kTool.started_at, ""}}) {
    EXPECT_EQ(validate(id, "/usr/bin/tool", system), Status::Changed);
    EXPECT_EQ(signal(id, "/usr/bin/tool", false, system),
              std::unexpected(ProcessError::IdentityChanged));
  }
  EXPECT_EQ(system.calls, 0);
  // The complete identity passes on the same fake, so the refusals above came from the missing
  // fields and not from the system's answers.
  EXPECT_EQ(validate(kTool, "/usr/bin/tool", system), Status::Same);
  // When the process cannot be read, validate returns the error instead of guessing between
  // Changed and Gone.
  system.status_answer = std::unexpected(EACCES);
  EXPECT_EQ(validate(kTool, "/usr/bin/tool", system),
            std::unexpected(ProcessError::PermissionDenied));
}

TEST(Signal, InterruptsOrKillsOnlyTheRecordedProcess) {
  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto id = inspect(child.pid());
  ASSERT_TRUE(id);

  Identity restarted = *id;
  restarted.started_at = "2000-01-01T00:00:00.000000000Z";
  EXPECT_EQ(signal(restarted, sleep_program(), true), std::unexpected(ProcessError::IdentityChanged));
  EXPECT_EQ(signal(*id, "/usr/bin/true", true), std::unexpected(ProcessError::IdentityChanged));
  // The child would end on a delivered SIGKILL, so its surviving this wait shows that neither
  // refused call reached it.
  EXPECT_FALSE(child.wait_for_exit(50)) << "a changed identity must not be signalled";

  // The last argument chooses the signal: false sends SIGINT, true SIGKILL.
  ASSERT_TRUE(signal(*id, sleep_program(), false));
  auto status = child.wait_for_exit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(quorlane::testing::describe_wait_status(*status), "signal " + std::to_string(SIGINT));

  // A child that ignores SIGINT shows that success from signal means delivered, not ended: the
  // call succeeds and the child is still there 200 milliseconds later.
  SpawnedProcess stubborn({sleep_program(), "30"}, {.ignore_interrupt = true});
  ASSERT_TRUE(stubborn.started()) << stubborn.error();
  auto stubborn_id = inspect(stubborn.pid());
  ASSERT_TRUE(stubborn_id);
  ASSERT_TRUE(signal(*stubborn_id, sleep_program(), false));
  EXPECT_FALSE(stubborn.wait_for_exit(200));
  // Needs no expected path, only the recorded identity, and sends SIGKILL, which cannot be
  // ignored.
  ASSERT_TRUE(signal_identity(*stubborn_id));
  status = stubborn.wait_for_exit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(quorlane::testing::describe_wait_status(*status), "signal " + std::to_string(SIGKILL));
}

TEST(Signal, ReportsWhatTheSystemRefused) {
  struct Case {
    int open_error;
    int signal_error;
    ProcessError expected;
  };
  const Case cases[] = {
      {ESRCH, 0, ProcessError::IdentityChanged},  // no process to pin: the recorded one is gone
      {EMFILE, 0, ProcessError::Unavailable},
      {0, EPERM, ProcessError::PermissionDenied},
      {0, ESRCH, ProcessError::NotFound},  // ended between the check and the signal
  };
  for (const Case& c : cases) {
    FakeSystem system;
    system.open_error = c.open_error;
    system.signal_error = c.signal_error;
    EXPECT_EQ(signal(kTool, "/usr/bin/tool", false, system), std::unexpected(c.expected));
    EXPECT_TRUE(system.sent.empty());
  }
  FakeSystem system;
  EXPECT_TRUE(signal(kTool, "/usr/bin/tool", false, system));
  EXPECT_TRUE(signal_identity(kTool, system));
  EXPECT_THAT(system.sent, ::testing::ElementsAre(SIGINT, SIGKILL));
  system.executable_answer = std::string("/usr/bin/other");
  EXPECT_EQ(signal_identity(kTool, system), std::unexpected(ProcessError::IdentityChanged));
  // Still the two signals from before: the mismatch was found before anything was sent.
  EXPECT_EQ(system.sent.size(), 2u);
}

// CI runs as root, which may look at and signal every process; an ordinary user may not.
TEST(Inspect, IsRefusedOtherUsersProcessesForAnOrdinaryUser) {
  if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to switch users";
  pid_t parent = ::getpid();
  // Taken before the child exists, because the child runs as another user and could not read this
  // identity itself.
  auto parent_id = inspect(parent);
  ASSERT_TRUE(parent_id);
  // The child ends with the number of the first check that failed.
  auto exit = quorlane::testing::run_in_child(
      [&](quorlane::testing::ChildChannel&) {
        if (inspect(parent) != std::unexpected(ProcessError::PermissionDenied)) return 1;
        // The owner of a process stays readable even where its full identity is refused.
        if (process_uid(parent) != "0") return 2;
        if (validate(*parent_id, parent_id->executable) !=
            std::unexpected(ProcessError::PermissionDenied)) {
          return 3;
        }
        if (signal_identity(*parent_id) != std::unexpected(ProcessError::PermissionDenied)) return 4;
        // Its own process stays readable, so the refusals above are about the other user's process
        // and not a general failure.
        if (!inspect(::getpid())) return 5;
        if (process_uid(::getpid()) != std::to_string(quorlane::testing::kNobodyUid)) return 6;
        return 0;
      },
      {.uid = quorlane::testing::kNobodyUid, .gid = quorlane::testing::kNobodyGid});
  EXPECT_TRUE(exit.ok()) << "check " << exit.code << " failed (signal " << exit.signal << ")";
}

TEST(SameIdentity, ComparesCompleteIdentities) {
  FakeSystem system;
  system.cwd_answer = std::string("/usr");
  // Against the working directory /usr, the trimmed path becomes /usr/bin/../bin/tool and then
  // /usr/bin/tool, and 12:20:30+02:00 is 10:20:30Z, so this equals kTool although no text but the
  // pid agrees.
  Identity offset_form{42, "2024-05-01T12:20:30.123456+02:00", " bin/../bin/tool "};
  EXPECT_EQ(same_identity(offset_form, kTool, system), true);
  EXPECT_EQ(same_identity(Identity{0, kTool.started_at, kTool.executable}, kTool, system), false);
  EXPECT_EQ(same_identity(kTool, Identity{42, kTool.started_at, ""}, system), false);
  EXPECT_EQ(same_identity(Identity{43, kTool.started_at, kTool.executable}, kTool, system), false);
  EXPECT_EQ(same_identity(Identity{42, "2024-05-01T10:20:31Z", kTool.executable}, kTool, system),
            false);
  EXPECT_EQ(same_identity(Identity{42, kTool.started_at, "/usr/bin/other"}, kTool, system), false);
  // An empty path makes the identity incomplete and gives false, but one of spaces counts as
  // present and fails only when it is normalized, so the caller gets an error.
  EXPECT_EQ(same_identity(Identity{42, kTool.started_at, "   "}, kTool, system),
            std::unexpected(ProcessError::Unavailable));
}

}  // namespace
}  // namespace quorlane::contract::process
