#pragma once
// A detached thread still at work while the process exits, as a session of the in-process manager
// is when the application quits: the thread counts its rounds in `late_rounds`, and an exit
// handler the program registers before any static is made (so that it runs after every other
// exit handler and static destructor) calls `await_two_more_rounds`. Whatever was torn down under
// the thread, its next round shows it: AddressSanitizer reports the read of freed memory and ends
// the process with status 1, or the thread stops going round and the process ends with status 2.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorlane::testing {

inline std::atomic<std::uint64_t> late_rounds{0};

// Lets the thread go round twice more (within 30 s), else ends the process with status 2, naming
// `program`.
inline void await_two_more_rounds(const char* program) {
  using namespace std::chrono_literals;
  const std::uint64_t start = late_rounds.load();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (late_rounds.load() < start + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (late_rounds.load() < start + 2) {
    std::fprintf(stderr, "%s: the thread at work stopped going round\n", program);
    std::_Exit(2);
  }
}

}  // namespace quorlane::testing
