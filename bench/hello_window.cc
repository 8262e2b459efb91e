// The yardstick of the desktop start-up benchmark (bench/desktop): a bare GTK 3 + WebKitGTK 4.1
// window showing one embedded hello page, set up the way the application sets up its webview and
// nothing more: a 1120x760 window, a custom scheme registered as secure that serves the page with
// a Content-Security-Policy header, website data kept persistently under DATA_DIR.
//
//   quorlane-bench-hello DATA_DIR [--zh]
//
// With --zh the page carries the same text in Chinese (lang="zh-CN"), so the engine loads the
// system CJK font as a Chinese interface does: the fair yardstick for a page in that language.
//
// Runs until SIGTERM or SIGINT. Once the page has loaded it reads the page's own paint timing and
// prints "page-paint <ms since the epoch>" (or "page-paint none" when the engine has no entry), a
// cross-check for the on-screen measurement of bench/paint_watch.cc.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kScheme = "hello";
constexpr const char* kStartUri = "hello://app/index.html";

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8">
    <title>Hello</title>
    <style>body { font-family: sans-serif; margin: 2rem; }</style>
  </head>
  <body>
    <h1>Hello</h1>
    <p>A bare GTK and WebKitGTK window.</p>
  </body>
</html>
)";

constexpr std::string_view kPageZh = R"(<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="utf-8">
    <title>你好</title>
    <style>body { font-family: sans-serif; margin: 2rem; }</style>
  </head>
  <body>
    <h1>你好</h1>
    <p>一个简单的 GTK 与 WebKitGTK 窗口。</p>
  </body>
</html>
)";

// The page's first contentful paint from its own timing, as milliseconds since the epoch.
constexpr const char* kPaintScript = R"JS((() => {
  const entry = performance.getEntriesByName("first-contentful-paint")[0];
  return entry ? String(performance.timeOrigin + entry.startTime) : "";
})())JS";

void on_request(WebKitURISchemeRequest* request, gpointer chinese) {
  const bool page = g_strcmp0(webkit_uri_scheme_request_get_path(request), "/index.html") == 0;
  const std::string_view body = !page ? std::string_view("not found") : GPOINTER_TO_INT(chinese) != 0 ? kPageZh : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, page ? 200 : 404, nullptr);
  const char* mime = page ? "text/html" : "text/plain";
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void report_paint(WebKitWebView* view, int attempt);

gboolean retry_paint(gpointer data) {
  auto* retry = static_cast<std::pair<WebKitWebView*, int>*>(data);
  report_paint(retry->first, retry->second);
  delete retry;
  return G_SOURCE_REMOVE;
}

// Paint entries appear a frame or two after the load finishes; looks for up to two seconds.
void report_paint(WebKitWebView* view, int attempt) {
  webkit_web_view_evaluate_javascript(
      view, kPaintScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const int attempt = GPOINTER_TO_INT(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        char* text = value != nullptr ? jsc_value_to_string(value) : nullptr;
        if (text != nullptr && *text != '\0') {
          std::printf("page-paint %s\n", text);
          std::fflush(stdout);
        } else if (attempt < 40) {
          g_timeout_add(50, retry_paint, new std::pair<WebKitWebView*, int>(WEBKIT_WEB_VIEW(source), attempt + 1));
        } else {
          std::puts("page-paint none");
          std::fflush(stdout);
        }
        g_free(text);
        if (value != nullptr) g_object_unref(value);
      },
      GINT_TO_POINTER(attempt));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) report_paint(view, 0);
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool chinese = argc == 3 && std::string_view(argv[2]) == "--zh";
  if (argc != 2 && !chinese) {
    std::fputs("usage: quorlane-bench-hello DATA_DIR [--zh]\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("quorlane-bench-hello: cannot open the display\n", stderr);
    return 1;
  }
  const std::string webview = std::string(argv[1]) + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (webview + "/data").c_str(), "base-cache-directory", (webview + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, on_request, GINT_TO_POINTER(chinese), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Hello");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  webkit_web_view_load_uri(view, kStartUri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
