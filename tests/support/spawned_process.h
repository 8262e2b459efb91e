#pragma once
// A real program started for a test, for checks that need a process of their own to look at or
// to signal.
//
//   SpawnedProcess sleeper({"/usr/bin/sleep", "30"});
//   ASSERT_TRUE(sleeper.started()) << sleeper.error();

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing {

class SpawnedProcess {
 public:
  struct Options {
    bool ignore_interrupt = false;  // the program starts with SIGINT ignored
    bool capture_output = false;    // its standard output is kept for `read_line`
  };
  // argv[0] is the path of the program (not searched in PATH). Returns once the program runs
  // (its exec succeeded) or has failed to start.
  explicit SpawnedProcess(const std::vector<std::string>& argv, Options options);
  explicit SpawnedProcess(const std::vector<std::string>& argv) : SpawnedProcess(argv, Options{}) {}
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  // A program still running is killed and reaped.
  ~SpawnedProcess();

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Waits up to `timeout_ms` for the program to end and reaps it (its pid is then free for
  // reuse); the waitpid status, or nothing while it still runs.
  std::optional<int> wait_for_exit(int timeout_ms);
  // Waits until the program has ended without reaping it, so that it stays a zombie.
  bool wait_until_zombie(int timeout_ms);
  // With `capture_output`: the next line the program wrote, without its line feed; nothing at
  // the end of its output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string error_;
  int output_ = -1;
  std::string pending_;
};

// A waitpid status as "exit N" or "signal N".
std::string describe_wait_status(int wstatus);

}  // namespace quorlane::testing
