/*
 * Connects to a numeric address, writes a GET request and reads the answer straight from the
 * socket. request checks its inputs, sends through send_all, collects the head with read_head and
 * lets parse_head turn it into a Framing, which then chooses between read_chunked, read_exact and
 * an empty body. receive and send_all call apply_deadline before each system call, so one absolute
 * deadline bounds the whole exchange however many calls it takes. After a failed request the
 * stream may stand in the middle of an answer, so the descriptor is not fit for another one.
 */
#include "manager/httpget.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/secret.h"
#include "common/utf8.h"

namespace quorlane::manager::httpget {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The time left in whole milliseconds, rounded up and at least 1; nothing once none is left.
std::optional<std::int64_t> millis_left(Deadline deadline) {
  const nanoseconds left = deadline - Clock::now();
  if (left <= nanoseconds::zero()) return std::nullopt;
  // Rounding up matters for the last fraction: 300,000 ns would round down to 0, which the socket
  // options take as no timeout, while (300,000 + 999,999) / 1,000,000 gives 1.
  const std::int64_t ms = (left.count() + 999'999) / 1'000'000;
  return ms < 1 ? 1 : ms;
}

bool has_space_or_line_break(std::string_view text) {
  return text.find_first_of(" \r\n") != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each` with every comma-separated token, trimmed.
template <class F>
void for_each_token(std::string_view value, F each) {
  for (;;) {
    const auto comma = value.find(',');
    each(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Accepts a text only when from_chars uses all of it: "20x" stops early, "70000" overflows a
// 16-bit T, and a leading '+' or space is not taken as part of a number.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// At most 16 hexadecimal digits, so the size fits 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One recv of at most `size` bytes; 0 at the end of the stream, -1 on an error or timeout.
ssize_t receive(int fd, char* buffer, std::size_t size, Deadline deadline) {
  for (;;) {
    if (!apply_deadline(fd, deadline)) return -1;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (!apply_deadline(fd, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The header block up to and including the blank line.
std::optional<std::string> read_head(int fd, Deadline deadline) {
  std::string head;
  while (head.size() < kMaxHeaderBytes) {
    char c = 0;
    if (receive(fd, &c, 1, deadline) != 1) return std::nullopt;
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return std::nullopt;
}

// What the head says about where the body ends. chunked and content_length are never both set,
// since parse_head refuses the pair in either order.
struct Framing {
  std::uint16_t status = 0;
  bool close = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
};

// Expects a block that ends in CR LF CR LF, as read_head returns it. That ending is why the
// searches for CR LF need no check for npos and why the header loop is sure to meet an empty line.
std::optional<Framing> parse_head(std::string_view head) {
  if (!utf8::valid(head)) return std::nullopt;
  Framing f;
  std::size_t pos = head.find("\r\n");
  std::string_view status_line = head.substr(0, pos);
  pos += 2;

  // Cut at every white-space character, empty pieces kept: the version is everything before
  // the first one, the status everything from there to the next. A line that starts with white
  // space, or has two in a row after the version, has an empty piece where one must stand.
  const auto piece_at = [&](std::size_t start) {
    std::size_t end = start;
    while (end < status_line.size() && !is_space(status_line[end])) ++end;
    return status_line.substr(start, end - start);
  };
  const std::string_view version = piece_at(0);
  // A version that fills the whole line has no white space after it, hence no status. Past this
  // check version.size() + 1 is at most the line's length, so the second piece_at stays in range.
  if (version.size() == status_line.size()) return std::nullopt;
  if (version == "HTTP/1.0") {
    f.close = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  const std::string_view status_text = piece_at(version.size() + 1);
  auto status = parse_decimal<std::uint16_t>(status_text);
  if (!status || status_text.front() == '+') return std::nullopt;
  f.status = *status;

  for (;;) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    if (line.empty()) break;
    pos = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "connection")) {
      bool close = false;
      for_each_token(value, [&](std::string_view token) { close = close || iequals(token, "close"); });
      // Replaces the default taken from the version, so "keep-alive" in an HTTP/1.0 answer sets
      // close back to false.
      f.close = close;
    } else if (iequals(name, "content-length")) {
      // A repeated length is refused even when both values agree, and so is a length next to
      // chunked framing: two rules for the body's end could leave the stream at the wrong byte.
      if (f.content_length || f.chunked) return std::nullopt;
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty() || digits.front() == '+') return std::nullopt;
      auto length = parse_decimal<std::uint64_t>(digits);
      if (!length) return std::nullopt;
      f.content_length = *length;
    } else if (iequals(name, "transfer-encoding")) {
      bool chunked = false;
      for_each_token(value, [&](std::string_view token) { chunked = chunked || iequals(token, "chunked"); });
      if (chunked) {
        if (f.content_length) return std::nullopt;
        f.chunked = true;
      }
    }
  }
  return f;
}

// Reads size line, data and closing line in turn until a size of 0. body must not exceed limit on
// entry, or limit - body.size() would wrap; each accepted chunk keeps that true.
bool read_chunked(int fd, Deadline deadline, std::size_t limit, std::string& body) {
  for (;;) {
    auto line = read_line(fd, deadline);
    if (!line) return false;
    std::string_view size_text = *line;
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_chunk_size(size_text);
    if (!size) return false;
    // The line after the zero chunk is consumed as well; left on the stream, it would be read as
    // the start of the next answer.
    if (*size == 0) return read_line(fd, deadline).has_value();
    // Compared against what is left, so a size near 2^64 cannot wrap below the limit.
    if (*size > limit - body.size()) return false;
    if (!read_exact(fd, static_cast<std::size_t>(*size), deadline, body)) return false;
    auto end = read_line(fd, deadline);
    if (!end || !end->empty()) return false;
  }
}

// Splits "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_address(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  // Splits at the last colon, since an IPv6 address without brackets has colons of its own:
  // "::1:80" gives "::1" and "80".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

}  // namespace

bool apply_deadline(int fd, Deadline deadline) {
  auto ms = millis_left(deadline);
  if (!ms) return false;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(*ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((*ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

std::optional<fs::Fd> connect(std::string_view address, Deadline deadline) {
  if (!millis_left(deadline)) return std::nullopt;
  auto parts = split_address(address);
  if (!parts || parts->first.empty() || parts->second.empty()) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // freeaddrinfo also releases the address that ai_addr points to, so it is copied out first;
  // afterwards only plain values such as the family and the length are used from this copy.
  const addrinfo first = *found;
  sockaddr_storage storage{};
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  fs::Fd fd(::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), first.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    for (;;) {
      auto ms = millis_left(deadline);
      if (!ms) return std::nullopt;
      pollfd p{fd.get(), POLLOUT, 0};
      // The cap of 2^30 ms, about 12 days, keeps a far deadline within poll's int argument. After
      // EINTR the time left is worked out again.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(*ms, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect makes the socket writable too, so poll alone proves nothing; SO_ERROR holds
    // the real result.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking mode must come back: receive and send timeouts have no effect on a non-blocking
  // socket, whose recv would fail at once when no data is waiting.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  const int one = 1;
  if (!apply_deadline(fd.get(), deadline) ||
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::nullopt;
  }
  return fd;
}

std::optional<HttpResponse> request(int fd, std::string_view host, std::string_view path,
                                    std::optional<std::string_view> authorization, Deadline deadline,
                                    std::size_t limit) {
  if (host.empty() || has_space_or_line_break(host)) return std::nullopt;
  if (path.empty() || path.front() != '/' || has_space_or_line_break(path)) return std::nullopt;
  if (authorization && authorization->find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (!apply_deadline(fd, deadline)) return std::nullopt;

  {
    // The request carries the credential: it lives in a buffer that is wiped.
    secret::Bytes bytes;
    // The fixed parts add up to 4 + 17 + 2 + 26 = 49 bytes, within the 64, and the authorization
    // line adds 15 + 2 = 17 around its value. So the reserved size holds the whole request, and
    // the buffer need not grow while the credential is in it.
    bytes.reserve(64 + host.size() + path.size() + (authorization ? authorization->size() + 17 : 0));
    bytes.append("GET ");
    bytes.append(path);
    bytes.append(" HTTP/1.1\r\nHost: ");
    bytes.append(host);
    bytes.append("\r\n");
    if (authorization) {
      bytes.append("Authorization: ");
      bytes.append(*authorization);
      bytes.append("\r\n");
    }
    bytes.append("Connection: keep-alive\r\n\r\n");
    if (!send_all(fd, bytes.view(), deadline)) return std::nullopt;
  }

  auto head = read_head(fd, deadline);
  if (!head) return std::nullopt;
  auto framing = parse_head(*head);
  if (!framing) return std::nullopt;

  HttpResponse response;
  response.status = framing->status;
  response.close = framing->close;
  if (framing->chunked) {
    if (!read_chunked(fd, deadline, limit, response.body)) return std::nullopt;
  } else if (framing->content_length) {
    // A length equal to the limit is still read; only a larger one is skipped. A chunked body that
    // outgrows the limit gives no response at all instead.
    if (*framing->content_length > limit) {
      // Not read: the caller refuses it as oversized. Its bytes are still on the stream.
      response.body.assign(limit, '\0');
      response.close = true;
    } else if (!read_exact(fd, static_cast<std::size_t>(*framing->content_length), deadline, response.body)) {
      return std::nullopt;
    }
  } else if (framing->status != 204 && framing->status != 304) {
    // With neither chunks nor a length, only the close of the connection could mark the end of the
    // body; that form is refused.
    return std::nullopt;
  }
  return response;
}

std::optional<std::string> read_line(int fd, Deadline deadline) {
  std::string line;
  // The limit counts the CR LF, so the text has at most 1,022 bytes. A lone LF does not end the
  // line but becomes part of it.
  while (line.size() < kMaxLineBytes) {
    char c = 0;
    if (receive(fd, &c, 1, deadline) != 1) return std::nullopt;
    line.push_back(c);
    if (line.ends_with("\r\n")) {
      line.resize(line.size() - 2);
      if (!utf8::valid(line)) return std::nullopt;
      return line;
    }
  }
  return std::nullopt;
}

// Grows out by n before the first read, so callers must bound n beforehand, as request and
// read_chunked do with limit. On failure out keeps just the bytes that arrived. An n of 0 succeeds
// without touching the socket.
bool read_exact(int fd, std::size_t n, Deadline deadline, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = receive(fd, out.data() + start + have, n - have, deadline);
    if (got <= 0) {
      out.resize(start + have);
      return false;
    }
    have += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> parse_exact_http_url(std::string_view url, std::string_view expected_path) {
  if (url.find_first_of("#?") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;

  // The host must not be empty; a port, when given, is decimal and fits 16 bits.
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty()) return std::nullopt;
  // An empty port, as in "host:", is accepted and stays in the result; "65536" does not fit 16
  // bits and is refused.
  if (has_port && !port.empty() && (!parse_decimal<std::uint16_t>(port) || port.front() == '+')) {
    return std::nullopt;
  }
  if (path != expected_path) return std::nullopt;
  return std::string(authority);
}

}  // namespace quorlane::manager::httpget
