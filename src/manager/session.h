#pragma once
// The in-process manager session: one thread ("quorlane-manager-core") that owns a freshly
// built `Manager` and its own single-threaded I/O context, reads request lines from an
// unbounded queue and answers each with one `StdoutLine` event on a queue of 16, in order.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/secret.h"
#include "contract/protocol_records.h"
#include "manager/channel.h"
#include "manager/manager.h"
#include "manager/transport.h"

namespace quorlane::manager::session {

inline constexpr std::string_view kThreadName = "quorlane-manager-core";
// pthread_setname_np takes at most 15 bytes.
inline constexpr std::string_view kThreadShortName = "quorlane-mgr";
// A longer line is refused unread.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 128;

using LineSender = Channel<secret::Bytes>::Sender;

// A request, or the id it carried (if any) with the error that refused it.
using ParsedRequest =
    std::expected<contract::protocol::Request,
                  std::pair<std::optional<std::string>, contract::protocol::ProtocolError>>;

ParsedRequest parse_request(std::string_view line);
std::string encode_response(const contract::protocol::Response& response);
// Every outcome is a response.
std::string serve_line(Manager& manager, std::string_view line, boost::asio::io_context& io);

class InProcessChild final : public transport::TransportChild {
 public:
  explicit InProcessChild(LineSender lines) : lines_(std::move(lines)) {}
  std::expected<void, contract::CommandError> write(std::string_view line) override;
  void kill() override;

 private:
  LineSender lines_;
};

using Builder = std::function<Manager()>;

class InProcessFactory final : public transport::TransportFactory {
 public:
  explicit InProcessFactory(Builder builder) : builder_(std::move(builder)) {}
  std::expected<transport::TransportSession, contract::CommandError> spawn() override;

 private:
  Builder builder_;
};

}  // namespace quorlane::manager::session
