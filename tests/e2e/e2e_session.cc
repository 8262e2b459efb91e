#include "e2e/e2e_session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quorlane::testing::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string js(std::string_view text) { return json::write(json::Value(std::string(text))); }

std::size_t logged(const std::string& log, std::string_view event) {
  return count(log, "\"event\":\"" + std::string(event) + "\"");
}

// A line from the middle of a PEM block's base64 body: what a leak would show, whether the
// copy keeps the line breaks, escapes them in JSON or drops them.
std::string pem_line(const std::string& pem) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
    at = end + 1;
  }
  return lines.empty() ? pem : lines[lines.size() / 2];
}

// Whether the process has ended (a zombie its parent, the WebDriver, has not reaped yet counts).
bool process_ended(pid_t pid) {
  return ::kill(pid, 0) != 0 || read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

// Whether a TCP socket can take 127.0.0.1:`port`.
bool port_free(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

std::string window_id(const std::string& name) {
  const ProcessResult info = run_process({"xwininfo", "-name", name});
  std::smatch m;
  return info.exit_code == 0 && std::regex_search(info.out, m, std::regex("Window id: (0x[0-9a-f]+)")) ? m[1].str()
                                                                                                     : std::string();
}


// The agents' files of a user who set them up by hand: Claude Code's settings and Codex's
// configuration from the test data (the user's own keys, a commented TOML with unknown tables;
// Codex logs in another way, so it has no auth.json), and opencode's JSONC with comments and
// trailing commas, a provider of the user's own and no model chosen.
constexpr std::string_view kClaudeFixture = "claude-settings-hooks.json";
constexpr std::string_view kCodexFixture = "codex-config.toml";
constexpr std::string_view kOpencodeJsonc = R"(// opencode, set up by hand
{
  "$schema": "https://opencode.ai/config.json",
  /* picked in the TUI */
  "theme": "tokyonight",
  "autoupdate": false,
  "provider": {
    "ollama": {
      "npm": "@ai-sdk/openai-compatible",
      "options": { "baseURL": "http://localhost:11434/v1" }, // local models
      "models": { "llama3.2": {}, },
    },
  },
  "mcp": {
    "files": { "type": "local", "command": ["npx", "files-mcp"], "enabled": true, },
  },
  "instructions": ["CONTRIBUTING.md", "docs/*.md",],
}
)";
// The same document without its comments.
constexpr std::string_view kOpencodeValues =
    R"({"$schema": "https://opencode.ai/config.json", "theme": "tokyonight", "autoupdate": false,)"
    R"( "provider": {"ollama": {"npm": "@ai-sdk/openai-compatible", "options": {"baseURL": "http://localhost:11434/v1"},)"
    R"( "models": {"llama3.2": {}}}}, "mcp": {"files": {"type": "local", "command": ["npx", "files-mcp"], "enabled": true}},)"
    R"( "instructions": ["CONTRIBUTING.md", "docs/*.md"]})";
// The models the form picks, from the relay's catalog.
constexpr std::string_view kClaudeModel = "claude-sandbox-sonnet";
constexpr std::string_view kCodexModel = "gpt-sandbox-large";
constexpr std::string_view kOpencodeModel = "sandbox-coder";

fs::path agent_fixture(std::string_view name) { return fs::path(QUORLANE_TEST_DATA_DIR) / "agent" / name; }

std::optional<std::string> file_or_absent(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_text(path);
}

// A JSON document in the system's compact form: members sorted, no white space, one line feed.
std::string compact(const json::Value& value) { return json::write(value, {.sort_keys = true}) + "\n"; }

std::optional<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::string toml_text(const toml::table& table) {
  std::ostringstream out;
  out << table;
  return out.str();
}

// A text member at a dotted path of a JSON document ("" when there is none).
std::string member(const json::Value& document, std::initializer_list<std::string_view> path) {
  const json::Value* at = &document;
  for (std::string_view key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (at == nullptr) return {};
  }
  return at->is_string() ? at->as_string() : std::string();
}

}  // namespace

Session::Session(Programs programs) : programs_(std::move(programs)) {
  sandbox_ = std::make_unique<SandboxServices>(home_.pki(), home_.dir().path(), std::vector<std::string>{std::string(kApiKey)});
  home_.set_origins(sandbox_->enrollment_origin, sandbox_->relay_origin);
  // The save dialog opens in the user's download directory.
  fs::create_directories(home_.dir() / "home/.config");
  fs::create_directories(home_.dir() / "home/Downloads");
  std::ofstream(home_.dir() / "home/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  // The user's coding agents, configured by hand before the first launch.
  const fs::path home = home_.dir() / "home";
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  fs::create_directories(home / ".config/opencode");
  fs::copy_file(agent_fixture(kClaudeFixture), home / ".claude/settings.json");
  fs::copy_file(agent_fixture(kCodexFixture), home / ".codex/config.toml");
  std::ofstream(home / ".config/opencode/opencode.jsonc") << kOpencodeJsonc;
  bundle_dir_ = home_.dir() / "bundle";
  watcher_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{programs_.sni_watcher},
                                              SpawnedProcess::Options{.capture_output = true});
  if (watcher_->read_line(10s) != "ready") watcher_.reset();
}

Session::~Session() {
  if (driver_) {
    const pid_t pid = app_pid();
    if (pid > 0) ::kill(pid, SIGKILL);
    driver_.reset();
  }
  if (watcher_) watcher_->stop(SIGTERM);
}

bool Session::identity_active() const {
  auto state = json::parse(identity_state());
  return state && state->find("active") != nullptr && !state->find("active")->is_null();
}

pid_t Session::app_pid() const { return driver_ ? driver_->browser_pid() : 0; }

std::optional<json::Value> Session::run(const std::string& script) {
  if (!driver_ || killed_) return std::nullopt;
  auto v = driver_->execute(script);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string Session::text(const std::string& script) {
  auto v = run(script);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool Session::holds(const std::string& script) {
  auto v = run(script);
  return v && v->is_bool() && v->as_bool();
}

// A click as the user makes it, on an element that is there and enabled.
bool Session::click(const std::string& selector) {
  return wait_for("const e = document.querySelector(" + js(selector) + "); return !!e && !e.disabled;", 30s) &&
         holds("document.querySelector(" + js(selector) + ").click(); return true;");
}

// Text typed into a field: its value set and the input event the page listens for.
bool Session::type_into(const std::string& selector, std::string_view value) {
  return wait_for("return !!document.querySelector(" + js(selector) + ");", 30s) &&
         holds("const e = document.querySelector(" + js(selector) + "); e.focus(); e.value = " + js(value) +
               "; e.dispatchEvent(new Event('input', {bubbles: true})); return true;");
}

// A wait ends at once, unfulfilled, when the application was killed.
bool Session::until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wait_until([&] { return killed_ || done(); }, limit) && !killed_;
}

bool Session::wait_for(const std::string& script, std::chrono::milliseconds limit) {
  return until([&] { return holds(script); }, limit);
}

bool Session::open_view(const std::string& view) {
  return click(".nav-item[data-view=\"" + view + "\"]") &&
         wait_for("return !!document.querySelector('.view[data-view=\"" + view + "\"]');", 15s);
}

std::string Session::view_text() {
  return text("const v = document.querySelector('.view'); return v ? v.innerText : '';");
}

fs::path Session::identity_dir() const {
  for (const fs::path& root : {home_.data(), home_.dir() / "home"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory() && it->path().filename() == "identity") return it->path();
    }
  }
  return {};
}

// The identity's state file (the one regular file beside the lock that is no temporary).
std::string Session::identity_state() const {
  const fs::path dir = identity_dir();
  if (dir.empty()) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find("lock") == std::string::npos && !name.starts_with(".")) {
      return read_text(entry.path());
    }
  }
  return {};
}

bool Session::health_answers() const {
  return run_process({"curl", "-sS", "-o", "/dev/null", "--max-time", "5", home_.health_url()}).exit_code == 0;
}

std::string Session::curl_router(const std::string& path, const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(home_.port()) + path);
  const ProcessResult r = run_process(argv);
  return r.exit_code == 0 ? r.out : std::string();
}

std::string Session::launch() {
  if (!sandbox_) return "the sandbox did not start";
  if (!watcher_) return "the StatusNotifierWatcher did not start";
  auto driver = drive_app(programs_.app);
  if (!driver) return "WebKitWebDriver: " + driver.error();
  driver_ = std::move(*driver);
  if (!wait_for("return !!document.querySelector('.page-title');", 60s)) return "the page did not load\n" + log();
  // The tray item registers with the watcher.
  auto registered = watcher_->read_line(60s);
  if (!registered || !registered->starts_with("registered ")) return "no tray item registered\n" + log();
  const std::string item = registered->substr(std::string("registered ").size());
  tray_name_ = item.substr(0, item.find(' '));
  tray_path_ = item.substr(item.find(' ') + 1);
  return {};
}

std::string Session::first_launch() {
  if (!wait_for("return !!document.querySelector('.view[data-view=\"router\"]');", 30s)) {
    return "the window does not show the router view: " + view_text();
  }
  if (!until([&] { return logged(log(), "app.ready") >= 1; })) return "no app.ready\n" + log();
  if (tray_name_.empty()) return "no tray item";
  // A second launch hands itself to the first and ends with 0.
  const std::size_t activated = logged(log(), "app.instance_activated");
  const ProcessResult second = run_process({programs_.app});
  if (second.exit_code != 0) return "the second launch ended with " + std::to_string(second.exit_code) + ": " + second.err;
  if (!until([&] { return logged(log(), "app.instance_activated") == activated + 1; }, 10s)) {
    return "the first instance did not record the second launch\n" + log();
  }
  if (::kill(app_pid(), 0) != 0) return "the first instance ended";
  return {};
}

std::string Session::device_login() {
  // The gate, or (after a restart that found the device logged in) none.
  wait_for("return !!document.querySelector('.gate .gate-actions .button:not([disabled])') ||"
           " !!document.querySelector('.gate-uri') || (!document.querySelector('.gate') && !!document.querySelector('.view'));",
           60s);
  if (!holds("return !!document.querySelector('.gate');")) {
    if (identity_state().find("\"active\"") == std::string::npos) return "no gate, yet no active identity on disk";
  } else {
    // A login begun before a restart shows no code any more: the user cancels it and connects
    // again.
    if (!holds("return !!document.querySelector('.gate-uri');") &&
        !holds("return !!document.querySelector('.gate .button-primary');") &&
        !click(".gate .gate-actions .button:not(.button-primary)")) {
      return "neither connect nor disconnect on the gate: " +
             text("const g = document.querySelector('.gate'); return g ? g.innerText : '';");
    }
    if (!holds("return !!document.querySelector('.gate-uri');") && !click(".gate .button-primary")) {
      return "no connect button on the gate: " +
             text("const g = document.querySelector('.gate'); return g ? g.innerText : '';");
    }
    // The page shows the short code and where to approve it.
    if (!wait_for("const c = document.querySelector('.gate-code'); return !!c && c.textContent.trim().length > 0;", 60s)) {
      return "the gate shows no short code: " + text("const g = document.querySelector('.gate'); return g ? g.innerText : '';");
    }
    const std::string uri = text("return document.querySelector('.gate-uri').textContent.trim();");
    // The application asked the system to show that page in the user's browser.
    if (!until([&] { return read_text(home_.opened_urls()).find(uri + "\n") != std::string::npos; }, 10s)) {
      return "the browser was not asked to open " + uri + "; it was asked for: " + read_text(home_.opened_urls());
    }
    // The user approves on the service's page.
    const ProcessResult approved = run_process(
        {"curl", "-sS", "--fail", "--max-time", "30", "--cacert", sandbox_->files.server_root.string(), "-X", "POST", uri});
    if (approved.exit_code != 0) return "the approval at " + uri + " failed: " + approved.err;
    if (!wait_for("return document.querySelector('.gate') === null;", 120s)) {
      return "the gate stayed: " + text("const g = document.querySelector('.gate'); return g ? g.innerText : '';");
    }
  }
  // On disk: the key and the certificate in the private state, 0600 in a 0700 directory.
  const fs::path dir = identity_dir();
  if (dir.empty()) return "no identity directory";
  if (file_mode(dir) != 0700) return "identity directory mode " + std::to_string(file_mode(dir));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && file_mode(entry.path()) != 0600) {
      return entry.path().string() + " has mode " + std::to_string(file_mode(entry.path()));
    }
  }
  auto state = json::parse(identity_state());
  if (!state) return "the identity state does not parse";
  const json::Value* active = state->find("active");
  if (active == nullptr || active->find("key") == nullptr || active->find("certificate") == nullptr) {
    return "no active identity with key and certificate: " + identity_state().substr(0, 200);
  }
  return {};
}

std::string Session::router() {
  if (!open_view("router")) return "the router view did not open";
  const std::string start = ".view[data-view=\"router\"] .actions[role=\"group\"] button:nth-of-type(1)";
  const std::string stop = ".view[data-view=\"router\"] .actions[role=\"group\"] button:nth-of-type(2)";
  // A click is refused ("another Router lifecycle operation is in progress") while the start-up
  // task still holds the lifecycle gate, after it has shown the router's state: the button comes
  // back enabled with the router unchanged, and the user clicks again.
  auto clicked_until = [&](const std::string& button, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) {
    auto last = std::chrono::steady_clock::now();
    return until(
        [&] {
          if (done()) return true;
          if (std::chrono::steady_clock::now() - last > scaled(2s) &&
              holds("return !document.querySelector(" + js(button) + ").disabled;")) {
            holds("document.querySelector(" + js(button) + ").click(); return true;");
            last = std::chrono::steady_clock::now();
          }
          return false;
        },
        limit);
  };
  auto stop_from_page = [&]() -> std::string {
    if (!click(stop)) return "no stop button: " + view_text();
    if (!clicked_until(stop, [&] { return !health_answers(); }, 30s)) {
      return "the router still answers after stop: " + view_text();
    }
    if (!wait_for("return !document.querySelector(" + js(start) + ").disabled;", 30s)) {
      return "start not offered after stop: " + view_text();
    }
    return {};
  };
  auto start_from_page = [&]() -> std::string {
    if (!click(start)) return "no start button: " + view_text();
    if (!clicked_until(start, [&] { return health_answers(); }, 60s)) {
      return "the router does not answer after start: " + view_text() + "\n" + log();
    }
    if (!wait_for("return !document.querySelector(" + js(stop) + ").disabled;", 30s)) {
      return "stop not offered after start: " + view_text();
    }
    const std::string address = "127.0.0.1:" + std::to_string(home_.port());
    if (view_text().find(address) == std::string::npos) return "the view does not show " + address;
    return {};
  };
  // The start-up task may have started it already: stop first, then start from the page.
  wait_for("return !document.querySelector(" + js(start) + ").disabled || !document.querySelector(" +
               js(stop) + ").disabled;",
           60s);
  if (!holds("return document.querySelector(" + js(start) + ").disabled;")) {
    if (auto e = start_from_page(); !e.empty()) return e;
  }
  for (int round = 0; round < 2; ++round) {
    if (auto e = stop_from_page(); !e.empty()) return e;
    if (auto e = start_from_page(); !e.empty()) return e;
  }

  // "/health" and "/version" answer locally.
  const std::string health = curl_router("/health");
  if (health.empty()) return "/health did not answer";
  if (curl_router("/version").empty()) return "/version did not answer";
  // A request through the router reaches the relay with the device's certificate.
  auto echoed = json::parse(curl_router("/echo"));
  if (!echoed) return "/echo through the router failed";
  const json::Value* peer = echoed->find("client_certificate");
  const json::Value* serial = peer ? peer->find("serial") : nullptr;
  auto state = json::parse(identity_state());
  const json::Value* active = state ? state->find("active") : nullptr;
  const json::Value* certificate = active ? active->find("certificate") : nullptr;
  const json::Value* pem = certificate ? certificate->find("certificate_pem") : nullptr;
  if (serial == nullptr || pem == nullptr || !pem->is_string()) return "no certificate to compare";
  // The serial of the certificate on disk, as the relay writes it (lower-case hexadecimal).
  put_file(home_.dir() / "device.pem", pem->as_string(), 0600);
  ProcessResult x509 = run_process({"openssl", "x509", "-noout", "-serial", "-in", (home_.dir() / "device.pem").string()});
  fs::remove(home_.dir() / "device.pem");
  std::string on_disk = x509.out.substr(x509.out.find('=') + 1);
  while (!on_disk.empty() && (on_disk.back() == '\n' || on_disk.back() == '\r')) on_disk.pop_back();
  for (char& c : on_disk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  on_disk.erase(0, std::min(on_disk.find_first_not_of('0'), on_disk.size() - 1));
  if (serial->as_string() != on_disk) return "the relay saw serial " + serial->as_string() + ", the device holds " + on_disk;

  // A foreign web server takes the port while the router is stopped: the page shows it with its
  // process and, after confirmation, ends it. It answers every request, as servers do: a listener
  // that never accepts fills its backlog with the status probes, and from then on the port looks
  // closed.
  if (auto e = stop_from_page(); !e.empty()) return e;
  SpawnedProcess foreign({"python3", "-c",
                          "import http.server, sys\n"
                          "class NotHere(http.server.BaseHTTPRequestHandler):\n"
                          "    def do_GET(self):\n"
                          "        self.send_error(404)\n"
                          "    def log_message(self, *args):\n"
                          "        pass\n"
                          "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), NotHere)\n"
                          "print('ready', flush=True)\n"
                          "server.serve_forever()\n",
                          std::to_string(home_.port())},
                         SpawnedProcess::Options{.capture_output = true, .search_path = true});
  if (foreign.read_line(10s) != "ready") return "the foreign listener did not start";
  const std::string pid = std::to_string(foreign.pid());
  const std::string danger = ".occupant .button-danger";
  // The occupant offered for termination. An inspection that could not name it (on a loaded
  // machine it can run out of time) says so beside a button to inspect again, which the user
  // presses after reading it, as often as the wait allows.
  const std::string inspect_again = ".occupant .notice-error + .button";
  auto offered = [&]() -> std::string {
    int inspections = 1;
    std::optional<std::chrono::steady_clock::time_point> refused_since;
    const bool shown = until(
        [&] {
          if (holds("return !!document.querySelector(" + js(danger) + ");")) return true;
          if (!holds("return !!document.querySelector(" + js(inspect_again) + ");")) {
            refused_since.reset();
            return false;
          }
          const auto now = std::chrono::steady_clock::now();
          if (!refused_since) refused_since = now;
          if (now - *refused_since >= scaled(1s) &&
              holds("document.querySelector(" + js(inspect_again) + ").click(); return true;")) {
            ++inspections;
            refused_since.reset();
          }
          return false;
        },
        60s);
    if (shown) return {};
    // The steps that gave up, as the application log has them.
    std::string failures;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("command.failed") != std::string::npos && line.find("OCCUPANT_") != std::string::npos) {
        failures += line + "\n";
      }
    }
    return "the occupant is not offered for termination after " + std::to_string(inspections) +
           " inspections: " + view_text() + "\n" + failures;
  };
  if (auto e = offered(); !e.empty()) return e;
  const std::string panel = text("return document.querySelector('.occupant').innerText;");
  if (panel.find(pid) == std::string::npos || panel.find("python") == std::string::npos) {
    return "the occupant panel does not show python with pid " + pid + ": " + panel;
  }
  // A termination the manager could not carry out in time (a loaded machine) says so and offers
  // a new inspection; the user asks for one and confirms again.
  const std::string confirm = ".dialog .dialog-actions .button-danger";
  const std::string refused = ".occupant .notice-error";
  for (int attempt = 1;; ++attempt) {
    if (!click(danger)) return "the terminate button did not click";
    if (!wait_for("return !!document.querySelector(" + js(confirm) + ");", 10s)) return "no confirmation dialog";
    if (foreign.wait_for_exit(500).has_value()) return "the listener ended before the confirmation";
    if (!click(confirm)) return "the confirmation did not click";
    bool ended = false;
    const bool answered = until(
        [&] {
          ended = ended || foreign.wait_for_exit(0).has_value();
          return ended || holds("return !!document.querySelector(" + js(refused) + ");");
        },
        30s);
    if (ended) break;
    if (!answered || attempt == 3) return "the foreign listener still runs: " + view_text();
    if (auto e = offered(); !e.empty()) return "after a refused termination, " + e;
  }
  return start_from_page();
}

std::string Session::api_key_and_usage() {
  const fs::path credentials = home_.data() / "credentials.json";
  auto save = [&](std::string_view key) -> std::string {
    if (!open_view("api-keys")) return "the API key view did not open";
    if (!type_into(".key-form input", key)) return "no key field";
    if (!click(".key-form button[type=\"submit\"]")) return "no save button";
    return {};
  };
  auto usage_shows = [&](const std::vector<std::string>& parts) -> std::string {
    if (!open_view("usage")) return "the usage view did not open";
    const bool shown = until(
        [&] {
          const std::string v = view_text();
          for (const auto& p : parts) {
            if (v.find(p) == std::string::npos) return false;
          }
          return true;
        },
        30s);
    return shown ? std::string() : "the usage view does not show what the relay answered: " + view_text();
  };

  // An empty key is refused on the page; nothing on disk changes.
  const std::string before = read_text(credentials);
  if (auto e = save("   "); !e.empty()) return e;
  if (!wait_for("const a = document.querySelector('.key-form ~ .notice-error, .view .notice-error');"
                " return !!a && a.textContent.includes('密钥不能为空');",
                10s)) {
    return "an empty key shows no error: " + view_text();
  }
  if (read_text(credentials) != before) return "an empty key changed the credential file";

  // A key the relay does not know is saved, and the usage view shows the relay's refusal.
  if (auto e = save(kUnknownKey); !e.empty()) return e;
  if (!wait_for("return !!document.querySelector('.status-saved');", 30s)) return "the key was not saved: " + view_text();
  if (auto e = usage_shows({"上游中继拒绝了该 API 密钥"}); !e.empty()) return e;

  // The right key: saved (the field emptied), 0600 in the data directory, and the usage view
  // shows the relay's figures.
  if (auto e = save(kApiKey); !e.empty()) return e;
  if (!until([&] { return read_text(credentials).find(kApiKey) != std::string::npos; }, 30s)) {
    return "the key is not in " + credentials.string();
  }
  if (!wait_for("return !!document.querySelector('.status-saved') && document.querySelector('.key-form input').value === '';", 30s)) {
    return "the page does not show the key saved: " + view_text();
  }
  if (file_mode(credentials) != 0600) return "credentials.json has mode " + std::to_string(file_mode(credentials));
  if (view_text().find(kApiKey) != std::string::npos) return "the page shows the key";
  return usage_shows({"gpt-sandbox-large", "claude-sandbox-sonnet", "sandbox-provider"});
}

Session::AgentFiles Session::agent_files() const {
  const fs::path home = home_.dir() / "home";
  return {
      {"claude", {file_or_absent(home / ".claude/settings.json")}},
      {"codex", {file_or_absent(home / ".codex/config.toml"), file_or_absent(home / ".codex/auth.json")}},
      {"opencode",
       {file_or_absent(home / ".config/opencode/opencode.json"), file_or_absent(home / ".config/opencode/opencode.jsonc")}},
  };
}

bool Session::agent_transaction_settled() const {
  std::error_code ec;
  return !fs::exists(home_.data() / "agent-transactions" / "agent-write-journal.json", ec);
}

// The "id" of each record in one list of the workbench's index (none when it does not read).
std::vector<std::string> Session::workbench_index_ids(std::string_view list) const {
  std::vector<std::string> ids;
  auto index = json::parse(read_text(home_.data() / "image-workbench" / "index.json"));
  const json::Value* records = index && index->is_object() ? index->find(list) : nullptr;
  if (records == nullptr || !records->is_array()) return ids;
  for (const json::Value& record : records->as_array()) ids.push_back(member(record, {"id"}));
  return ids;
}

std::vector<std::string> Session::workbench_assets_missing() const {
  std::vector<std::string> missing;
  const std::vector<std::string> files = asset_files();
  for (const std::string& id : workbench_index_ids("assets")) {
    if (std::ranges::none_of(files, [&](const std::string& name) { return name.starts_with(id); })) missing.push_back(id);
  }
  return missing;
}

std::vector<std::string> Session::workbench_conversations() const {
  std::vector<std::string> ids = workbench_index_ids("conversations");
  std::erase(ids, std::string());
  return ids;
}

// Every approval a preview (`scope`) asks for (drift, Codex's login) ticked by the user, then its
// write or clean-up asked for.
bool Session::approve_and_apply(const std::string& scope) {
  holds("document.querySelectorAll(" + js(scope + " input[type=\"checkbox\"]") +
        ").forEach(c => { if (!c.checked) c.click(); }); return true;");
  if (!click(scope + " .actions .button-primary")) return false;
  if (on_agent_change_) on_agent_change_(agent_changes_);
  ++agent_changes_;
  return true;
}

// An option picked in a select, as the user's choice reaches the page: its change event.
bool Session::choose(const std::string& selector, std::string_view value) {
  return wait_for("const e = document.querySelector(" + js(selector) + "); return !!e && !e.disabled;", 30s) &&
         holds("const e = document.querySelector(" + js(selector) + "); e.value = " + js(value) +
               "; e.dispatchEvent(new Event('change', {bubbles: true})); return e.value === " + js(value) + ";");
}

namespace {

const std::string kAgentList =
    "return document.querySelectorAll('.agent-card').length === 3 &&"
    " [...document.querySelectorAll('.agent-card .button')].every(b => !b.disabled);";

std::string card(const std::string& agent) { return ".agent-card[data-agent=\"" + agent + "\"]"; }

// The name the page shows for an agent.
std::string display_name(const std::string& agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "opencode") return "OpenCode";
  return "Codex";
}

}  // namespace

// The agent's editor from the list: its models picked where the form has none yet, the preview
// with every approval it asks for, the write, and back to the list.
std::string Session::configure_agent(const std::string& agent) {
  if (!wait_for(kAgentList, 60s)) return "the agent list is not shown: " + view_text();
  if (!click(card(agent) + " .actions .button-primary")) return "no main button for " + agent + ": " + view_text();
  if (!wait_for("return !!document.querySelector('.editor-form .actions .button-primary') ||"
                " !!document.querySelector('.editor > .card[role=\"alert\"]');",
                60s) ||
      !holds("return !!document.querySelector('.editor-form');")) {
    return "the editor of " + agent + " does not open: " + view_text();
  }
  if (agent == "claude") {
    if (text("return document.querySelector('.editor-form select').value;").empty() &&
        !choose(".editor-form select", kClaudeModel)) {
      return "no primary model for Claude Code";
    }
  } else if (agent == "codex") {
    if (text("return document.querySelector('.editor-form select').value;").empty() &&
        !choose(".editor-form select", kCodexModel)) {
      return "no model for Codex";
    }
  } else if (!holds("return !!document.querySelector('.opencode-model');")) {
    if (!choose(".editor-form .opencode select", kOpencodeModel) || !click(".editor-form .opencode .field-end .button") ||
        !wait_for("return !!document.querySelector('.opencode-model');", 10s)) {
      return "no model added for opencode: " + view_text();
    }
  }
  if (!click(".editor-form .actions .button-primary")) return "no preview for " + agent + ": " + view_text();
  if (!wait_for("return !!document.querySelector('.preview .actions .button-primary') ||"
                " !!document.querySelector('.editor .notice-error');",
                60s) ||
      !holds("return !!document.querySelector('.preview');")) {
    return "no preview of " + agent + ": " + view_text();
  }
  if (!approve_and_apply(".preview")) return "the write of " + agent + " is not offered: " + view_text();
  // Written, and the editor reloaded from the files.
  const std::string written = "配置已写入。";
  if (!wait_for("const e = document.querySelector('.editor'); return !!e && (!!e.querySelector('.notice-error') ||"
                " (e.innerText.includes(" + js(written) + ") && !!e.querySelector('.editor-form')));",
                60s) ||
      holds("return !!document.querySelector('.editor .notice-error');")) {
    return "the write of " + agent + " did not complete: " + view_text();
  }
  if (!click(".editor > .actions .button") || !wait_for(kAgentList, 60s)) return "not back to the agent list: " + view_text();
  return {};
}

// The agent's clean-up from the list, with the drift approval when asked, and back to the list.
std::string Session::clean_up_agent(const std::string& agent) {
  if (!wait_for(kAgentList, 60s)) return "the agent list is not shown: " + view_text();
  if (!click(card(agent) + " .actions .button:not(.button-primary)")) {
    return "no clean-up offered for " + agent + ": " + view_text();
  }
  if (!wait_for("return !!document.querySelector('.cleanup .actions .button-primary') ||"
                " !!document.querySelector('.cleanup .notice-error');",
                60s) ||
      holds("return !!document.querySelector('.cleanup .notice-error');")) {
    return "no clean-up preview for " + agent + ": " + view_text();
  }
  if (!approve_and_apply(".cleanup")) return "the clean-up of " + agent + " is not offered: " + view_text();
  const std::string done = "清理完成";
  if (!wait_for("const e = document.querySelector('.cleanup'); return !!e && (!!e.querySelector('.notice-error') ||"
                " e.innerText.includes(" + js(done) + "));",
                60s) ||
      !holds("return document.querySelector('.cleanup').innerText.includes(" + js(display_name(agent) + "：成功") + ");")) {
    return "the clean-up of " + agent + " did not succeed: " + view_text();
  }
  if (!click(".cleanup .actions .button-primary") || !wait_for(kAgentList, 60s)) {
    return "not back to the agent list: " + view_text();
  }
  return {};
}

// A request as the agent builds it from its configuration (its address, its key as a bearer
// token), answered by the sandbox's relay through the router, which saw that key.
std::string Session::agent_request(const std::string& agent, const std::string& url, const std::string& key,
                                   const std::string& body) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                                   "-H", "Authorization: Bearer " + key};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(url);
  const ProcessResult r = run_process(argv);
  const std::string status = r.out.substr(r.out.rfind('\n') + 1);
  const std::string answer = r.out.substr(0, r.out.rfind('\n'));
  if (r.exit_code != 0 || status != "200") return agent + "'s request to " + url + " got " + status + ": " + answer + r.err;
  const std::string path = url.substr(url.find('/', std::string("http://").size()));
  const auto received = sandbox_->accounts->received();
  const auto seen = std::ranges::find_if(received.rbegin(), received.rend(), [&](const auto& e) { return e.target == path; });
  if (seen == received.rend() || seen->authorization != "Bearer " + key) {
    return agent + "'s request did not reach the relay with its key";
  }
  if (body.empty() ? answer.find(kClaudeModel) == std::string::npos : answer.find("data:") == std::string::npos) {
    return agent + "'s request got no answer of the relay's: " + answer;
  }
  return {};
}

// The agent's files after the write: pointed at this router with the saved key, and a request
// built from them answered.
std::string Session::agent_written(const std::string& agent) {
  const fs::path home = home_.dir() / "home";
  const std::string router = "http://127.0.0.1:" + std::to_string(home_.port());
  const std::string api = router + "/v1";
  if (agent == "claude") {
    auto settings = json::parse(read_text(home / ".claude/settings.json"));
    if (!settings) return "Claude Code's settings do not parse";
    if (member(*settings, {"env", "ANTHROPIC_BASE_URL"}) != router) return "Claude Code is not pointed at " + router;
    if (member(*settings, {"env", "ANTHROPIC_AUTH_TOKEN"}) != kApiKey) return "Claude Code does not hold the saved key";
    if (member(*settings, {"env", "MY_PROJECT_ROOT"}) != "/home/dev/work") return "Claude Code lost the user's env";
    return agent_request(agent, member(*settings, {"env", "ANTHROPIC_BASE_URL"}) + "/v1/models",
                         member(*settings, {"env", "ANTHROPIC_AUTH_TOKEN"}));
  }
  if (agent == "codex") {
    auto config = parse_toml(read_text(home / ".codex/config.toml"));
    auto auth = json::parse(read_text(home / ".codex/auth.json"));
    if (!config || !auth) return "Codex's files do not parse";
    const std::string provider = (*config)["model_provider"].value_or(std::string());
    const std::string base = (*config)["model_providers"][provider]["base_url"].value_or(std::string());
    if (provider != "quorlane" || base != api) return "Codex is not pointed at " + api + ":\n" + toml_text(*config);
    if ((*config)["model"].value_or(std::string()) != kCodexModel) return "Codex's model is not the one chosen";
    if (!(*config)["mcp_servers"]["docs"]["env"]["DOCS_TOKEN"]) return "Codex lost the user's tables";
    if (member(*auth, {"OPENAI_API_KEY"}) != kApiKey) return "Codex's auth.json does not hold the saved key";
    return agent_request(agent, base + "/models", member(*auth, {"OPENAI_API_KEY"}));
  }
  auto config = json::parse(read_text(home / ".config/opencode/opencode.json"));
  if (!config) return "opencode's opencode.json does not parse";
  const std::string base = member(*config, {"provider", "quorlane", "options", "baseURL"});
  const std::string key = member(*config, {"provider", "quorlane", "options", "apiKey"});
  if (base != api) return "opencode is not pointed at " + api;
  if (key != kApiKey) return "opencode does not hold the saved key";
  if (member(*config, {"model"}) != "quorlane/" + std::string(kOpencodeModel)) return "opencode's model is not the one chosen";
  if (member(*config, {"provider", "ollama", "npm"}).empty()) return "opencode lost the user's provider";
  const std::string model = member(*config, {"model"}).substr(std::string("quorlane/").size());
  return agent_request(agent, base + "/chat/completions", key,
                       R"({"model":")" + model + R"(","stream":true,"messages":[{"role":"user","content":"hello"}]})");
}

// The agent's files after the clean-up: the user's own keys and values and nothing of ours.
// Claude Code's plain JSON comes back byte for byte as the user's document in the system's
// compact form; Codex's TOML (its model and provider, which the write took over, given back) and
// opencode's JSONC, rewritten in the system's layout, compare as parsed values.
std::string Session::agent_cleaned(const std::string& agent) {
  const fs::path home = home_.dir() / "home";
  if (agent == "claude") {
    auto user = json::parse(read_text(agent_fixture(kClaudeFixture)));
    const std::string now = read_text(home / ".claude/settings.json");
    if (!user || now != compact(*user)) return "Claude Code's settings are not the user's again:\n" + now;
    return {};
  }
  if (agent == "codex") {
    auto user = parse_toml(read_text(agent_fixture(kCodexFixture)));
    auto now = parse_toml(read_text(home / ".codex/config.toml"));
    if (!user || !now) return "Codex's configuration does not parse";
    if (*now != *user) return "Codex's configuration is not the user's again:\n" + toml_text(*now);
    if (fs::exists(home / ".codex/auth.json")) return "Codex's auth.json remains: " + read_text(home / ".codex/auth.json");
    return {};
  }
  auto user = json::parse(kOpencodeValues);
  auto now = json::parse(read_text(home / ".config/opencode/opencode.json"));
  if (!user || !now || compact(*now) != compact(*user)) {
    return "opencode's configuration is not the user's again:\n" + read_text(home / ".config/opencode/opencode.json");
  }
  // The JSONC the write migrated from stays as the user wrote it.
  if (read_text(home / ".config/opencode/opencode.jsonc") != kOpencodeJsonc) return "opencode's JSONC file changed";
  return {};
}

// Step 5: each agent written through the page and answering through the router, then each cleaned
// up. Every state the files pass through is kept (`agent_history`).
std::string Session::agents() {
  static const std::vector<std::string> kAgents = {"claude", "codex", "opencode"};
  agent_history_ = {agent_files()};
  agent_changes_ = 0;
  if (!open_view("agents")) return "the agents view did not open";
  for (const std::string& agent : kAgents) {
    std::string failed = configure_agent(agent);
    agent_history_.push_back(agent_files());
    if (failed.empty()) failed = agent_written(agent);
    if (!failed.empty()) return failed;
  }
  for (const std::string& agent : kAgents) {
    std::string failed = clean_up_agent(agent);
    agent_history_.push_back(agent_files());
    if (failed.empty()) failed = agent_cleaned(agent);
    if (!failed.empty()) return failed;
  }
  return {};
}

// The asset files in the workbench's store.
std::vector<std::string> Session::asset_files() const {
  std::vector<std::string> names = names_in(home_.data() / "image-workbench" / "assets");
  std::ranges::sort(names);
  return names;
}

std::string Session::workbench() {
  const std::string view = ".view[data-view=\"images\"] ";
  if (!open_view("images")) return "the images view did not open";
  // Ready, with the list read (the view selects or makes a conversation on opening).
  if (!wait_for("return !!document.querySelector('.wb-conn .light-green') && !!document.querySelector('.wb-selected')"
                " && !document.querySelector('.wb-input').disabled;",
                60s)) {
    return "the workbench is not ready: " + view_text();
  }
  const std::vector<std::string> assets_before = asset_files();
  const std::string conversations = "return document.querySelectorAll('.wb-conversation').length";
  auto conversation_count = [&] {
    auto v = run(conversations + ";");
    return v && v->to_i64() ? static_cast<long>(*v->to_i64()) : -1L;
  };
  const long before = conversation_count();
  // The page's state between operations: nothing in flight and the send button back.
  const std::string idle = "return !document.querySelector('.wb-live') && !!document.querySelector('.wb-composer .button-primary');";
  // The loaded pictures' sources, in the order shown.
  const std::string pictures =
      "return [...document.querySelectorAll('.wb-picture')].filter(i => i.complete && i.naturalWidth > 0)"
      ".map(i => i.getAttribute('src')).join(' ');";
  auto shown_pictures = [&] {
    std::vector<std::string> out;
    std::istringstream in(text(pictures));
    for (std::string src; in >> src;) out.push_back(src);
    return out;
  };
  auto stored = [&](const std::string& src) {
    const std::string id = src.substr(src.rfind('/') + 1);
    return std::ranges::any_of(asset_files(), [&](const std::string& name) { return name.starts_with(id); });
  };

  // A new conversation, selected, with an empty composer.
  if (!click(".wb-rail-head .button-small:nth-of-type(2)")) return "no new-conversation button: " + view_text();
  if (!wait_for(conversations + " === " + std::to_string(before + 1) +
                    " && !!document.querySelector('.wb-selected') && !!document.querySelector('.wb-empty')"
                    " && !document.querySelector('.wb-input').disabled;",
                30s)) {
    return "no new conversation in the list: " + view_text();
  }

  // A send whose reply streams slowly enough to see it grow: a prefix on the page while the
  // relay still has pieces to send.
  const std::vector<std::string> script = {"Sketching ", "a ", "red ", "boat ", "on ", "a ", "calm ",
                                           "sea ", "at ", "dawn, ", "almost ", "finished."};
  sandbox_->accounts->set_chat_script(script);
  sandbox_->accounts->set_chat_pace(200ms);
  if (!type_into(".wb-input", "Draw a red boat")) return "no composer";
  if (!click(".wb-composer .button-primary")) return "no send button";
  const std::string reply = "const a = [...document.querySelectorAll('.wb-assistant .wb-text')].pop(); return a ? a.innerText : '';";
  std::chrono::steady_clock::time_point partial_at{};
  if (!until(
          [&] {
            const std::string shown = text(reply);
            if (shown.find("Sketching") == std::string::npos || shown.find("finished.") != std::string::npos) return false;
            partial_at = std::chrono::steady_clock::now();
            return true;
          },
          30s)) {
    return "no part of the reply shown while it streamed: " + view_text();
  }
  if (!wait_for(idle, 60s)) return "the send did not end: " + view_text();
  sandbox_->accounts->set_chat_script({});
  sandbox_->accounts->set_chat_pace(20ms);
  const auto pieces = sandbox_->accounts->sent_pieces();
  const auto last = std::ranges::find_if(pieces.rbegin(), pieces.rend(), [](const auto& p) { return p.text == "finished."; });
  if (last == pieces.rend() || last->at <= partial_at) return "the relay's stream had ended before the page showed a part";
  if (text(reply).find("Sketching a red boat on a calm sea at dawn, almost finished.") == std::string::npos) {
    return "the whole reply is not shown: " + text(reply);
  }

  // The image the reply asked for, loaded from the store.
  std::vector<std::string> shown;
  if (!until([&] { return !(shown = shown_pictures()).empty(); }, 60s)) return "no image shown: " + view_text();
  const std::string first = shown.front();
  if (!first.starts_with("image-asset://")) return "the image comes from " + first;
  if (!stored(first)) return "the shown image is not in the store: " + first;

  // Regenerated: a new asset, shown and stored.
  if (!click(".wb-assistant .wb-job > button.button-small")) return "no regenerate button: " + view_text();
  if (!until([&] { shown = shown_pictures(); return std::ranges::any_of(shown, [&](const auto& s) { return s != first; }); },
                  60s)) {
    return "no regenerated image shown: " + view_text();
  }
  if (!wait_for(idle, 60s)) return "the regeneration did not end: " + view_text();
  for (const std::string& src : shown_pictures()) {
    if (!stored(src)) return "a shown image is not in the store: " + src;
  }

  // A reference image pasted into the composer, then sent with a request to change it.
  const std::string png = sandbox::sandbox_png("reference", 7);
  std::string bytes;
  for (const char c : png) bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  if (!holds("const data = new DataTransfer();"
             "data.items.add(new File([new Uint8Array([" + bytes + "])], 'ref.png', {type: 'image/png'}));"
             "const e = document.querySelector('.wb-input'); e.focus();"
             "e.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));"
             "return true;")) {
    return "the paste could not be dispatched";
  }
  if (!wait_for("const i = document.querySelector('.wb-reference img'); return !!i && i.complete && i.naturalWidth > 0;",
                30s)) {
    return "the pasted reference is not shown: " + view_text();
  }
  const std::vector<std::string> before_edit = shown_pictures();
  if (!type_into(".wb-input", "Paint it blue")) return "no composer";
  if (!click(".wb-composer .button-primary")) return "no send button";
  if (!wait_for("const i = document.querySelector('.wb-user .wb-figure img'); return !!i && i.complete && i.naturalWidth > 0;",
                60s)) {
    return "the sent reference is not shown in the thread: " + view_text();
  }
  // The changed picture shown and stored: a send that ended in an error shows none.
  auto new_picture = [&] {
    return std::ranges::find_if(shown, [&](const auto& src) { return std::ranges::find(before_edit, src) == before_edit.end(); });
  };
  if (!until([&] { shown = shown_pictures(); return new_picture() != shown.end(); }, 60s)) {
    return "the changed picture is not shown: " + view_text();
  }
  if (!stored(*new_picture())) return "the changed picture is not in the store: " + *new_picture();
  if (!wait_for(idle, 60s)) return "the send with a reference did not end: " + view_text();
  if (asset_files().size() < assets_before.size() + 3) return "fewer assets stored than made";

  // Deleted after confirmation: gone from the list, and every image it showed (its pictures and
  // the reference) gone from the data directory. The picture a regeneration replaced is referenced
  // by nothing already; the store drops it when it next opens, so it alone may still be there.
  const std::vector<std::string> held = shown_pictures();
  const std::string reference = text("return document.querySelector('.wb-user .wb-figure img').getAttribute('src');");
  std::vector<std::string> ids;
  for (const std::string& src : held) ids.push_back(src.substr(src.rfind('/') + 1));
  ids.push_back(reference.substr(reference.rfind('/') + 1));
  if (!click(".wb-conversation.wb-selected > button.button-small")) return "no delete button";
  if (!click(".dialog .dialog-actions .button-danger")) return "no confirmation";
  if (!wait_for(conversations + " === " + std::to_string(before) + ";", 30s)) {
    std::string lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("workbench") != std::string::npos) lines += line + "\n";
    }
    return "the conversation is still listed (dialog " +
           std::string(holds("return !!document.querySelector('.dialog');") ? "open" : "closed") + ", " +
           std::to_string(conversation_count()) + " of " + std::to_string(before) + "): " + view_text() + "\n" + lines;
  }
  const std::string superseded = first.substr(first.rfind('/') + 1);
  auto only_superseded_left = [&] {
    for (const std::string& name : asset_files()) {
      if (std::ranges::find(assets_before, name) == assets_before.end() && !name.starts_with(superseded)) return false;
    }
    return true;
  };
  if (!until(only_superseded_left, 30s)) {
    // Each with what it was on the page, so that a leftover tells which write left it.
    std::string left;
    for (const std::string& name : asset_files()) {
      const std::string id = name.substr(0, name.find('.'));
      const char* what = std::ranges::find(assets_before, name) != assets_before.end() ? " (earlier)"
                         : id == superseded                                            ? " (superseded)"
                         : std::ranges::find(ids, id) != ids.end()                     ? " (shown)"
                                                                                       : " (never shown)";
      left += " " + name + what;
    }
    return "the deleted conversation's images remain:" + left;
  }
  if (std::ranges::find(ids, superseded) != ids.end()) return "the regenerated picture was not replaced";
  return {};
}

std::string Session::diagnostics() {
  if (!open_view("logs")) return "the logs view did not open";
  const std::string exporter = ".view[data-view=\"logs\"] .diagnostics .actions button:last-child";
  if (!click(exporter)) return "no export button: " + view_text();
  // The native save dialog, titled in the page's language, in the download directory with the
  // offered name: Return saves.
  const std::string title = "保存日志包";
  std::string dialog;
  if (!until([&] { return !(dialog = window_id(title)).empty(); }, 30s)) {
    return "no save dialog";
  }
  const fs::path downloads = home_.dir() / "home/Downloads";
  fs::path bundle;
  auto saved = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads, ec)) {
      if (entry.path().extension() == ".zip") bundle = entry.path();
    }
    return !bundle.empty();
  };
  // A key pressed before the dialog took the focus is lost: pressed again while it stays open.
  bool written = false;
  for (int attempt = 0; attempt < 3 && !written; ++attempt) {
    std::this_thread::sleep_for(500ms);
    if (window_id(title).empty()) break;
    const ProcessResult key = run_process({programs_.x11_key, dialog, "Return"});
    if (key.exit_code != 0) return "the key press failed: " + key.err;
    written = until(saved, 10s);
  }
  written = written || until(saved, 30s);
  written = written &&
            wait_for("return !document.querySelector(" + js(exporter) + ").disabled;", 30s);
  if (!written) return "no bundle in " + downloads.string() + "\n" + log();
  if (holds("return !!document.querySelector('.view[data-view=\"logs\"] .diagnostics .notice-error');")) {
    return "the page shows an export error: " + view_text();
  }
  const ProcessResult tested = run_process({"unzip", "-t", bundle.string()});
  if (tested.exit_code != 0) return "unzip -t: " + tested.out + tested.err;
  fs::create_directories(bundle_dir_);
  const ProcessResult unpacked = run_process({"unzip", "-o", "-q", bundle.string(), "-d", bundle_dir_.string()});
  if (unpacked.exit_code != 0) return "unzip: " + unpacked.err;
  if (names_in(bundle_dir_).empty()) return "the bundle is empty";
  return {};
}

std::string Session::quit_from_tray() {
  const pid_t pid = app_pid();
  const ProcessResult quit = run_process({programs_.sni_watcher, "click", tray_name_, tray_path_, "退出"});
  if (quit.exit_code != 0) return "the tray's quit did not click: " + quit.err;
  const bool ended = until([&] { return process_ended(pid); }, 30s);
  if (!ended) return "the process still runs after the tray's quit";
  driver_.reset();
  const std::string text = log();
  if (logged(text, "app.quit") == 0) return "no app.quit in the log";
  if (health_answers()) return "the router still answers";
  if (!port_free(home_.port())) return "the port is still taken";
  // No temporary file is left: TMPDIR is empty and the data directory holds no staged file.
  if (!names_in(home_.tmp()).empty()) return "files remain in TMPDIR: " + names_in(home_.tmp()).front();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home_.data(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().string().find("/webview/") != std::string::npos) continue;
    if (name.ends_with(".tmp") || name.starts_with(".identity-stage-") || name.find(".tmp-") != std::string::npos) {
      return "a temporary file remains: " + it->path().string();
    }
  }
  return {};
}

// The identity directory is private (0700); the data directory that holds "credentials.json"
// keeps the ordinary creation mode, so there the file's own 0600 guards the key and the directory
// must only be closed to others' writes. An agent's file that held the key while the agent was
// configured is backed up privately before its clean-up, beside it, and that backup is kept for
// the user: 0600 in a directory closed to others' writes.
std::string Session::secrets_audit() {
  struct Secret {
    std::string name;
    std::string needle;
    std::string allowed_in;  // the one file that must hold it, at mode 0600
    mode_t directory_denies;  // permission bits its directory must not have
  };
  std::vector<Secret> secrets = {
      {"the API key", std::string(kApiKey), (home_.data() / "credentials.json").string(), 0022},
      {"the sandbox server's private key", pem_line(home_.pki().server().key_pem), "", 0},
      {"the issuer's private key", pem_line(home_.pki().issuer_key_pem()), "", 0},
  };
  auto state = json::parse(identity_state());
  const json::Value* active = state ? state->find("active") : nullptr;
  const json::Value* key = active && active->find("key") ? active->find("key")->find("private_key_pem") : nullptr;
  if (key == nullptr || !key->is_string()) return "no device key to look for";
  // The state file holds the key as it keeps it; a leak would show it as PEM or as that text.
  std::string state_file;
  for (const auto& entry : fs::directory_iterator(identity_dir())) {
    if (read_text(entry.path()).find(pem_line(key->as_string())) != std::string::npos) {
      state_file = entry.path().string();
    }
  }
  secrets.push_back({"the device key", pem_line(key->as_string()), state_file, 0077});

  const fs::path home = home_.dir() / "home";
  const std::vector<fs::path> agent_files_named = {home / ".claude/settings.json", home / ".codex/config.toml",
                                                   home / ".codex/auth.json", home / ".config/opencode/opencode.json"};
  std::string found;
  for (const fs::path& root : {home_.dir() / "home", home_.data(), home_.tmp(), bundle_dir_}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string content = read_text(it->path());
      for (const Secret& s : secrets) {
        // The middle of the secret: long enough to be unmistakable, short enough to survive a
        // line break in a PEM copy.
        const std::string part = s.needle.size() > 40 ? s.needle.substr(s.needle.size() / 2 - 20, 40) : s.needle;
        if (content.find(part) == std::string::npos) continue;
        const std::string name = it->path().filename().string();
        const bool agent_backup =
            s.needle == kApiKey && std::ranges::any_of(agent_files_named, [&](const auto& file) {
              return it->path().parent_path() == file.parent_path() && name.starts_with(file.filename().string() + ".bak-");
            });
        if (it->path().string() == s.allowed_in || agent_backup) {
          if (file_mode(it->path()) != 0600 || (file_mode(it->path().parent_path()) & s.directory_denies) != 0) {
            found += s.name + " in " + it->path().string() + " with modes " + std::to_string(file_mode(it->path())) +
                     "/" + std::to_string(file_mode(it->path().parent_path())) + "\n";
          }
          continue;
        }
        found += s.name + " in " + it->path().string() + "\n";
      }
    }
  }
  return found;
}

// Called from another thread while a step runs: the step's page calls fail from here on, and
// the WebDriver session is dropped by the relaunch.
void Session::kill_app() {
  const pid_t pid = app_pid();
  if (pid > 0) ::kill(pid, SIGKILL);
  killed_ = true;
  wait_until([&] { return pid <= 0 || process_ended(pid); }, 10s);
}

std::string Session::relaunch() {
  driver_.reset();
  killed_ = false;
  if (auto e = launch(); !e.empty()) return e;
  if (!until([&] { return logged(log(), "app.ready") >= 2; })) return "no app.ready after the restart\n" + log();
  return {};
}

std::string Session::files_whole() const {
  std::string torn;
  const fs::path credentials = home_.data() / "credentials.json";
  if (fs::exists(credentials)) {
    const std::string text = read_text(credentials);
    if (!json::parse(text)) {
      torn += "credentials.json does not parse\n";
    } else if (text.find(kApiKey) == std::string::npos && text.find(kUnknownKey) == std::string::npos) {
      torn += "credentials.json holds no key that was saved\n";
    }
  }
  const std::string state = identity_state();
  if (!state.empty() && !json::parse(state)) torn += "the identity state does not parse\n";
  // The workbench's index: absent, or a whole document with its four lists.
  const fs::path index = home_.data() / "image-workbench" / "index.json";
  if (fs::exists(index)) {
    auto document = json::parse(read_text(index));
    const bool lists = document && document->is_object() && std::ranges::all_of(std::array{"conversations", "messages", "jobs", "assets"}, [&](const char* key) {
      return document->find(key) != nullptr && document->find(key)->is_array();
    });
    if (!lists) torn += "the workbench index is not whole: " + read_text(index).substr(0, 200) + "\n";
  }
  return torn;
}

}  // namespace quorlane::testing::e2e
