/*
 * Starts WebKitWebDriver as a child process and talks to it over loopback HTTP, with one curl run
 * per request. Everything sent goes through request(), which reduces an answer to its "value"
 * member or an error text. new_session() stores the id that the page calls put in their paths, so
 * it has to come before them; start() alone opens no session. invoke() has the page park a
 * promise's outcome in a window variable, then polls for it.
 */
#include "support/webdriver.h"

#include <fstream>
#include <thread>

#include "support/time_factor.h"

namespace quorlane::testing {

std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(std::uint16_t port) {
  // Its output and the driven program's (which inherits it) go to the test's own: a pipe that
  // nobody reads during the session would stop the program at its 64 KiB'th byte.
  auto driver = std::make_unique<SpawnedProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
      SpawnedProcess::Options{.search_path = true});
  if (!driver->started()) return std::unexpected("WebKitWebDriver did not start: " + driver->error());
  // The client owns the process from here on, so giving up below destroys both. The constructor is
  // private, which rules out make_unique.
  std::unique_ptr<WebDriver> client(new WebDriver(port, std::move(driver)));
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the driver listens, curl fails to connect; that counts as "not yet" and not as an
    // error.
    if (client->request("GET", "/status", nullptr)) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected("WebKitWebDriver does not answer");
}

WebDriver::~WebDriver() {
  // Runs before the members are destroyed, so driver_ still exists while the session is being
  // ended.
  if (!session_.empty()) delete_session();
}

std::expected<json::Value, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                           const json::Value* body) {
  // A new session starts the whole program; nothing else takes that long.
  static const std::string max_time = std::to_string(scaled(std::chrono::seconds(30)).count() / 1000);
  // The limit is in whole seconds: a factor of 1.5 makes 45000 ms, passed as "45".
  std::vector<std::string> argv{"curl", "-sS", "--max-time", max_time, "-X", method,
                                "http://127.0.0.1:" + std::to_string(port_) + path};
  if (body != nullptr) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", json::write(*body)});
  }
  const ProcessResult r = run_process(argv);
  // Without --fail, curl exits with 0 on an HTTP error status too, so the driver's own error
  // answers get past this check and are recognised below by their "error" member.
  if (r.exit_code != 0) return std::unexpected("curl: " + r.err);
  auto answer = json::parse(r.out);
  if (!answer || !answer->is_object()) return std::unexpected("not a WebDriver answer: " + r.out);
  const json::Value* value = answer->find("value");
  if (value == nullptr) return std::unexpected("no value: " + r.out);
  if (value->is_object() && value->find("error") != nullptr) {
    const json::Value* message = value->find("message");
    return std::unexpected(value->find("error")->as_string() + ": " +
                           (message && message->is_string() ? message->as_string() : std::string()));
  }
  return *value;
}

std::expected<std::string, std::string> WebDriver::new_session(const std::string& binary,
                                                               const std::vector<std::string>& args) {
  json::Array arg_values;
  for (const std::string& a : args) arg_values.emplace_back(a);
  json::Value options = json::Object{};
  options.set("binary", binary);
  options.set("args", std::move(arg_values));
  json::Value match = json::Object{};
  match.set("webkitgtk:browserOptions", std::move(options));
  json::Value capabilities = json::Object{};
  capabilities.set("alwaysMatch", std::move(match));
  json::Value body = json::Object{};
  body.set("capabilities", std::move(capabilities));
  auto value = request("POST", "/session", &body);
  if (!value) return std::unexpected(value.error());
  const json::Value* id = value->find("sessionId");
  if (id == nullptr || !id->is_string()) return std::unexpected("no session id");
  // Set only once the id has proved to be a string; a failed call leaves the earlier value, and
  // the destructor acts on whatever is here.
  session_ = id->as_string();
  return session_;
}

void WebDriver::delete_session() {
  (void)request("DELETE", "/session/" + session_, nullptr);
  // Cleared whatever the driver answered, so the destructor does not send a second DELETE.
  session_.clear();
}

std::expected<json::Value, std::string> WebDriver::execute(const std::string& script) {
  json::Value body = json::Object{};
  body.set("script", script);
  // The WebDriver standard requires this array even when the script takes no arguments.
  body.set("args", json::Array{});
  return request("POST", "/session/" + session_ + "/execute/sync", &body);
}

std::expected<void, std::string> WebDriver::send_keys(const std::string& selector, const std::string& text) {
  json::Value find = json::Object{};
  find.set("using", json::Value(std::string("css selector")));
  find.set("value", selector);
  auto found = request("POST", "/session/" + session_ + "/element", &find);
  if (!found) return std::unexpected(found.error());
  // WebDriver names an element reference by this one fixed member.
  const json::Value* id = found->find("element-6066-11e4-a52e-4f735466cecf");
  if (id == nullptr || !id->is_string()) return std::unexpected("no element " + selector);
  json::Value keys = json::Object{};
  keys.set("text", text);
  auto sent = request("POST", "/session/" + session_ + "/element/" + id->as_string() + "/value", &keys);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<void, std::string> WebDriver::navigate(const std::string& url) {
  json::Value body = json::Object{};
  body.set("url", url);
  auto r = request("POST", "/session/" + session_ + "/url", &body);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::current_url() {
  auto r = request("GET", "/session/" + session_ + "/url", nullptr);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("the URL is no string");
  return r->as_string();
}

}  // namespace quorlane::testing

namespace quorlane::testing {

pid_t WebDriver::browser_pid() const {
  const std::string pid = std::to_string(driver_->pid());
  // The kernel lists children per thread; this reads those of the driver's main thread, separated
  // by spaces.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  long child = 0;
  // An empty or unreadable list fails the extraction and gives 0.
  return children >> child ? static_cast<pid_t>(child) : 0;
}

std::string WebDriver::invoke(const std::string& command, const std::string& args, std::chrono::milliseconds limit) {
  // The command is written as a JSON string, which escapes its quotes, while `args` is pasted in
  // as JavaScript source. Resetting the variable first keeps an earlier call's answer from being
  // taken for this one. A command that resolves to undefined yields {"ok":true}, since
  // JSON.stringify drops such members.
  const std::string start = "window.__answer = null; window.quorlane.invoke(" + json::write(json::Value(command)) +
                            ", " + args +
                            ").then(v => { window.__answer = JSON.stringify({ok: true, value: v}); },"
                            " e => { window.__answer = JSON.stringify({ok: false, value: e}); }); return 0;";
  if (!execute(start)) return {};
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    auto v = execute("return window.__answer;");
    // The variable stays null until the promise settles, so anything but a non-empty string means
    // another round.
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
    // Checked after the look, so even a zero limit reads the variable once.
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorlane::testing
