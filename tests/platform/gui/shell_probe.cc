// The real shell on a display, driven by a fixed scenario for the window tests:
//
//   quorlane-shell-probe DATA_DIR [ARGS...]
//
// Claims the single instance for DATA_DIR (a later launch hands over its arguments and ends with
// 0, or 1 with a message), opens the main window with the embedded page and the tray, then:
// waits for the page, sends it a "router-poll-snapshot", has the page report through the bridge
// what it received, whether the interface's frame is shown and what an unknown command answered, tries to navigate the page to another
// origin and reports where it is. Each step is one line on standard output:
//
//   primary | loaded | report {...} | location URI | activated {...} | tray ID | done
//
// With "--assets FILE...", the images are first stored in a workbench store under DATA_DIR and
// served through the "image-asset" scheme; once the page is there it loads each of them, and an
// id that is not stored, and reports "assets {"sizes": [...]}" ("WxH", or "error").
//
// With "--restart-into FILE", FILE stands as the executable a restart runs, and the probe asks for
// a restart as soon as its window is shown.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "desktop/workbench/scheme.h"
#include "desktop/workbench/store.h"
#include "platform/autostart.h"
#include "platform/gtk_shell.h"
#include "platform/single_instance.h"

namespace {

using namespace quorlane;
namespace shell = desktop::shell;

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Listens before the event is sent, so the page's bridge delivers it here too.
constexpr const char* kListen = R"JS((() => {
  window.__probeSnapshot = null;
  window.quorlane.listen("router-poll-snapshot", ({ payload }) => { window.__probeSnapshot = payload; });
})(); 0)JS";

constexpr const char* kReadBack = R"JS((async () => {
  for (let i = 0; i < 250 && !(window.__probeSnapshot && window.__probeSnapshot.revision === 7); i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const snapshot = window.__probeSnapshot;
  let unknown;
  try {
    await window.quorlane.invoke("no_such_command", {});
    unknown = "resolved";
  } catch (error) {
    unknown = error;
  }
  await window.quorlane.invoke("probe_report", {
    state: snapshot ? `${snapshot.status.state} (revision ${snapshot.revision})` : "none",
    frame: document.querySelector(".page-title") !== null,
    unknown,
  });
})(); 0)JS";

constexpr const char* kLoadAssets = R"JS((async (ids) => {
  const sizes = [];
  for (const id of ids) {
    const img = new Image();
    const done = new Promise((resolve) => {
      img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
      img.onerror = () => resolve("error");
    });
    img.src = "image-asset://localhost/" + id;
    document.body.appendChild(img);
    sizes.push(await done);
  }
  await window.quorlane.invoke("probe_assets", { sizes });
}))JS";

class Scenario {
 public:
  explicit Scenario(platform::GtkShell& shell, std::vector<std::string> asset_ids = {})
      : shell_(shell), asset_ids_(std::move(asset_ids)) {}

  void start() { wait_for_page(0); }

  void reported() {
    shell_.evaluate("location.href = 'https://example.com/'; 0", [this](const std::string&) {
      // Give a navigation the time it would take to commit, then look.
      shell_.post([this] { after_navigation(0); });
    });
  }

 private:
  void wait_for_page(int attempt) {
    shell_.evaluate("(window.quorlane ? 'bridge' : 'none') + ' ' + document.readyState",
                    [this, attempt](const std::string& state) {
                      if (state == "bridge complete") {
                        line("loaded");
                        shell_.evaluate(kListen, [this](const std::string&) {
                          json::Value status = json::Object{};
                          status.set("state", "desktop_owned");
                          json::Value snapshot = json::Object{};
                          snapshot.set("revision", 7);
                          snapshot.set("status", status);
                          shell_.emit("router-poll-snapshot", snapshot);
                          shell_.evaluate(kReadBack, [](const std::string&) {});
                        });
                        if (!asset_ids_.empty()) {
                          json::Array ids;
                          for (const auto& id : asset_ids_) ids.emplace_back(id);
                          shell_.evaluate(std::string(kLoadAssets) + "(" + json::write(json::Value(std::move(ids))) + "); 0",
                                          [](const std::string&) {});
                        }
                      } else if (attempt < 300) {
                        g_usleep_ms(100, [this, attempt] { wait_for_page(attempt + 1); });
                      } else {
                        line("page never loaded: " + state);
                      }
                    });
  }

  void after_navigation(int waited) {
    if (waited < 5) {
      g_usleep_ms(100, [this, waited] { after_navigation(waited + 1); });
      return;
    }
    shell_.evaluate("location.href", [](const std::string& href) {
      line("location " + href);
      line("done");
    });
  }

  // Runs `then` on the main loop after `ms` milliseconds, without blocking it.
  void g_usleep_ms(int ms, std::function<void()> then) {
    auto* task = new std::function<void()>(std::move(then));
    std::thread([this, ms, task] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      shell_.post([task] {
        (*task)();
        delete task;
      });
    }).detach();
  }

  platform::GtkShell& shell_;
  std::vector<std::string> asset_ids_;
};

// Stores the images named after "--assets"; their ids, one more that is not stored, the store.
std::vector<std::string> store_assets(int argc, char** argv, const std::filesystem::path& data_dir,
                                      std::unique_ptr<desktop::workbench::WorkbenchStore>& store) {
  namespace wb = desktop::workbench;
  std::vector<std::string> ids;
  int at = 1;
  while (at < argc && std::string_view(argv[at]) != "--assets") ++at;
  if (at == argc) return ids;
  auto opened = wb::WorkbenchStore::open(wb::WorkbenchPaths::from_data_dir(data_dir / "workbench"), quorlane::fs::Os::system());
  if (!opened) return ids;
  store = std::move(*opened);
  for (++at; at < argc; ++at) {
    std::FILE* file = std::fopen(argv[at], "rb");
    if (file == nullptr) continue;
    std::string bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
    std::fclose(file);
    auto image = wb::validate_image(bytes);
    if (!image) continue;
    auto asset = store->persist_asset(std::move(*image), "import");
    if (asset) ids.push_back(asset->id);
  }
  ids.push_back(std::string(64, '0'));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quorlane-shell-probe DATA_DIR [ARGS...]\n", stderr);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  platform::single_instance::Activation self;
  self.args.assign(argv + 1, argv + argc);
  self.cwd = std::filesystem::current_path().string();

  // The shell exists only once this launch is the primary; activations wait for it.
  std::shared_ptr<platform::GtkShell*> shell_slot = std::make_shared<platform::GtkShell*>(nullptr);
  auto claim = platform::single_instance::claim(data_dir, self, [shell_slot](platform::single_instance::Activation a) {
    if (*shell_slot != nullptr) (*shell_slot)->activate({std::move(a.args), std::move(a.cwd)});
  });
  if (!claim) {
    std::fprintf(stderr, "HalverineRouter: %s\n", claim.error().c_str());
    return 1;
  }
  if (std::holds_alternative<platform::single_instance::Forwarded>(*claim)) return 0;
  line("primary");

  std::string executable = platform::current_executable().value_or(std::string());
  bool restart = false;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--restart-into") {
      executable = argv[i + 1];
      restart = true;
    }
  }
  auto created = platform::GtkShell::create({data_dir, executable, std::vector<std::string>(argv, argv + argc)});
  if (!created) {
    std::fprintf(stderr, "HalverineRouter: %s\n", created.error().c_str());
    return 3;
  }
  platform::GtkShell& shell = **created;
  *shell_slot = &shell;
  std::unique_ptr<desktop::workbench::WorkbenchStore> store;
  Scenario scenario(shell, store_assets(argc, argv, data_dir, store));
  if (store) {
    shell.set_asset_handler([&store](std::string_view uri) { return desktop::workbench::serve_asset(store.get(), uri); });
  }

  shell.set_activation_handler([&shell](const shell::Activation& activation) {
    json::Value record = json::Object{};
    json::Array args;
    for (const std::string& arg : activation.args) args.emplace_back(arg);
    record.set("args", std::move(args));
    record.set("cwd", activation.cwd);
    line("activated " + json::write(record));
    shell.show_window();
  });
  shell.set_invoke_handler([&scenario](shell::Invocation& invocation) {
    if (invocation.command == "probe_assets") {
      line("assets " + json::write(invocation.args));
      invocation.reply({true, nullptr});
      return true;
    }
    if (invocation.command != "probe_report") return false;
    line("report " + json::write(invocation.args));
    invocation.reply({true, nullptr});
    scenario.reported();
    return true;
  });
  shell.set_exit_request_handler([](const shell::ExitRequest& request) {
    line("exit " + std::to_string(request.code));
    return true;
  });
  const std::string tray_error = shell.create_tray(
      {"状态：正在检查",
       {{"status", "状态：正在检查", false}, {"", "", true}, {"open", "打开控制台", true}, {"", "", true},
        {"quit", "退出", true}},
       "open"},
      [&shell](std::string_view id) {
        line("tray " + std::string(id));
        if (id == "quit") shell.request_exit(0);
        if (id == "open") shell.show_window();
      });
  if (!tray_error.empty()) {
    std::fprintf(stderr, "HalverineRouter: %s\n", tray_error.c_str());
    return 4;
  }
  shell.show_window();
  if (restart) shell.restart();
  scenario.start();
  shell.run();
  return 0;
}
