// A stand-in for a router process, for discovery tests with real processes and sockets.
//
//   manager_router_standin [--listen 127.0.0.1:PORT] [--version JSON] [--health STATUS]
//                          [--record FILE --record-json JSON [--self-manager] [--cli]]
//
// --listen        serve HTTP there: "/version" answers JSON (with @pid replaced by this
//                 process's pid; 404 without --version), "/health" {"status": STATUS} ("ok" by
//                 default), anything else 404; one request per connection
// --record        write a state record about this process: its pid, start time and executable
//                 (and, for a desktop record, its binary path; with --self-manager, this process
//                 as its manager too), then the members of --record-json over them. With --cli
//                 the record is a command-line record written as is with mode 0600 in a 0700
//                 directory; otherwise a desktop record.
// Prints "ready" once the record is written and the socket listens; runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "contract/process.h"
#include "manager/state.h"

namespace {

using namespace quorlane;

int fail(std::string_view message) {
  std::fprintf(stderr, "router stand-in: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

std::string replace_pid(std::string text) {
  const std::string pid = std::to_string(::getpid());
  for (auto at = text.find("@pid"); at != std::string::npos; at = text.find("@pid")) text.replace(at, 4, pid);
  return text;
}

void respond(int fd, int status, const std::string& body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  const std::string all = head + body;
  std::string_view rest = all;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, version, health = "ok", record_file, record_json = "{}";
  bool self_manager = false, cli = false, has_version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--self-manager") {
      self_manager = true;
      continue;
    }
    if (flag == "--cli") {
      cli = true;
      continue;
    }
    if (i + 1 >= argc) return fail("a flag needs a value");
    const std::string value = argv[++i];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--version") {
      version = replace_pid(value);
      has_version = true;
    } else if (flag == "--health") {
      health = value;
    } else if (flag == "--record") {
      record_file = value;
    } else if (flag == "--record-json") {
      record_json = value;
    } else {
      return fail("unknown flag");
    }
  }

  if (!record_file.empty()) {
    auto self = contract::process::inspect(::getpid());
    auto overrides = json::parse(record_json);
    if (!self || !overrides || !overrides->is_object()) return fail("cannot describe itself");
    json::Value record(json::Object{});
    record.set("pid", json::Value(self->pid));
    record.set("process_started_at", json::Value(self->started_at));
    record.set("process_executable", json::Value(self->executable));
    if (!cli) record.set("binary_path", json::Value(self->executable));
    if (self_manager) {
      record.set("manager_pid", json::Value(self->pid));
      record.set("manager_process_started_at", json::Value(self->started_at));
      record.set("manager_process_executable", json::Value(self->executable));
    }
    for (const json::Member& m : overrides->as_object()) record.set(m.key, m.value);
    const std::filesystem::path path(record_file);
    if (cli) {
      std::filesystem::create_directories(path.parent_path());
      ::chmod(path.parent_path().c_str(), 0700);
      if (!fs::atomic_replace(path, json::write(record), {}, quorlane::fs::Os::system())) return fail("cannot write the record");
    } else {
      auto state = manager::state::from_json(record);
      if (!state || !manager::state::write(path, *state, quorlane::fs::Os::system())) return fail("cannot write the record");
    }
  }

  int listener = -1;
  if (!listen.empty()) {
    const auto colon = listen.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
      return fail("cannot listen");
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  if (listener < 0) {
    for (;;) ::pause();
  }
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.starts_with("GET /version ") && has_version) {
      respond(fd, 200, version);
    } else if (head.starts_with("GET /health ")) {
      respond(fd, 200, json::write(json::Object{{"status", json::Value(health)}}));
    } else {
      respond(fd, 404, "{\"error\":\"not found\"}");
    }
    ::close(fd);
  }
}
