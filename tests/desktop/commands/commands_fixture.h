#pragma once
// A real application for the command bodies: the set-up hook against the recording shell, the
// real embedded manager and router in a temporary data directory with a listen override on a
// free port, and the sandbox's enrollment service and relay over real TLS as its endpoints.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_fixture.h"
#include "desktop/app_log.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/app.h"
#include "sandbox/enrollment.h"
#include "sandbox/relay.h"
#include "../shell/fake_shell.h"

namespace quorlane::desktop::commands::testing {

using namespace quorlane::testing;

class CommandSite : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = pki_.write_files(dir_.path());
    const auto& files = files_;
    // The enrollment service is verified with the system's roots; the sandbox's root joins them.
    ASSERT_EQ(setenv("SSL_CERT_FILE", files.server_root.c_str(), 1), 0);
    auto made = sandbox::Enrollment::create({.issuer_certificate = sandbox::PemInput::text(pki_.issuer_pem()),
                                             .issuer_key = sandbox::PemInput::text(pki_.issuer_key_pem()),
                                             .client_root = sandbox::PemInput::text(pki_.root_pem()),
                                             .enrollment_origin = {},
                                             .relay_origin = {}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    enrollment_ = *made;
    sandbox::HttpsServerConfig config{.server_chain = sandbox::PemInput::text(pki_.server().certificate_pem),
                                      .server_key = sandbox::PemInput::text(pki_.server().key_pem),
                                      .client_roots = {},
                                      .client_certificates = false};
    auto service = sandbox::HttpsServer::start(config, sandbox::enrollment_handler(enrollment_));
    ASSERT_TRUE(service.has_value()) << service.error().message;
    service_ = std::move(*service);
    config.client_roots = sandbox::PemInput::text(pki_.root_pem());
    config.client_certificates = true;
    auto relay = sandbox::start_relay(config, enrollment_, accounts_);
    ASSERT_TRUE(relay.has_value()) << relay.error().message;
    relay_ = std::move(*relay);
    enrollment_origin_ = "https://127.0.0.1:" + std::to_string(service_->port());
    relay_origin_ = "https://127.0.0.1:" + std::to_string(relay_->port());
    enrollment_->set_origins(enrollment_origin_, relay_origin_);

    std::filesystem::create_directories(data());
    std::ofstream(data() / "listen-override.json")
        << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port_ << "\"}";
    std::map<std::string, std::string> vars{{"HOME", (dir_ / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
                                            {"QUORLANE_DESKTOP_DATA_DIR", data().string()}};
    auto built = shell::build_app(dir_ / "quorlane-desktop", [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(built.has_value()) << built.error();
    shell::AppConfig app_config = std::move(*built);
    app_config.endpoints = {enrollment_origin_, relay_origin_, pki_.root_pem(), pki_.server().root_pem, "", "", 0};
    prepare();
    threads_before_app_ = thread_count();
    app_ = std::make_unique<shell::App>(std::move(app_config));
    auto setup = app_->setup(shell_);
    ASSERT_TRUE(setup.has_value()) << setup.error();
  }

  // The start-up router task is let finish first: the manager's session would otherwise still be
  // starting the router while the process ends.
  void TearDown() override {
    if (app_ && app_->state() != nullptr && !state().manager.startup_error()) {
      wait_until([&] { return listening() && !state().lifecycle->operation_running(); }, std::chrono::seconds(15));
    }
    app_.reset();
    // The manager's sessions run on detached threads that end once their current request has
    // been answered; the process must not end under them.
    wait_until([&] { return thread_count() <= threads_before_app_; }, std::chrono::seconds(5));
  }

  static std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }

  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Runs before the application is set up, the data directory in place.
  virtual void prepare() {}

  // One command through the dispatcher's entry, its reply awaited while the main loop runs.
  shell::InvokeResult invoke(std::string command, json::Object args = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto slot = std::make_shared<std::optional<shell::InvokeResult>>();
    auto mutex = std::make_shared<std::mutex>();
    shell::Invocation invocation{std::move(command), json::Value(std::move(args)),
                                 [slot, mutex](shell::InvokeResult r) {
                                   std::lock_guard lock(*mutex);
                                   *slot = std::move(r);
                                 }};
    if (!commands::dispatch(*app_, shell_, invocation)) return {false, json::Value("unknown")};
    const bool answered = wait_until(
        [&] {
          shell_.run_posted();
          std::lock_guard lock(*mutex);
          return slot->has_value();
        },
        limit);
    if (!answered) return {false, json::Value("no reply")};
    std::lock_guard lock(*mutex);
    return std::move(**slot);
  }

  const shell::AppState& state() const { return *app_->state(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path credentials() const { return data() / "credentials.json"; }

  // The application log's records of `event`, oldest first.
  std::vector<app_log::AppLogRecord> records(std::string_view event) const {
    app_log::flush();
    std::vector<app_log::AppLogRecord> found;
    for (auto& r : app_log::recent(200)) {
      if (r.event == event) found.push_back(std::move(r));
    }
    return found;
  }

  TestPki pki_;
  PemPaths files_;
  std::size_t threads_before_app_ = 0;
  TempDir dir_;
  std::uint16_t port_ = free_port();
  std::shared_ptr<sandbox::ModelAccounts> accounts_ = std::make_shared<sandbox::ModelAccounts>();
  std::shared_ptr<sandbox::Enrollment> enrollment_;
  std::unique_ptr<sandbox::HttpsServer> service_;
  std::unique_ptr<sandbox::HttpsServer> relay_;
  std::string enrollment_origin_;
  std::string relay_origin_;
  FakeShell shell_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace quorlane::desktop::commands::testing
