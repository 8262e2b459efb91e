/*
 * Starts programs with fork and exec, collects their output and reaps them. The constructor waits
 * until the exec has succeeded or failed, so a caller knows at once whether the program runs, and
 * a pid is stored just for one that does. Output can be taken line by line with read_line and the
 * remainder with finish, which share the pending buffer. However the program ends, `reaped_`
 * records that its status was collected, since a pid must not be waited for or signalled after
 * that.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/fd_lines.h"
#include "support/time_factor.h"

namespace quorlane::testing {
namespace {

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// The exit status, or 128 + the signal that ended the program.
int exit_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  // Built before the fork, because allocating memory in the child of a threaded process can
  // deadlock.
  std::vector<char*> args = exec_arguments(argv);
  // Everything the child needs is opened here: after fork it only duplicates descriptors.
  // The child reports a failed exec through `status`; a successful exec closes it silently.
  int status[2] = {-1, -1};
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0 || ::pipe2(status, O_CLOEXEC) != 0 ||
      (options.capture_output && ::pipe2(output, O_CLOEXEC) != 0) ||
      (options.capture_error && ::pipe2(errors, O_CLOEXEC) != 0)) {
    error_ = std::string("open or pipe: ") + std::strerror(errno);
    close_all({input, status[0], status[1], output[0], output[1], errors[0], errors[1]});
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close_all({input, status[0], status[1], output[0], output[1], errors[0], errors[1]});
    return;
  }
  if (pid == 0) {
    ::dup2(input, STDIN_FILENO);
    // The duplicate does not inherit close-on-exec, so it survives the exec while the original
    // pipe ends close.
    if (output[1] >= 0) ::dup2(output[1], STDOUT_FILENO);
    if (errors[1] >= 0) ::dup2(errors[1], STDERR_FILENO);
    ::signal(SIGINT, options.ignore_interrupt ? SIG_IGN : SIG_DFL);
    if (options.search_path) {
      ::execvp(args[0], args.data());
    } else {
      ::execv(args[0], args.data());
    }
    // Saved first, since the write may change errno.
    int error = errno;
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  // The parent's copy of the status write end must go before the read below, which would otherwise
  // never see end of file.
  close_all({input, status[1], output[1], errors[1]});
  output_ = output[0];
  error_output_ = errors[0];
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // Bytes mean that exec failed and carry its errno; end of file means that the program is
  // running. The failed child is reaped here because no pid is kept for it.
  if (n > 0) {
    error_ = "exec " + argv[0] + ": " + std::strerror(child_error);
    int wstatus;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  pid_ = pid;
}

SpawnedProcess::~SpawnedProcess() {
  // Closed before the wait.
  close_all({output_, error_output_});
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap();
  }
}

int SpawnedProcess::reap() {
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  reaped_ = true;
  return exit_code(wstatus);
}

// Gives the raw wait status, to be read with WIFEXITED and its kin, unlike finish and stop, which
// give an exit code. The status is looked at before the time is, so a timeout of 0 still checks
// once.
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
    // Zeroed because waitid also returns 0 when no child has ended yet; a matching si_pid is what
    // tells the two apart. WNOWAIT leaves the zombie in place to be reaped later.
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
  return testing::read_line(output_, pending_, scaled(timeout));
}

ProcessResult SpawnedProcess::finish() {
  ProcessResult result;
  if (!started()) {
    result.exit_code = 127;
    result.err = error_;
    return result;
  }
  // Lines already taken apart by `read_line` come first.
  if (!pending_.empty()) {
    result.out = std::move(pending_);
    result.out_chunks.push_back({std::chrono::system_clock::now(), result.out});
    pending_.clear();
  }
  // Both pipes are watched at once: draining one to its end first could leave the program blocked
  // on the other when that is full.
  std::array<pollfd, 2> fds{pollfd{output_, POLLIN, 0}, pollfd{error_output_, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 65536> buffer;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up sets revents too, so the read below gets to see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
      sinks[i]->append(bytes);
      if (i == 0) result.out_chunks.push_back({std::chrono::system_clock::now(), std::string(bytes)});
    }
  }
  // A negative descriptor is ignored by poll, so one still open was left by an error above.
  close_all({fds[0].fd, fds[1].fd});
  output_ = -1;
  error_output_ = -1;
  // Reaped after the pipes have closed. A status already taken by wait_for_exit is not kept, hence
  // -1.
  result.exit_code = reaped_ ? -1 : reap();
  return result;
}

// The wait has no time limit, so the signal has to be one that ends the program. SIGKILL, number
// 9, gives 137.
int SpawnedProcess::stop(int signal) {
  if (pid_ <= 0 || reaped_) return -1;
  ::kill(pid_, signal);
  return reap();
}

// The pointers borrow from `argv`, which must outlive the result and stay unchanged; exec needs
// the closing null.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

ProcessResult run_process(const std::vector<std::string>& argv) {
  return SpawnedProcess(argv, {.capture_output = true, .capture_error = true, .search_path = true})
      .finish();
}

std::string describe_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) return "exit " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return "signal " + std::to_string(WTERMSIG(wstatus));
  return "status " + std::to_string(wstatus);
}

bool thread_named(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends during the scan leaves no file to read and is passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace quorlane::testing
