#pragma once
// The seam between the desktop's manager client and one manager session: how a session is
// started (`TransportFactory`), fed and stopped (`TransportChild`), and what it says back
// (`TransportEvent` on a queue of 16 whose sender waits for room).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "contract/error.h"
#include "manager/channel.h"

namespace quorlane::manager::transport {

struct TransportEvent {
  enum class Kind : std::uint8_t {
    StdoutLine,  // one complete response, without a terminator
    StderrLine,  // the session's diagnostic output
    Exited,      // the session ended
    Closed,      // the session's output ended
  };
  Kind kind = Kind::Closed;
  std::string bytes;  // for the two line kinds
};

inline constexpr std::size_t kEventCapacity = 16;

using EventSender = Channel<TransportEvent>::Sender;
using EventReceiver = Channel<TransportEvent>::Receiver;

class TransportChild {
 public:
  virtual ~TransportChild() = default;
  // One complete request line, its line feed included.
  virtual std::expected<void, contract::CommandError> write(std::string_view line) = 0;
  // Stops the session; lines already written are still answered.
  virtual void kill() = 0;
};

struct TransportSession {
  std::unique_ptr<TransportChild> child;
  EventReceiver events;
};

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual std::expected<TransportSession, contract::CommandError> spawn() = 0;
};

}  // namespace quorlane::manager::transport
