#include "contract/process_system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <csignal>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quorlane::contract::process {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::SpawnedProcess;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The errno value of a failed call, 0 when it succeeded.
template <class T>
int failure(const std::expected<T, int>& result) {
  return result ? 0 : result.error();
}

std::string sleep_program() { return fs::canonical("/bin/sleep").string(); }

TEST(ProcessSystem, ReadsOwnerStartAndExecutableOfThisProcess) {
  const ProcessSystem& system = process_system();
  auto status = system.status(::getpid());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->effective_uid, ::geteuid());
  EXPECT_LE(status->start_seconds, now_seconds());
  EXPECT_GT(status->start_seconds, now_seconds() - 3600);
  EXPECT_LT(status->start_microseconds, 1'000'000u);

  auto again = system.status(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start_seconds, status->start_seconds);
  EXPECT_EQ(again->start_microseconds, status->start_microseconds);

  auto exe = system.executable(::getpid());
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
}

// The command name sits in parentheses and may hold blanks and parentheses of its own.
TEST(ProcessSystem, ReadsTheStartOfAProcessWhoseNameHoldsParenthesesAndBlanks) {
  fs::path dir = fs::temp_directory_path() / ("quorlane-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path odd = dir / "a) 1 2 (b";
  fs::copy_file(sleep_program(), odd, fs::copy_options::overwrite_existing);
  std::int64_t before = now_seconds();
  SpawnedProcess child({odd.string(), "30"});
  ASSERT_TRUE(child.started()) << child.error();

  auto status = process_system().status(child.pid());
  ASSERT_TRUE(status) << status.error();
  // Start ticks are counted from boot, which is known to the second only.
  EXPECT_GE(status->start_seconds, before - 1);
  EXPECT_LE(status->start_seconds, now_seconds() + 1);
  auto exe = process_system().executable(child.pid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, odd.string());
  fs::remove_all(dir);
}

TEST(ProcessSystem, ReportsAnExecutableThatWasRemovedByItsFormerPath) {
  fs::path dir = fs::temp_directory_path() / ("quorlane-proc-del-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "sleeper";
  fs::copy_file(sleep_program(), copy, fs::copy_options::overwrite_existing);
  SpawnedProcess child({copy.string(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  fs::remove(copy);
  auto exe = process_system().executable(child.pid());
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(*exe, copy.string());
  fs::remove_all(dir);
}

TEST(ProcessSystem, TellsAMissingProcessAZombieAndAThreadApart) {
  const ProcessSystem& system = process_system();

  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto running = system.status(child.pid());
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->ended());
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.wait_until_zombie(5000));
  auto zombie = system.status(child.pid());
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_TRUE(zombie->ended());
  EXPECT_EQ(failure(system.executable(child.pid())), ENODATA);

  pid_t gone = child.pid();
  ASSERT_TRUE(child.wait_for_exit(5000));
  EXPECT_EQ(failure(system.status(gone)), ENOENT);
  EXPECT_EQ(failure(system.executable(gone)), ENOENT);

  // A thread other than the first has an entry under /proc as well, but is no process.
  std::promise<void> done;
  std::atomic<pid_t> live_tid{0};
  std::thread runner([&] {
    live_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    done.get_future().wait();
  });
  while (live_tid == 0) std::this_thread::yield();
  EXPECT_EQ(failure(system.status(live_tid)), ESRCH);
  done.set_value();
  runner.join();
}

TEST(ProcessSystem, SignalsThroughAPinnedHandle) {
  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto handle = process_system().open(child.pid());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE((*handle)->send_signal(SIGTERM));
  auto status = child.wait_for_exit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(quorlane::testing::describe_wait_status(*status), "signal " + std::to_string(SIGTERM));
  // The pid is free now; the handle still names the process that ended.
  EXPECT_EQ(failure((*handle)->send_signal(SIGTERM)), ESRCH);
}

// The handle reads what the system tells of the pid, of the very process it pinned: alive while it
// runs, not once it has ended (reaped or not), and nothing of it once it is reaped.
TEST(ProcessSystem, ReadsThePinnedProcessThroughItsHandle) {
  const ProcessSystem& system = process_system();
  ASSERT_EQ(::setenv("QUORLANE_PINNED", "yes", 1), 0);
  SpawnedProcess child({sleep_program(), "30", "2"});
  ::unsetenv("QUORLANE_PINNED");
  ASSERT_TRUE(child.started()) << child.error();
  auto handle = system.open(child.pid());
  ASSERT_TRUE(handle) << handle.error();
  const ProcessHandle& pinned = **handle;

  auto status = pinned.status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->start_ticks, system.status(child.pid())->start_ticks);
  EXPECT_EQ(status->effective_uid, ::geteuid());
  EXPECT_EQ(pinned.executable(), system.executable(child.pid()));
  EXPECT_EQ(pinned.command_line(), (std::vector<std::string>{sleep_program(), "30", "2"}));
  auto environment = pinned.environment();
  ASSERT_TRUE(environment) << environment.error();
  EXPECT_NE(std::ranges::find(*environment, "QUORLANE_PINNED=yes"), environment->end());
  const std::string here = fs::current_path().string();
  ASSERT_TRUE(pinned.file_identity(here));
  EXPECT_EQ(pinned.file_identity(here), system.file_identity(child.pid(), here));
  EXPECT_EQ(pinned.alive(), true);

  ASSERT_TRUE((*handle)->send_signal(SIGKILL));
  ASSERT_TRUE(child.wait_until_zombie(5000));
  EXPECT_EQ(pinned.alive(), false);
  ASSERT_TRUE(child.wait_for_exit(5000));
  EXPECT_EQ(pinned.alive(), false);
  EXPECT_NE(failure(pinned.status()), 0);
  EXPECT_NE(failure(pinned.command_line()), 0);
}

// The start in clock ticks since boot, as Codex's record of its daemon keeps it: a process
// started now started about as long after boot as the system has been up.
TEST(ProcessSystem, CountsTheStartInTicksSinceBootAndTellsThisBootsId) {
  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto status = process_system().status(child.pid());
  ASSERT_TRUE(status) << status.error();
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  ASSERT_TRUE(uptime_file >> uptime);
  const double started = static_cast<double>(status->start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(started, uptime, 5.0);
  auto self = process_system().status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_LE(self->start_ticks, status->start_ticks);

  auto id = process_system().boot_id();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u) << *id;
  EXPECT_EQ(std::count(id->begin(), id->end(), '-'), 4) << *id;
  EXPECT_EQ(process_system().boot_id(), id);
}

TEST(ProcessSystem, WaitsThroughTheHandleForTheProcessToEnd) {
  SpawnedProcess child({sleep_program(), "30"});
  ASSERT_TRUE(child.started()) << child.error();
  auto handle = process_system().open(child.pid());
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ((*handle)->wait_for_exit(std::chrono::milliseconds(50)), false);
  ASSERT_TRUE((*handle)->send_signal(SIGTERM));
  // Ended and not yet reaped counts as ended.
  EXPECT_EQ((*handle)->wait_for_exit(std::chrono::seconds(5)), true);
  ASSERT_TRUE(child.wait_for_exit(5000));
  EXPECT_EQ((*handle)->wait_for_exit(std::chrono::milliseconds(0)), true);
}

TEST(ProcessSystem, ResolvesDirectories) {
  const ProcessSystem& system = process_system();
  auto cwd = system.current_directory();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path().string());
  auto canonical = system.canonical_path("/proc/self/..");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "/proc");
  EXPECT_EQ(failure(system.canonical_path("/no/such/dir")), ENOENT);
}

// What a look at another process reads: it is among the system's processes, with its arguments,
// its environment and its working folder; a path is found as that process opens it (a link
// followed, a relative path from its working folder); and a process started after a moment taken
// with `ticks_now` starts at that moment's ticks or later.
TEST(ProcessSystem, ReadsWhatAnotherProcessWasStartedWithAndFindsFilesAsItDoes) {
  const ProcessSystem& system = process_system();
  fs::path dir = fs::temp_directory_path() / ("quorlane-look-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  { std::ofstream(dir / "real/settings.json") << "{}"; }
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::setenv("QUORLANE_LOOK", "a value, with blanks", 1), 0);
  const auto before = system.ticks_now();
  ASSERT_TRUE(before) << before.error();
  SpawnedProcess child({sleep_program(), "30", "1"});
  ::unsetenv("QUORLANE_LOOK");
  ASSERT_TRUE(child.started()) << child.error();

  auto pids = system.pids();
  ASSERT_TRUE(pids) << pids.error();
  EXPECT_NE(std::ranges::find(*pids, child.pid()), pids->end());
  EXPECT_EQ(system.command_line(child.pid()), (std::vector<std::string>{sleep_program(), "30", "1"}));
  auto environment = system.environment(child.pid());
  ASSERT_TRUE(environment) << environment.error();
  EXPECT_NE(std::ranges::find(*environment, "QUORLANE_LOOK=a value, with blanks"), environment->end());
  EXPECT_EQ(system.working_directory(child.pid()), fs::current_path().string());
  auto status = system.status(child.pid());
  ASSERT_TRUE(status);
  EXPECT_GE(status->start_ticks, *before);

  struct stat real{};
  ASSERT_EQ(::stat((dir / "real/settings.json").c_str(), &real), 0);
  const FileIdentity expected{static_cast<std::uint64_t>(real.st_dev), static_cast<std::uint64_t>(real.st_ino)};
  EXPECT_EQ(system.file_identity(child.pid(), (dir / "link/settings.json").string()), expected);
  EXPECT_EQ(system.file_identity(child.pid(), (dir / "link/../real/./settings.json").string()), expected);
  EXPECT_EQ(system.file_identity(child.pid(), fs::relative(dir / "real/settings.json").string()), expected);
  EXPECT_EQ(failure(system.file_identity(child.pid(), (dir / "real/missing.json").string())), ENOENT);
  EXPECT_EQ(failure(system.file_identity(child.pid(), "")), ENOENT);
  fs::remove_all(dir);
}

// The wait status of the process `pid`, or -1.
int waited(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// In a time namespace whose boot clock runs ten hours ahead of its monotonic clock (a machine that
// slept ten hours since it booted): `ticks_now` taken there is the clock a child's start is counted
// in, so a child started just after it reads as started at that moment, not ten hours later. Only
// root makes a time namespace; elsewhere the test is skipped.
TEST(ProcessSystem, NowIsCountedInTheClockOfAProcessStartAcrossASuspend) {
  if (::geteuid() != 0) GTEST_SKIP() << "a time namespace needs root";
  constexpr std::uint64_t kSuspendedSeconds = 36000;
  // 0: agreed; 1: disagreed; 2: the namespace could not be made; 3: a look failed.
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0) << std::strerror(errno);
  if (outer == 0) {
    if (::unshare(CLONE_NEWTIME) != 0) ::_exit(2);
    const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    const std::string offsets = "boottime " + std::to_string(kSuspendedSeconds) + " 0\n";
    const bool set = ::write(fd, offsets.data(), offsets.size()) == static_cast<ssize_t>(offsets.size());
    ::close(fd);
    if (!set) ::_exit(2);
    // The namespace holds the processes started from here on.
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(3);
    if (inner == 0) {
      const ProcessSystem& system = process_system();
      const auto before = system.ticks_now();
      const pid_t child = ::fork();
      if (child == 0) {
        ::pause();
        ::_exit(0);
      }
      if (!before || child < 0) ::_exit(3);
      const auto status = system.status(child);
      const auto after = system.ticks_now();
      ::kill(child, SIGKILL);
      waited(child);
      if (!status || !after) ::_exit(3);
      std::fprintf(stderr, "now %llu, the child's start %llu, then %llu\n",
                   static_cast<unsigned long long>(*before),
                   static_cast<unsigned long long>(status->start_ticks),
                   static_cast<unsigned long long>(*after));
      ::_exit(*before <= status->start_ticks && status->start_ticks <= *after ? 0 : 1);
    }
    const int status = waited(inner);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  const int status = waited(outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this kernel makes no time namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorlane::contract::process
