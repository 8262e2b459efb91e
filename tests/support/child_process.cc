/*
 * Forks a child that runs a function of the test, joined to it by one pipe in each direction. The
 * pipes are made before the fork, and each side then closes the two ends it does not use, so that
 * one side going away reads as end of file on the other. Both sides send through write_line and
 * receive through read_line, each with a pending buffer of its own. The stored pid marks a child
 * not yet reaped, which is what wait and the destructor go by.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/fd_lines.h"

namespace quorlane::testing {

namespace {

void write_line(int fd, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  // A pipe may take just part of the text, so the rest is offered again until none is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool switch_user(const ChildOptions& options) {
  if (!options.uid && !options.gid) return true;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0) return false;
  if (options.gid && ::setgid(*options.gid) != 0) return false;
  if (options.uid && ::setuid(*options.uid) != 0) return false;
  return true;
}

}  // namespace

bool can_switch_user() { return ::geteuid() == 0; }

void ChildChannel::send(std::string_view line) { write_line(out_, line); }

std::optional<std::string> ChildChannel::receive(std::chrono::milliseconds timeout) {
  return read_line(in_, pending_, timeout);
}

ChildProcess ChildProcess::start(Body body, ChildOptions options) {
  int down[2];  // parent -> child
  int up[2];    // child -> parent
  if (::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {down[0], down[1], up[0], up[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // Never outlive the test that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died between fork and prctl sends no death signal, but the child then has
    // another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    if (!switch_user(options)) ::_exit(126);
    int code = 125;
    try {
      ChildChannel channel(down[0], up[1]);
      code = body(channel);
    } catch (...) {
      code = 125;
    }
    ::_exit(code);
  }
  ::close(down[0]);
  ::close(up[1]);
  return ChildProcess(pid, down[1], up[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_child_(std::exchange(other.to_child_, -1)),
      from_child_(std::exchange(other.from_child_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

void ChildProcess::send(std::string_view line) { write_line(to_child_, line); }

std::optional<std::string> ChildProcess::receive(std::chrono::milliseconds timeout) {
  return read_line(from_child_, pending_, timeout);
}

ChildExit ChildProcess::wait() {
  ChildExit exit;
  if (pid_ <= 0) return exit;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return exit;
  }
  // Forgetting the pid keeps the destructor from signalling a number the system may have given to
  // another process.
  pid_ = -1;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

ChildExit run_in_child(ChildProcess::Body body, ChildOptions options) {
  return ChildProcess::start(std::move(body), options).wait();
}

}  // namespace quorlane::testing
