#pragma once
// Runs a piece of a test in a forked child process, optionally as another user. Use it for
// checks that depend on who the process is (file ownership, permission to see or signal other
// processes): CI runs as root, and root passes most such checks.
//
//   auto r = quorlane::test::run_in_child([] {
//     return geteuid() == 65534 ? std::string() : std::string("still root");
//   }, {.user = quorlane::test::kNobody});
//   EXPECT_TRUE(r.passed()) << r.describe();
//
// The body runs in the child; gtest assertions made there are not seen by the parent, so the
// body reports through its return value instead: an empty text for success, otherwise what went
// wrong. The child never returns into the test framework: it ends with _exit.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::test {

struct User {
  uid_t uid;
  gid_t gid;
};

// The conventional unprivileged user of Debian systems.
inline constexpr User kNobody{65534, 65534};

struct ChildOptions {
  // Switch to this user (supplementary groups dropped, then group, then user id) before the
  // body runs. Needs root; a failed switch is reported as a failure of the child.
  std::optional<User> user;
};

struct ChildResult {
  bool exited = false;  // ended by _exit rather than killed by a signal
  int status = 0;       // the exit status, or the signal that killed the child
  std::string output;   // the body's text (or the reason the child could not run it)

  // Exited with status 0 and an empty text.
  bool passed() const { return exited && status == 0 && output.empty(); }
  std::string describe() const;
};

ChildResult run_in_child(const std::function<std::string()>& body, const ChildOptions& options = {});

// A real program started for a test. The constructor returns once the program runs (its exec
// succeeded) or has failed to start; the destructor kills and reaps it if the test did not.
//
//   SpawnedProcess sleeper({"/usr/bin/sleep", "30"});
//   ASSERT_TRUE(sleeper.started()) << sleeper.error();
class SpawnedProcess {
 public:
  struct Options {
    bool ignore_interrupt = false;  // the program starts with SIGINT ignored
  };
  // argv[0] is the path of the program (not searched in PATH).
  explicit SpawnedProcess(const std::vector<std::string>& argv, Options options);
  explicit SpawnedProcess(const std::vector<std::string>& argv) : SpawnedProcess(argv, Options{}) {}
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Waits up to `timeout_ms` for the program to end and reaps it; nothing when it still runs.
  // After it ended the pid is free for reuse by the system.
  std::optional<int> wait_for_exit(int timeout_ms);
  // Waits until the program has ended without reaping it, so that it stays a zombie.
  bool wait_until_zombie(int timeout_ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string error_;
};

// The status of waitpid rendered as "exit N" or "signal N".
std::string describe_wait_status(int wstatus);

}  // namespace quorlane::test
