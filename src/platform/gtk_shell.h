#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the main window with its webview, the embedded
// web interface on the "quorlane" scheme, the command bridge, the tray (`GtkTray`),
// the system opener, exit requests from the tray, SIGTERM and SIGINT, and the restart.
//
// GTK and WebKit are touched on the main thread only (the one that called `create`); calls from
// other threads are posted there and never wait.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.h"
#include "desktop/shell/shell.h"

namespace quorlane::platform {

// The exit status of a process whose approved restart could not run the executable again (it
// is missing or not executable); standard error names the executable and the reason.
inline constexpr int kRestartFailedStatus = 1;

struct GtkShellOptions {
  // Website data (local storage, caches) lives under data_dir/"webview", the tray's icon under
  // data_dir/"tray-icon".
  std::filesystem::path data_dir;
  // The executable and the arguments (argv[0] included) a restart runs again.
  std::filesystem::path executable;
  std::vector<std::string> argv;
  // Lets a WebDriver session (WebKitWebDriver) take over the main webview; tests only.
  bool automation = false;
  // The file calls of its downloads and the tray's glyph.
  fs::Os* os = &fs::Os::system();
};

class GtkShell final : public desktop::shell::Shell {
 public:
  // Initialises GTK and builds the main window with its page (not yet shown). An error text when
  // there is no display to talk to.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options);
  ~GtkShell() override;

  // Runs the main loop; it ends only with the process (an approved exit request).
  void run();

  // A later launch handed over by the single-instance socket; may be called from any thread.
  void activate(desktop::shell::Activation activation);

  // Runs `script` in the page and hands its result as text to `done` on the main thread (an
  // error text prefixed with "error: " when it throws). For tests driving the real page.
  void evaluate(std::string script, std::function<void(std::string)> done);

  void show_window() override;
  void hide_window() override;
  bool window_visible() const override;
  void set_window_title(std::string_view title) override;
  void set_window_event_handler(std::function<void(desktop::shell::WindowEvent)> handler) override;
  void set_dialog_language(desktop::shell::Language language) override;
  // The language last set; the application's other file dialogs take their words in it too.
  desktop::shell::Language dialog_language() const;
  bool emit(std::string_view event, const json::Value& payload) override;
  void set_invoke_handler(desktop::shell::InvokeHandler handler) override;
  void set_asset_handler(desktop::shell::AssetHandler handler) override;
  std::string create_tray(const desktop::shell::TrayMenu& menu, desktop::shell::TrayHandler handler) override;
  void set_tray_title(std::string_view title) override;
  void set_tray_item(std::string_view id, std::string_view label, bool enabled) override;
  std::string open(std::string_view target) override;
  void post(std::function<void()> task) override;
  void set_activation_handler(std::function<void(const desktop::shell::Activation&)> handler) override;
  void set_exit_request_handler(desktop::shell::ExitRequestHandler handler) override;
  void set_exit_hook(desktop::shell::ExitHook hook) override;
  void request_exit(int code) override;
  void restart() override;

  struct State;

 private:
  explicit GtkShell(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorlane::platform
