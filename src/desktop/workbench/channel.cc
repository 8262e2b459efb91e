/*
 * Opens one TCP connection to the router's loopback address, proves who holds its other end, then
 * sends HTTP/1.1 requests over it. Control starts in BoundSession::connect: the address is parsed,
 * the socket connected, and "/version" and "/health" are asked without an authorization value
 * before a session is handed out. Every request goes through write_and_read_headers, after which
 * either read_body takes the whole reply or post_sse follows the stream to its end. The reading
 * paths wait in wait_readable, which watches the cancel flag and the deadline. The closed_ flag
 * ties the requests together: once it is set, the next one fails with Redial before a byte is
 * written.
 */
#include "desktop/workbench/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/json.h"
#include "common/secret.h"
#include "common/utf8.h"
#include "desktop/workbench/exchange.h"

namespace quorlane::desktop::workbench {
namespace {

namespace process = contract::process;
using std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

// The result points into the caller's text, so it lives only as long as that text does; text of
// nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// ASCII only and independent of the locale: bytes from 0x80 up pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal is given no end for `b` and would otherwise read
// past it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Some comma-separated piece of the value, trimmed, equals `token` in any ASCII case.
bool has_token(std::string_view value, std::string_view token) {
  while (true) {
    // For "keep-alive, Close" the first piece is "keep-alive" and the second " Close", which
    // trimmed matches "close". Without a comma, `comma` is npos and substr takes all that is left.
    std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// An optional "+" and digits of `base`, without overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the sign is dropped, so a lone "+" is refused as well as an empty text. A "-"
  // fails below as a non-digit.
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, so the value never wraps. For 16 bits and base 10, after 6553 a
    // digit 5 gives (65535 - 5) / 10 = 6553 and passes as 65535; a digit 6 gives 6552, which 6553
    // exceeds, and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

// A null flag is allowed and means that the work cannot be cancelled.
bool cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load(std::memory_order_seq_cst);
}

// Waits until the socket has something to read (bytes, its end or an error), in slices short
// enough that a cancel is seen promptly even while the peer sends nothing.
Result<void> wait_readable(int fd, const CancelFlag& cancel, Deadline deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    // The cancel flag is read before the clock, so work that is both cancelled and late reports
    // Cancelled.
    if (cancelled(cancel)) return std::unexpected(WorkbenchError::Cancelled);
    const auto now = steady_clock::now();
    if (deadline <= now) return std::unexpected(WorkbenchError::Timeout);
    // Rounded up: with 0.3 ms left the wait is 1 ms, where rounding down would give poll a zero
    // and spin until the deadline. With 200 ms left the slice of 50 ms wins.
    const auto wait = std::min<std::chrono::milliseconds>(
        kSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A hang-up or socket error also counts as ready; the receive that follows reports it. A slice
    // that ran out, or an interrupted poll, goes round again and rechecks the flag and the
    // deadline.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(map_io(errno));
  }
}

// One receive, EINTR retried: bytes read, 0 at the end of the stream, or the errno value.
std::expected<std::size_t, int> receive(int fd, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Loops because one send may take only part of the bytes. MSG_NOSIGNAL turns a connection closed
// by the peer into an EPIPE error instead of a SIGPIPE that would end the process. The time limit
// is the socket's own, so apply_deadline must have run before.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(map_io(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Connects within the time left; any failure is a time-out of the connect.
Result<fs::Fd> connect_tcp(const LoopbackAddress& address, Deadline deadline) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // The host has already been accepted as a literal of this family by parse_listen, so the
  // inet_pton results are not looked at again here.
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // Non-blocking for the connect alone, so that the wait happens in poll, where the deadline can
  // bound it.
  fs::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(WorkbenchError::Timeout);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(WorkbenchError::Timeout);
    for (;;) {
      // Worked out anew on every turn, so an interrupted poll does not get its full time back.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return std::unexpected(WorkbenchError::Timeout);
      pollfd p{fd.get(), POLLOUT, 0};
      // The cap keeps the count within an int for a far deadline; one poll waits at most 1,000,000
      // ms, and running out counts as a time-out.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::unexpected(WorkbenchError::Timeout);
      break;
    }
    // A writable socket says only that the attempt has ended. SO_ERROR tells whether it succeeded:
    // a refused connect also ends up here, with a nonzero error.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return std::unexpected(WorkbenchError::Timeout);
    }
  }
  // Back to blocking, because the rest of the channel relies on SO_RCVTIMEO and SO_SNDTIMEO. On a
  // non-blocking socket a full send buffer would give EAGAIN at once, which map_io reads as a
  // time-out.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(WorkbenchError::Timeout);
  }
  return fd;
}

std::optional<contract::process::TcpEndpoint> endpoint_of(const sockaddr_storage& storage) {
  contract::process::TcpEndpoint out;
  if (storage.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
    out.address[10] = 0xFF;
    out.address[11] = 0xFF;
    std::memcpy(out.address.data() + 12, &sa->sin_addr, 4);
    out.port = ntohs(sa->sin_port);
    return out;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(out.address.data(), &sa->sin6_addr, 16);
    out.port = ntohs(sa->sin6_port);
    return out;
  }
  return std::nullopt;
}

// Is the server end of the connection `fd` a socket that process `pid` holds?
bool server_end_held_by(int fd, std::int32_t pid, const contract::process::ProcessSystem& system) {
  sockaddr_storage own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return false;
  }
  // Seen from the server the ends are swapped: our peer address is its local one and our own
  // address its remote one, hence server first in the lookup. A failed lookup at any step counts
  // as not held, so doubt ends in refusal.
  auto client = endpoint_of(own);
  auto server = endpoint_of(peer);
  if (!client || !server) return false;
  auto inode = system.tcp_socket_inode(*server, *client);
  if (!inode) return false;
  auto held = system.holds_socket(pid, *inode);
  return held && *held;
}

// The defaults stand for members missing from the JSON. They do not pass as proof: version_matches
// refuses a pid below 1.
struct WireVersion {
  std::int32_t pid = 0;
  std::string deployment_id;
  std::string upstream_auth;
  std::string auth_protocol_version;
  std::string management_protocol_version;
};

std::optional<json::Value> read_object(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// A missing text reads as empty; a present one must be a string.
bool read_text(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

std::optional<WireVersion> read_version(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::nullopt;
  WireVersion out;
  if (const json::Value* pid = object->find("pid")) {
    // A pid that is present must be a whole number within 32 bits. Checking the range before the
    // cast keeps a large value from wrapping into the recorded pid: 4294967297 would otherwise
    // become 1.
    auto n = pid->is_number() ? pid->to_i64() : std::nullopt;
    if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    out.pid = static_cast<std::int32_t>(*n);
  }
  if (!read_text(*object, "deployment_id", out.deployment_id) ||
      !read_text(*object, "upstream_auth", out.upstream_auth) ||
      !read_text(*object, "auth_protocol_version", out.auth_protocol_version) ||
      !read_text(*object, "management_protocol_version", out.management_protocol_version)) {
    return std::nullopt;
  }
  return out;
}

// A missing "status" gives an empty text rather than nothing; connect refuses both, since it asks
// for exactly "ok".
std::optional<std::string> read_health_status(std::string_view body) {
  auto object = read_object(body);
  std::string status;
  if (!object || !read_text(*object, "status", status)) return std::nullopt;
  return status;
}

// The "/version" checks; the quoted pid when every one passes.
std::optional<std::int32_t> version_matches(const ChannelReply& reply, const TrustTarget& target) {
  if (reply.status != 200) return std::nullopt;  // 101 and 3xx included
  // A plain search is enough because parse_headers has already lower-cased the content type.
  if (reply.content_type.find("upgrade") != std::string::npos) return std::nullopt;
  // The read limit is one byte above this one. A body of 65,537 bytes is therefore read whole and
  // refused here, which connect reports as Identity; one of 65,538 already fails in read_body with
  // ImageTooLarge.
  if (reply.body.size() > kMaxIdentityBody) return std::nullopt;
  auto version = read_version(reply.body);
  if (!version || version->pid < 1) return std::nullopt;
  // These two values are fixed in the code, while the pid, deployment id and management protocol
  // below are compared with what the target recorded.
  if (version->upstream_auth != "per_user_mtls" || version->auth_protocol_version != "1") {
    return std::nullopt;
  }
  if (version->pid != target.pid || version->deployment_id != target.deployment_id ||
      version->management_protocol_version != target.management_protocol_version) {
    return std::nullopt;
  }
  return version->pid;
}

}  // namespace

// When SO_RCVTIMEO or SO_SNDTIMEO runs out on a blocking socket, the call fails with EAGAIN; that
// is how an expired deadline arrives here.
WorkbenchError map_io(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT ? WorkbenchError::Timeout
                                                                       : WorkbenchError::NotReady;
}

Result<void> apply_deadline(int fd, Deadline deadline) {
  auto now = steady_clock::now();
  if (deadline <= now) return std::unexpected(WorkbenchError::Timeout);
  // Rounded up: a time-out of zero would mean none at all.
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
  // Split into whole seconds and the rest: 1,500,000 microseconds become 1 s and 500,000
  // microseconds.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(WorkbenchError::Timeout);
  }
  return {};
}

Result<ReplyHead> parse_headers(std::string_view block) {
  constexpr auto bad = WorkbenchError::NotReady;
  if (!utf8::valid(block)) return std::unexpected(bad);
  // Cuts one line off the front of `block` and returns it without its CR LF. If no CR LF is left,
  // the rest is the line and `block` becomes empty, so the loops below always come to an end.
  auto next_line = [&block]() {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    return line;
  };

  ReplyHead head;
  std::string_view status_line = next_line();
  std::string_view pieces[2];
  std::size_t count = 0;
  // Takes the first two words and ignores the reason phrase: "HTTP/1.1 200 OK" gives "HTTP/1.1"
  // and "200". Fewer than two words is no status line.
  while (count < 2) {
    std::size_t first = status_line.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) break;
    status_line.remove_prefix(first);
    std::size_t end = status_line.find_first_of(kWhiteSpace);
    pieces[count++] = status_line.substr(0, end);
    status_line.remove_prefix(end == std::string_view::npos ? status_line.size() : end);
  }
  if (count < 2) return std::unexpected(bad);
  if (pieces[0] == "HTTP/1.0") {
    // HTTP/1.0 closes after a reply unless told otherwise; a Connection line further down replaces
    // this value.
    head.close = true;
  } else if (pieces[0] != "HTTP/1.1") {
    return std::unexpected(bad);
  }
  // Any number that fits 16 bits is taken; what a status means is left to the callers.
  auto status = parse_unsigned<std::uint16_t>(pieces[1], 10);
  if (!status) return std::unexpected(bad);
  head.status = *status;

  while (!block.empty()) {
    std::string_view line = next_line();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    // The mere presence of this header fails the reply, whatever its value or status, so a 101
    // that carries it never reaches the status checks in write_and_read_headers.
    if (iequals(name, "upgrade")) return std::unexpected(WorkbenchError::Identity);
    if (iequals(name, "connection")) {
      head.close = has_token(value, "close");
    } else if (iequals(name, "content-type")) {
      head.content_type.assign(value);
      for (char& c : head.content_type) c = lower(c);
    } else if (iequals(name, "content-length")) {
      // An unreadable length is an error and not the same as a missing one: read_body would take a
      // missing one as no body and leave the bytes to be read as the next reply's head.
      head.content_length = parse_unsigned<std::uint64_t>(value, 10);
      if (!head.content_length) return std::unexpected(bad);
    } else if (iequals(name, "transfer-encoding")) {
      head.chunked = has_token(value, "chunked");
    }
  }
  return head;
}

Result<LoopbackAddress> parse_listen(std::string_view listen) {
  constexpr auto bad = WorkbenchError::Identity;
  std::string_view host, port_text;
  // Brackets keep the colons of an IPv6 host apart from the port: "[::1]:8080" gives "::1" and
  // "8080". Without them the last colon divides the two.
  if (listen.starts_with('[')) {
    std::size_t close = listen.find("]:", 1);
    if (close == std::string_view::npos) return std::unexpected(bad);
    host = listen.substr(1, close - 1);
    port_text = listen.substr(close + 2);
  } else {
    std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  auto port = parse_unsigned<std::uint16_t>(port_text, 10);
  // Zero is refused because it names no port to connect to; numbers above 65535 have already
  // failed in parse_unsigned.
  if (!port || *port == 0) return std::unexpected(bad);

  // Literals only: a name would go to the resolver, and nothing a resolver answers is trusted.
  LoopbackAddress out{std::string(host), *port, false};
  in_addr v4{};
  in6_addr v6{};
  // inet_pton reads a C string and would stop at a NUL, accepting the front part of a host whose
  // rest was never looked at.
  if (out.host.find('\0') != std::string::npos) return std::unexpected(bad);
  if (::inet_pton(AF_INET, out.host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::unexpected(bad);
  } else if (::inet_pton(AF_INET6, out.host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::unexpected(bad);
    out.v6 = true;
  } else {
    return std::unexpected(bad);
  }
  return out;
}

Result<std::string> read_crlf_line(const std::function<Result<int>()>& next_byte) {
  std::string line;
  for (;;) {
    auto byte = next_byte();
    if (!byte) return std::unexpected(byte.error());
    // The stream ended inside the line; a partial line is never returned.
    if (*byte < 0) return std::unexpected(WorkbenchError::NotReady);
    line.push_back(static_cast<char>(*byte));
    // Tested before the length, so a line whose CR LF are bytes 1,023 and 1,024 still passes, with
    // 1,022 bytes of text.
    if (line.ends_with("\r\n")) {
      line.resize(line.size() - 2);
      if (!utf8::valid(line)) return std::unexpected(WorkbenchError::NotReady);
      return line;
    }
    if (line.size() >= kMaxLineBytes) return std::unexpected(WorkbenchError::NotReady);
  }
}

// "1A;name=x" is cut to "1A" and gives 26. An empty size is refused, not read as zero, so a blank
// line cannot end a body early.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  return parse_unsigned<std::uint64_t>(trim(line.substr(0, line.find(';'))), 16);
}

// Each round reads a size line, that many bytes and the line end after them, until a size of zero.
// The limit is for the whole body, not one chunk: with a limit of 10 and 6 bytes read, a chunk of
// 5 exceeds the 4 left and fails before anything is allocated for it.
Result<std::string> read_chunked_body(const ChunkSource& source, std::uint64_t limit) {
  std::string body;
  for (;;) {
    auto line = source.line();
    if (!line) return std::unexpected(line.error());
    auto size = parse_chunk_size(*line);
    if (!size) return std::unexpected(WorkbenchError::NotReady);
    if (*size == 0) {
      // Takes the line that closes the body, so that for a body without trailers the connection
      // stands at the start of the next reply.
      auto last = source.line();
      if (!last) return std::unexpected(last.error());
      return body;
    }
    // `body.size()` never exceeds `limit`, so the subtraction cannot wrap.
    if (*size > limit - body.size()) return std::unexpected(WorkbenchError::ImageTooLarge);
    const std::size_t at = body.size();
    body.resize(at + static_cast<std::size_t>(*size));
    if (auto read = source.exact(body.data() + at, static_cast<std::size_t>(*size)); !read) {
      return std::unexpected(read.error());
    }
    auto end = source.line();
    if (!end) return std::unexpected(end.error());
    // The data must be followed directly by CR LF; anything else means that the stated size and
    // the data disagree, and the next size line could not be found.
    if (!end->empty()) return std::unexpected(WorkbenchError::NotReady);
  }
}

// --- BoundSession ------------------------------------------------------------------------------

Result<BoundSession> BoundSession::connect(const TrustTarget& target, const ChannelHooks& hooks,
                                           Deadline deadline, CancelFlag cancel) {
  // Parsed before any connection is made, and also when a hook supplies the stream, so a target
  // that is not loopback is refused in both cases.
  auto address = parse_listen(target.listen);
  if (!address) return std::unexpected(address.error());
  if (cancelled(cancel)) return std::unexpected(WorkbenchError::Cancelled);

  fs::Fd stream;
  if (hooks.connect) {
    auto connected = hooks.connect(target.listen);
    if (!connected) return std::unexpected(WorkbenchError::NotReady);
    stream = std::move(*connected);
  } else {
    if (deadline <= steady_clock::now()) return std::unexpected(WorkbenchError::Timeout);
    auto connected = connect_tcp(*address, deadline);
    if (!connected) return std::unexpected(connected.error());
    stream = std::move(*connected);
  }
  int on = 1;
  // A request's head and body go out in separate sends; without this the kernel could hold back
  // the body until the head is acknowledged.
  if (::setsockopt(stream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return std::unexpected(WorkbenchError::NotReady);
  }
  BoundSession session(target.listen, std::move(cancel), std::move(stream));

  // Sent without authorization, as the peer is not yet proved. With switch_is_redial false, a 101
  // comes back as an ordinary reply and fails the status check as Identity instead of asking for a
  // new connection.
  auto version =
      session.request("GET", "/version", std::nullopt, {}, deadline, kIdentityBodyLimit, false);
  if (!version) return std::unexpected(version.error());
  auto pid = version_matches(*version, target);
  if (!pid) return std::unexpected(WorkbenchError::Identity);

  const contract::process::ProcessSystem& system =
      hooks.processes != nullptr ? *hooks.processes : contract::process::process_system();
  // The quoted pid already equals the recorded one; the start identity and the executable go with
  // it because the system can give a pid to another process once its first owner has ended.
  const process::Identity identity{*pid, target.start_identity, target.executable};
  auto verdict = hooks.validate ? hooks.validate(identity, target.expected_executable)
                                : process::validate(identity, target.expected_executable, system);
  if (!verdict || *verdict != process::Status::Same) return std::unexpected(WorkbenchError::Identity);
  // The pid is only quoted; the process that holds the other end of this connection must be it.
  if (!server_end_held_by(session.fd(), *pid, system)) return std::unexpected(WorkbenchError::Identity);
  // Asked only after the identity checks, so a wrong process is reported as Identity even if it
  // also closes. Redial means that the router is the right one but this connection takes no
  // further request.
  if (session.closed_) return std::unexpected(WorkbenchError::Redial);

  auto health =
      session.request("GET", "/health", std::nullopt, {}, deadline, kIdentityBodyLimit, false);
  if (!health) return std::unexpected(health.error());
  if (health->status != 200) return std::unexpected(WorkbenchError::NotReady);
  auto status = read_health_status(health->body);
  if (!status || *status != "ok") return std::unexpected(WorkbenchError::NotReady);
  // A session is returned only while its connection can still carry a request.
  if (session.closed_) return std::unexpected(WorkbenchError::Redial);
  return session;
}

Result<void> BoundSession::check(Deadline deadline) const {
  if (cancelled(cancel_)) return std::unexpected(WorkbenchError::Cancelled);
  return apply_deadline(stream_.get(), deadline);
}

// The waiting is done in wait_readable, which notices a cancel between slices; the receive then
// takes what is there, possibly fewer bytes than asked. The time-outs set by check bound the
// receive should it find nothing after all.
Result<std::size_t> BoundSession::read_some(char* into, std::size_t size, Deadline deadline) {
  if (auto ok = check(deadline); !ok) return std::unexpected(ok.error());
  if (auto ok = wait_readable(stream_.get(), cancel_, deadline); !ok) return std::unexpected(ok.error());
  auto n = receive(stream_.get(), into, size);
  if (!n) return std::unexpected(map_io(n.error()));
  return *n;
}

Result<std::string> BoundSession::read_until_headers(Deadline deadline) {
  std::string block;
  for (;;) {
    char c;
    auto n = read_some(&c, 1, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(WorkbenchError::NotReady);
    block.push_back(c);
    // Tested before the size, so a head of exactly 65,536 bytes that ends here is still accepted.
    if (block.ends_with(kHeadEnd)) return block;
    if (block.size() >= kMaxHeadBytes) return std::unexpected(WorkbenchError::NotReady);
  }
}

Result<std::string> BoundSession::read_line(Deadline deadline) {
  return read_crlf_line([&]() -> Result<int> {
    char c;
    auto n = read_some(&c, 1, deadline);
    if (!n) return std::unexpected(n.error());
    // The cast through unsigned char keeps byte 0xFF at 255; as a signed char it could become -1,
    // which read_crlf_line takes for the end of the stream.
    return *n == 0 ? -1 : static_cast<unsigned char>(c);
  });
}

Result<ReplyHead> BoundSession::write_and_read_headers(std::string_view method, std::string_view path,
                                                       std::optional<std::string_view> authorization,
                                                       std::string_view body, Deadline deadline,
                                                       bool switch_is_redial) {
  if (closed_) return std::unexpected(WorkbenchError::Redial);
  if (auto ok = check(deadline); !ok) return std::unexpected(ok.error());
  // A CR or LF in the value would end its line and start another header. Likewise, a space or line
  // break in the path below would break up the request line.
  if (authorization && authorization->find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(WorkbenchError::NotReady);
  }
  if (path.empty() || path.front() != '/' || path.find_first_of(" \r\n") != std::string_view::npos) {
    return std::unexpected(WorkbenchError::NotReady);
  }

  // The head may carry the key: it is built in a buffer that is wiped when it goes.
  secret::Bytes head;
  // Room for the whole head at once, so the buffer need not grow while it holds the key. The fixed
  // text comes to 113 bytes with both optional parts, which leaves 15 of the 128 for the digits of
  // the body length.
  head.reserve(method.size() + path.size() + listen_.size() +
               (authorization ? authorization->size() : 0) + 128);
  head.append(method);
  head.append(" ");
  head.append(path);
  head.append(" HTTP/1.1\r\nHost: ");
  head.append(listen_);
  head.append("\r\n");
  if (authorization) {
    head.append("Authorization: ");
    head.append(*authorization);
    head.append("\r\n");
  }
  // Only a POST announces a body, and an empty one is announced too, as length 0.
  if (method == "POST") {
    head.append("Content-Type: application/json\r\nContent-Length: ");
    head.append(std::to_string(body.size()));
    head.append("\r\n");
  }
  head.append("Connection: keep-alive\r\n\r\n");

  if (auto ok = apply_deadline(stream_.get(), deadline); !ok) return std::unexpected(ok.error());
  if (auto sent = send_all(stream_.get(), head.view()); !sent) return std::unexpected(sent.error());
  // Sent from the caller's memory, so a large body is not copied into the head's buffer.
  if (!body.empty()) {
    if (auto sent = send_all(stream_.get(), body); !sent) return std::unexpected(sent.error());
  }

  auto block = read_until_headers(deadline);
  if (!block) return std::unexpected(block.error());
  auto reply = parse_headers(*block);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 101 && switch_is_redial) return std::unexpected(WorkbenchError::Redial);
  // Redirects are never followed: a 302 would lead away from the address whose owner was proved.
  if (reply->status >= 300 && reply->status <= 399) return std::unexpected(WorkbenchError::Identity);
  return reply;
}

Result<std::string> BoundSession::read_body(const ReplyHead& head, Deadline deadline,
                                            std::uint64_t limit) {
  if (head.content_length) {
    // Checked before the body is allocated, so the stated length alone cannot claim more memory
    // than the limit. A length takes precedence over "chunked" when a reply has both.
    if (*head.content_length > limit) return std::unexpected(WorkbenchError::ImageTooLarge);
    std::string body(static_cast<std::size_t>(*head.content_length), '\0');
    std::size_t filled = 0;
    while (filled < body.size()) {
      auto n = read_some(body.data() + filled, body.size() - filled, deadline);
      if (!n) return std::unexpected(n.error());
      // The stream ended before the stated length; a short body is an error and is not returned.
      if (*n == 0) return std::unexpected(WorkbenchError::NotReady);
      filled += *n;
    }
    return body;
  }
  // With neither a length nor chunks the body is taken as empty and nothing more is read.
  if (!head.chunked) return std::string();
  ChunkSource source;
  source.line = [&] { return read_line(deadline); };
  // The data of a chunk is read under the time-outs its size line set.
  source.exact = [&](char* into, std::size_t size) -> Result<void> {
    while (size > 0) {
      if (auto ok = wait_readable(stream_.get(), cancel_, deadline); !ok) return std::unexpected(ok.error());
      auto n = receive(stream_.get(), into, size);
      if (!n) return std::unexpected(map_io(n.error()));
      if (*n == 0) return std::unexpected(WorkbenchError::NotReady);
      into += *n;
      size -= *n;
    }
    return {};
  };
  return read_chunked_body(source, limit);
}

Result<ChannelReply> BoundSession::request(std::string_view method, std::string_view path,
                                           std::optional<std::string_view> authorization,
                                           std::string_view body, Deadline deadline,
                                           std::uint64_t body_limit, bool switch_is_redial) {
  auto head = write_and_read_headers(method, path, authorization, body, deadline, switch_is_redial);
  if (!head) return std::unexpected(head.error());
  auto content = read_body(*head, deadline, body_limit);
  if (!content) return std::unexpected(content.error());
  // Set once the body has been read: this reply is still returned in full, and the next request
  // gets Redial.
  if (head->close) closed_ = true;
  return ChannelReply{head->status, std::move(head->content_type), std::move(*content), head->close};
}

Result<std::string> BoundSession::post_sse(std::string_view path, std::optional<std::string_view> authorization,
                                           std::string_view body, Deadline deadline,
                                           const std::function<void(const std::string&)>& on_content) {
  auto head = write_and_read_headers("POST", path, authorization, body, deadline, true);
  if (!head) return std::unexpected(head.error());
  // The stream is read to its end, or abandoned: either way nothing more goes on this connection.
  closed_ = true;
  if (head->status != 200) return std::unexpected(WorkbenchError::ChatFailed);
  if (cancelled(cancel_)) return std::unexpected(WorkbenchError::Cancelled);

  // Framing is not interpreted: the router sends an event stream unframed, ended by its close,
  // and a reset when the relay broke it off.
  EventStreamDecoder decoder;
  auto idle = steady_clock::now() + kStreamIdle;
  for (;;) {
    // Whichever comes first, the idle limit or the deadline. The idle limit moves on with every
    // byte, the deadline never does, so a steady stream still ends in time.
    const Deadline until = std::min(idle, deadline);
    if (auto ok = apply_deadline(stream_.get(), until); !ok) return std::unexpected(ok.error());
    if (auto ok = wait_readable(stream_.get(), cancel_, until); !ok) return std::unexpected(ok.error());
    char byte;
    auto n = receive(stream_.get(), &byte, 1);
    if (!n) {
      const WorkbenchError error = map_io(n.error());
      // A reset must not pass for the end of the answer: it gives ChatFailed, and the content
      // gathered so far is not returned. Only an orderly close below counts as complete.
      return std::unexpected(error == WorkbenchError::Timeout ? error : WorkbenchError::ChatFailed);
    }
    if (*n == 0) return decoder.content();
    // Renewed before the callback runs, so time spent in `on_content` counts against the idle
    // limit of the next byte.
    idle = steady_clock::now() + kStreamIdle;
    auto step = decoder.feed(byte);
    if (!step) return std::unexpected(step.error());
    if (*step == EventStreamDecoder::Step::Appended && on_content) on_content(decoder.content());
    // Asked before the next round looks at the clock, so a cancel made during the callback is
    // reported as Cancelled even if the time has run out meanwhile.
    if (cancelled(cancel_)) return std::unexpected(WorkbenchError::Cancelled);
  }
}

}  // namespace quorlane::desktop::workbench
