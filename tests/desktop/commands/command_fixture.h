#pragma once
// A running application for the command tests: temporary data and XDG directories, a listen
// override on a free port, the recording shell, the real embedded manager, and the dispatcher
// installed as the application's command handler. `call` plays the page: it invokes through
// the shell's entry and waits for the answer, running what the application posts to the main
// loop meanwhile. A session may also bring the sandbox's enrollment service and relay over real
// TLS as its endpoints (`CommandSite` is the test fixture for that).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../shell/fake_shell.h"
#include "app/app_fixture.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/app.h"
#include "desktop/state/app_log.h"
#include "platform/autostart.h"
#include "support/process.h"
#include "support/sandbox_services.h"

namespace quorlane::testing {

struct SessionOptions {
  // Replaces the default endpoints (nothing listens on 127.0.0.1:9); unused with `sandbox`.
  std::optional<desktop::shell::Endpoints> endpoints;
  // Starts the sandbox's services and points the application at them.
  bool sandbox = false;
  // The API keys the sandbox's relay knows.
  std::vector<std::string> relay_keys;
  // Sets the application up against the shell.
  bool set_up = true;
  // Waits after set-up for the start-up router task; otherwise teardown waits for it.
  bool wait_for_router = true;
  // Runs with the data directory in place, before the application is built.
  std::function<void(const std::filesystem::path& data)> prepare;
};

struct CommandSession {
  TempDir dir;
  TestPki pki;
  std::uint16_t port = free_port();
  // Declared before the application: the services outlive it.
  std::optional<SandboxServices> sandbox;
  FakeShell shell;
  std::unique_ptr<desktop::shell::App> app;

  explicit CommandSession(std::optional<desktop::shell::Endpoints> endpoints = std::nullopt, bool set_up = true)
      : CommandSession(plain(std::move(endpoints), set_up)) {}

  explicit CommandSession(SessionOptions options) {
    if (options.sandbox) sandbox.emplace(pki, dir.path(), options.relay_keys);
    std::filesystem::create_directories(data());
    std::ofstream(data() / "listen-override.json")
        << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port << "\"}";
    if (options.prepare) options.prepare(data());
    if (sandbox) {
      endpoints_ = {sandbox->enrollment_origin, sandbox->relay_origin, pki.root_pem(), pki.server().root_pem,
                    "", "", 0};
    } else {
      endpoints_ = options.endpoints.value_or(desktop::shell::Endpoints{
          "https://127.0.0.1:9", "https://127.0.0.1:9", pki.root_pem(), pki.server().root_pem, "", "", 0});
    }
    build();
    if (!options.set_up) return;
    set_up_app(options.wait_for_router);
  }
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  ~CommandSession() { end(); }

  // The application ended and started again on the same data, as after a change that takes
  // effect on the next start (a listen override): its router stopped first, as the application
  // does before it restarts; only what it stored is kept. The router's start is not waited for.
  // The stop's answer.
  desktop::shell::InvokeResult restart() {
    // The start-up router task is over once the router runs; the stop leaves nothing to wait for.
    router_waited_ = router_started();
    auto stopped = call("router_stop");
    end();
    build();
    set_up_app(false);
    return stopped;
  }

  // Waits until the start-up router task has started the router and released the gate.
  bool router_started() {
    return wait_until(
        [&] {
          const auto snapshot = app->state()->scheduler.snapshot();
          return snapshot.status && snapshot.status->state == "desktop_owned" &&
                 !app->state()->lifecycle->operation_running();
        },
        std::chrono::seconds(30));
  }

  // Whether something accepts connections on the listen address.
  bool listening() const {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  const desktop::shell::AppState& state() const { return *app->state(); }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path credentials() const { return data() / "credentials.json"; }
  std::filesystem::path log_path() const { return data() / "quorlane-logs/app.log"; }
  // The application log as written so far.
  std::string log() const {
    desktop::app_log::flush();
    return read_text(log_path());
  }
  // The application log's records of `event`, oldest first.
  std::vector<desktop::app_log::AppLogRecord> records(std::string_view event) const {
    desktop::app_log::flush();
    std::vector<desktop::app_log::AppLogRecord> found;
    for (auto& r : desktop::app_log::recent(200)) {
      if (r.event == event) found.push_back(std::move(r));
    }
    return found;
  }

  // Invokes `command` and returns the answer's index; see `answer_of`.
  std::size_t invoke(std::string command, json::Value args = json::Object{}) {
    std::size_t index = invocations_++;
    shell.invoke(std::move(command), std::move(args));
    return index;
  }
  // Waits for answer `index`, running posted tasks; nothing after `timeout` (a quiet machine's
  // figure, times the time factor).
  std::optional<desktop::shell::InvokeResult> answer_of(std::size_t index,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
      shell.run_posted();
      if (auto a = shell.answer(index)) return a;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  desktop::shell::InvokeResult call(std::string command, json::Value args = json::Object{}) {
    auto a = answer_of(invoke(std::move(command), std::move(args)));
    if (!a) return {false, json::Value("no answer")};
    return *a;
  }
  // The device's identity phase ("connected", ...), or the error that answered.
  std::string phase() {
    auto r = call("identity_status");
    const json::Value* phase = r.ok ? r.value.find("phase") : nullptr;
    return phase && phase->is_string() ? phase->as_string() : "error " + json::write(r.value);
  }

  // With the sandbox: logs the device in and approves it on the service's page, as a browser
  // would.
  void log_in() { approve_login(begin_login()); }

  // The login's start; its verification address.
  std::string begin_login() {
    auto started = call("identity_connect");
    EXPECT_TRUE(started.ok) << json::write(started.value);
    const json::Value* uri = started.ok ? started.value.find("verification_uri") : nullptr;
    return uri && uri->is_string() ? uri->as_string() : std::string();
  }

  // Approves the login at `uri` and waits until the device is connected.
  void approve_login(const std::string& uri) {
    ASSERT_FALSE(uri.empty());
    const std::vector<std::string> curl = {"curl", "-sS", "--max-time", "30", "--cacert",
                                           sandbox->files.server_root.string(), "-X", "POST", uri};
    auto approved = run_process(curl);
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    ASSERT_TRUE(wait_until([&] { return phase() == "connected"; }, std::chrono::seconds(90))) << phase();
  }

  // The same with the argument object as text, read with the dispatcher's limits.
  desktop::shell::InvokeResult call_text(std::string command, std::string_view args_text) {
    auto slot = std::make_shared<std::optional<desktop::shell::InvokeResult>>();
    auto mutex = std::make_shared<std::mutex>();
    const std::string name = command;
    bool known = desktop::commands::dispatch_text(*app, shell, std::move(command), args_text,
                                                  [slot, mutex](desktop::shell::InvokeResult r) {
                                                    std::lock_guard lock(*mutex);
                                                    *slot = std::move(r);
                                                  });
    if (!known) return {false, json::Value(desktop::shell::unknown_command_text(name))};
    auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
    for (;;) {
      shell.run_posted();
      {
        std::lock_guard lock(*mutex);
        if (*slot) return **slot;
      }
      if (std::chrono::steady_clock::now() > until) return {false, json::Value("no answer")};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static SessionOptions plain(std::optional<desktop::shell::Endpoints> endpoints, bool set_up) {
    SessionOptions options;
    options.endpoints = std::move(endpoints);
    options.set_up = set_up;
    return options;
  }

  void build() {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
                                            {"QUORLANE_DESKTOP_DATA_DIR", data().string()}};
    auto built = desktop::shell::build_app(dir / "quorlane-desktop",
                                           [vars](std::string_view name) -> std::optional<std::string> {
                                             auto it = vars.find(std::string(name));
                                             if (it == vars.end()) return std::nullopt;
                                             return it->second;
                                           });
    if (!built) throw std::runtime_error(built.error());
    built->endpoints = endpoints_;
    built->commands = desktop::commands::dispatch;
    built->autostart = platform::xdg_autostart;
    app = std::make_unique<desktop::shell::App>(std::move(*built));
  }

  void set_up_app(bool wait_for_router) {
    auto ready = app->setup(shell);
    if (!ready) throw std::runtime_error(ready.error());
    set_up_ = true;
    router_waited_ = false;
    if (wait_for_router) {
      // Tests begin once the start-up router task is done: what they check is then theirs alone.
      if (!router_started()) throw std::runtime_error("the start-up router task did not finish");
      router_waited_ = true;
    }
  }

  // The application's own teardown waits for the manager's sessions and the router thread. The
  // start-up router task is let finish first where the test did not wait for it: the manager's
  // session would otherwise still be starting the router while the application goes.
  void end() {
    if (set_up_ && !router_waited_ && app->state() != nullptr && !state().manager.startup_error()) {
      wait_until([&] { return listening() && !state().lifecycle->operation_running(); }, std::chrono::seconds(15));
    }
    app.reset();
    set_up_ = false;
  }

  desktop::shell::Endpoints endpoints_;
  std::size_t invocations_ = 0;
  bool set_up_ = false;
  bool router_waited_ = false;
};

// A test fixture: a session with the sandbox's services, begun without waiting for the router.
// `prepare` runs with the data directory in place, before the application is built.
class CommandSite : public ::testing::Test, public CommandSession {
 protected:
  explicit CommandSite(std::function<void(const std::filesystem::path& data)> prepare = {})
      : CommandSession(with_sandbox(std::move(prepare))) {}

 private:
  static SessionOptions with_sandbox(std::function<void(const std::filesystem::path& data)> prepare) {
    SessionOptions options;
    options.sandbox = true;
    options.wait_for_router = false;
    options.prepare = std::move(prepare);
    return options;
  }
};

}  // namespace quorlane::testing
