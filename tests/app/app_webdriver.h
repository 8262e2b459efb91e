#pragma once
// The test build's desktop executable driven through WebKitWebDriver: started with the test
// automation switched on, and ended like any other quit.

#include <signal.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "app/app_fixture.h"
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
