#pragma once
// The test build's desktop executable driven through WebKitWebDriver: started with the test
// automation switched on, and ended like any other quit.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <expected>
#include <memory>
#include <string>

#include "app/app_fixture.h"
#include "support/process.h"
#include "support/webdriver.h"

namespace quorlane::testing {

// A driver whose session runs `app` (with no arguments).
inline std::expected<std::unique_ptr<WebDriver>, std::string> drive_app(const std::string& app) {
  ::setenv("QUORLANE_TEST_AUTOMATION", "1", 1);
  auto driver = WebDriver::start(free_port());
  ::unsetenv("QUORLANE_TEST_AUTOMATION");
  if (!driver) return std::unexpected(driver.error());
  auto session = (*driver)->new_session(app, {});
  if (!session) return std::unexpected(session.error());
  return driver;
}

// A command through the page's own bridge: {"ok", "value"}, or the text "no answer".
inline json::Value invoke_in_page(WebDriver& driver, const std::string& command, const std::string& args = "{}") {
  return json::parse(driver.invoke(command, args, std::chrono::seconds(90))).value_or(json::Value("no answer"));
}

inline bool answered_ok(const json::Value& answer) {
  const json::Value* flag = answer.find("ok");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// What a script run in the page returns: its text, or empty when it returns anything else.
inline std::string page_text(WebDriver& driver, const std::string& script) {
  auto v = driver.execute(script);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Whether a script run in the page returns true.
inline bool page_holds(WebDriver& driver, const std::string& script) {
  auto v = driver.execute(script);
  return v && v->is_bool() && v->as_bool();
}

// Through the page's bridge: the device logged in (the verification approved on the sandbox's
// enrollment service, whose server root is `server_root`, as a browser would), the router
// started and `api_key` saved. What went wrong, or empty.
inline std::string sign_in_through_page(WebDriver& driver, const std::filesystem::path& server_root,
                                        const std::string& api_key) {
  using namespace std::chrono_literals;
  auto phase = [&] {
    const json::Value status = invoke_in_page(driver, "identity_status");
    const json::Value* value = status.find("value");
    const json::Value* p = value != nullptr ? value->find("phase") : nullptr;
    return p != nullptr && p->is_string() ? p->as_string() : std::string();
  };
  if (!wait_until([&] { return answered_ok(invoke_in_page(driver, "identity_status")); }, 60s)) {
    return "identity_status does not answer";
  }
  const json::Value connect = invoke_in_page(driver, "identity_connect");
  const json::Value* started = connect.find("value");
  const json::Value* uri = started != nullptr ? started->find("verification_uri") : nullptr;
  if (!answered_ok(connect) || uri == nullptr || !uri->is_string()) return "identity_connect: " + json::write(connect);
  const ProcessResult approved = run_process(
      {"curl", "-sS", "--max-time", "30", "--cacert", server_root.string(), "-X", "POST", uri->as_string()});
  if (approved.exit_code != 0) return "the approval failed: " + approved.err;
  if (!wait_until([&] { return phase() == "connected"; }, 90s)) return "the device is not connected";
  const json::Value router = invoke_in_page(driver, "router_start", R"({"owner":"desktop"})");
  if (!answered_ok(router)) return "router_start: " + json::write(router);
  const json::Value key = invoke_in_page(driver, "save_credential", "{\"apiKey\":" + json::write(json::Value(api_key)) + "}");
  if (!answered_ok(key)) return "save_credential: " + json::write(key);
  return {};
}

// The application outlives its session: it is asked to quit with SIGTERM. Whether it ended.
inline bool quit_driven_app(const WebDriver& driver) {
  const pid_t app = driver.browser_pid();
  if (app <= 0 || ::kill(app, SIGTERM) != 0) return false;
  return wait_until(
      [&] {
        return ::kill(app, 0) != 0 ||
               read_text("/proc/" + std::to_string(app) + "/stat").find(") Z") != std::string::npos;
      },
      std::chrono::seconds(20));
}

}  // namespace quorlane::testing
