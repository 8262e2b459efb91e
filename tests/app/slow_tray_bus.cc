// Loaded into the desktop executable with LD_PRELOAD by a tray test: holds back for 2 s the
// answer to each connection asked for by a bus's address (`g_dbus_connection_new_for_address`,
// how the tray makes its own connection to the session bus), as a busy machine can, and says so
// on standard error. The process's shared connections are made otherwise and pass untouched.

#include <dlfcn.h>
#include <gio/gio.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr guint kHeldMs = 2000;

using NewForAddress = void (*)(const gchar*, GDBusConnectionFlags, GDBusAuthObserver*, GCancellable*,
                               GAsyncReadyCallback, gpointer);

// One held answer: the caller's callback and data, the answer once it came, and the context the
// caller asked from (where its callback must run).
struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GMainContext* context;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean hand_over(gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  if (held->source != nullptr) g_object_unref(held->source);
  g_main_context_unref(held->context);
  delete held;
  return G_SOURCE_REMOVE;
}

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  GSource* timer = g_timeout_source_new(kHeldMs);
  g_source_set_callback(timer, hand_over, held, nullptr);
  g_source_attach(timer, held->context);
  g_source_unref(timer);
  constexpr std::string_view line = "quorlane-test-slow-tray-bus: holding the tray's bus answer\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

extern "C" void g_dbus_connection_new_for_address(const gchar* address, GDBusConnectionFlags flags,
                                                  GDBusAuthObserver* observer, GCancellable* cancellable,
                                                  GAsyncReadyCallback callback, gpointer data) {
  static const auto real = reinterpret_cast<NewForAddress>(dlsym(RTLD_NEXT, "g_dbus_connection_new_for_address"));
  real(address, flags, observer, cancellable, answered,
       new Held{callback, data, g_main_context_ref_thread_default()});
}
