// The desktop application's entry: with no arguments (or ones it does not know) it runs the
// application until the event loop ends the process; "--verify-app-startup" and
// "--verify-manager-handshake" turn it into a self-check without a window.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/commands/dispatcher.h"
#include "desktop/shell/app.h"
#include "desktop/shell/endpoints.h"
#include "desktop/shell/self_check.h"
#include "desktop/state/paths.h"
#include "platform/autostart.h"
#include "platform/gtk_shell.h"
#include "platform/native_file_picker.h"
#include "platform/native_save_dialog.h"
#include "platform/single_instance.h"

namespace {

using namespace quorlane;
namespace shell = desktop::shell;

[[noreturn]] void fail_build(const std::string& error) {
  std::fprintf(stderr, "error while building HalverineRouter desktop: %s\n", error.c_str());
  std::exit(1);
}

// Builds the application and drops it: the set-up hook never runs and no window appears.
std::expected<void, std::string> verify_app_startup() {
  auto config = shell::build_app(platform::current_executable().value_or(std::string()));
  if (!config) return std::unexpected("application initialization failed: " + config.error());
  return {};
}

[[noreturn]] void run(int argc, char** argv) {
  const std::filesystem::path executable = platform::current_executable().value_or(std::string());
  auto config = shell::build_app(executable);
  if (!config) fail_build(config.error());
  auto paths = desktop::paths::resolve(config->env);
  if (!paths) fail_build(paths.error().text());

  // One instance per data directory: a later launch hands its arguments over and ends.
  platform::single_instance::Activation self;
  self.args.assign(argv + 1, argv + argc);
  std::error_code ec;
  self.cwd = std::filesystem::current_path(ec).string();
  auto shell_slot = std::make_shared<platform::GtkShell*>(nullptr);
  auto claim = platform::single_instance::claim(paths->data_dir, self,
                                                [shell_slot](platform::single_instance::Activation a) {
                                                  if (*shell_slot != nullptr) {
                                                    (*shell_slot)->activate({std::move(a.args), std::move(a.cwd)});
                                                  }
                                                });
  if (!claim) {
    std::fprintf(stderr, "HalverineRouter: %s\n", claim.error().c_str());
    std::exit(1);
  }
  if (std::holds_alternative<platform::single_instance::Forwarded>(*claim)) std::exit(0);

  // The test build hands the main webview to a WebDriver session when asked to.
  const char* automation = std::getenv("QUORLANE_TEST_AUTOMATION");
  auto created = platform::GtkShell::create(
      {.data_dir = paths->data_dir,
       .executable = executable,
       .argv = std::vector<std::string>(argv, argv + argc),
       .automation = shell::test_endpoints_enabled() && automation != nullptr && std::string_view(automation) == "1"});
  if (!created) fail_build(created.error());
  platform::GtkShell& gtk = **created;
  // Both live until the process ends; the event loop never returns.
  config->save_dialog = std::make_shared<platform::NativeSaveDialog>(gtk);
  config->file_picker = std::make_shared<platform::NativePicker>(gtk);
  config->autostart = platform::xdg_autostart;
  config->commands = desktop::commands::dispatch;
  auto* app = new shell::App(std::move(*config));
  if (auto ready = app->setup(gtk); !ready) {
    std::fprintf(stderr, "HalverineRouter: %s\n", ready.error().c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  *shell_slot = &gtk;
  gtk.show_window();
  gtk.run();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const shell::Entry entry = shell::entry_mode(args);
  std::expected<void, std::string> result;
  std::string success;
  std::string_view prefix;
  switch (entry.mode) {
    case shell::EntryMode::Run:
      run(argc, argv);
    case shell::EntryMode::TooManyArguments:
      std::fprintf(stderr, "%.*s accepts no arguments\n", static_cast<int>(entry.flag.size()), entry.flag.data());
      return 2;
    case shell::EntryMode::VerifyAppStartup:
      result = verify_app_startup();
      success = shell::app_startup_success_line();
      prefix = "application startup verification failed: ";
      break;
    case shell::EntryMode::VerifyManagerHandshake:
      result = shell::verify_manager_handshake();
      success = shell::handshake_success_line();
      prefix = "manager handshake verification failed: ";
      break;
  }
  if (!result) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), result.error().c_str());
    return 1;
  }
  std::printf("%s\n", success.c_str());
  return 0;
}
