#include "platform/native_file_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <string>

namespace quorlane::platform {

namespace {

constexpr const char* kImagePatterns[] = {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.webp", "*.WEBP"};

std::optional<std::filesystem::path> run_dialog(bool open, const std::string& suggested_name) {
  GtkFileChooserNative* dialog =
      open ? gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel")
           : gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (open) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Images");
    for (const char* pattern : kImagePatterns) gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  } else {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  }
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    } else {
      chosen = std::filesystem::path();  // a choice without a local path: refused by the caller
    }
  }
  g_object_unref(dialog);
  return chosen;
}

struct Request {
  bool open = true;
  std::string suggested_name;
  std::promise<std::optional<std::filesystem::path>> result;
};

gboolean on_main_thread(gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->result.set_value(run_dialog(request->open, request->suggested_name));
  return G_SOURCE_REMOVE;
}

std::optional<std::filesystem::path> ask(bool open, std::string_view suggested_name) {
  Request request{open, std::string(suggested_name), {}};
  auto answer = request.result.get_future();
  // Runs at once on the main thread; from a pool thread it is queued there while this one waits.
  g_main_context_invoke(nullptr, on_main_thread, &request);
  return answer.get();
}

}  // namespace

std::optional<std::filesystem::path> NativePicker::pick() { return ask(true, {}); }

std::optional<std::filesystem::path> NativePicker::save(std::string_view suggested_name) {
  return ask(false, suggested_name);
}

}  // namespace quorlane::platform
