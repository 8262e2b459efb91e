// A long streamed chat reply through the workbench: 2 MB of text in 4,000 pieces from the
// sandbox relay, through the router over mutual TLS, read once by the workbench's send (what it
// sends the page counted as the bytes of its "workbench-chat-delta" payloads) and once by curl
// as the peer, which reads the same stream from the same router and does nothing with it.
//
//   quorlane-bench-workbench [DIR]   DIR (default: the current directory) holds the scratch files
//
// The relay and the router run in a child process, so that the peak memory of this process is
// the workbench's own; curl's is its own process's. Rows: total time, bytes to the page against
// the reply's visible text (target: at most twice), peak memory.
//
// Then a paced reply (60 pieces 25 ms apart) from a second relay: the delay from each piece
// leaving the relay to its "workbench-chat-delta" reaching the page's event sink, median and
// worst, beside a plain socket reader of the same stream through the same router (the relay's
// send instants come back from its process; both read the one monotonic clock).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"
#include "desktop/workbench/binding.h"
#include "desktop/workbench/extract.h"
#include "desktop/workbench/service.h"
#include "results.h"
#include "../tests/desktop/workbench/road.h"

namespace {

using namespace quorlane;
using namespace quorlane::desktop::workbench;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "sk-bench-workbench-0123456789abcdef";
constexpr std::size_t kReplyBytes = 2'000'000;
constexpr std::size_t kPieces = 4'000;
constexpr std::size_t kPacedPieces = 60;
constexpr auto kPace = std::chrono::milliseconds(25);
constexpr std::string_view kChatBody =
    R"({"messages":[{"content":"讲一个很长的故事","role":"user"}],"model":"gemini-3.8-flash","stream":true})";

// 4,000 pieces of 500 bytes: numbered lines of Chinese and Latin text and an emoji.
std::vector<std::string> reply_pieces() {
  std::vector<std::string> pieces;
  const std::size_t each = kReplyBytes / kPieces;
  for (std::size_t i = 0; i < kPieces; ++i) {
    std::string piece = "第" + std::to_string(i) + "段 🐱 ";
    while (piece.size() + 6 < each) piece += "words ";
    piece.resize(each - 1, '.');
    pieces.push_back(piece + "\n");
  }
  return pieces;
}

// 60 short lines, sent one by one.
std::vector<std::string> paced_pieces() {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kPacedPieces; ++i) pieces.push_back("第" + std::to_string(i) + "句 a few words.\n");
  return pieces;
}

// Counts what the page would receive.
class CountingSink final : public EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    if (event != kChatDeltaEvent) return;
    ++deltas;
    bytes += json::write(payload).size();
  }
  std::size_t deltas = 0;
  std::size_t bytes = 0;
};

// When each delta reached the page.
class TimingSink final : public EventSink {
 public:
  void emit(std::string_view event, const json::Value&) override {
    if (event == kChatDeltaEvent) arrivals.push_back(Clock::now());
  }
  std::vector<Clock::time_point> arrivals;
};

// A plain reader of the chat stream through the router: when each event ("data:") arrived.
std::vector<Clock::time_point> socket_read(const std::string& address) {
  std::vector<Clock::time_point> arrivals;
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return arrivals;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return arrivals;
  }
  const std::string request = "POST " + std::string(kChatPath) + " HTTP/1.1\r\nHost: " + address +
                              "\r\nAuthorization: Bearer " + std::string(kKey) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(kChatBody.size()) + "\r\n\r\n" + std::string(kChatBody);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return arrivals;
  }
  std::string seen;
  std::size_t counted = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    const auto now = Clock::now();
    seen.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = seen.find("data:", counted); at != std::string::npos; at = seen.find("data:", at + 1)) {
      arrivals.push_back(now);
      counted = at + 1;
    }
  }
  ::close(fd);
  return arrivals;
}

// Milliseconds from each piece's sending to its arrival: the median and the worst; nothing when
// the arrivals do not pair with the pieces.
std::optional<std::pair<double, double>> delays(const std::vector<std::int64_t>& sent_ns,
                                                const std::vector<Clock::time_point>& arrivals) {
  if (sent_ns.empty() || arrivals.size() < sent_ns.size()) return std::nullopt;
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent_ns.size(); ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(arrivals[i].time_since_epoch()).count();
    ms.push_back(static_cast<double>(at - sent_ns[i]) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return std::pair{ms[ms.size() / 2], ms.back()};
}

// Peak resident memory of a process (of its present program) since the last reset, in KiB; 0
// when it cannot be read.
long peak_kib(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Peer {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// curl reads the stream from the router, the output thrown away.
Peer curl_read(const std::string& address) {
  const std::string url = "http://" + address + std::string(kChatPath);
  const std::string auth = "Authorization: Bearer " + std::string(kKey);
  const std::string body =
      R"({"messages":[{"content":"讲一个很长的故事","role":"user"}],"model":"gemini-3.8-flash","stream":true})";
  std::vector<std::string> args = {"curl", "-sS", "--fail", "-N", "-o", "/dev/null", "-H", auth, "-H",
                                   "Content-Type: application/json", "--data-binary", body, url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Peer peer;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return peer;
  // The child's own maximum from wait4 would include this process's, which its start shared;
  // the peak of curl's program is read from /proc while it runs.
  int status = 0;
  for (;;) {
    const long seen = peak_kib(std::to_string(pid));
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return peer;
    peer.peak_kib = std::max(peer.peak_kib, seen);
    ::usleep(1000);
  }
  peer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  peer.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return peer;
}

// The relay and the router in a child: its address on `ready`, then it serves until `stop` closes.
// With `paced`, the short reply one piece every 25 ms; when `stop` closes, the instants the
// relay sent its pieces (nanoseconds of the monotonic clock, one line each) go back on `ready`.
[[noreturn]] void serve(int ready, int stop, bool paced) {
  testing::WorkbenchRoad road(std::string(kKey), 4);
  road.accounts->set_catalogs({std::begin(sandbox::kCatalogIds), std::end(sandbox::kCatalogIds)},
                              {std::begin(sandbox::kImageCatalogIds), std::end(sandbox::kImageCatalogIds)});
  road.accounts->set_chat_script(paced ? paced_pieces() : reply_pieces());
  road.accounts->set_chat_pace(paced ? kPace : std::chrono::milliseconds(0));
  std::string line = road.address + "\n";
  if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  char byte;
  while (::read(stop, &byte, 1) > 0) {
  }
  line.clear();
  for (const auto& piece : road.accounts->sent_pieces()) {
    line += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(piece.at.time_since_epoch()).count()) +
            "\n";
  }
  if (!line.empty() && ::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  std::_Exit(0);
}

// A relay and router child: its address, and a call that stops it and returns what it sent.
struct Road {
  pid_t pid = -1;
  int ready = -1;
  int stop = -1;
  std::string address;

  static Road start(bool paced) {
    Road road;
    int ready_pipe[2], stop_pipe[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(stop_pipe) != 0) return road;
    road.pid = ::fork();
    if (road.pid < 0) return road;
    if (road.pid == 0) {
      ::close(ready_pipe[0]);
      ::close(stop_pipe[1]);
      serve(ready_pipe[1], stop_pipe[0], paced);
    }
    ::close(ready_pipe[1]);
    ::close(stop_pipe[0]);
    road.ready = ready_pipe[0];
    road.stop = stop_pipe[1];
    for (char c; ::read(road.ready, &c, 1) == 1 && c != '\n';) road.address += c;
    return road;
  }

  // The send instants of every piece, in order.
  std::vector<std::int64_t> finish() {
    std::vector<std::int64_t> sent;
    if (pid <= 0) return sent;
    ::close(stop);
    std::string text;
    for (char c; ::read(ready, &c, 1) == 1;) text += c;
    ::close(ready);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      sent.push_back(std::stoll(text.substr(at, end - at)));
    }
    return sent;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : ".";
  Road road = Road::start(false);
  const std::string address = road.address;
  auto finish = [&](int code) {
    road.finish();
    return code;
  };
  if (address.empty()) {
    std::fprintf(stderr, "workbench bench: the relay and router did not start\n");
    return finish(1);
  }

  desktop::RouterStatus status;
  status.state = "desktop_owned";
  status.listen_addr = "http://" + address;
  status.pid = static_cast<std::uint32_t>(road.pid);
  auto target = target_from_status(status);
  const std::filesystem::path data = dir / "workbench-bench";
  std::filesystem::remove_all(data);
  auto opened = Workbench::open(WorkbenchPaths::from_data_dir(data), nullptr, quorlane::fs::Os::system());
  if (!target || !opened) {
    std::fprintf(stderr, "workbench bench: no trusted target or store\n");
    return finish(1);
  }
  auto workbench = *opened;
  if (!workbench->refresh_catalogs(*target, kKey)) {
    std::fprintf(stderr, "workbench bench: the catalogs were not read\n");
    return finish(1);
  }
  auto conversation = workbench->store().create_conversation("gemini-3.8-flash", std::nullopt, "1024x1024");
  if (!conversation) return finish(1);

  std::string reply;
  for (const std::string& piece : reply_pieces()) reply += piece;
  const std::size_t visible = utf8::trim_white_space(reply).size();

  reset_peak();
  const long base_kib = peak_kib();
  CountingSink sink;
  const auto start = Clock::now();
  auto sent = workbench->send({conversation->id, "讲一个很长的故事", false, std::nullopt}, *target, kKey, sink);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long workbench_kib = peak_kib();
  if (!sent || sent->messages.back().visible_text.size() != visible) {
    std::fprintf(stderr, "workbench bench: the send failed (%s)\n",
                 sent ? "wrong text" : std::string(code(sent.error())).c_str());
    return finish(1);
  }
  const Peer peer = curl_read(address);
  road.finish();
  if (!peer.ok) {
    std::fprintf(stderr, "workbench bench: curl could not read the stream\n");
    return finish(1);
  }

  // The share of the extraction: the same pieces through the page's text follower alone.
  const auto follow_start = Clock::now();
  StreamedText follower("1024x1024");
  std::string so_far;
  for (const std::string& piece : reply_pieces()) {
    so_far += piece;
    (void)follower.piece(so_far);
  }
  (void)follower.finish(so_far);
  const double follow_seconds = std::chrono::duration<double>(Clock::now() - follow_start).count();

  std::printf("workbench: a %zu-byte reply in %zu pieces through the sandbox relay and the router\n",
              reply.size(), kPieces);
  std::printf("  %-34s %10.3f s   curl %8.3f s (extracting the text for the page: %.3f s, %zu bytes)\n",
              "total time", seconds, peer.seconds, follow_seconds, follower.extracted_bytes());
  std::printf("  %-34s %10zu B   visible text %zu B, %zu deltas\n", "sent to the page", sink.bytes, visible,
              sink.deltas);
  std::printf("  %-34s %10.1f MiB curl %8.1f MiB (process peak %.1f MiB before the send)\n", "peak memory",
              workbench_kib / 1024.0, peer.peak_kib / 1024.0, base_kib / 1024.0);
  bench::result_row("workbench 2 MB reply in 4,000 pieces, total time", "ms", seconds * 1000, peer.seconds * 1000,
                    "curl");
  bench::result_row("workbench 2 MB reply, bytes sent to the page", "KiB", sink.bytes / 1024.0, visible / 1024.0,
                    "visible text", "ratio <= 2.0");
  bench::result_row("workbench 2 MB reply, peak memory", "MiB", workbench_kib / 1024.0, peer.peak_kib / 1024.0,
                    "curl");

  // The paced reply: each delta's delay behind its piece, beside a plain reader's.
  Road paced = Road::start(true);
  status.listen_addr = "http://" + paced.address;
  status.pid = static_cast<std::uint32_t>(paced.pid);
  auto paced_target = target_from_status(status);
  auto paced_conversation = workbench->store().create_conversation("gemini-3.8-flash", std::nullopt, "1024x1024");
  if (paced.address.empty() || !paced_target || !paced_conversation ||
      !workbench->refresh_catalogs(*paced_target, kKey)) {
    std::fprintf(stderr, "workbench bench: the paced relay and router did not start\n");
    paced.finish();
    return 1;
  }
  TimingSink timing;
  auto paced_sent = workbench->send({paced_conversation->id, "讲一个很长的故事", false, std::nullopt}, *paced_target,
                                    kKey, timing);
  const std::vector<std::int64_t> page_sent = paced.finish();
  const auto page = delays(page_sent, timing.arrivals);
  // The plain reader against a fresh relay, so that its send instants are its own.
  Road again = Road::start(true);
  const std::vector<Clock::time_point> read = socket_read(again.address);
  const auto plain = delays(again.finish(), read);
  if (!paced_sent || !page || !plain) {
    std::fprintf(stderr, "workbench bench: the paced reply did not pair pieces and deltas (%zu pieces, %zu deltas, "
                 "%zu events read)\n", page_sent.size(), timing.arrivals.size(), read.size());
    return 1;
  }
  std::printf("workbench: %zu pieces %lld ms apart, from leaving the relay to reaching the page\n", kPacedPieces,
              static_cast<long long>(kPace.count()));
  std::printf("  %-34s %10.2f ms  plain reader %.2f ms (worst %.2f ms, plain reader %.2f ms)\n", "chat delta delay, median",
              page->first, plain->first, page->second, plain->second);
  bench::result_row("workbench chat delta delay, median", "ms", page->first, plain->first, "plain reader");
  bench::result_row("workbench chat delta delay, worst of 60", "ms", page->second, plain->second, "plain reader");
  return 0;
}
