#pragma once
// A hermetic home for the real desktop executable: HOME, the XDG directories and the data
// directory under a temporary directory, the test endpoints file naming roots made at test time,
// and a listen override on a free loopback port, so no launch ever takes 19099.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "common/json.h"
#include "manager/raw_server.h"  // free_port
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_factor.h"

namespace quorlane::testing {

// Polls `done` every 100 ms until it holds or `limit` (a quiet machine's figure, times the time
// factor) has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// How often `part` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string read_text(const std::filesystem::path& path) { return file_text(path); }

class AppHome {
 public:
  // `listen`: write a listen override on a free port into the data directory.
  explicit AppHome(bool listen = true) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tmp");
    use_recording_browser();
    // Nothing answers there: the identity and the relay stay unreachable.
    write_endpoints("https://127.0.0.1:9", "https://127.0.0.1:9");
    if (listen) {
      port_ = free_port();
      std::filesystem::create_directories(data());
      std::ofstream(data() / "listen-override.json")
          << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port_ << "\"}";
    }
    // The children inherit these; the test's own values come back with the destructor.
    set("HOME", dir_ / "home");
    set("XDG_CONFIG_HOME", dir_ / "home/.config");
    set("XDG_DATA_HOME", dir_ / "home/.local/share");
    set("XDG_STATE_HOME", dir_ / "home/.local/state");
    set("QUORLANE_DESKTOP_DATA_DIR", data());
    set("QUORLANE_TEST_ENDPOINTS", dir_ / "endpoints.json");
    set("TMPDIR", dir_ / "tmp");
  }
  ~AppHome() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  // Points the application at the sandbox's enrollment service and relay (their certificates
  // from `files`, as `pki().write_files` gives them), trusting its server root for enrollment.
  void use_sandbox(const PemPaths& files, const std::string& enrollment_origin, const std::string& relay_origin) {
    write_endpoints(enrollment_origin, relay_origin);
    set("SSL_CERT_FILE", files.server_root);
  }

  std::filesystem::path data() const { return dir_ / "data"; }
  // The addresses the application asked the system to open, one a line.
  std::filesystem::path opened_urls() const { return dir_ / "opened-urls"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  std::filesystem::path log() const { return data() / "quorlane-logs/app.log"; }
  std::uint16_t port() const { return port_; }
  std::string health_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }
  const TempDir& dir() const { return dir_; }
  TestPki& pki() { return pki_; }
  const TestPki& pki() const { return pki_; }
  // Points the application at services that answer (the sandbox's), with the same roots.
  void set_origins(const std::string& enrollment_origin, const std::string& relay_origin) {
    write_endpoints(enrollment_origin, relay_origin);
  }

 private:
  // The system's default handler of web addresses, for this HOME only: a script that records
  // the address instead of starting whatever browser the machine has (which, for an ordinary
  // user, would really start and leave its own files behind).
  void use_recording_browser() {
    const auto script = dir_ / "browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_urls().string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "home/.local/share/applications");
    std::ofstream(dir_ / "home/.local/share/applications/quorlane-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" << script.string()
        << "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::filesystem::create_directories(dir_ / "home/.config");
    std::ofstream(dir_ / "home/.config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=quorlane-test-browser.desktop\n"
           "x-scheme-handler/https=quorlane-test-browser.desktop\n";
  }

  void write_endpoints(const std::string& enrollment_origin, const std::string& relay_origin) {
    json::Value endpoints = json::Object{};
    endpoints.set("client_root_pem", pki_.root_pem());
    endpoints.set("relay_root_pem", pki_.server().root_pem);
    endpoints.set("enrollment_origin", enrollment_origin);
    endpoints.set("relay_origin", relay_origin);
    std::ofstream(dir_ / "endpoints.json", std::ios::trunc) << json::write(endpoints);
  }

  void set(const std::string& name, const std::filesystem::path& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  TempDir dir_;
  TestPki pki_;
  std::uint16_t port_ = 0;
};

}  // namespace quorlane::testing
