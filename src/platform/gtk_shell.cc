/*
 * Runs the application's window, its WebKit page and its tray on one GTK main loop, which other
 * threads reach by posting tasks to it. A script message from the page enters at
 * on_script_message(), goes to the invoke handler and is answered through a shared PendingReply.
 * Stored images and downloads begin on the main thread, do their file work on another and report
 * back on the main one. The callbacks share GtkShell::State by bare pointer, so it must outlive
 * the loop. Signals, request_exit() and restart() all meet in handle_exit_request(), which ends
 * the process from inside the loop.
 */
#include "platform/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/descriptors.h"
#include "common/fs.h"
#include "common/random.h"
#include "common/save_failure.h"
#include "common/secret.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/tray.h"
#include "platform/gtk_tray.h"
#include "platform/native_dialog.h"

namespace quorlane::platform {

namespace shell = desktop::shell;

namespace {

// GLib allows sources to be added from any thread, which makes this the way back to the main one.
// The task moves to the heap because this call returns before it runs. Default priority puts it
// ahead of GTK's redraws, which run at idle priority.
void run_posted(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once; removing the source then calls the destroy function below, which frees the
        // task. That function also frees it if the source goes away without having run.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Written straight to the descriptor in one call, so nothing sits in a stdio buffer when _exit()
// follows. A failed write is ignored, as there is nowhere left to report it.
void say(const std::string& line) {
  std::string out = "HalverineRouter: " + line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

// What the GTK and WebKit callbacks share. The widgets belong to the main thread; the atomics, and
// the asset handler under its mutex, may be used from any thread. It lives on the heap at a fixed
// address, because callbacks and posted tasks keep that address.
struct GtkShell::State {
  GtkShellOptions options;
  // The thread that called create(). It must also be the one that calls run(), since on_main()
  // decides by it whether widgets may be touched directly.
  std::thread::id main_thread;

  // Closing only hides it, so the pointer stays good once build_window() has set it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  // Shown above the page after its web process ended and the page was loaded again.
  GtkWidget* page_notice = nullptr;
  GtkWidget* page_notice_text = nullptr;
  // Loads of the page after its web process ended, since a load last finished: a page that ends
  // its process on every load is not loaded again and again.
  int reloads_unfinished = 0;
  // Written by the map and unmap callbacks, read by window_visible() from whichever thread asks.
  std::atomic<bool> visible{false};
  // Set once an exit is approved and never cleared, so later requests return at once.
  std::atomic<bool> exiting{false};
  // The language of the file dialogs' words.
  std::atomic<shell::Language> dialog_language{shell::Language::Chinese};

  // Handlers, set before the main loop runs and read on the main thread.
  std::function<void(shell::WindowEvent)> window_handler;
  shell::InvokeHandler invoke_handler;
  std::function<void(const shell::Activation&)> activation_handler;
  // May refuse an exit by returning false; with no handler set, each request is approved.
  shell::ExitRequestHandler exit_handler;
  // Runs after approval and before the process ends or is replaced, so it is the last chance to
  // wind things down.
  shell::ExitHook exit_hook;

  // The stored-image handler: swapped under the mutex, copied out by each request.
  std::mutex asset_mutex;
  // Shared, so that a job already under way keeps the handler it started with when another one is
  // set.
  std::shared_ptr<const shell::AssetHandler> asset_handler;
  GThreadPool* asset_pool = nullptr;

  // Null until create_tray(); the tray setters do nothing while it is.
  std::unique_ptr<GtkTray> tray;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  // Runs `task` now on the main thread, else posts it there.
  void on_main_thread(std::function<void()> task) {
    // On the main thread the effect is there when the call returns, and it can overtake tasks
    // posted earlier. From another thread the call returns before the task has run.
    if (on_main()) {
      task();
    } else {
      run_posted(std::move(task));
    }
  }

  // Runs on the main thread whatever the source: signals arrive through a GLib source and the
  // public calls post it. The order matters: a refusal must leave the program untouched, so
  // `exiting` is set and the hook is run only after the handler has agreed.
  void handle_exit_request(const shell::ExitRequest& request) {
    if (exiting.load()) return;
    if (exit_handler && !exit_handler(request)) return;
    exiting.store(true);
    if (exit_hook) exit_hook(request);
    // _exit() and execv() both skip the normal stdio shutdown, so buffered output would be lost
    // without these flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    if (request.restart) {
      // execv() wants a null-terminated array of mutable pointers; these point into options.argv,
      // which stays unchanged until the call.
      std::vector<char*> argv;
      for (std::string& arg : options.argv) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // The router's listener among them: the new image must be able to listen on its port.
      descriptors::close_on_exec_from(3);
      // The new image starts with the open-file limit the process started with.
      descriptors::restore_open_file_limit();
      ::execv(options.executable.c_str(), argv.data());
      // The exit was approved and the hook has wound the application down: the process cannot
      // go on serving, so it ends, saying why.
      say("cannot restart " + options.executable.string() + ": " + g_strerror(errno));
      ::_exit(kRestartFailedStatus);
    }
    ::_exit(request.code);
  }
};

namespace {

// --- Page ----------------------------------------------------------------------------------------

// Delivers `event` to the page's listeners on the main thread, while the application's page is shown.
void post_event(GtkShell::State& state, std::string_view event, const json::Value& payload) {
  // The script text is built now, so the payload need not outlive the call. The address is checked
  // only when the task runs, because the page may have changed in between; the event is then
  // dropped.
  run_posted([&state, script = shell::event_script(event, payload)] {
    const char* page = webkit_web_view_get_uri(state.view);
    if (page == nullptr || !shell::is_app_uri(page)) return;
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The refusal stands unless the request comes from the main view; only then is the asset looked
  // up.
  shell::Served served{403, "text/plain", "forbidden"};
  if (webkit_uri_scheme_request_get_web_view(request) == state->view) {
    served = shell::serve(uri != nullptr ? uri : "", path != nullptr ? path : "");
  }
  // The assets live as long as the program; the stream only borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(served.body.data(),
                                                              static_cast<gssize>(served.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  const std::string mime(served.mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(shell::content_security_policy());
  // Sent with each response on this scheme, the refusal included.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response keep references of their own to what they still need, so ours can
  // go.
  g_object_unref(response);
  g_object_unref(stream);
}

// --- Stored images ---------------------------------------------------------------------------------

constexpr char kAssetScheme[] = "image-asset";

// One "image-asset" request on its way: taken on the main thread, answered on a pool thread,
// finished back on the main thread.
struct AssetJob {
  WebKitURISchemeRequest* request;  // one reference held
  std::string uri;
  // A copy taken when the request arrived; null if no handler had been set by then.
  std::shared_ptr<const shell::AssetHandler> handler;
};

// Used for a request from another view and for one that comes before a handler is set. "no-store"
// keeps such a 404 out of the cache, so the image can still load later.
http::Response asset_not_found() {
  return http::Response{404, {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, {}};
}

// Takes over the reference that on_asset_request() added and drops it at the end, so it must be
// called exactly once for each request.
void finish_asset(WebKitURISchemeRequest* request, http::Response answer) {
  // WebKit may read the stream after this function has returned. The body therefore moves to the
  // heap and is freed with the last reference to `bytes`.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // The type is set on the response itself as well as among the headers. The comparison ignores
    // case because header names do.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

// On a pool thread: reads and hashes the file, then hands the answer to the main thread.
void run_asset_job(gpointer data, gpointer) {
  // Takes the job back from the pool and frees it on return. The request's reference is not part
  // of that: it travels on as a bare pointer to finish_asset().
  std::unique_ptr<AssetJob> job(static_cast<AssetJob*>(data));
  // Both a missing handler and an empty function give the 404.
  http::Response answer = job->handler && *job->handler ? (*job->handler)(job->uri) : asset_not_found();
  run_posted([request = job->request, answer = std::move(answer)]() mutable {
    finish_asset(request, std::move(answer));
  });
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  // Taken before the paths split, as finish_asset() releases it on each of them; it also keeps the
  // request alive while a pool thread works.
  g_object_ref(request);
  if (webkit_uri_scheme_request_get_web_view(request) != state->view) {
    finish_asset(request, asset_not_found());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto job = std::make_unique<AssetJob>();
  job->request = request;
  job->uri = uri != nullptr ? uri : "";
  {
    // Held just for the pointer copy, so setting a new handler never waits for an image to be
    // read.
    std::lock_guard lock(state->asset_mutex);
    job->handler = state->asset_handler;
  }
  // The pool owns the job from here until run_asset_job() takes it back.
  g_thread_pool_push(state->asset_pool, job.release(), nullptr);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit, which lets the navigation go
// on. The view can thus move only to the application's own addresses.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const char* page = webkit_web_view_get_uri(view);
  // Tested before the address check below, so a link that counts as a page download is saved even
  // if its address is not an application one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && page != nullptr &&
      shell::is_page_download(uri, page)) {
    webkit_policy_decision_download(decision);  // saved where the user chooses (on_download_started)
    return TRUE;
  }
  // A new window is refused whatever its address; a navigation only when it would leave the
  // application.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !shell::is_app_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// --- Downloads -------------------------------------------------------------------------------------

// How a download of the page ended, and why when it failed, noted on the download until
// "finished" reports it.
constexpr char kDownloadStatus[] = "quorlane-status";
// Unlike the status, the reason is a copy that the download owns and frees.
constexpr char kDownloadReason[] = "quorlane-reason";
// Where the user chose to save it, and the private file WebKit writes it to first.
constexpr char kDownloadTarget[] = "quorlane-target";
// Set only once a destination was chosen, so an empty value later means there is no partial file
// to remove.
constexpr char kDownloadWritten[] = "quorlane-written";

// `status` is a literal: the download keeps the pointer.
void note_download_failure(WebKitDownload* download, const char* status, const std::string& reason) {
  g_object_set_data(G_OBJECT(download), kDownloadStatus, const_cast<char*>(status));
  g_object_set_data_full(G_OBJECT(download), kDownloadReason, g_strdup(reason.c_str()), g_free);
}

// A key that was never set reads as empty text.
std::string download_text(WebKitDownload* download, const char* key) {
  const auto* text = static_cast<const char*>(g_object_get_data(G_OBJECT(download), key));
  return text != nullptr ? text : "";
}

// The destination, asked in the native save dialog once the signal has returned (the dialog runs
// its own loop); a dismissed dialog cancels the download. WebKit writes into a private file of
// the application (its own errors do not say why a file could not be made); the application
// moves it where the user chose once it is complete.
gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  // Keeps the download alive while the dialog is open; the posted task releases it on its single
  // way out.
  g_object_ref(download);
  // The name is worked out now because `suggested` belongs to the signal and may be gone when the
  // task runs.
  run_posted([state, download, name = shell::download_file_name(suggested != nullptr ? suggested : "")] {
    const std::optional<std::filesystem::path> chosen = run_file_dialog(
        {.save = true,
         .words = shell::tray::file_dialog_words(shell::tray::FileDialog::ModelConfiguration, state->dialog_language),
         .filter_name = {},
         .patterns = {},
         .current_name = name,
         .folder = {}});
    std::string failure;
    gchar* uri = nullptr;
    // The dialog has three outcomes: no value when dismissed, an empty path when the choice has no
    // local path, and otherwise the path to save to.
    if (chosen && chosen->empty()) {
      failure = "not a local file";
    } else if (chosen) {
      const std::filesystem::path folder = state->options.data_dir / "webview" / "downloads";
      // A fresh name for each download keeps two that run at once from writing to the same file.
      auto id = random::uuid_v4();
      if (auto made = fs::create_directories(folder, 0700, *state->options.os); !made) {
        failure = fs::save_failure(made.error()).text;  // the application's own folder: no cause
      } else if (!id) {
        failure = "no random source";
      } else {
        const std::filesystem::path written = folder / (*id + ".part");
        uri = g_filename_to_uri(written.c_str(), nullptr, nullptr);
        // Both paths are noted before the destination is set, because on_download_finished() needs
        // them once WebKit has begun writing.
        g_object_set_data_full(G_OBJECT(download), kDownloadTarget, g_strdup(chosen->c_str()), g_free);
        g_object_set_data_full(G_OBJECT(download), kDownloadWritten, g_strdup(written.c_str()), g_free);
      }
    }
    if (uri != nullptr) {
      webkit_download_set_destination(download, uri);
      g_free(uri);
    } else {
      // The note must come before the cancel. Cancelling raises "failed", and on_download_failed()
      // leaves an existing status alone, so the real reason survives. A dismissed dialog leaves no
      // note and is therefore reported as cancelled.
      if (chosen) note_download_failure(download, "failed", failure);
      webkit_download_cancel(download);
    }
    g_object_unref(download);
  });
  // Tells WebKit that the destination will follow later.
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  // A status already noted says more than the cancellation error that follows from it.
  if (g_object_get_data(G_OBJECT(download), kDownloadStatus) != nullptr) return;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    note_download_failure(download, "cancelled", {});
  } else {
    note_download_failure(download, "failed",
                          shell::download_failure_reason(error != nullptr && error->message != nullptr ? error->message : ""));
  }
}

// WebKit raises "finished" after "failed" too, so both outcomes are reported from here. The
// presence of a status tells them apart, since only failures and cancellations set one.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  const std::string written = download_text(download, kDownloadWritten);
  if (g_object_get_data(G_OBJECT(download), kDownloadStatus) != nullptr) {
    if (!written.empty()) {
      // If the partial file cannot be removed, the page still hears how the download itself ended.
      std::error_code ignored;
      std::filesystem::remove(written, ignored);
    }
    post_event(*state, shell::kDownloadEvent,
               shell::download_outcome(download_text(download, kDownloadStatus), {},
                                       {.code = {}, .text = download_text(download, kDownloadReason)}));
    return;
  }
  // The move reads and writes files: off the main thread.
  std::thread([state, written, target = download_text(download, kDownloadTarget)] {
    // Works on copies of the two paths and never touches the download, which may be gone by now.
    // post_event() may be called here because it posts to the main thread.
    post_event(*state, shell::kDownloadEvent, shell::place_download(written, target, *state->options.os));
  }).detach();
}

// Only the page's own downloads are saved; anything else WebKit would fetch is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const char* page = webkit_web_view_get_uri(state->view);
  // Cancelled before any handler is connected, so the page gets no report of a download that was
  // not its own.
  if (webkit_download_get_web_view(download) != state->view || uri == nullptr || page == nullptr ||
      !shell::is_page_download(uri, page)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// The page's answer channel for one message: the reply object and the JavaScript context its
// message arrived in, one reference to each, used and released only on the main thread, even when
// the answer comes from elsewhere or never comes. The answer is made in the message's own context:
// a context of the shell's own would be a second JavaScript machine in this process, entered and
// left around every answer while WebKit's own is in use.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release both references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last owner may let go on any thread, so the release is posted. The task captures the two
  // pointers rather than `this`, which no longer exists when it runs.
  ~PendingReply() {
    run_posted([r = reply, c = context] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

// TRUE means the reply is taken care of, now or later. A message is accepted only while the view
// shows the application's page, and each further failure is answered as an unsuccessful result
// rather than left hanging.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  const char* page = state->view != nullptr ? webkit_web_view_get_uri(state->view) : nullptr;
  if (page == nullptr || !shell::is_app_uri(page)) {
    webkit_script_message_reply_return_error_message(reply, "not the application's page");
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // May be called from any thread: the text is made on the caller's, the JavaScript value on the
  // main one. Each copy of this function shares `pending`, so the channel stays open as long as
  // someone may still answer.
  shell::Reply answer = [pending](shell::InvokeResult result) {
    run_posted([pending, text = shell::reply_text(result)] {
      JSCValue* js = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, js);
      g_object_unref(js);
    });
  };
  if (!jsc_value_is_string(value)) {
    answer({false, json::Value("the message is not text")});
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  if (text == nullptr) {
    answer({false, json::Value("the message is not text")});
    return TRUE;
  }
  auto message = shell::read_message(text);
  // This copy of the message may carry a secret, so it is overwritten before the memory goes back
  // to the allocator. It has to come after read_message(), which needs the text.
  secret::wipe(text, std::strlen(text));
  g_free(text);
  if (!message) {
    answer({false, json::Value(message.error())});
    return TRUE;
  }
  // The answer moves into the invocation, so the invoke handler may keep it and reply after this
  // function has returned.
  shell::dispatch(state->invoke_handler,
                  shell::Invocation{std::move(message->command), std::move(message->args), std::move(answer),
                                    std::move(message->bytes)});
  return TRUE;
}

// With 3, the first, second and third end without a finished load in between each reload the page;
// the fourth is only logged and the page is left as it is.
constexpr int kMaxReloadsUnfinished = 3;

// The page's web process ended (it crashed, ran out of memory or was killed): rather than leave a
// dead frame, say so above the page and load the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  // Whatever is neither a crash nor the memory limit counts as a plain end.
  const shell::PageProcessEnd why = reason == WEBKIT_WEB_PROCESS_CRASHED ? shell::PageProcessEnd::Crashed
                                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                        ? shell::PageProcessEnd::MemoryLimit
                                        : shell::PageProcessEnd::Ended;
  // In the application log too, so that a support bundle shows it.
  if (state->reloads_unfinished >= kMaxReloadsUnfinished) {
    say(shell::page_process_ended(why, false));
    return;
  }
  // Counted before the load starts, so a page that dies while loading still uses up a try.
  ++state->reloads_unfinished;
  say(shell::page_process_ended(why, true));
  gtk_label_set_text(GTK_LABEL(state->page_notice_text), std::string(shell::kPageReloadedNotice).c_str());
  gtk_widget_show_all(state->page_notice);
  const std::string start(shell::kStartUri);
  webkit_web_view_load_uri(view, start.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A load that finishes gives the page its full number of tries again.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell::State*>(data)->reloads_unfinished = 0;
}

// Hidden rather than destroyed, as the next reload shows the same bar.
void on_page_notice_response(GtkInfoBar* bar, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(bar)); }

// --- Window --------------------------------------------------------------------------------------

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  // Hidden before the handler hears of it, so window_visible() already says false inside the
  // handler.
  gtk_widget_hide(widget);
  if (state->window_handler) state->window_handler(shell::WindowEvent::CloseRequested);
  return TRUE;  // the window stays; only the application's quit ends it
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  if (state->window_handler) state->window_handler(shell::WindowEvent::Focused);
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  if (state->window_handler) state->window_handler(shell::WindowEvent::Unfocused);
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) { static_cast<GtkShell::State*>(data)->visible.store(true); }
void on_unmap(GtkWidget*, gpointer data) { static_cast<GtkShell::State*>(data)->visible.store(false); }

// GLib calls this from the main loop, not in signal context, so it may run handlers and allocate.
// The source is kept, so that a signal after a refused exit asks again.
gboolean on_signal(gpointer data) {
  static_cast<GtkShell::State*>(data)->handle_exit_request({0, false});
  return G_SOURCE_CONTINUE;
}

// A WebDriver session drives the main webview itself rather than a window of its own.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorlane-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// Works from the inside out: the context with its schemes, the content manager with the bridge,
// the view that needs both, then the window around it. The load comes last, when all the callbacks
// it can trigger are connected.
void build_window(GtkShell::State& state) {
  const std::filesystem::path webview = state.options.data_dir / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (webview / "data").c_str(), "base-cache-directory", (webview / "cache").c_str(),
      nullptr);
  state.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(shell::kScheme);
  webkit_web_context_register_uri_scheme(state.context, scheme.c_str(), on_scheme_request, &state, nullptr);
  // Without this WebKit would treat the page as insecure content and withhold what it grants only
  // to secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(state.context),
                                                        scheme.c_str());
  // Stored images, served before the setup has opened the store (as 404s until then).
  state.asset_pool = g_thread_pool_new(run_asset_job, nullptr, 2, FALSE, nullptr);
  webkit_web_context_register_uri_scheme(state.context, kAssetScheme, on_asset_request, &state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(state.context),
                                                        kAssetScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(shell::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The handler's name is the signal's detail, so messages to other names do not arrive here.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &state);
  const std::string bridge(shell::bridge_script());
  // Injected at document start, so the bridge exists before the page's own scripts run, and only
  // in the top frame, so an embedded frame does not get it.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g_signal_connect(state.context, "download-started", G_CALLBACK(on_download_started), &state);

  // Automation takes two switches: permission on the context here and the property on the view
  // below.
  if (state.options.automation) {
    webkit_web_context_set_automation_allowed(state.context, TRUE);
    g_signal_connect(state.context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
  // Made with g_object_new() because these three properties can be set only at construction.
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            state.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page copies its own texts (diagnostics, commands) from the end of a command's answer,
  // after the click's user gesture has lapsed; it is the application's own page.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(shell::kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(state.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state.window), shell::kWindowWidth, shell::kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = shell::kWindowMinWidth;
  hints.min_height = shell::kWindowMinHeight;
  // Only the minimum size is flagged as valid, so the other fields of `hints` are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  state.page_notice = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(state.page_notice), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(state.page_notice), TRUE);
  state.page_notice_text = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(state.page_notice_text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(state.page_notice_text), 0.0F);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(state.page_notice))),
                    state.page_notice_text);
  // Shown on its own because the bar around it stays hidden for now.
  gtk_widget_show(state.page_notice_text);
  g_signal_connect(state.page_notice, "response", G_CALLBACK(on_page_notice_response), nullptr);
  gtk_box_pack_start(GTK_BOX(column), state.page_notice, FALSE, FALSE, 0);
  // The view takes all the spare height, while the notice above gets only what its text needs.
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(state.view), TRUE, TRUE, 0);
  // Not gtk_widget_show_all(), which would also reveal the notice before there is anything to say.
  gtk_widget_show(column);
  gtk_container_add(GTK_CONTAINER(state.window), column);
  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_out), &state);
  g_signal_connect(state.window, "map", G_CALLBACK(on_map), &state);
  g_signal_connect(state.window, "unmap", G_CALLBACK(on_unmap), &state);
  // The window itself is not shown: the page loads behind the scenes and show_window() brings the
  // window up.
  gtk_widget_show(GTK_WIDGET(state.view));

  const std::string start(shell::kStartUri);
  webkit_web_view_load_uri(state.view, start.c_str());
}

}  // namespace

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
  // The checking form of the call returns when there is no display, where gtk_init() would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->main_thread = std::this_thread::get_id();
  build_window(*state);
  // The bare address stays right after the move below, since moving the unique_ptr leaves the
  // State where it is.
  g_unix_signal_add(SIGTERM, on_signal, state.get());
  g_unix_signal_add(SIGINT, on_signal, state.get());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(state)));
}

GtkShell::GtkShell(std::unique_ptr<State> state) : state_(std::move(state)) {}
GtkShell::~GtkShell() = default;  // the process ends with the shell; GTK is not torn down

// Blocks in the main loop. An approved exit ends the process from within, so code after this call
// must not be relied on for cleanup.
void GtkShell::run() { gtk_main(); }

// Posted even from the main thread, so the handler runs after the caller is done, and the handler
// looked up is the one set by then.
void GtkShell::activate(shell::Activation activation) {
  State* state = state_.get();
  run_posted([state, activation = std::move(activation)] {
    if (state->activation_handler) state->activation_handler(activation);
  });
}

// `done` is called on the main thread with the result as text, or with "error: " and a message
// when the script fails.
void GtkShell::evaluate(std::string script, std::function<void(std::string)> done) {
  State* state = state_.get();
  state->on_main_thread([state, script = std::move(script), done = std::move(done)]() mutable {
    // The C callback can carry only a pointer, so the function goes to the heap; the unique_ptr in
    // the callback frees it on both the error and the success path.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string text = std::string("error: ") + (error != nullptr ? error->message : "unknown");
            if (error != nullptr) g_error_free(error);
            (*done)(text);
            return;
          }
          char* text = jsc_value_to_string(value);
          std::string out = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
          (*done)(out);
        },
        callback);
  });
}

void GtkShell::show_window() {
  State* state = state_.get();
  state->on_main_thread([state] {
    // A window can be hidden, minimised or behind others, and each of the three calls undoes one
    // of these.
    gtk_widget_show(state->window);
    gtk_window_deiconify(GTK_WINDOW(state->window));
    gtk_window_present(GTK_WINDOW(state->window));
  });
}

void GtkShell::hide_window() {
  State* state = state_.get();
  state->on_main_thread([state] { gtk_widget_hide(state->window); });
}

bool GtkShell::window_visible() const { return state_->visible.load(); }

void GtkShell::set_window_title(std::string_view title) {
  State* state = state_.get();
  // The text is copied because the task may run after the caller's view of it is gone.
  state->on_main_thread([state, title = std::string(title)] {
    gtk_window_set_title(GTK_WINDOW(state->window), title.c_str());
  });
}

void GtkShell::set_dialog_language(shell::Language language) { state_->dialog_language = language; }

shell::Language GtkShell::dialog_language() const { return state_->dialog_language; }

void GtkShell::set_window_event_handler(std::function<void(shell::WindowEvent)> handler) {
  state_->window_handler = std::move(handler);
}

// True means the event was queued, not that the page got it: post_event() drops it if another page
// is shown by then.
bool GtkShell::emit(std::string_view event, const json::Value& payload) {
  State* state = state_.get();
  if (state->view == nullptr) return false;
  post_event(*state, event, payload);
  return true;
}

void GtkShell::set_invoke_handler(shell::InvokeHandler handler) { state_->invoke_handler = std::move(handler); }

// Unlike the tray setters this works directly on the calling thread, and it returns the text that
// start() gives. The tray object stays in place whatever that text is.
std::string GtkShell::create_tray(const shell::TrayMenu& menu, shell::TrayHandler handler) {
  State* state = state_.get();
  state->tray = std::make_unique<GtkTray>(state->options.data_dir, *state->options.os, menu, std::move(handler), say);
  return state->tray->start();
}

void GtkShell::set_tray_title(std::string_view title) {
  State* state = state_.get();
  state->on_main_thread([state, title = std::string(title)] {
    if (state->tray) state->tray->set_title(title);
  });
}

void GtkShell::set_tray_item(std::string_view id, std::string_view label, bool enabled) {
  State* state = state_.get();
  state->on_main_thread([state, id = std::string(id), label = std::string(label), enabled] {
    if (state->tray) state->tray->set_item(id, label, enabled);
  });
}

std::string GtkShell::open(std::string_view target) {
  std::string uri(target);
  if (target.starts_with('/')) {
    gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
    if (file_uri == nullptr) return "cannot open " + uri;
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot open " + uri;
    if (error != nullptr) g_error_free(error);
    return text;
  }
  return {};
}

// Queued even when called on the main thread, so the task never runs inside this call.
void GtkShell::post(std::function<void()> task) { run_posted(std::move(task)); }

void GtkShell::set_asset_handler(shell::AssetHandler handler) {
  // Built before the lock is taken, so the mutex covers only the pointer swap.
  auto shared = std::make_shared<const shell::AssetHandler>(std::move(handler));
  std::lock_guard lock(state_->asset_mutex);
  state_->asset_handler = std::move(shared);
}

void GtkShell::set_activation_handler(std::function<void(const shell::Activation&)> handler) {
  state_->activation_handler = std::move(handler);
}

void GtkShell::set_exit_request_handler(shell::ExitRequestHandler handler) {
  state_->exit_handler = std::move(handler);
}

void GtkShell::set_exit_hook(shell::ExitHook hook) { state_->exit_hook = std::move(hook); }

// Posted, so the call returns to its caller first and the exit handler may still refuse.
void GtkShell::request_exit(int code) {
  State* state = state_.get();
  run_posted([state, code] { state->handle_exit_request({code, false}); });
}

void GtkShell::restart() {
  State* state = state_.get();
  // The 0 is not used for a restart that works or fails: the new image takes over, or the process
  // ends with its own failure status.
  run_posted([state] { state->handle_exit_request({0, true}); });
}

}  // namespace quorlane::platform
