/*
 * Starts the server on port 0 and learns the real port from the line it prints when listening.
 * Failures are recorded with ADD_FAILURE rather than thrown, so the object still exists with port
 * 0 and the caller's test goes on.
 */
#include "support/openssl_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "support/process.h"

namespace quorlane::testing {

OpensslServer::OpensslServer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  server_ = std::make_unique<SpawnedProcess>(
      argv, SpawnedProcess::Options{.capture_output = true, .search_path = true});
  if (!server_->started()) {
    ADD_FAILURE() << "openssl s_server did not start: " << server_->error();
    return;
  }

  // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
  constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_ == 0) {
    // One deadline covers all lines together, so a chatty server cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = server_->read_line(left);
    if (!line) break;
    output += *line + "\n";
    if (line->starts_with(kAccept)) {
      port_ = static_cast<std::uint16_t>(std::atoi(line->c_str() + kAccept.size()));
    }
  }
  if (port_ == 0) ADD_FAILURE() << "openssl s_server did not listen:\n" << output;
}

OpensslServer::~OpensslServer() = default;  // the server is killed and reaped

}  // namespace quorlane::testing
