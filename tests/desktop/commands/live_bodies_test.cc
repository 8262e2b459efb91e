// The listen address, port occupant and diagnostics bodies against a real application: the
// recording shell, the real embedded manager and router in a temporary data directory, a real
// foreign listener in a child process, and a recording save dialog.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "../shell/fake_shell.h"
#include "app/app_fixture.h"
#include "desktop/client/manager_fake.h"
#include "desktop/commands/diagnostic_commands.h"
#include "desktop/commands/listen_commands.h"
#include "desktop/commands/occupant_commands.h"
#include "desktop/shell/app.h"
#include "desktop/shell/orchestration.h"
#include "desktop/state/build.h"
#include "manager/listener.h"
#include "platform/autostart.h"
#include "support/child_process.h"
#include "support/process.h"

namespace quorlane::desktop::commands {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeShell;
using testing::read_text;

// A data directory whose listen override names `port`, and the application built on it.
struct Home {
  testing::TempDir dir;
  testing::TestPki pki;

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path override_file() const { return data() / "listen-override.json"; }

  void listen_on(std::uint16_t port) {
    std::filesystem::create_directories(data());
    std::ofstream(override_file()) << R"({"schema_version":1,"listen_addr":"127.0.0.1:)" << port << "\"}";
  }

  shell::AppConfig config(std::shared_ptr<desktop::SaveDialog> dialog = {}) {
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
                                            {"QUORLANE_DESKTOP_DATA_DIR", data().string()}};
    auto built = shell::build_app(dir / "quorlane-desktop", [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_TRUE(built.has_value());
    shell::AppConfig c = std::move(*built);
    c.endpoints = {"https://127.0.0.1:9", "https://127.0.0.1:9", pki.root_pem(), pki.server().root_pem, "", "", 0};
    c.save_dialog = std::move(dialog);
    c.autostart = platform::xdg_autostart;
    return c;
  }
};

// The file system with one fault: the rename fails, or the directory's flush after it.
class FaultyOs final : public fs::Os {
 public:
  enum class Fault { Rename, FlushAfterRename };
  explicit FaultyOs(Fault fault) : fault_(fault) {}
  int rename(const char* from, const char* to) override {
    if (fault_ == Fault::Rename) {
      errno = EIO;
      return -1;
    }
    renamed_ = true;
    return fs::Os::rename(from, to);
  }
  int fsync(int fd) override {
    if (renamed_) {
      errno = EIO;
      return -1;
    }
    return fs::Os::fsync(fd);
  }

 private:
  Fault fault_;
  bool renamed_ = false;
};

class RecordingDialog final : public desktop::SaveDialog {
 public:
  std::optional<std::filesystem::path> answer;
  std::vector<std::string> offered;
  std::optional<std::filesystem::path> choose_zip_path(std::string_view default_name) override {
    offered.emplace_back(default_name);
    return answer;
  }
};

std::size_t count(const std::string& text, const std::string& part) { return testing::count(text, part); }

RouterStatus status_of(shell::AppState& state) {
  auto s = state.manager.call<RouterStatus>("router.status", json::Value(json::Object{}));
  return s ? *s : RouterStatus{};
}

TEST(LiveListenCommands, AChangeIsStoredRecordedAndRestartsAndAFailedStoreLeavesEverythingAsItWas) {
  Home home;
  const std::uint16_t first = testing::free_port();
  home.listen_on(first);
  const std::string first_addr = "127.0.0.1:" + std::to_string(first);
  const std::uint16_t second = testing::free_port();
  const std::string second_addr = "127.0.0.1:" + std::to_string(second);
  const std::string stored = read_text(home.override_file());
  {
    FakeShell shell;
    shell::App app(home.config());
    ASSERT_TRUE(app.setup(shell).has_value());
    shell::AppState state = *app.state();
    // The start-up router task has brought the router up and left the gate.
    ASSERT_TRUE(eventually([&] { return status_of(state).state == "desktop_owned"; }));
    ASSERT_TRUE(eventually([&] { return !state.lifecycle->operation_running(); }));

    auto config = router_listen_config(state);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, (ListenConfig{first_addr, "127.0.0.1:19099", true}));

    // The router was not refused its port: no override.
    auto refused = router_set_listen_override(state, shell, second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "listen override is only available after a reserved-port listen failure");

    // The router stops before the restart, as a refused one would have been.
    ASSERT_TRUE(shell::orchestration::stop_blocking(app.io(), state.manager, state.scheduler).has_value());

    // A lifecycle operation holds the gate: nothing stored, no restart.
    ASSERT_TRUE(state.lifecycle->try_begin_operation());
    auto blocked = router_clear_listen_override(state, shell);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code(), "LISTEN_OVERRIDE_RESTART_BLOCKED");
    EXPECT_EQ(blocked.error().message(), "the listen override was not saved because restart is blocked");
    state.lifecycle->finish_operation();

    // The store fails before its rename: the error, the file, the quit and the draft as before.
    state.lifecycle->set_draft_pending(true);
    FaultyOs no_rename(FaultyOs::Fault::Rename);
    auto failed = persist_listen_override_and_restart(state, shell, second_addr, no_rename);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), "LISTEN_OVERRIDE_INVALID");
    EXPECT_EQ(read_text(home.override_file()), stored);
    EXPECT_EQ(state.lifecycle->quit(), shell::QuitState::None);
    EXPECT_TRUE(state.lifecycle->draft_pending());
    EXPECT_EQ(shell.restarts(), 0);

    // The store fails after its rename: the file already holds the change, so it counts.
    FaultyOs late_fault(FaultyOs::Fault::FlushAfterRename);
    auto changed = persist_listen_override_and_restart(state, shell, second_addr, late_fault);
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_EQ(*changed, (ListenConfig{second_addr, "127.0.0.1:19099", true}));
    EXPECT_EQ(shell.restarts(), 1);
    EXPECT_EQ(state.lifecycle->quit(), shell::QuitState::Approved);
    EXPECT_FALSE(state.lifecycle->draft_pending());
    const std::string log = read_text(home.data() / "quorlane-logs/app.log");
    EXPECT_EQ(count(log, R"("event":"settings.changed")"), 1u) << log;
    EXPECT_NE(log.find(R"("detail":{"result":"set"})"), std::string::npos) << log;
  }
  // The next launch serves on the new address; clearing goes back to the factory address.
  FakeShell shell;
  shell::App app(home.config());
  ASSERT_TRUE(app.setup(shell).has_value());
  shell::AppState state = *app.state();
  EXPECT_EQ(router_listen_config(state)->listen_addr, second_addr);
  ASSERT_TRUE(eventually([&] {
    RouterStatus s = status_of(state);
    return s.state == "desktop_owned" && s.listen_addr.value_or("").ends_with(second_addr);
  })) << status_of(state).state << " " << status_of(state).listen_addr.value_or("");
  ASSERT_TRUE(eventually([&] { return !state.lifecycle->operation_running(); }));
  auto cleared = router_clear_listen_override(state, shell);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, ListenConfig::factory());
  EXPECT_FALSE(std::filesystem::exists(home.override_file()));
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_NE(read_text(home.data() / "quorlane-logs/app.log").find(R"("detail":{"result":"clear"})"), std::string::npos);
}

TEST(LiveOccupantCommands, AForeignListenerIsInspectedAndTerminatedWithItsExactToken) {
  Home home;
  testing::ListenerOptions options;
  options.port = testing::free_port();
  testing::Listener foreign(options);
  ASSERT_NE(foreign.port(), 0);
  home.listen_on(foreign.port());
  FakeShell shell;
  shell::App app(home.config());
  ASSERT_TRUE(app.setup(shell).has_value());
  shell::AppState state = *app.state();

  auto inspection = inspect_occupant_command(state);
  ASSERT_TRUE(inspection.has_value()) << inspection.error().code() << " " << inspection.error().message();
  EXPECT_EQ(inspection->pid, static_cast<std::uint32_t>(foreign.pid()));
  EXPECT_EQ(inspection->recovery.action, RecoveryAction::ForceTerminate);
  ASSERT_TRUE(inspection->confirmation_token.has_value());
  const std::string token = *inspection->confirmation_token;

  auto untrimmed = force_terminate_occupant_command(state, secret::SecretString(token + " "));
  ASSERT_FALSE(untrimmed.has_value());
  EXPECT_EQ(untrimmed.error().message(), "confirmation token does not match the inspected occupant");
  EXPECT_TRUE(state.pending_occupant->pending.has_value());

  auto done = force_terminate_occupant_command(state, secret::SecretString(token));
  ASSERT_TRUE(done.has_value()) << done.error().code() << " " << done.error().message();
  EXPECT_EQ(json::write(json::Codec<OccupantTerminationResult>::write(*done)),
            R"({"termination":"process_terminated","port_state":"released"})");
  EXPECT_FALSE(state.pending_occupant->pending.has_value());
  const testing::ChildExit ended = foreign.child().wait();
  EXPECT_NE(ended.signal, 0);

  // The page is told the port is being watched, then that it stayed free (polled every 2 s while
  // the window shows); cancelling ends the watch.
  state.scheduler.set_window_visible(true);
  auto observing = [&](std::string_view want) {
    for (const auto& e : shell.emitted()) {
      if (e.event != "router-poll-snapshot") continue;
      const json::Value* o = e.payload.find("release_observation");
      if (o != nullptr && json::write(*o).find(want) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    shell.run_posted();
    return observing("observing");
  }));
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (!observing("released") && std::chrono::steady_clock::now() < settled) {
    shell.run_posted();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(observing("released"));
  const auto before = shell.emitted().size();
  cancel_release_observation_command(state);
  state.scheduler.request_immediate_poll();
  ASSERT_TRUE(eventually([&] {
    shell.run_posted();
    auto all = shell.emitted();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].event != "router-poll-snapshot") continue;
      const json::Value* o = all[i].payload.find("release_observation");
      if (o == nullptr || o->is_null()) return true;
    }
    return false;
  }));
  // The confirmation never reaches the log.
  EXPECT_EQ(read_text(home.data() / "quorlane-logs/app.log").find(token), std::string::npos);
}

TEST(LiveDiagnosticsCommands, DiagnosticsVersionsAndTheSupportBundle) {
  Home home;
  home.listen_on(testing::free_port());
  auto dialog = std::make_shared<RecordingDialog>();
  {
    FakeShell shell;
    shell::App app(home.config(dialog));
    ASSERT_TRUE(app.setup(shell).has_value());
    shell::AppState state = *app.state();

    auto versions = component_versions(state);
    ASSERT_TRUE(versions.has_value()) << versions.error().message();
    EXPECT_EQ(versions->version, build::kVersion);
    EXPECT_EQ(versions->management_protocol, build::kManagementProtocol);
    EXPECT_FALSE(versions->external_router.has_value());
    EXPECT_FALSE(diagnostics_collect(state).summary.empty());

    // Cancelled: the snapshot on disk was refreshed all the same.
    const auto last = home.data() / "last-diagnostics.json";
    std::filesystem::remove(last);
    auto cancelled = export_support_bundle(state, *dialog);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code(), "DIALOG_CANCELLED");
    EXPECT_TRUE(std::filesystem::exists(last));

    dialog->answer = home.dir / "out" / "bundle.zip";
    std::filesystem::create_directories(home.dir / "out");
    // The path written, for the page to show where the bundle went.
    auto exported = export_support_bundle(state, *dialog);
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    EXPECT_EQ(*exported, *dialog->answer);
    auto names = testing::run_process({"unzip", "-Z1", dialog->answer->string()});
    EXPECT_EQ(names.exit_code, 0) << names.err;
    EXPECT_NE(names.out.find("last-diagnostics.json\n"), std::string::npos) << names.out;
    EXPECT_NE(names.out.find("quorlane-logs/app.log\n"), std::string::npos) << names.out;
  }
  // A manager that could not come up: the local summary of its failure.
  std::ofstream(home.override_file()) << R"({"schema_version":1,"listen_addr":"0.0.0.0:1"})";
  FakeShell shell;
  shell::App app(home.config(dialog));
  ASSERT_TRUE(app.setup(shell).has_value());
  shell::AppState state = *app.state();
  Diagnostics d = diagnostics_collect(state);
  EXPECT_EQ(d.summary, "manager bootstrap stage=unexpected_exit code=LISTEN_OVERRIDE_INVALID");
  EXPECT_EQ(d.manager_failure, (ManagerFailure{"unexpected_exit", "LISTEN_OVERRIDE_INVALID"}));
  EXPECT_EQ(component_versions(state).error().code(), "LISTEN_OVERRIDE_INVALID");
}


// A real refusal: an unprivileged process may not listen below the kernel's unprivileged port
// start. The router's start fails with the access-denied refusal, which opens the
// listen-override gate.
TEST(LiveListenCommands, AfterAReservedPortRefusalTheOverrideIsStoredAndRestarts) {
  std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int unprivileged_start = 0;
  sysctl >> unprivileged_start;
  if (::geteuid() != 0 || unprivileged_start <= 1013) {
    GTEST_SKIP() << "needs root to drop to an unprivileged uid, and a kernel that reserves port 1013 "
                    "(ip_unprivileged_port_start is " << unprivileged_start << ")";
  }
  Home home;
  home.listen_on(1013);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.dir.path())) {
    (void)::chown(e.path().c_str(), 65534, 65534);
  }
  (void)::chown(home.dir.path().c_str(), 65534, 65534);
  testing::ChildOptions nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  const std::uint16_t free = testing::free_port();
  const testing::ChildExit ended = testing::run_in_child(
      [&](testing::ChildChannel&) {
        // The manager looks for other routers' records under the process's own home.
        ::setenv("HOME", (home.dir / "home").c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        FakeShell shell;
        shell::App app(home.config());
        if (!app.setup(shell)) return 10;
        shell::AppState state = *app.state();
        // The start-up task may not have begun yet: wait for its refused start to have ended.
        if (!eventually([&] {
              return !state.lifecycle->operation_running() && status_of(state).state == "start_failed";
            })) {
          return 11;
        }
        // The start-up task's start was refused; a second start is refused the same way.
        if (shell::orchestration::start_blocking(app.io(), state.manager, state.scheduler)) return 12;
        RouterStatus status = status_of(state);
        if (status.state != "start_failed") return 13;
        bool denied = false;
        for (const std::string& line : status.recent_logs.value_or(std::vector<std::string>{})) {
          denied = denied || listen_override::line_has_access_denied(line);
        }
        if (!denied) return 14;
        // The gate opens: the override is stored and the application restarts.
        auto set = router_set_listen_override(state, shell, free);
        if (!set) {
          std::fprintf(stderr, "override refused: %s %s\n", set.error().code().c_str(), set.error().message().c_str());
          return 15;
        }
        return shell.restarts() == 1 ? 0 : 16;
      },
      nobody);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.code, 0);
  EXPECT_EQ(read_text(home.override_file()),
            "{\n  \"schema_version\": 1,\n  \"listen_addr\": \"127.0.0.1:" + std::to_string(free) + "\"\n}");
}

}  // namespace
}  // namespace quorlane::desktop::commands
