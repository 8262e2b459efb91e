#include "platform/native_save_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <string>

namespace quorlane::platform {

namespace {

std::optional<std::filesystem::path> run_dialog(const std::string& default_name) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Save support bundle", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "ZIP");
  gtk_file_filter_add_pattern(filter, "*.zip");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  gtk_file_chooser_set_current_name(chooser, default_name.c_str());

  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    } else {
      chosen = std::filesystem::path();  // a choice without a local path: refused later
    }
  }
  g_object_unref(dialog);
  return chosen;
}

struct Request {
  std::string default_name;
  std::promise<std::optional<std::filesystem::path>> result;
};

gboolean on_main_thread(gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->result.set_value(run_dialog(request->default_name));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::filesystem::path> NativeSaveDialog::choose_zip_path(std::string_view default_name) {
  Request request{std::string(default_name), {}};
  auto answer = request.result.get_future();
  // Runs at once when called on the main thread; otherwise queued there while this thread waits.
  g_main_context_invoke(nullptr, on_main_thread, &request);
  return answer.get();
}

}  // namespace quorlane::platform
