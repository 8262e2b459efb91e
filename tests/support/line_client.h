#pragma once
// A newline-delimited JSON client of one in-process manager session: raw request lines in, the
// bytes of each `StdoutLine` event out.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "manager/session.h"

namespace quorlane::testing {

class LineClient {
 public:
  explicit LineClient(manager::transport::TransportFactory& factory);

  // Writes the bytes as they are (add the line feed yourself); false once the session is gone.
  bool write(std::string_view raw);
  // The next response; nothing when the session ended or `wait` passed.
  std::optional<std::string> read(std::chrono::milliseconds wait = std::chrono::seconds(30));
  // One line (a line feed is added) and its response.
  std::string call(std::string_view line, std::chrono::milliseconds wait = std::chrono::seconds(30));

  manager::transport::TransportSession& session() { return session_; }

 private:
  manager::transport::TransportSession session_;
};

// Waits until `owned` is the only hold on its object, at most `bound`; false when another hold
// remains. Sessions and the backend's start and stop helpers let go of what they hold on their
// own threads, after their last answer: a test waits for that and drops the last hold itself, so
// that the object (a router thread, say) ends on the test's thread before the process exits.
template <class T>
bool await_sole_owner(const std::shared_ptr<T>& owned,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (owned.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorlane::testing
