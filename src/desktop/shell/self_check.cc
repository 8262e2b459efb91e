/*
 * Recognises the two verification flags and, for the handshake one, starts an embedded manager and
 * compares what it reports with the build constants. verify_manager_handshake makes a fresh
 * directory, runs an I/O context on two threads, creates the client and passes it to
 * check_handshake. The client must be released before the threads can be joined, and they are
 * joined before the directory is removed. A failure comes back as a text, and an empty expected
 * value means success.
 */
#include "desktop/shell/self_check.h"

#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "common/random.h"
#include "contract/protocol_records.h"
#include "desktop/shell/embedded_manager.h"
#include "desktop/shell/endpoints.h"
#include "desktop/state/build.h"

namespace quorlane::desktop::shell {

Entry entry_mode(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  for (auto [flag, mode] : {std::pair{kVerifyAppStartup, EntryMode::VerifyAppStartup},
                            std::pair{kVerifyManagerHandshake, EntryMode::VerifyManagerHandshake}}) {
    if (args.front() != flag) continue;
    // A flag is accepted only when it stands alone: {"--verify-app-startup", "x"} yields
    // TooManyArguments with the flag kept, while {"x", "--verify-app-startup"} matches nothing and
    // yields Run.
    return {args.size() > 1 ? EntryMode::TooManyArguments : mode, flag};
  }
  return {};
}

std::string app_startup_success_line() { return "verified application startup initialization"; }

std::string handshake_success_line() {
  return "verified manager handshake version=" + std::string(build::kVersion) +
         " deployment_id=" + std::string(build::kDeploymentId) +
         " protocol=" + std::string(build::kManagementProtocol) +
         " target=" + std::string(build::kHandshakeTarget) + " triple=" + std::string(build::kTarget);
}

std::expected<void, std::string> check_handshake(ManagerClient& client, std::chrono::milliseconds timeout) {
  PendingReply pending = client.submit("manager.info", json::Value(json::Object{}));
  // The answer is waited for on a helper thread so that the time-out bounds the whole call; a
  // late answer fills the slot, which the helper still holds, and goes nowhere.
  auto answer = std::async(std::launch::async, [pending] { return ManagerClient::wait(pending); });
  if (answer.wait_for(timeout) != std::future_status::ready) {
    // A future from std::async waits for its task when it is destroyed, so returning with it here
    // would defeat the time-out. Moving it into a detached thread leaves that wait to the thread.
    std::thread([answer = std::move(answer)]() mutable { answer.wait(); }).detach();
    return std::unexpected("embedded manager handshake timed out");
  }
  auto info = decode<contract::protocol::ManagerInfoResult>(answer.get());
  if (!info) return std::unexpected(info.error().text());
  const auto& v = info->value;
  if (v.target != build::kHandshakeTarget || v.deployment_id != build::kDeploymentId ||
      v.management_protocol_version != build::kManagementProtocol || v.version != build::kVersion) {
    return std::unexpected(
        CommandError("SIDECAR_INVALID", "manager version or target does not match the desktop build").text());
  }
  return {};
}

std::expected<void, std::string> verify_manager_handshake(std::string temp_dir) {
  std::error_code ec;
  std::filesystem::path base = temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(temp_dir);
  auto id = random::uuid_v4();
  if (ec || !id) return std::unexpected("cannot create verification directory");
  const std::filesystem::path dir = base / (std::string(kHandshakeDirPrefix) + *id);
  // mkdir fails on a path that already exists, so the directory removed at the end is one that
  // this call made.
  if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected("cannot create verification directory");

  std::expected<void, std::string> result;
  {
    boost::asio::io_context io;
    // The threads start before the client exists; without the guard, io.run() could find no work
    // and return at once.
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto endpoints = current_endpoints();
    if (!endpoints) {
      result = std::unexpected(endpoints.error());
    } else {
      apply_origins(*endpoints);
      // The check says why it failed in its one line: the manager's diagnostics stay quiet.
      ClientOptions quiet;
      quiet.ring = contract::manager_diagnostics::ManagerDiagnosticRing([](std::string_view) {});
      ManagerClient client = embedded_manager(dir.string(), *endpoints, io, fs::Os::system(), std::move(quiet));
      result = check_handshake(client);
    }
    // Releasing the client lets its actor stop the manager; the runtime then runs dry.
    guard.reset();
    for (auto& t : threads) t.join();
  }
  // Reached with a failed result as well. Passing ec means that a failed removal neither throws
  // nor changes the result.
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace quorlane::desktop::shell
