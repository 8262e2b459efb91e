/*
 * Covers what passes between the shell and its page: the embedded assets, the script the page
 * calls through, messages and replies, events, downloads and the end of the page's process. A
 * command runs from the script's invoke through read_message and dispatch to reply_text, whose
 * JSON settles the page's promise. Events go the other way, as a line of script that event_script
 * builds for the page's listeners. Nothing here is remembered between calls.
 */
#include "desktop/shell/bridge.h"

#include <fcntl.h>

#include <iterator>
#include <utility>

#include "common/fs.h"
#include "common/json_secret.h"
#include "desktop/shell/web_assets.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::shell {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first: with a longer suffix the unsigned subtraction would wrap round.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view mime_of(std::string_view path) {
  struct Kind {
    std::string_view suffix;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},       {".webp", "image/webp"},
      {".woff2", "font/woff2"},      {".ico", "image/x-icon"},     {".md", "text/markdown"},
  };
  // The comparison is case-sensitive, so "logo.PNG" falls through to application/octet-stream.
  for (const Kind& kind : kKinds) {
    if (ends_with(path, kind.suffix)) return kind.mime;
  }
  return "application/octet-stream";
}

// A relative asset path whose segments are all proper names.
bool plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // Uses <= so that a trailing slash yields one last, empty segment: "a/" gives "a", then "" at
  // start 2, and is refused. "a/b.js" gives "a" and "b.js", then start is 7, past the length of 6,
  // and the path is accepted.
  while (start <= path.size()) {
    // Without another slash find returns npos, which min turns into the end of the path.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos || segment.find('\0') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// invoke resolves with the value of an ok reply and rejects with the value of any other. Each
// listen call makes its own entry object, so the same callback registered twice is called twice
// and removed separately. deliver walks a copy of the set, so callbacks may add or remove
// listeners meanwhile, and one that throws does not stop the rest. defineProperty leaves both
// window properties read-only.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.quorlane;
  const listeners = new Map();
  const invoke = (command, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };
  const listen = (event, callback) => {
    const name = String(event);
    let entries = listeners.get(name);
    if (!entries) {
      entries = new Set();
      listeners.set(name, entries);
    }
    const entry = { callback };
    entries.add(entry);
    return Promise.resolve(() => { entries.delete(entry); });
  };
  const deliver = (event, payload) => {
    const entries = listeners.get(event);
    if (!entries) return;
    for (const entry of [...entries]) {
      try {
        entry.callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__quorlane_deliver", { value: deliver });
  Object.defineProperty(window, "quorlane", { value: Object.freeze({ invoke, listen }) });
})();
)JS";

}  // namespace

// Scripts have no directive of their own and fall under default-src: they load from the page's
// origin only, and inline script is refused. Styles may be inline, and images may also come from
// the image-asset scheme or data: URIs.
std::string_view content_security_policy() {
  return "default-src 'self'; connect-src 'self'; img-src 'self' image-asset: http://image-asset.localhost data:; "
         "style-src 'self' 'unsafe-inline'; frame-src 'none'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'";
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // The origin must end where the match ends; a prefix test alone would also accept a longer host
  // name that begins with the same text.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_page_download(std::string_view uri, std::string_view page) {
  return is_app_uri(page) && uri.starts_with("blob:");
}

// Keeps what follows the last slash or backslash: "reports/a.txt" becomes "a.txt". A name like
// "reports/" leaves nothing and becomes "download", as do "." and "..".
std::string download_file_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  if (suggested.empty() || suggested == "." || suggested == "..") return "download";
  return std::string(suggested);
}

// Keeps the part after the last ": " and trims blanks and full stops: "Download failed: No space
// left." is cut to "No space left" before its initial is handled. A message without ": " is used
// whole.
std::string download_failure_reason(std::string_view message) {
  if (const auto colon = message.rfind(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
  while (!message.empty() && (message.front() == ' ' || message.front() == '\t')) message.remove_prefix(1);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\n' ||
                              message.back() == '.')) {
    message.remove_suffix(1);
  }
  return fs::lower_initial(message);
}

// Copies the finished download from the private file to the user's place and builds the outcome
// for the page. The copy is read whole into memory, up to kMaxDownloadBytes.
json::Value place_download(const std::filesystem::path& written, const std::filesystem::path& target,
                           fs::Os& os) {
  // Only a failure at the user's place has a cause the page names: reading the private copy
  // back is the application's own affair, told in the system's words alone.
  auto placed = [&]() -> std::expected<void, fs::SaveFailure> {
    auto file = fs::open(written, O_RDONLY, 0, os);
    if (!file) return std::unexpected(fs::SaveFailure{{}, fs::save_failure(file.error()).text});
    auto bytes = fs::read_all(file->get(), kMaxDownloadBytes, 0, written, os);
    if (!bytes) return std::unexpected(fs::SaveFailure{{}, fs::save_failure(bytes.error()).text});
    // The mode is what a newly created file would normally get: a umask of 022 gives 0644.
    auto replaced = fs::atomic_replace(target, *bytes,
                                       {.temp_prefix = ".", .temp_suffix = ".part", .mode = 0666 & ~fs::current_umask()},
                                       os);
    if (!replaced) return std::unexpected(fs::save_failure(replaced.error()));
    return {};
  }();
  // The private copy goes whether or not the save worked, and failing to remove it does not change
  // the outcome.
  std::error_code ignored;
  std::filesystem::remove(written, ignored);
  if (!placed) return download_outcome("failed", {}, placed.error());
  return download_outcome("saved", target.string());
}

// Empty fields are left out, so the page tests for presence: a saved file gives only status and
// path.
json::Value download_outcome(std::string_view status, std::string_view path, const fs::SaveFailure& reason) {
  json::Value payload = json::Object{{"status", json::Value(std::string(status))}};
  if (!path.empty()) payload.set("path", json::Value(std::string(path)));
  if (!reason.text.empty()) payload.set("reason", json::Value(reason.text));
  if (!reason.code.empty()) payload.set("reason_code", json::Value(reason.code));
  return payload;
}

// Logs the event and returns the sentence for the caller. A crash with `reloaded` false reads "the
// page's web process crashed again before the page loaded; not loading it again". Any reason other
// than a crash or the memory limit counts as ended.
std::string page_process_ended(PageProcessEnd why, bool reloaded) {
  struct Said {
    std::string_view code;
    std::string_view text;
  };
  const Said said = why == PageProcessEnd::Crashed       ? Said{"WEB_PROCESS_CRASHED", "crashed"}
                    : why == PageProcessEnd::MemoryLimit ? Said{"WEB_PROCESS_MEMORY_LIMIT", "exceeded its memory limit"}
                                                         : Said{"WEB_PROCESS_ENDED", "was ended"};
  app_log::record({.level = "error",
                   .event = "app.page_process_ended",
                   .component = "lifecycle",
                   .outcome = "failure",
                   .code = said.code,
                   .stage = "window",
                   .detail = {{"result", reloaded ? "reloaded" : "not_reloaded"}}});
  return "the page's web process " + std::string(said.text) +
         (reloaded ? "; loading the page again" : " again before the page loaded; not loading it again");
}

// Another origin gets 403; a malformed or unknown path gets 404. Only one leading slash is
// removed, so "//a" becomes "/a", whose empty first segment is refused.
Served serve(std::string_view uri, std::string_view path) {
  if (!is_app_uri(uri)) return {403, "text/plain", "forbidden"};
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  if (!plain_relative_path(path)) return {404, "text/plain", "not found"};
  const std::optional<WebAsset> asset = find_web_asset(path);
  if (!asset) return {404, "text/plain", "not found"};
  return {200, mime_of(asset->path), asset->bytes};
}

namespace {

// `kByteArrayPointers` within the message.
constexpr std::string_view kMessageByteArrays[] = {"/args/request/bytes", "/args/request/0"};
// Compares only the number of entries; the order and the paths themselves must be kept in step by
// hand.
static_assert(std::size(kMessageByteArrays) == std::size(kByteArrayPointers));

std::expected<Message, std::string> read_message(std::string_view text, bool take_bytes) {
  Message message;
  json::ReadOptions options;
  options.max_bytes = kMaxMessageBytes;
  options.max_depth = kMaxMessageDepth;
  // Repeated keys inside the arguments are kept: the dispatcher refuses them by name.
  options.duplicates = json::Duplicates::Keep;
  // Arrays at the listed places are gathered into message.bytes during the parse.
  if (take_bytes) {
    options.byte_arrays = kMessageByteArrays;
    options.byte_array = &message.bytes;
  }
  auto value = json::parse(text, options);
  if (!value) return std::unexpected("message is not JSON: " + value.error().describe());
  // The arguments may carry a key or a token: the parsed tree is wiped however this ends.
  struct WipeOnExit {
    json::Value& tree;
    ~WipeOnExit() { secret::wipe(tree); }
  } wipe_tree{*value};
  if (!value->is_object()) return std::unexpected(std::string("message is not an object"));
  bool seen_cmd = false;
  bool seen_args = false;
  for (const json::Member& member : value->as_object()) {
    // An unknown key also gets seen_args here, but the key test comes before the exchange, so the
    // flag stays unchanged and the key is refused below.
    bool& seen = member.key == "cmd" ? seen_cmd : seen_args;
    if ((member.key == "cmd" || member.key == "args") && std::exchange(seen, true)) {
      return std::unexpected("message is not JSON: repeated member " + member.key);
    }
    if (member.key == "cmd") {
      if (!member.value.is_string()) return std::unexpected(std::string("command name is not a string"));
      message.command = member.value.as_string();
    } else if (member.key == "args") {
      if (!member.value.is_object()) return std::unexpected(std::string("arguments are not an object"));
      // Copied, because the parsed tree is wiped on return while the message must keep its
      // arguments.
      message.args = member.value;
    } else {
      return std::unexpected("unknown message member " + member.key);
    }
  }
  if (value->find("cmd") == nullptr) return std::unexpected(std::string("message has no command name"));
  // A message without "args" gets an empty object, so handlers can rely on finding one.
  if (!message.args.is_object()) message.args = json::Object{};
  return message;
}

}  // namespace

// The first pass takes the byte arrays out for kByteArrayCommand. Only when it took some for a
// different command is the text parsed a second time; all other messages cost one parse.
std::expected<Message, std::string> read_message(std::string_view text) {
  auto message = read_message(text, true);
  // The name may follow the arguments: any other command is read again as it was sent.
  if (message && !message->bytes.at.empty() && message->command != kByteArrayCommand) {
    return read_message(text, false);
  }
  return message;
}

// The shape the script's invoke expects: a null success is {"ok":true,"value":null}.
std::string reply_text(const InvokeResult& result) {
  std::string out = result.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  json::write_to(out, result.value);
  out += '}';
  return out;
}

// The leading test makes the line do nothing in a page where the bridge script has not run. Event
// name and payload are written as JSON, so quotes in them cannot end the call early.
std::string event_script(std::string_view event, const json::Value& payload) {
  std::string out = "window.__quorlane_deliver && window.__quorlane_deliver(";
  json::append_quoted(out, event);
  out += ',';
  json::write_to(out, payload);
  out += ");";
  return out;
}

std::string_view bridge_script() { return kBridgeScript; }

std::string unknown_command_text(std::string_view command) {
  std::string out = "unknown command: ";
  out += command;
  return out;
}

// A handler that returns false must leave the invocation's reply in place and unused, because the
// unknown-command answer goes through it. An empty handler counts as not knowing the command.
void dispatch(const InvokeHandler& handler, Invocation invocation) {
  if (handler && handler(invocation)) return;
  if (invocation.reply) {
    invocation.reply({false, json::Value(unknown_command_text(invocation.command))});
  }
}

}  // namespace quorlane::desktop::shell
