#pragma once
// Child processes for tests that use real peers (curl, openssl, our own executables).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::test {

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

// Runs `argv` (looked up on PATH) to its end with standard input closed, collecting its output.
ProcessResult run_process(const std::vector<std::string>& argv);

// A child left running while the test talks to it. Its standard error goes to the test's.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills and reaps the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its newline; nothing at its end or after
  // `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends `signal` and waits for the child; the exit code as in `ProcessResult`.
  int stop(int signal);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace quorlane::test
