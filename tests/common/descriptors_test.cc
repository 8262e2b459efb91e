#include "common/descriptors.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quorlane::descriptors {
namespace {

// Whether descriptor `fd` is open in a shell run in its place, after `prepare` ran in the child.
bool open_after_exec(int fd, bool prepare) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (prepare && close_on_exec_from(3) != 0) ::_exit(3);
    const std::string check = "test -e /proc/$$/fd/" + std::to_string(fd);
    ::execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "marking failed";
  return WEXITSTATUS(status) == 0;
}

TEST(Descriptors, ARestartedImageInheritsNoListenerOfTheOldOne) {
  // A listener opened as libraries open theirs: without the close-on-exec flag.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 3);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  EXPECT_TRUE(open_after_exec(listener, false)) << "the check cannot see an inherited descriptor";
  EXPECT_FALSE(open_after_exec(listener, true));
  ::close(listener);
}

TEST(Descriptors, TheOpenFileLimitGoesBackForAnImageRunInPlace) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered{saved.rlim_max / 2, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised.has_value());
  EXPECT_TRUE(raised->raised);
  EXPECT_EQ(raised->before, lowered.rlim_cur);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  restore_open_file_limit();
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, lowered.rlim_cur);

  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A child process whose table is full: a table thread made before opens files for its callers,
// holds the one descriptor it was to keep and no other of the process's, leaves the process's
// table as full as it was, and closes what its table holds before it ends. The child's exit
// status names the first check that failed.
TEST(Descriptors, ATableThreadFindsRoomWhileTheProcessHasNone) {
  int kept[2];
  ASSERT_EQ(::pipe(kept), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int failed = 0;
    {
      TableThread thread("table-test", kept[1]);
      if (!thread.own_table()) ::_exit(10);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(kept[1]) + 8;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
      while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      if (!exhausted()) ::_exit(12);
      thread.call([&] {
        if (::fcntl(kept[0], F_GETFD) != -1 || errno != EBADF) failed = 13;
        else if (exhausted() || ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) failed = 14;
        else if (::write(kept[1], "x", 1) != 1) failed = 15;
      });
      if (failed == 0 && !exhausted()) failed = 16;
    }
    // The thread's copy of the writing end went with it: only the process's own is left.
    char byte = 0;
    ::close(kept[1]);
    if (failed == 0 && (::read(kept[0], &byte, 1) != 1 || byte != 'x')) failed = 17;
    if (failed == 0 && ::read(kept[0], &byte, 1) != 0) failed = 18;
    ::_exit(failed);
  }
  ::close(kept[0]);
  ::close(kept[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorlane::descriptors
