#pragma once
// What the desktop needs of the window system: the main window, the page inside it (events out,
// commands in), the tray, the system opener, the main loop and the process's exit. One
// implementation drives GTK and WebKitGTK (`platform::GtkShell`); tests use a recording fake,
// so the logic and the commands run without a display.
//
// Every call may be made from any thread. Work that touches the window system is carried to the
// main thread; a caller on another thread never waits for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json.h"

namespace quorlane::desktop::shell {

// The interface's two languages. The page chooses one and tells the back end; the shell's own
// words (the tray, the window title, the file dialogs) follow it.
enum class Language : std::uint8_t { Chinese, English };

// The page's answer to one command: a JSON value on success, else a rejection (the command
// error's JSON object, or a plain text for the shell's own refusals).
struct InvokeResult {
  bool ok = true;
  json::Value value;
};

// Sends the answer of one command to the page. Call it once, from any thread; a copy of it may
// outlive the page, in which case the answer is dropped.
using Reply = std::function<void(InvokeResult)>;

// One command invoked by the page: its name, its argument object and where its answer goes.
struct Invocation {
  std::string command;
  json::Value args;  // always an object
  Reply reply;
  // The arguments' array of byte values when their reader took it out (`read_message`); its
  // place in `args` holds an empty array.
  json::ByteArray bytes = {};
};

// The command dispatcher: takes the invocation and answers it (now or later) when it knows the
// command; returns false, without answering, when it does not. The shell then rejects it with
// `unknown_command_text`.
using InvokeHandler = std::function<bool(Invocation&)>;

enum class WindowEvent {
  CloseRequested,  // the window manager asked to close the main window (it is hidden instead)
  Focused,
  Unfocused,
};

// A request to end the process: the shell asks the handler, which answers whether the exit may
// proceed now. A prevented request leaves the process running; the handler starts whatever
// negotiation it needs and asks again later.
struct ExitRequest {
  int code = 0;
  bool restart = false;  // the process runs its own executable again instead of ending
};
using ExitRequestHandler = std::function<bool(const ExitRequest&)>;

// Runs after an approved exit request, right before the process ends or restarts.
using ExitHook = std::function<void(const ExitRequest&)>;

// One entry of the tray menu; an entry with an empty id is a separator.
struct TrayItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayMenu {
  std::string title;  // also the icon's tooltip
  std::vector<TrayItem> items;
  std::string secondary_target;  // the item a middle click on the icon activates
};

using TrayHandler = std::function<void(std::string_view item_id)>;

// Where the second launch of the application came from.
struct Activation {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
};

// Answers one request of the page for a stored image ("image-asset://localhost/<id>"), given
// the request's URI. Runs on a worker thread, never on the main thread.
using AssetHandler = std::function<http::Response(std::string_view uri)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Main window
  // Shows the window, un-minimised, and gives it focus.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual bool window_visible() const = 0;
  virtual void set_window_title(std::string_view title) = 0;
  virtual void set_window_event_handler(std::function<void(WindowEvent)> handler) = 0;

  // --- The page
  // Sends `event` with `payload` to every listener of the page. False when there is no page to
  // deliver to; delivery itself happens on the main thread.
  virtual bool emit(std::string_view event, const json::Value& payload) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // The "image-asset" scheme is registered before the page loads; until a handler is set (and
  // whenever it is empty) every request answers an empty 404.
  virtual void set_asset_handler(AssetHandler handler) = 0;

  // --- Tray
  // Creates the tray icon and its menu; an error text when the icon cannot be created.
  virtual std::string create_tray(const TrayMenu& menu, TrayHandler handler) = 0;
  virtual void set_tray_title(std::string_view title) = 0;
  virtual void set_tray_item(std::string_view id, std::string_view label, bool enabled) = 0;

  // --- File dialogs: the language of the titles and buttons of those the shell shows from now
  // on (Chinese until it is set).
  virtual void set_dialog_language(Language language) = 0;

  // --- Opener: a URL or a local path with the user's default application; an error text when
  // nothing could be launched.
  virtual std::string open(std::string_view target) = 0;

  // --- Main loop: runs `task` on the main thread later; never waits.
  virtual void post(std::function<void()> task) = 0;

  // --- Single instance: called on the main thread when the application is launched again.
  virtual void set_activation_handler(std::function<void(const Activation&)> handler) = 0;

  // --- Exit
  virtual void set_exit_request_handler(ExitRequestHandler handler) = 0;
  virtual void set_exit_hook(ExitHook hook) = 0;
  // Raises an exit request with `code` (tray, signals and the quit negotiation come this way).
  virtual void request_exit(int code) = 0;
  // Raises an exit request that, once approved, runs the executable recorded at start again
  // with the same arguments.
  virtual void restart() = 0;
};

// The shell's rejection of a command that no handler knows.
std::string unknown_command_text(std::string_view command);

// Hands `invocation` to `handler`; a command it does not know is rejected at once with
// `unknown_command_text`. No handler: every command is unknown.
void dispatch(const InvokeHandler& handler, Invocation invocation);

}  // namespace quorlane::desktop::shell
