// Loaded into the desktop executable with LD_PRELOAD by the tray tests: holds back the answer to
// the tray indicator library's own request for the session bus (its `g_bus_get`) for 2 s, as a
// busy machine can, and says so on standard error. Every other caller's request passes through
// untouched.

#include <dlfcn.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

constexpr guint kHeldMs = 2000;

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

// One held answer: the library's callback and data, the answer once it came, and the context
// the library asked from (where its callback must run).
struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GMainContext* context;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

bool from_indicator_library(GAsyncReadyCallback callback) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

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
  constexpr std::string_view line = "quorlane-test-slow-indicator-bus: holding the indicator's bus answer\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!from_indicator_library(callback)) {
    real(type, cancellable, callback, data);
    return;
  }
  real(type, cancellable, answered, new Held{callback, data, g_main_context_ref_thread_default()});
}
