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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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
[[noreturn]] void serve(int ready, int stop) {
  testing::WorkbenchRoad road(std::string(kKey), 4);
  road.accounts->set_catalogs({std::begin(sandbox::kCatalogIds), std::end(sandbox::kCatalogIds)},
                              {std::begin(sandbox::kImageCatalogIds), std::end(sandbox::kImageCatalogIds)});
  road.accounts->set_chat_script(reply_pieces());
  road.accounts->set_chat_pace(std::chrono::milliseconds(0));
  const std::string line = road.address + "\n";
  if (::write(ready, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  char byte;
  while (::read(stop, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : ".";
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t road = ::fork();
  if (road < 0) return 1;
  if (road == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    serve(ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  std::string address;
  for (char c; ::read(ready[0], &c, 1) == 1 && c != '\n';) address += c;
  auto finish = [&](int code) {
    ::close(stop[1]);
    ::waitpid(road, nullptr, 0);
    return code;
  };
  if (address.empty()) {
    std::fprintf(stderr, "workbench bench: the relay and router did not start\n");
    return finish(1);
  }

  desktop::RouterStatus status;
  status.state = "desktop_owned";
  status.listen_addr = "http://" + address;
  status.pid = static_cast<std::uint32_t>(road);
  auto target = target_from_status(status);
  const std::filesystem::path data = dir / "workbench-bench";
  std::filesystem::remove_all(data);
  auto opened = Workbench::open(WorkbenchPaths::from_data_dir(data), nullptr);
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
  return finish(0);
}
