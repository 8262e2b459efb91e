#pragma once
// The application: what `build_app` prepares before any window exists (the endpoints, the
// update settings, the embedded page), the set-up hook that brings every desktop component up
// in a fixed order once the shell's main window exists, the one `AppState` all commands share,
// and the callbacks through which the shell reports: window events, exit requests, second
// launches and page commands.
//
// Everything here talks to the window system through `Shell` only; the GTK shell and the
// recording fake both serve.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/agent/flows.h"
#include "desktop/client/credential.h"
#include "desktop/client/manager.h"
#include "desktop/client/records.h"
#include "desktop/shell/endpoints.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/pending_occupant.h"
#include "desktop/shell/poll_scheduler.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/updater.h"
#include "desktop/state/app_log.h"
#include "desktop/state/autostart.h"
#include "desktop/state/diagnostic_store.h"
#include "desktop/state/paths.h"
#include "desktop/state/save_dialog.h"
#include "desktop/workbench/file_picker.h"
#include "desktop/workbench/service.h"
#include "desktop/workbench/store.h"

namespace quorlane::manager::embedded {
class EmbeddedBackend;
}  // namespace quorlane::manager::embedded

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quorlane::desktop::shell {

inline constexpr std::string_view kProductName = "HalverineRouter";
inline constexpr std::string_view kMainWindowFocusedEvent = "main-window-focused";
// The threads of the shared asynchronous runtime, and the blocking pool beside it.
inline constexpr int kRuntimeThreads = 4;
// The blocking pool runs the command tasks (each may wait on the manager or the network).
inline constexpr int kBlockingThreads = 8;
// The identity maintenance loop's thread ("quorlane-identity-maintenance" in full).
inline constexpr std::string_view kMaintenanceThreadName = "quorlane-identity-maintenance";
inline constexpr std::string_view kMaintenanceThreadShortName = "ql-id-maint";

// The image workbench's place in the application state: its service and the store it owns.
struct WorkbenchSlot {
  std::shared_ptr<workbench::WorkbenchStore> store;
  std::shared_ptr<workbench::Workbench> service;
  // Called once when the exit proceeds: a running workbench operation is marked interrupted.
  std::function<void()> interrupt_on_exit;
};

struct AppState {
  ManagerClient manager;
  PollScheduler scheduler;
  DesktopPaths paths;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<LifecycleState> lifecycle;
  std::shared_ptr<DiagnosticStore> diagnostics;
  std::shared_ptr<WorkbenchSlot> workbench;
  std::shared_ptr<tray::TrayState> tray;
  // Where the user chooses the support bundle's destination.
  std::shared_ptr<desktop::SaveDialog> save_dialog;
  std::shared_ptr<PendingOccupantSlot> pending_occupant = std::make_shared<PendingOccupantSlot>();
  // The model flows of the agent commands, in memory only.
  std::shared_ptr<agent::FlowRegistry> model_flows = {};
  // The file system calls of the commands' reads and writes; chosen where the state is made.
  fs::Os* os = nullptr;
};

class App;

// The command dispatcher the application hands the page's commands to: false, without
// answering, for a command it does not know.
using CommandHandler = std::function<bool(App&, Shell&, Invocation&)>;

// The application context `build_app` prepares; nothing in it touches the data directory.
struct AppConfig {
  Endpoints endpoints;
  updater::Settings update;
  std::filesystem::path executable;
  paths::Environment env;
  // The support bundle's save dialog; the entry supplies the native one.
  std::shared_ptr<desktop::SaveDialog> save_dialog;
  // The workbench's open and save dialogs; the entry supplies the native ones.
  std::shared_ptr<desktop::workbench::FilePicker> file_picker;
  // Launch at login's registration in `directory` ($XDG_CONFIG_HOME/autostart) for the
  // executable; the entry supplies the XDG autostart entry. Without it there is no backend.
  std::function<std::unique_ptr<AutostartBackend>(const std::filesystem::path& directory,
                                                  const std::string& executable)>
      autostart;
  // Set by whoever builds the application (the commands live above the shell).
  CommandHandler commands;
};

// Reads the endpoints in force, checks that the embedded page is there and fixes the update
// settings for `executable`. An error text when the application cannot be built.
std::expected<AppConfig, std::string> build_app(std::filesystem::path executable,
                                                paths::Environment env = paths::process_environment());

// What the set-up hook does with a malformed credential file: sets it aside and says so on
// standard error (`err`), never deleting it. Returns the line written, or empty.
std::string set_aside_malformed_credentials(CredentialStore& store, std::FILE* err);

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The set-up hook: brings the components up in order and registers the callbacks with
  // `shell` (which must outlive the App). An error text ends the launch.
  std::expected<void, std::string> setup(Shell& shell);

  // The shell's callbacks, public for the tests that play the shell.
  bool exit_requested(const ExitRequest& request);
  void exiting(const ExitRequest& request);
  void window_event(WindowEvent event);
  void activated(const Activation& activation);
  bool invoke(Invocation& invocation);

  // Set once the set-up hook registered it.
  const AppState* state() const { return state_.get(); }
  std::shared_ptr<AppState> shared_state() const { return state_; }
  boost::asio::io_context& io();
  // Runs `work` on the blocking pool beside the runtime (work that may wait).
  void run_blocking(std::function<void()> work);

  // The update commands' bodies; they wait on the network, so never on a runtime thread.
  std::expected<json::Value, CommandError> check_update();
  std::expected<json::Value, CommandError> install_update(const std::string& version);

  // Launch at login: the backend (none when the configuration directory is unknown or no
  // backend was supplied), the first-run marker and the diagnostic the start-up set-up left.
  std::unique_ptr<desktop::AutostartBackend> autostart_backend() const;
  autostart::MarkerPath autostart_marker() const;
  autostart::InitializationDiagnostic& autostart_diagnostic() { return autostart_diagnostic_; }
  const AppConfig& config() const { return config_; }

 private:
  class Runtime;
  class InstallHost;
  AppConfig config_;
  Shell* shell_ = nullptr;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<AppState> state_;
  std::function<void()> release_tray_;
  autostart::InitializationDiagnostic autostart_diagnostic_;
  std::jthread maintenance_;
  // The router backend the manager's sessions share: ended here when the application is torn
  // down, not on whichever session thread lets go of it last.
  std::shared_ptr<manager::embedded::EmbeddedBackend> backend_;
};

}  // namespace quorlane::desktop::shell
