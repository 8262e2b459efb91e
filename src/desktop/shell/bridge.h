#pragma once
// The page's side of the shell, without the window system: the application's origin, what is
// served on it and with which policy, the messages of the command bridge and the script that
// gives the page `invoke` and `listen`. The GTK shell and the tests share these.
//
// The page talks to the back end only through one script-message handler: `invoke(command,
// args)` posts {"cmd": command, "args": args} as JSON text and resolves or rejects with the
// reply {"ok": true|false, "value": ...}. Events arrive by `listen(event, callback)`, which
// returns a function that stops listening.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/save_failure.h"
#include "desktop/shell/shell.h"

namespace quorlane::desktop::shell {

// The custom scheme the embedded interface is served on, registered as secure.
inline constexpr std::string_view kScheme = "quorlane";
// The application's origin and its start page.
inline constexpr std::string_view kAppOrigin = "quorlane://app";
inline constexpr std::string_view kStartUri = "quorlane://app/index.html";
// The name of the script-message handler the bridge uses.
inline constexpr std::string_view kMessageHandler = "quorlane";
// A message from the page is at most this long.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{129} * 1024 * 1024;
// The arguments may nest 64 deep; the message wraps them.
inline constexpr std::size_t kMaxMessageDepth = 65;

inline constexpr std::string_view kWindowTitle = "HalverineRouter 控制台";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 580;
// Shown above the page when its web process ended and the page was loaded again; in both
// interface languages, since the shell does not know which one the page last used.
inline constexpr std::string_view kPageReloadedNotice =
    "The page stopped unexpectedly and was loaded again. 页面意外停止，已重新加载。";

// Sent with every answer of the scheme: default sources from the application only; images
// also from the "image-asset" scheme; inline styles allowed; no frames, plugins or base URL.
std::string_view content_security_policy();

// Whether `uri` lies on the application's origin (scheme and host compared exactly; WebKit
// hands them over in lower case).
bool is_app_uri(std::string_view uri);

// A file the page offers as a download (a link with a download name to a blob it made) is
// saved where the user chooses in the save dialog (the model configuration's Export is the one
// offered); how that ended reaches the page as this event, with {"status": "saved", "path": the
// file written}, {"status": "cancelled"} or {"status": "failed", "reason": the system's words,
// "reason_code": the cause the page words itself}, each reason member only when known.
inline constexpr std::string_view kDownloadEvent = "page-download";

// Whether a navigation of the page shown at `page` to `uri` is a download the page offers: a blob
// of the application's own page. Nothing else is ever saved.
bool is_page_download(std::string_view uri, std::string_view page);

// The name the save dialog offers for a download the page named `suggested`: its last path
// component, or "download" when that is empty or a dot name.
std::string download_file_name(std::string_view suggested);

// The reason a failed download gives the page from an error text that carries no errno (WebKit's
// own): the system's words after the last ": " (the file's name comes before them), first letter
// in lower case, as in "permission denied"; empty when there are none. No cause code.
std::string download_failure_reason(std::string_view message);
// The page-download event's payload.
json::Value download_outcome(std::string_view status, std::string_view path = {}, const fs::SaveFailure& reason = {});

// WebKit writes a download of the page into a private file of the application; this moves it to
// `target`, the user's choice, by the application's own atomic replace (0666 less the umask; a
// failure leaves an earlier file there as it was), which can say why it failed, and removes the
// private file either way. The page-download payload: saved with `target`, or failed with the
// reason.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{64} * 1024 * 1024;
json::Value place_download(const std::filesystem::path& written, const std::filesystem::path& target,
                           fs::Os& os);

// Why the page's web process ended.
enum class PageProcessEnd { Crashed, MemoryLimit, Ended };
// Records in the application log that the page's web process ended and whether the page was
// loaded again; returns the line the shell writes on standard error.
std::string page_process_ended(PageProcessEnd why, bool reloaded);

// What a request of the scheme for `path` (the URI's path, without query) is answered with.
struct Served {
  int status = 200;  // 200, 404 (no such asset) or 403 (not the application's origin)
  std::string_view mime;
  std::string_view body;
};
Served serve(std::string_view uri, std::string_view path);

// The command whose argument is an image file as an array of byte values (up to about 80 MB of
// JSON), and where that array sits in its arguments, in the object and the positional form of
// its request: it is read straight into bytes, not into a value per element.
inline constexpr std::string_view kByteArrayCommand = "workbench_import_bytes";
inline constexpr std::string_view kByteArrayPointers[] = {"/request/bytes", "/request/0"};

// A message posted by the page, read strictly; an error text for anything else.
struct Message {
  std::string command;
  json::Value args;       // an object
  json::ByteArray bytes;  // for `kByteArrayCommand`: its array of byte values, taken out of `args`
};
std::expected<Message, std::string> read_message(std::string_view text);

// The JSON text the page's `invoke` receives.
std::string reply_text(const InvokeResult& result);

// The script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, const json::Value& payload);

// The user script injected into the main frame of the application's origin before any page
// script runs.
std::string_view bridge_script();

}  // namespace quorlane::desktop::shell
