#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

namespace quorlane::test {
namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void child(int fd, const std::function<std::string()>& body, const ChildOptions& options) {
  if (options.user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
        ::setuid(options.user->uid) != 0) {
      write_all(fd, std::string("cannot switch user: ") + std::strerror(errno));
      ::_exit(3);
    }
  }
  int status = 0;
  try {
    write_all(fd, body());
  } catch (const std::exception& e) {
    write_all(fd, std::string("exception: ") + e.what());
    status = 2;
  } catch (...) {
    write_all(fd, "unknown exception");
    status = 2;
  }
  ::_exit(status);
}

}  // namespace

std::string ChildResult::describe() const {
  std::string how = exited ? "exited with status " + std::to_string(status)
                           : "killed by signal " + std::to_string(status);
  return output.empty() ? how : how + ": " + output;
}

ChildResult run_in_child(const std::function<std::string()>& body, const ChildOptions& options) {
  ChildResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = -1;
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    result.status = -1;
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], body, options);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(wstatus);
  result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return result;
}

}  // namespace quorlane::test

namespace quorlane::test {

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it silently.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGINT, options.ignore_interrupt ? SIG_IGN : SIG_DFL);
    ::execv(args[0], args.data());
    int error = errno;
    (void)!::write(fds[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(fds[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n > 0) {
    error_ = "exec " + argv[0] + ": " + std::strerror(child_error);
    int wstatus;
    ::waitpid(pid, &wstatus, 0);
    return;
  }
  pid_ = pid;
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int wstatus;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> SpawnedProcess::wait_for_exit(int timeout_ms) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  for (int waited = 0;; waited += 5) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return wstatus;
    }
    if (waited >= timeout_ms) return std::nullopt;
    ::usleep(5000);
  }
}

bool SpawnedProcess::wait_until_zombie(int timeout_ms) {
  if (pid_ <= 0 || reaped_) return false;
  for (int waited = 0;; waited += 5) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    if (waited >= timeout_ms) return false;
    ::usleep(5000);
  }
}

std::string describe_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal " + std::to_string(WTERMSIG(wstatus));
  return "status " + std::to_string(wstatus);
}

}  // namespace quorlane::test
