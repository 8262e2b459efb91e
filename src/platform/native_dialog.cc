/*
 * Shows a GTK file chooser and hands its result back to the calling thread. `run_file_dialog` puts
 * the request on its own stack, has the default main context run it and waits on a future, which
 * the callback fulfils. From another thread this needs the main loop to be running, or the wait
 * does not end.
 */
#include "platform/native_dialog.h"

#include <gtk/gtk.h>

#include <future>

namespace quorlane::platform {

namespace {

std::optional<std::filesystem::path> run_on_main_thread(const FileDialog& spec) {
  // GTK takes null-terminated strings, so the words are copied into strings that outlive the calls
  // below.
  const std::string title(spec.words.title), accept(spec.words.accept), cancel(spec.words.cancel);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), nullptr, spec.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      accept.c_str(), cancel.c_str());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (spec.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!spec.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    for (const std::string& pattern : spec.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  // An open dialog without a folder leaves this empty, and the chooser's own starting folder then
  // stands.
  const std::string folder = !spec.folder.empty() ? spec.folder
                             : spec.save ? save_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir())
                                         : std::string();
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (spec.save && !spec.current_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.current_name.c_str());

  std::optional<std::filesystem::path> chosen;
  // Runs a nested main loop until the user answers, so other main-loop sources go on being
  // dispatched meanwhile.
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
  const FileDialog& spec;
  std::promise<std::optional<std::filesystem::path>> result;
};

gboolean on_main_thread(gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->result.set_value(run_on_main_thread(request->spec));
  // Removes the source after one run; a second run would set the promise twice and use a request
  // that is gone.
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::filesystem::path> run_file_dialog(const FileDialog& dialog) {
  Request request{dialog, {}};
  auto answer = request.result.get_future();
  // Runs the callback directly when this thread owns the default context, else queues it.
  // `request` is passed by address, so `get` below must wait before this frame ends.
  g_main_context_invoke(nullptr, on_main_thread, &request);
  return answer.get();
}

}  // namespace quorlane::platform
