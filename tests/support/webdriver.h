#pragma once
// A small W3C WebDriver client for WebKitWebDriver, so tests drive the real page of the real
// application: the driver starts the program (with QUORLANE_TEST_AUTOMATION=1 in its
// environment the test build hands its main webview to the session), and the test runs
// scripts in the page, navigates and reads where the page is. Requests go through curl.

#include <chrono>
#include <cstdint>
#include <expected>
#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/process.h"

namespace quorlane::testing {

class WebDriver {
 public:
  // Starts WebKitWebDriver on `port` and waits until it answers "/status".
  static std::expected<std::unique_ptr<WebDriver>, std::string> start(std::uint16_t port);
  ~WebDriver();

  // A new session running `binary` with `args`; the session's id.
  std::expected<std::string, std::string> new_session(const std::string& binary,
                                                      const std::vector<std::string>& args);
  void delete_session();

  // "Execute Script": the script's return value.
  std::expected<json::Value, std::string> execute(const std::string& script);
  // "Element Send Keys" to the first element `selector` (CSS) finds; for a file input, `text`
  // is the path of the file it is given, as a user's choice in its file chooser would. Under
  // automation WebKit answers a page's file chooser itself from this instead of showing one.
  std::expected<void, std::string> send_keys(const std::string& selector, const std::string& text);
  // "Navigate To"; an error text when the driver reported one.
  std::expected<void, std::string> navigate(const std::string& url);
  std::expected<std::string, std::string> current_url();
  // The program the driver started (its first child), or 0.
  pid_t browser_pid() const;
  // A command through the page's own `window.quorlane.invoke` with `args` (a JavaScript object
  // literal): {"ok": true, "value": result} or {"ok": false, "value": what was thrown}, as JSON
  // text; empty when nothing came within `limit` (a quiet machine's figure, times the time factor).
  std::string invoke(const std::string& command, const std::string& args = "{}",
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  explicit WebDriver(std::uint16_t port, std::unique_ptr<SpawnedProcess> driver)
      : port_(port), driver_(std::move(driver)) {}
  // One request; the answer's "value" member, or the driver's error text.
  std::expected<json::Value, std::string> request(const std::string& method, const std::string& path,
                                                  const json::Value* body);

  std::uint16_t port_;
  std::unique_ptr<SpawnedProcess> driver_;
  std::string session_;
};

}  // namespace quorlane::testing
