#pragma once
// Runs programs to their end for tests that use real peers (curl, openssl). For a program left
// running while the test talks to it, see spawned_process.h.

#include <chrono>
#include <string>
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

// Runs `argv` (looked up on PATH) to its end with standard input closed, collecting its output.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace quorlane::testing
