// The real shell on a display, driven by a fixed scenario for the window tests:
//
//   quorlane-shell-probe DATA_DIR [ARGS...]
//
// Claims the single instance for DATA_DIR (a later launch hands over its arguments and ends with
// 0, or 1 with a message), opens the main window with the embedded page and the tray, then:
// waits for the page, sends it a "router-poll-snapshot", has the page report through the bridge
// what it shows and what an unknown command answered, tries to navigate the page to another
// origin and reports where it is. Each step is one line on standard output:
//
//   primary | loaded | report {...} | location URI | activated {...} | tray ID | done

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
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

constexpr const char* kReadBack = R"JS((async () => {
  for (let i = 0; i < 250 && document.body.dataset.revision !== "7"; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  let unknown;
  try {
    await window.quorlane.invoke("no_such_command", {});
    unknown = "resolved";
  } catch (error) {
    unknown = error;
  }
  await window.quorlane.invoke("probe_report", {
    state: document.getElementById("state").textContent,
    unknown,
  });
})(); 0)JS";

class Scenario {
 public:
  explicit Scenario(platform::GtkShell& shell) : shell_(shell) {}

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
                        json::Value status = json::Object{};
                        status.set("state", "desktop_owned");
                        json::Value snapshot = json::Object{};
                        snapshot.set("revision", 7);
                        snapshot.set("status", status);
                        shell_.emit("router-poll-snapshot", snapshot);
                        shell_.evaluate(kReadBack, [](const std::string&) {});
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
};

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

  auto created = platform::GtkShell::create({data_dir, platform::current_executable().value_or(std::string()),
                                             std::vector<std::string>(argv, argv + argc)});
  if (!created) {
    std::fprintf(stderr, "HalverineRouter: %s\n", created.error().c_str());
    return 3;
  }
  platform::GtkShell& shell = **created;
  *shell_slot = &shell;
  Scenario scenario(shell);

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
  scenario.start();
  shell.run();
  return 0;
}
