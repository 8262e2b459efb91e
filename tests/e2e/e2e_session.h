#pragma once
// A user's session with the real desktop executable, step by step: the application under Xvfb in
// a D-Bus session with a StatusNotifierWatcher of the tests, in a temporary HOME and data
// directory (AppHome), against the sandbox's enrollment service and relay over real TLS, its page
// driven through WebKitWebDriver with clicks and typed text. Each step checks the page and the
// disk. A step may be interrupted by killing the application; `relaunch` starts it again and the
// steps are written so that the next one finds its way from whatever state the kill left.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "support/process.h"
#include "support/sandbox_services.h"
#include "app/app_webdriver.h"

namespace quorlane::testing::e2e {

struct Programs {
  std::string app;
  std::string sni_watcher;
  std::string x11_key;
};

// The API key the sandbox's relay knows; any other is refused with 401.
inline constexpr std::string_view kApiKey = "sk-e2e-0123456789abcdef0123456789";
inline constexpr std::string_view kUnknownKey = "sk-e2e-unknown-key-0000";

class Session {
 public:
  explicit Session(Programs programs);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each returns an empty string when the step passed, else what went wrong (with what the page
  // and the log showed).
  std::string launch();                // the application with its page under WebDriver
  std::string first_launch();          // step 1
  std::string device_login();          // step 2
  std::string router();                // step 3
  std::string api_key_and_usage();     // step 4
  std::string agents();                // step 5
  std::string workbench();             // step 6
  std::string diagnostics();           // step 7
  std::string quit_from_tray();        // step 9
  std::string secrets_audit();         // after the session

  // Kills the application with SIGKILL; may be called from another thread while a step runs.
  void kill_app();
  // After a kill: the application comes up again on the same data, with its page.
  std::string relaunch();
  // The files that must survive a kill whole: each parses (or is absent where it may be), the
  // credential file holds one of the keys saved, and the workbench's index has its lists.
  std::string files_whole() const;
  // Whether the identity on disk is active (logged in).
  bool identity_active() const;

  // Each agent's configuration files as they stand ("claude": settings.json; "codex":
  // config.toml, auth.json; "opencode": opencode.json, opencode.jsonc), each its bytes or absent.
  using AgentFiles = std::map<std::string, std::vector<std::optional<std::string>>>;
  AgentFiles agent_files() const;
  // The states the agents' files went through in the last agents step, the one it began from
  // first.
  const std::vector<AgentFiles>& agent_history() const { return agent_history_; }
  // Called with the ordinal (from 0) of each write and clean-up the agents step asks for, right
  // after the page was told to.
  void on_agent_change(std::function<void(int)> hook) { on_agent_change_ = std::move(hook); }
  // Whether no agent transaction is left for the application to settle.
  bool agent_transaction_settled() const;
  // The conversation ids in the workbench's index (empty when it has none or does not read).
  std::vector<std::string> workbench_conversations() const;
  // The assets the workbench's index lists whose file is not in its store.
  std::vector<std::string> workbench_assets_missing() const;

  pid_t app_pid() const;
  const AppHome& home() const { return home_; }
  std::string log() const { return read_text(home_.log()); }

 private:
  // The page.
  std::optional<json::Value> run(const std::string& script);
  std::string text(const std::string& script);
  bool holds(const std::string& script);
  bool click(const std::string& selector);
  bool type_into(const std::string& selector, std::string_view value);
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool wait_for(const std::string& script, std::chrono::milliseconds limit);
  bool open_view(const std::string& view);
  std::string view_text();

  bool choose(const std::string& selector, std::string_view value);
  std::string configure_agent(const std::string& agent);
  std::string clean_up_agent(const std::string& agent);
  bool approve_and_apply(const std::string& scope);
  std::string agent_written(const std::string& agent);
  std::string agent_request(const std::string& agent, const std::string& url, const std::string& key,
                            const std::string& body = {});
  std::string agent_cleaned(const std::string& agent);

  std::vector<std::string> workbench_index_ids(std::string_view list) const;
  std::string identity_state() const;
  std::vector<std::string> asset_files() const;
  std::filesystem::path identity_dir() const;
  bool health_answers() const;
  std::string curl_router(const std::string& path, const std::vector<std::string>& extra = {}) const;

  Programs programs_;
  AppHome home_;
  std::unique_ptr<SandboxServices> sandbox_;
  std::unique_ptr<SpawnedProcess> watcher_;
  std::string tray_name_;
  std::string tray_path_;
  std::unique_ptr<WebDriver> driver_;
  std::filesystem::path bundle_dir_;
  std::vector<AgentFiles> agent_history_;
  int agent_changes_ = 0;
  std::function<void(int)> on_agent_change_;
  std::atomic<bool> killed_ = false;
};

}  // namespace quorlane::testing::e2e
