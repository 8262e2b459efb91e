// A thread still computing a MAC while the process exits, as a session of the in-process manager
// may be when a program returns from main: a detached thread computes HMAC-SHA-256 in a loop while
// main returns, and goes round twice more after every exit handler and static destructor
// (support/late_thread.h). Were the cryptographic library's state freed at exit, its next MAC
// would read freed memory.
//
// Run by CTest (common_late_hmac): a pass is status 0 and nothing from the sanitizers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "support/late_thread.h"

namespace {

std::atomic<std::size_t> sink{0};

void after_everything() { quorlane::testing::await_two_more_rounds("late_hmac"); }

__attribute__((constructor(101))) void register_first() { std::atexit(after_everything); }

}  // namespace

int main() {
  using namespace std::chrono_literals;
  std::thread([] {
    const std::string key(32, 'k');
    for (std::uint64_t i = 0;; ++i) {
      const std::string message = "message " + std::to_string(i);
      sink += static_cast<unsigned char>(quorlane::crypto::hmac_sha256(key, message).view()[0]);
      ++quorlane::testing::late_rounds;
    }
  }).detach();
  while (quorlane::testing::late_rounds.load() < 1) std::this_thread::sleep_for(1ms);
  return 0;
}
