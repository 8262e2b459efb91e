// The loopback GET client's response framing, fed through a socket pair into the real
// `httpget::request`: the input is everything the server ever sends, then the stream ends. The
// first byte picks the body limit. An answer never carries more than the limit; an unread body
// always closes the connection; and the client never reads past the response it returns.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common/fs.h"
#include "fuzz.h"
#include "manager/httpget.h"

namespace quorlane::fuzz {

void httpget_framing(std::string_view input) {
  constexpr std::string_view kName = "httpget_framing";
  // Beyond what a socket pair holds without a reader.
  if (input.empty() || input.size() > 100'000) return;
  static constexpr std::array<std::size_t, 4> kLimits = {0, 5, 1024, 65536};
  const std::size_t limit = kLimits[static_cast<unsigned char>(input[0]) % kLimits.size()];
  const std::string_view sent = input.substr(1);

  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, kName, "socketpair failed", input);
  fs::Fd client(pair[0]);
  fs::Fd server(pair[1]);
  int size = 262144;
  ::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::string_view rest = sent;
  while (!rest.empty()) {
    const ssize_t n = ::send(server.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;  // the pair holds less than this input
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(server.get(), SHUT_WR);

  const auto deadline = manager::httpget::Clock::now() + std::chrono::seconds(5);
  auto response =
      manager::httpget::request(client.get(), "127.0.0.1:19099", "/v1/models", "Bearer fuzz", deadline, limit);
  if (!response) return;

  require(response->body.size() <= limit, kName, "the body is longer than the limit", input);
  // The answer starts with its status line, cut at each white-space character: the version,
  // one white-space character, then the status in decimal digits up to the next one.
  constexpr std::string_view kWhiteSpace = " \t\v\f\r\n";
  require((sent.starts_with("HTTP/1.0") || sent.starts_with("HTTP/1.1")) && sent.size() > 8 &&
              kWhiteSpace.find(sent[8]) != std::string_view::npos,
          kName, "an answer without a status line", input);
  const std::string_view digits = sent.substr(9, sent.find_first_of(kWhiteSpace, 9) - 9);
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  require(!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
              status == response->status,
          kName, "a status that is not the status line's", input);
  int unread = 0;
  ::ioctl(client.get(), FIONREAD, &unread);
  const std::size_t consumed = sent.size() - static_cast<std::size_t>(unread);
  const std::size_t head_end = sent.find("\r\n\r\n");
  require(head_end != std::string_view::npos && consumed >= head_end + 4, kName,
          "an answer before the end of its head", input);
  // Nothing of the body read, yet `limit` bytes answered: a body too long to read, left on the
  // stream, so the connection must not carry another request.
  if (limit > 0 && response->body.size() == limit && consumed == head_end + 4) {
    require(response->close, kName, "an unread body keeps the connection", input);
  }
}

}  // namespace quorlane::fuzz
