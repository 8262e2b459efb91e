/*
 * Starts a program with fork and exec and follows it until it is reaped. The constructor returns
 * once the exec has succeeded or failed and sets pid_ only on success. Collecting the exit status
 * sets reaped_, after which the waits and the destructor leave the pid alone, since the system may
 * give it to another process.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/fd_lines.h"

namespace quorlane::testing {

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  // Built before the fork: in the child of a multithreaded process an allocation could block for
  // good.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec closes it silently.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  int output[2] = {-1, -1};
  if (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    for (int fd : {fds[0], fds[1], output[0], output[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // dup2 clears close-on-exec on the copy, so standard output survives the exec while the pipe's
    // own ends close.
    if (output[1] >= 0) ::dup2(output[1], STDOUT_FILENO);
    ::signal(SIGINT, options.ignore_interrupt ? SIG_IGN : SIG_DFL);
    ::execv(args[0], args.data());
    int error = errno;
    (void)!::write(fds[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (output[1] >= 0) ::close(output[1]);
  output_ = output[0];
  int child_error = 0;
  ssize_t n;
  // End of file (n is 0) counts as a successful exec, which closed the child's end; otherwise its
  // errno arrives. The parent's write end must be closed by now, or end of file would never come.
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
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int wstatus;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> SpawnedProcess::wait_for_exit(int timeout_ms) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  // Looks before it sleeps, so a timeout of 0 still checks once; 12 checks at about 0, 5, 10 and
  // 15 ms.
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
    // With WNOHANG waitid also returns 0 when nothing has ended, so the zeroed si_pid tells the
    // two apart. WNOWAIT leaves the zombie in place.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    if (waited >= timeout_ms) return false;
    ::usleep(5000);
  }
}

std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds timeout) {
  if (output_ < 0) return std::nullopt;
  return testing::read_line(output_, pending_, timeout);
}

std::string describe_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal " + std::to_string(WTERMSIG(wstatus));
  return "status " + std::to_string(wstatus);
}

}  // namespace quorlane::testing
