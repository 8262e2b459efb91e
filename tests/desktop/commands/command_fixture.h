#pragma once
// A running application for the command tests: temporary data and XDG directories, a listen
// override on a free port, the recording shell, the real embedded manager, and the dispatcher
// installed as the application's command handler. `call` plays the page: it invokes through
// the shell's entry and waits for the answer, running what the application posts to the main
// loop meanwhile.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/app_fixture.h"
#include "desktop/app_log.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/app.h"
#include "../shell/fake_shell.h"

namespace quorlane::testing {

struct CommandSession {
  TempDir dir;
  TestPki pki;
  std::uint16_t port = free_port();
  FakeShell shell;
  std::unique_ptr<desktop::shell::App> app;

  // `endpoints` replaces the default (nothing listens on 127.0.0.1:9) when given.
  explicit CommandSession(std::optional<desktop::shell::Endpoints> endpoints = std::nullopt, bool set_up = true) {
    std::filesystem::create_directories(dir / "data");
    std::ofstream(dir / "data/listen-override.json")
        << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port << "\"}";
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
                                            {"QUORLANE_DESKTOP_DATA_DIR", (dir / "data").string()}};
    auto built = desktop::shell::build_app(dir / "quorlane-desktop",
                                           [vars](std::string_view name) -> std::optional<std::string> {
                                             auto it = vars.find(std::string(name));
                                             if (it == vars.end()) return std::nullopt;
                                             return it->second;
                                           });
    if (!built) throw std::runtime_error(built.error());
    built->endpoints = endpoints.value_or(desktop::shell::Endpoints{
        "https://127.0.0.1:9", "https://127.0.0.1:9", pki.root_pem(), pki.server().root_pem, "", "", 0});
    built->commands = desktop::commands::dispatch;
    app = std::make_unique<desktop::shell::App>(std::move(*built));
    if (set_up) {
      auto ready = app->setup(shell);
      if (!ready) throw std::runtime_error(ready.error());
    }
  }
  ~CommandSession() { app.reset(); }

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

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path log_path() const { return dir / "data/quorlane-logs/app.log"; }
  // The application log as written so far.
  std::string log() const {
    desktop::app_log::flush();
    return read_text(log_path());
  }

  // Invokes `command` and returns the answer's index; see `answer_of`.
  std::size_t invoke(std::string command, json::Value args = json::Object{}) {
    std::size_t index = invocations_++;
    shell.invoke(std::move(command), std::move(args));
    return index;
  }
  // Waits for answer `index`, running posted tasks; nothing after `timeout`.
  std::optional<desktop::shell::InvokeResult> answer_of(std::size_t index,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
  std::size_t invocations_ = 0;
};

}  // namespace quorlane::testing
