#pragma once
// Runs a piece of a test in a forked child process, optionally as another user, and talks to it
// over two pipes, one line at a time. Used where one process is not enough: lock contention
// between processes, ownership seen by another user, process-wide settings such as the umask or
// resource limits.
//
// The child ends with `_exit` and the body's return value; gtest assertions do not work inside
// the body: return a non-zero code (or send a line) instead.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::testing {

// The unprivileged user and group that tests switch to when they run as root.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// True when this process may switch a child to another user.
bool can_switch_user();

struct ChildOptions {
  // Set before the body runs (groups cleared, then group, then user); a failure ends the child
  // with code 126 before the body runs.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// How a child ended: its exit code, or the signal that killed it.
struct ChildExit {
  int code = -1;
  int signal = 0;
  bool ok() const noexcept { return signal == 0 && code == 0; }
};

// The child's end of the pipes.
class ChildChannel {
 public:
  ChildChannel(int in, int out) : in_(in), out_(out) {}
  // Sends one line (without its line feed) to the parent.
  void send(std::string_view line);
  // The next line from the parent; nothing on timeout or when the parent closed its end.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int in_;
  int out_;
  std::string pending_;
};

class ChildProcess {
 public:
  using Body = std::function<int(ChildChannel&)>;

  // Forks; the child runs `body` and exits with its result (125 when it throws).
  static ChildProcess start(Body body, ChildOptions options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Sends one line to the child.
  void send(std::string_view line);
  // The next line from the child; nothing on timeout or when the child closed its end.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the child to end.
  ChildExit wait();

 private:
  ChildProcess(pid_t pid, int to_child, int from_child)
      : pid_(pid), to_child_(to_child), from_child_(from_child) {}

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// Runs `body` in a child and waits for it to end.
ChildExit run_in_child(ChildProcess::Body body, ChildOptions options = {});

}  // namespace quorlane::testing
