#pragma once
// Real programs started by tests: run to their end with their output collected (`run_process`),
// or left running while the test talks to them, looks at them or signals them
// (`SpawnedProcess`). Standard input is always /dev/null.
//
//   ProcessResult r = run_process({"curl", "-sS", url});
//   SpawnedProcess sleeper({"/usr/bin/sleep", "30"});
//   ASSERT_TRUE(sleeper.started()) << sleeper.error();

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::testing {

// A piece of a child's standard output and the moment it was read.
struct OutputChunk {
  std::chrono::system_clock::time_point at;
  std::string bytes;
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
  std::vector<OutputChunk> out_chunks;  // `out` as it arrived
};

class SpawnedProcess {
 public:
  struct Options {
    bool ignore_interrupt = false;  // the program starts with SIGINT ignored
    bool capture_output = false;    // its standard output is kept for `read_line` and `finish`
    bool capture_error = false;     // its standard error is kept for `finish`
    bool search_path = false;       // argv[0] is looked up on PATH
  };
  // argv[0] is the path of the program, or with `search_path` its name. Returns once the
  // program runs (its exec succeeded) or has failed to start.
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
  // the end of its output or after `timeout` (a quiet machine's figure, times the time factor).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads the captured output to its end, then waits for the program to end and reaps it. A
  // program that did not start has exit code 127 and `error()` as its standard error.
  ProcessResult finish();
  // Sends `signal`, then waits for the program and reaps it; the exit code as in
  // `ProcessResult`.
  int stop(int signal);

 private:
  int reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string error_;
  int output_ = -1;
  int error_output_ = -1;
  std::string pending_;
};

// `argv` as exec takes it: pointers to its strings (which must outlive them), then a null.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv);

// Runs `argv` (looked up on PATH) to its end, collecting its output.
ProcessResult run_process(const std::vector<std::string>& argv);

// A waitpid status as "exit N" or "signal N".
std::string describe_wait_status(int wstatus);

// True when a thread of this process carries `name` (as /proc/self/task/*/comm shows it).
bool thread_named(std::string_view name);

}  // namespace quorlane::testing

