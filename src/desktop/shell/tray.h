#pragma once
// The tray: a status line that follows the published router state, "open", "start router",
// "stop router", "view logs" and "quit". It also owns the window behaviours that go with it
// (closing the main window only hides it) and the quit functions of the lifecycle gate's
// negotiation, since the tray state holds the gate and the router actions the quit uses.
//
// Menu events and window events arrive on the main thread; router actions, the log opening
// and the quit run as tasks on the shared runtime. Everything reaches the window system
// through `Shell`, which carries it to the main thread without waiting.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/client/manager.h"
#include "desktop/client/records.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/poll_scheduler.h"
#include "desktop/shell/shell.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorlane::desktop::shell::tray {

// The tray's view of a router status.
struct RouterSnapshot {
  std::string state;
  std::optional<std::string> owner;
  static RouterSnapshot of(const RouterStatus& status) { return {status.state, status.owner}; }
  friend bool operator==(const RouterSnapshot&, const RouterSnapshot&) = default;
};

// Status text indices.
enum StatusText : std::uint8_t {
  kChecking = 0,
  kManagerUnavailable = 1,
  kStopped = 2,
  kStarting = 3,
  kRunning = 4,
  kExternalRunning = 5,
  kUpstreamUnavailable = 6,
  kStopping = 7,
  kStartFailed = 8,
  kPortOccupied = 9,
  kLegacyNeedsMigration = 10,
  kStateUnknown = 11,
};

struct Presentation {
  std::uint8_t text = kChecking;  // 0 to 11
  bool start_enabled = false;
  bool stop_enabled = false;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

inline constexpr Presentation kInitialPresentation{kChecking, false, false};
inline constexpr Presentation kManagerUnavailablePresentation{kManagerUnavailable, false, false};

using shell::Language;

// The status line (also the tooltip) for `text` in `language`.
std::string_view status_text(std::uint8_t text, Language language);
// A menu item's label ("open", "start", "stop", "logs", "quit"); empty for other ids.
std::string_view item_label(std::string_view id, Language language);
// "HalverineRouter 控制台" / "HalverineRouter Console".
std::string_view window_title(Language language);

// The native file dialogs the application shows, and their words in a language: the title and
// the two buttons' labels (an underscore marks the access key).
enum class FileDialog : std::uint8_t { SupportBundle, Picture, ModelConfiguration, ReferencePicture };
struct FileDialogWords {
  std::string_view title;
  std::string_view accept;  // "_Save" or "_Open" in English
  std::string_view cancel;
};
FileDialogWords file_dialog_words(FileDialog dialog, Language language);

Presentation presentation(const RouterSnapshot& snapshot);
// "degraded", "legacy_managed" or "desktop_owned", owned exactly by "desktop".
bool is_verified_desktop_owned(const RouterSnapshot& snapshot);

// The tray's state: the router actions' context (manager client, scheduler, log directory),
// the gate, the language and the last applied presentation. Shared by the application state,
// the poll observer and every task the tray spawns.
struct TrayState {
  TrayState(Shell& shell, boost::asio::io_context& runtime, ManagerClient manager,
            PollScheduler scheduler, std::filesystem::path log_directory,
            std::shared_ptr<LifecycleState> lifecycle)
      : shell(&shell),
        runtime(&runtime),
        manager(std::move(manager)),
        scheduler(std::move(scheduler)),
        log_directory(std::move(log_directory)),
        lifecycle(std::move(lifecycle)) {}
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  Shell* shell;
  boost::asio::io_context* runtime;
  ManagerClient manager;
  PollScheduler scheduler;
  std::filesystem::path log_directory;
  std::shared_ptr<LifecycleState> lifecycle;
  // Whether the main window exists; the quit negotiation asks the page only when it does.
  std::function<bool()> main_window_exists = [] { return true; };

  mutable std::mutex language_mutex;
  Language language = Language::Chinese;
  mutable std::mutex presentation_mutex;
  Presentation presentation = kInitialPresentation;
};

// The menu as it is created: Chinese texts, "start" and "stop" disabled, the status line never
// enabled, two separators; the title is status text 0; "open" is the secondary target.
TrayMenu initial_menu();

// Creates the tray icon and its menu and returns the tray's state; the shell's error text when
// the icon cannot be created (the launch then ends).
std::expected<std::shared_ptr<TrayState>, std::string> setup(
    Shell& shell, boost::asio::io_context& runtime, ManagerClient manager, PollScheduler scheduler,
    std::filesystem::path log_directory, std::shared_ptr<LifecycleState> lifecycle);

// A menu item was activated (main thread).
void handle_menu_event(const std::shared_ptr<TrayState>& tray, std::string_view item_id);
// Brings the application forward and shows the main window, un-minimised and focused.
void show_main_window(Shell& shell);
// A close request of the main window hides it; other events are left to the caller.
void handle_window_event(Shell& shell, WindowEvent event);

// Stores the presentation, then renders it in the current language.
void apply_presentation(TrayState& tray, const Presentation& presentation);
// Renders without storing; an error text from the shell, or empty.
std::string apply_presentation_text(TrayState& tray, const Presentation& presentation,
                                    Language language);
// Switches the labels, the window title, the status line and the file dialogs' words; an error
// text, or empty.
std::string set_language(TrayState* tray, Language language);

enum class LifecycleAction : std::uint8_t { Start, Stop };
// A tray start or stop: runs on the shared runtime inside the gate; a refused gate drops it.
void run_lifecycle_action(const std::shared_ptr<TrayState>& tray, LifecycleAction action);
// Opens the log directory (its parent when it is no directory) with the system opener; an
// error text ("log location is unavailable", "cannot open the log location") or empty.
std::string open_logs(Shell& shell, const std::filesystem::path& log_directory);

// --- The quit negotiation -------------------------------------------------------------------

// The tray's "quit" and a prevented exit request come here.
void request_quit(const std::shared_ptr<TrayState>& tray);
// The page's answer to "agent-draft-quit-requested".
void resolve_quit(const std::shared_ptr<TrayState>& tray, bool confirmed);
void handle_quit_action(const std::shared_ptr<TrayState>& tray, QuitState result);
// Records "app.quit", claims the gate for good and starts the quit task (stop a router this
// desktop owns, then exit 0); returns at once. A second call records again and does nothing.
void execute_quit(const std::shared_ptr<TrayState>& tray);

inline constexpr std::string_view kDraftQuitEvent = "agent-draft-quit-requested";

}  // namespace quorlane::desktop::shell::tray
