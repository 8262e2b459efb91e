#pragma once
// The workbench's only way to the models: a small blocking HTTP/1.1 client over one loopback TCP
// connection that first proves that the process listening is the local router the manager
// reported, and only then carries requests.
//
// The address must be a loopback literal (127.0.0.0/8 as a dotted quad, or ::1); no name is ever
// resolved. Identity is proved three ways: the router's "/version" must quote the recorded pid,
// deployment id and protocol; that pid must still be the recorded process; and the server end of
// this very connection must be a socket held by that process, so that another local program that
// quotes the router's pid is not believed.
//
// Heads and lines are read one byte per call, so no byte beyond the current reply is consumed.
// Before each write and read the cancel flag is checked and the socket time-outs are set to the
// time left until the deadline. The API key and the request head that carries it live only in
// wiped buffers and never appear in an error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "contract/process.h"
#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

using Deadline = std::chrono::steady_clock::time_point;
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::size_t kMaxLineBytes = 1'024;
inline constexpr std::uint64_t kIdentityBodyLimit = 65'537;
inline constexpr std::uint64_t kMaxIdentityBody = 65'536;
inline constexpr std::uint64_t kCatalogBodyLimit = 1'048'576;
inline constexpr std::uint64_t kImageBodyLimit = 33'554'432;

// The router the workbench may talk to, as recorded when it was bound.
struct TrustTarget {
  std::string listen;  // "host:port" ("[::1]:port"); also the Host header
  std::string deployment_id;
  std::string management_protocol_version;
  std::string start_identity;
  std::string executable;
  std::string expected_executable;
  std::int32_t pid = 0;
};

// Substitution points for tests; the application sets none.
struct ChannelHooks {
  // Replaces the TCP connect: a connected stream, or an errno value.
  std::function<std::expected<fs::Fd, int>(std::string_view listen)> connect;
  // Replaces `process::validate`.
  std::function<std::expected<contract::process::Status, contract::process::ProcessError>(
      const contract::process::Identity& identity, std::string_view expected_executable)>
      validate;
  // Replaces the system's process facts (who holds the server end of the connection).
  const contract::process::ProcessSystem* processes = nullptr;
};

struct ReplyHead {
  std::uint16_t status = 0;
  bool close = false;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string content_type;  // ASCII lower case
  friend bool operator==(const ReplyHead&, const ReplyHead&) = default;
};

struct ChannelReply {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
  bool close = false;
};

// Reads a reply's header block, its final empty line included.
Result<ReplyHead> parse_headers(std::string_view block);

// Sets both socket time-outs to the time left (rounded up to a microsecond); Timeout when none
// is left or they cannot be set.
Result<void> apply_deadline(int fd, Deadline deadline);

// A read or write error: Timeout for a time-out (EAGAIN, EWOULDBLOCK, ETIMEDOUT), else NotReady.
WorkbenchError map_io(int error);

// Where a connection may go: the listen text split into a loopback literal and a port.
struct LoopbackAddress {
  std::string host;
  std::uint16_t port = 0;
  bool v6 = false;
};
Result<LoopbackAddress> parse_listen(std::string_view listen);

// One line ended by CR LF (a lone LF does not end it), read one byte per call of `next_byte`
// (which gives -1 at the end of the stream): without its CR LF, at most 1,024 bytes with it,
// valid UTF-8.
Result<std::string> read_crlf_line(const std::function<Result<int>()>& next_byte);

// A chunked body read from `line` (one line without its CR LF per call) and `exact` (exactly
// that many bytes); shared by the channel and its fuzz target.
struct ChunkSource {
  std::function<Result<std::string>()> line;
  std::function<Result<void>(char* into, std::size_t size)> exact;
};
Result<std::string> read_chunked_body(const ChunkSource& source, std::uint64_t limit);
// A chunk-size line as read: extensions cut, white space trimmed, hexadecimal.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

class BoundSession {
 public:
  // Connects to the target and runs the identity checks; fails with the error of the first
  // check that does not pass.
  static Result<BoundSession> connect(const TrustTarget& target, const ChannelHooks& hooks,
                                      Deadline deadline, CancelFlag cancel);

  BoundSession(BoundSession&&) noexcept = default;
  BoundSession& operator=(BoundSession&&) noexcept = default;

  // One request and its whole reply. `authorization` is the header's value ("Bearer " and the
  // key), read in place and never copied out of wiped memory.
  Result<ChannelReply> request(std::string_view method, std::string_view path,
                               std::optional<std::string_view> authorization,
                               std::string_view body, Deadline deadline, std::uint64_t body_limit,
                               bool switch_is_redial);

  // Writes one request and reads its head; the body is left on the connection.
  Result<ReplyHead> write_and_read_headers(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> authorization,
                                           std::string_view body, Deadline deadline,
                                           bool switch_is_redial);

  // A streamed chat request: the reply's event stream is read raw (one byte per read) until the
  // router closes the connection; `on_content` gets the whole content so far at every piece.
  // Returns that content. A status other than 200, a reset or other read error, or an event
  // line over 1,048,576 bytes gives ChatFailed; the deadline, 180 s without a byte, or a read
  // time-out gives Timeout; the cancel flag gives Cancelled. The session is spent afterwards.
  Result<std::string> post_sse(std::string_view path, std::optional<std::string_view> authorization,
                               std::string_view body, Deadline deadline,
                               const std::function<void(const std::string&)>& on_content);

  // Checks the cancel flag and the deadline, then reads at most `size` bytes: 0 at the end of
  // the stream.
  Result<std::size_t> read_some(char* into, std::size_t size, Deadline deadline);

  bool closed() const noexcept { return closed_; }
  const std::string& listen() const noexcept { return listen_; }
  int fd() const noexcept { return stream_.get(); }

 private:
  BoundSession(std::string listen, CancelFlag cancel, fs::Fd stream)
      : listen_(std::move(listen)), cancel_(std::move(cancel)), stream_(std::move(stream)) {}

  Result<void> check(Deadline deadline) const;
  Result<std::string> read_until_headers(Deadline deadline);
  Result<std::string> read_line(Deadline deadline);
  Result<std::string> read_body(const ReplyHead& head, Deadline deadline, std::uint64_t limit);

  std::string listen_;
  CancelFlag cancel_;
  fs::Fd stream_;
  bool closed_ = false;
};

}  // namespace quorlane::desktop::workbench
