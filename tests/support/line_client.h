#pragma once
// A newline-delimited JSON client of one in-process manager session: raw request lines in, the
// bytes of each `StdoutLine` event out.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorlane::testing
