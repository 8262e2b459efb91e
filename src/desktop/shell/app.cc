/*
 * Brings the desktop application up, answers the shell's callbacks and takes everything down
 * again. build_app checks what can fail without a window, setup creates the components in a fixed
 * order and gathers them into one shared AppState, and the callbacks and the update installation
 * work on that state. Runtime threads serve asynchronous work, while a separate pool runs work
 * that may wait. state_ stays null until setup has nearly finished, so code that could run earlier
 * tests it. Teardown has an order of its own, which ends with the router backend.
 */
#include "desktop/shell/app.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/shell/embedded_manager.h"
#include "desktop/shell/orchestration.h"
#include "desktop/shell/poll_observer.h"
#include "desktop/shell/web_assets.h"
#include "desktop/state/autostart.h"
#include "desktop/state/ipc_error.h"
#include "desktop/workbench/scheme.h"
#include "identity/maintenance.h"
#include "manager/embedded.h"

namespace quorlane::desktop::shell {
namespace {

// The two start-up events ask for a flush; the window and activation events do not.
void record_lifecycle(std::string_view event, std::string_view stage, bool flush) {
  app_log::record({.level = "info",
                   .event = event,
                   .component = "lifecycle",
                   .outcome = "success",
                   .stage = stage,
                   .flush = flush});
}

// The tray state, filled in once the tray exists (the poll observer is made before it).
struct TraySlot {
  // Guards `tray`: setup's write, the observer's read and the release at teardown all take it.
  std::mutex mutex;
  std::shared_ptr<tray::TrayState> tray;
};

}  // namespace

// --- The shared asynchronous runtime -------------------------------------------------------

class App::Runtime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued. io_ is declared before
  // guard_ because the guard is built from its executor, and the threads start in the body, once
  // all members exist.
  Runtime() : guard_(io_.get_executor()), blocking_(kBlockingThreads) {
    for (int i = 0; i < kRuntimeThreads; ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "ql-runtime");
        io_.run();
      });
    }
  }
  ~Runtime() {
    // Without the guard, run() may return once its work is used up.
    guard_.reset();
    // Waits for the blocking tasks while the runtime threads still run: a task may be waiting for
    // work on io_, and stopping that first could leave it waiting for good.
    blocking_.join();
    // Handlers still queued on io_ are not run after this, so a pending timer cannot hold up the
    // joins.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// --- What an update installation needs of the application --------------------------------

class App::InstallHost final : public updater::InstallHost {
 public:
  // Holds its own reference to the state, so the state lasts as long as the installation does,
  // while the App is only referenced and must outlive the host.
  InstallHost(App& app, std::shared_ptr<AppState> state) : app_(app), state_(std::move(state)) {}

  std::expected<RouterStatus, CommandError> router_status() override {
    auto status = state_->manager.call<RouterStatus>("router.status", json::Value(json::Object{}));
    // A fresh answer also goes to the scheduler, so the installation and the polling work from the
    // same status. A failed call leaves the scheduler's status as it was.
    if (status) state_->scheduler.set_status(*status);
    return status;
  }
  std::expected<void, CommandError> stop_router() override {
    auto stopped = orchestration::stop_blocking(app_.io(), state_->manager, state_->scheduler);
    // Only the error is passed on; the value of a successful stop is dropped.
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return {};
  }
  void start_router() override {
    (void)orchestration::start_blocking(app_.io(), state_->manager, state_->scheduler);
  }
  bool try_begin_operation() override { return state_->lifecycle->try_begin_operation(); }
  // Narrows the gate's answer to one bit: true only when it is Approved, false for any other
  // state.
  bool finish_operation() override { return state_->lifecycle->finish_operation() == QuitState::Approved; }
  bool prepare_restart() override { return state_->lifecycle->prepare_restart(); }
  void execute_quit() override { tray::execute_quit(state_->tray); }
  void restart() override { app_.shell_->restart(); }
  void emit_progress(const updater::UpdateProgress& progress) override {
    app_.shell_->emit(updater::kProgressEvent, progress.to_json());
  }

 private:
  App& app_;
  std::shared_ptr<AppState> state_;
};

// --- Building ------------------------------------------------------------------------------

std::expected<AppConfig, std::string> build_app(std::filesystem::path executable, paths::Environment env) {
  auto endpoints = current_endpoints();
  if (!endpoints) return std::unexpected(endpoints.error());
  // Checked here so that a build without its page fails with a text before any window opens.
  if (!find_web_asset("index.html")) return std::unexpected("the embedded web interface has no index.html");
  AppConfig config;
  config.update = updater::Settings::from_build(executable);
  config.update.feed = endpoints->update_feed;
  config.update.public_key = endpoints->update_public_key;
  // Zero means the endpoints set no limit, and the one from Settings::from_build stays.
  if (endpoints->update_max_package_bytes != 0) config.update.max_package_bytes = endpoints->update_max_package_bytes;
  // Moved only after the update settings have taken their copies; likewise `executable` below,
  // which from_build reads first.
  config.endpoints = std::move(*endpoints);
  config.executable = std::move(executable);
  config.env = std::move(env);
  return config;
}

// Only an Invalid file is moved. A readable or missing file, an I/O error and a lock timeout all
// return an empty string and leave the file alone. A failed move is reported in the same way as a
// successful one, and setup goes on after either.
std::string set_aside_malformed_credentials(CredentialStore& store, std::FILE* err) {
  auto summary = store.read_summary();
  if (summary || summary.error().kind != CredentialError::Kind::Invalid) return {};
  auto moved = store.set_aside();
  std::string line = moved ? "HalverineRouter: malformed credential file set aside as " + moved->string()
                           : "HalverineRouter: malformed credential file left in place: " + moved.error().message;
  std::fprintf(err, "%s\n", line.c_str());
  std::fflush(err);
  return line;
}

// The runtime threads start here, before setup, so io() can be used as soon as the App exists.
App::App(AppConfig config) : config_(std::move(config)), runtime_(std::make_unique<Runtime>()) {}

// Also cleans up after a setup that returned early, hence the tests for members that may not have
// been set. The users of the state end first, then the state, then the runtime, and the backend
// last.
App::~App() {
  maintenance_.request_stop();
  // The thread is joinable only if setup could build the identity client. The join waits until the
  // loop has noticed the stop request.
  if (maintenance_.joinable()) maintenance_.join();
  if (state_) state_->scheduler.stop();
  // The scheduler's observer holds the tray, which holds the scheduler.
  if (release_tray_) release_tray_();
  state_.reset();
  // Waits for the tasks on the blocking pool and for the runtime threads, so none of them runs
  // past this line.
  runtime_.reset();
  if (!backend_) return;
  if (backend_->serving()) (void)backend_->stop();
  // The manager's session threads let go of the backend as they wind down; the router thread
  // then ends here, before the process could exit under it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A count of 1 means that only this App still holds the backend, so the reset below destroys it
  // on this thread. After 30 seconds the wait ends anyway, and the last other holder then destroys
  // it.
  while (backend_.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  backend_.reset();
}

boost::asio::io_context& App::io() { return runtime_->io(); }

// An error return leaves the earlier steps in place for the destructor to take down. The callbacks
// are registered only near the end, so a launch that failed before then has none of them in the
// shell.
std::expected<void, std::string> App::setup(Shell& shell) {
  // The one place the application chooses the system's file calls.
  fs::Os& os = fs::Os::system();
  // Stored before the first step that can fail, since the callbacks and the install host reach the
  // shell through it.
  shell_ = &shell;
  // 1. Paths.
  auto resolved = paths::resolve(config_.env);
  if (!resolved) return std::unexpected(resolved.error().text());
  DesktopPaths desktop_paths = std::move(*resolved);
  // 2, 3. The application log (a failure leaves the process without one), "app.starting".
  app_log::open(desktop_paths.log_directory);
  record_lifecycle("app.starting", "startup", true);
  // 4. The credential file: a malformed one is set aside, never deleted.
  auto credentials = std::make_shared<CredentialStore>(desktop_paths.credentials_path);
  // The returned line is not needed here; the function has already written it to standard error.
  set_aside_malformed_credentials(*credentials, stderr);
  // 5. The embedded manager; a failure gives a client that answers every call with it.
  apply_origins(config_.endpoints);
  // The last argument receives the router backend, which the destructor stops and releases.
  ManagerClient manager = embedded_manager(desktop_paths.data_dir, config_.endpoints, io(), os, {}, &backend_);
  // 6. The device identity's maintenance, when its client can be built.
  if (auto client = runtime::identity_client(desktop_paths.data_dir, config_.endpoints, os)) {
    // The thread owns the client. Its stop token is the one the destructor's request_stop()
    // signals. Linux allows a thread name 15 characters, so the 11-character short name is set
    // instead of the full one, which has 29.
    maintenance_ = std::jthread([client = std::move(*client)](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), std::string(kMaintenanceThreadShortName).c_str());
      identity::run_maintenance(client, stop);
    });
  }
  // 7. The diagnostic store.
  auto diagnostics = std::make_shared<DiagnosticStore>(paths::last_diagnostics_path(desktop_paths.data_dir),
                                                       paths::desktop_state_path(desktop_paths.data_dir));
  // 8. The poll scheduler with its observer.
  auto tray_slot = std::make_shared<TraySlot>();
  // The observer gets a function instead of a tray: it looks into the slot at each call and finds
  // null until step 11 has filled it.
  PollScheduler scheduler = PollScheduler::with_observer(
      manager, poll_observer({.shell = &shell,
                              .diagnostics = diagnostics,
                              .manager = manager,
                              .tray = [tray_slot] {
                                std::lock_guard lock(tray_slot->mutex);
                                return tray_slot->tray;
                              }}));
  // 9. The lifecycle gate.
  auto lifecycle = std::make_shared<LifecycleState>();
  // 10. Launch at login's default; its failures never end the launch.
  if (auto backend = autostart_backend()) {
    // The outcome is kept for autostart_diagnostic() and does not affect the launch. Without a
    // backend the diagnostic stays at its default.
    autostart_diagnostic_.set(autostart::initialize_default(autostart_marker(), *backend, os));
  }
  // 11. The tray.
  auto tray = tray::setup(shell, io(), manager, scheduler, desktop_paths.log_directory, lifecycle);
  if (!tray) return std::unexpected(tray.error());
  {
    std::lock_guard lock(tray_slot->mutex);
    tray_slot->tray = *tray;
  }
  // Set as soon as the slot is filled, so that a workbench failure further down also lets the
  // destructor break the cycle. The function shares the slot, which therefore outlives this call.
  release_tray_ = [tray_slot] {
    std::lock_guard lock(tray_slot->mutex);
    tray_slot->tray.reset();
  };
  // 12. The image workbench: its service over the store.
  auto workbench = std::make_shared<WorkbenchSlot>();
  auto service = workbench::Workbench::open(workbench::WorkbenchPaths::from_data_dir(desktop_paths.data_dir),
                                            config_.file_picker, os);
  if (!service) return std::unexpected(std::string(workbench::message(service.error())));
  workbench->service = *service;
  workbench->store = (*service)->shared_store();
  // Captures the service itself, not the slot, since a slot holding a function that holds the slot
  // would never be freed.
  workbench->interrupt_on_exit = [service = *service] { service->interrupt_on_exit(); };
  // Its assets reach the page through the "image-asset" scheme, answered on a worker thread.
  shell.set_asset_handler([workbench](std::string_view uri) {
    return workbench::serve_asset(workbench->store.get(), uri);
  });
  // 13. The application state and the callbacks.
  state_ = std::make_shared<AppState>(AppState{.manager = manager,
                                               .scheduler = scheduler,
                                               .paths = std::move(desktop_paths),
                                               .credentials = std::move(credentials),
                                               .lifecycle = lifecycle,
                                               .diagnostics = std::move(diagnostics),
                                               .workbench = std::move(workbench),
                                               .tray = *tray,
                                               .save_dialog = config_.save_dialog,
                                               .model_flows = std::make_shared<agent::FlowRegistry>(
                                                   [&io = io()](std::function<void()> work) {
                                                     // Queues the work on the runtime threads, so the
                                                     // caller does not run it itself.
                                                     boost::asio::post(io, std::move(work));
                                                   }),
                                               .os = &os});
  // Registered after state_ is set, so a callback finds it. All of them capture `this`, so the
  // shell must not call them once the App is gone.
  shell.set_window_event_handler([this](WindowEvent event) { window_event(event); });
  shell.set_exit_request_handler([this](const ExitRequest& request) { return exit_requested(request); });
  shell.set_exit_hook([this](const ExitRequest& request) { exiting(request); });
  shell.set_activation_handler([this](const Activation& activation) { activated(activation); });
  shell.set_invoke_handler([this](Invocation& invocation) { return invoke(invocation); });
  // 14-16. Polling, "app.ready", the start-up router task.
  scheduler.start();
  record_lifecycle("app.ready", "startup", true);
  orchestration::spawn_startup_router_task(io(), *tray, manager, scheduler, lifecycle);
  return {};
}

// --- Callbacks -------------------------------------------------------------------------------

bool App::exit_requested(const ExitRequest&) {
  app_log::flush();
  if (!state_) return true;
  if (state_->lifecycle->quit() == QuitState::Approved) return true;
  tray::request_quit(state_->tray);
  return false;
}

// The last chance to tidy up, as the destructor may not run. The flush comes last so that it
// covers whatever the two steps before it logged.
void App::exiting(const ExitRequest&) {
  if (state_ && state_->workbench && state_->workbench->interrupt_on_exit) state_->workbench->interrupt_on_exit();
  // The process ends without destructors: a snapshot write still under way would leave its
  // temporary file behind.
  if (state_ && state_->diagnostics) state_->diagnostics->close();
  app_log::flush();
}

// Events that arrive before the state exists are dropped. A close request counts as hiding the
// window, so the scheduler is told that it is no longer visible; gaining focus reverses that and
// also tells the page, with a null payload.
void App::window_event(WindowEvent event) {
  if (!state_) return;
  tray::handle_window_event(*shell_, event);
  if (event == WindowEvent::CloseRequested) {
    record_lifecycle("app.window_hidden", "window", false);
    state_->scheduler.set_window_visible(false);
  } else if (event == WindowEvent::Focused) {
    record_lifecycle("app.window_shown", "window", false);
    state_->scheduler.set_window_visible(true);
    shell_->emit(kMainWindowFocusedEvent, nullptr);
  }
}

// A second launch shows the existing window. This needs only shell_, not the state.
void App::activated(const Activation&) {
  record_lifecycle("app.instance_activated", "single_instance", false);
  tray::show_main_window(*shell_);
}

// False means that nobody has answered the page; dispatch in bridge.cc then replies with the
// unknown-command text.
bool App::invoke(Invocation& invocation) {
  if (!config_.commands || shell_ == nullptr) return false;
  return config_.commands(*this, *shell_, invocation);
}

std::unique_ptr<desktop::AutostartBackend> App::autostart_backend() const {
  auto config_home = paths::config_home(config_.env);
  if (!config_home || !config_.autostart) return nullptr;
  // With a configuration home of /home/u/.config, the directory passed is
  // /home/u/.config/autostart.
  return config_.autostart(*config_home / "autostart", config_.executable.string());
}

autostart::MarkerPath App::autostart_marker() const {
  return autostart::marker_path(paths::app_config_dir(config_.env));
}

// Returns at once. With all eight pool threads busy, a ninth task waits in the queue, and work
// still queued at teardown is finished before the runtime goes.
void App::run_blocking(std::function<void()> work) { boost::asio::post(runtime_->blocking(), std::move(work)); }

// Reads only the update settings, so unlike install_update it works without the state.
std::expected<json::Value, CommandError> App::check_update() {
  auto found = updater::update_check(config_.update);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->to_json();
}

std::expected<json::Value, CommandError> App::install_update(const std::string& version) {
  if (!state_) return std::unexpected(CommandError("INTERNAL", "application state is not ready"));
  // The host lives on this stack frame, so update_install must be done with it when it returns.
  InstallHost host(*this, state_);
  return updater::update_install(config_.update, host, version);
}

}  // namespace quorlane::desktop::shell
