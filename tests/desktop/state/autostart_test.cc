#include "desktop/state/autostart.h"
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/state/app_log.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::autostart {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// Scripted results; records the calls made.
struct FakeBackend : desktop::AutostartBackend {
  bool on = false;
  bool fail_read = false;
  bool fail_enable = false;
  bool fail_disable = false;
  bool ignore_changes = false;  // the system silently refuses
  std::string calls;

  static fs::Error error() { return fs::Error{fs::Fault::System, EIO, "fake", "entry"}; }
  fs::Result<bool> is_enabled() override {
    calls += "r";
    if (fail_read) return std::unexpected(error());
    return on;
  }
  fs::Result<void> enable() override {
    calls += "e";
    if (fail_enable) return std::unexpected(error());
    if (!ignore_changes) on = true;
    return {};
  }
  fs::Result<void> disable() override {
    calls += "d";
    if (fail_disable) return std::unexpected(error());
    if (!ignore_changes) on = false;
    return {};
  }
};

mode_t umask_now() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(Autostart, StartUpSetUp) {
  struct Case {
    std::string name;
    bool marker;
    FakeBackend backend;
    std::optional<std::string> diagnostic;
    std::string calls;
    bool on_after;
    bool marker_after;
  };
  auto backend = [](bool on, bool fail_read = false, bool fail_enable = false) {
    FakeBackend b;
    b.on = on;
    b.fail_read = fail_read;
    b.fail_enable = fail_enable;
    return b;
  };
  Case cases[] = {
      {"first launch, off", false, backend(false), std::nullopt, "re", true, true},
      {"first launch, already on", false, backend(true), std::nullopt, "r", true, true},
      {"first launch, enable fails", false, backend(false, false, true),
       "could not enable current-user autostart", "re", false, false},
      {"read fails", false, backend(false, true), "could not read current-user autostart state", "r",
       false, false},
      {"marker and off stays off", true, backend(false), std::nullopt, "r", false, true},
      {"marker and on refreshes in place", true, backend(true), std::nullopt, "re", true, true},
      {"refresh fails, stays on", true, backend(true, false, true),
       "could not refresh current-user autostart", "re", true, true},
  };
  for (Case& c : cases) {
    TempDir dir;
    const stdfs::path marker = dir / "cfg" / "autostart-initialized";
    if (c.marker) {
      stdfs::create_directories(marker.parent_path());
      put_file(marker, "1\n");
    }
    EXPECT_EQ(initialize_default(marker, c.backend, quorlane::fs::Os::system()), c.diagnostic) << c.name;
    EXPECT_EQ(c.backend.calls, c.calls) << c.name;
    EXPECT_EQ(c.backend.on, c.on_after) << c.name;
    EXPECT_EQ(stdfs::exists(marker), c.marker_after) << c.name;
  }
  FakeBackend b;
  EXPECT_EQ(initialize_default(std::unexpected(std::string("could not resolve the application configuration directory")), b, quorlane::fs::Os::system()),
            "could not resolve the application configuration directory");
  EXPECT_EQ(b.calls, "");
}

TEST(Autostart, CommandsAndTheirRecords) {
  TempDir dir;
  app_log::open(dir / "logs");
  const stdfs::path marker = dir / "cfg" / "autostart-initialized";
  InitializationDiagnostic diagnostic;
  diagnostic.set("could not enable current-user autostart");

  FakeBackend b;
  auto state = autostart_get(b, diagnostic);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(state->diagnostic, "could not enable current-user autostart");

  struct Case {
    bool enabled;
    bool fail_enable, fail_disable, fail_read, ignore;
    std::string_view message;  // empty: succeeds
    std::string_view code;
  };
  const Case cases[] = {
      {true, true, false, false, false, "could not enable current-user autostart", "AUTOSTART_ENABLE_FAILED"},
      {false, false, true, false, false, "could not disable current-user autostart", "AUTOSTART_DISABLE_FAILED"},
      {true, false, false, true, false, "could not verify current-user autostart state", "AUTOSTART_VERIFY_FAILED"},
      {true, false, false, false, true, "current-user autostart state did not change", "AUTOSTART_UNCHANGED"},
  };
  for (const Case& c : cases) {
    FakeBackend f;
    f.fail_enable = c.fail_enable;
    f.fail_disable = c.fail_disable;
    f.fail_read = c.fail_read;
    f.ignore_changes = c.ignore;
    auto result = autostart_set_immediate(f, diagnostic, marker, c.enabled, quorlane::fs::Os::system());
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error(), c.message);
  }
  FakeBackend unreadable;
  unreadable.fail_read = true;
  EXPECT_EQ(autostart_get(unreadable, diagnostic).error(), "could not read current-user autostart state");
  EXPECT_TRUE(diagnostic.get());
  EXPECT_FALSE(stdfs::exists(marker));

  // Turning it off after a start-up failure: disables, verifies, writes the marker, clears.
  FakeBackend on;
  on.on = true;
  auto off = autostart_set_immediate(on, diagnostic, marker, false, quorlane::fs::Os::system());
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(on.calls, "dr");
  EXPECT_TRUE(stdfs::exists(marker));
  EXPECT_FALSE(diagnostic.get());

  std::vector<std::string> logged;
  for (const auto& r : app_log::recent(20)) {
    EXPECT_EQ(r.component, "settings");
    EXPECT_EQ(r.stage, "autostart");
    logged.push_back(r.event + ":" + r.code.value_or("") +
                     (r.detail.empty() ? "" : ":" + r.detail.begin()->first + "=" + r.detail.begin()->second));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "command.failed:AUTOSTART_ENABLE_FAILED", "command.failed:AUTOSTART_DISABLE_FAILED",
                        "command.failed:AUTOSTART_VERIFY_FAILED", "command.failed:AUTOSTART_UNCHANGED",
                        "command.failed:AUTOSTART_READ_FAILED", "settings.changed::enabled=false"}));
  app_log::install(nullptr);

  FakeBackend stuck;
  stuck.on = true;
  stuck.ignore_changes = true;
  EXPECT_EQ(prepare_for_uninstall(stuck).error(), "current-user autostart remains enabled");
  on.on = true;
  EXPECT_TRUE(prepare_for_uninstall(on));
  EXPECT_FALSE(on.on);
}

TEST(Autostart, MarkerFile) {
  TempDir dir;
  const stdfs::path marker = dir / "a" / "b" / "autostart-initialized";
  ASSERT_TRUE(write_marker(marker, quorlane::fs::Os::system()));
  EXPECT_EQ(file_text(marker), "1\n");
  EXPECT_EQ(file_mode(marker), 0666 & ~umask_now());
  EXPECT_EQ(file_mode(dir / "a"), 0777 & ~umask_now());
  put_file(marker, "kept");
  EXPECT_TRUE(write_marker(marker, quorlane::fs::Os::system()));  // an existing marker is left as it is
  EXPECT_EQ(file_text(marker), "kept");
  EXPECT_EQ(write_marker("autostart-initialized", quorlane::fs::Os::system()).error(), "invalid autostart marker path");
  put_file(dir / "file", "");
  EXPECT_EQ(write_marker(dir / "file" / "x" / "m", quorlane::fs::Os::system()).error(),
            "could not create the application configuration directory");
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  stdfs::path config() const { return dir_ / "config home"; }
  stdfs::path marker() const { return config() / "com.quorlane.desktop" / "autostart-initialized"; }
  stdfs::path entry() const { return config() / "autostart" / "com.halverine.quorlane.desktop.desktop"; }
  TempDir dir_;
};

TEST_F(XdgAutostartTest, FirstLaunchWritesAValidEntryThatGioLaunches) {
  // A stand-in for the installed binary at a path that needs quoting and escaping.
  const stdfs::path bin_dir = dir_ / "bin dir %u $HOME \\x";
  stdfs::create_directories(bin_dir);
  const stdfs::path launched = dir_ / "launched";
  const stdfs::path program = bin_dir / "quorlane 100%";
  put_file(program, "#!/bin/sh\necho \"$#\" > '" + launched.string() + "'\n", 0755);

  platform::XdgAutostart backend(config() / "autostart", program.string(), quorlane::fs::Os::system());
  EXPECT_EQ(initialize_default(marker(), backend, quorlane::fs::Os::system()), std::nullopt);
  ASSERT_TRUE(stdfs::exists(entry()));
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_EQ(file_mode(entry()), 0644);
  EXPECT_EQ(file_mode(config() / "autostart"), 0777 & ~umask_now());
  EXPECT_TRUE(*backend.is_enabled());

  auto validate = testing::run_process({"desktop-file-validate", entry().string()});
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr) << file_text(entry());
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
      << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  g_object_unref(info);
  for (int i = 0; i < 200 && file_text(launched).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(file_text(launched), "0\n");  // run with no arguments
}

TEST_F(XdgAutostartTest, OffStaysOffAndSettingsToolsTurnItOff) {
  platform::XdgAutostart backend(config() / "autostart", "/usr/bin/quorlane", quorlane::fs::Os::system());
  ASSERT_EQ(initialize_default(marker(), backend, quorlane::fs::Os::system()), std::nullopt);
  InitializationDiagnostic diagnostic;
  ASSERT_TRUE(autostart_set_immediate(backend, diagnostic, marker(), false, quorlane::fs::Os::system()));
  EXPECT_FALSE(stdfs::exists(entry()));
  EXPECT_EQ(initialize_default(marker(), backend, quorlane::fs::Os::system()), std::nullopt);
  EXPECT_FALSE(stdfs::exists(entry()));
  EXPECT_FALSE(*backend.is_enabled());

  const std::pair<std::string, bool> entries[] = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = 1\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"[Other]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
      {"# Hidden=true\n[Desktop Entry]\n", true},
  };
  for (const auto& [text, on] : entries) {
    put_file(entry(), text, 0644);
    EXPECT_EQ(*backend.is_enabled(), on) << text;
  }
}

TEST_F(XdgAutostartTest, FailedRefreshKeepsTheEntryOn) {
  struct FailingWrites : fs::Os {
    bool fail = false;
    ssize_t write(int fd, const void* data, std::size_t size) override {
      if (fail) {
        errno = ENOSPC;
        return -1;
      }
      return Os::write(fd, data, size);
    }
  } os;
  platform::XdgAutostart old_binary(config() / "autostart", "/opt/old/quorlane", os);
  ASSERT_EQ(initialize_default(marker(), old_binary, quorlane::fs::Os::system()), std::nullopt);
  const std::string before = file_text(entry());

  os.fail = true;
  platform::XdgAutostart moved(config() / "autostart", "/opt/new/quorlane", os);
  EXPECT_EQ(initialize_default(marker(), moved, quorlane::fs::Os::system()), "could not refresh current-user autostart");
  EXPECT_EQ(file_text(entry()), before);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(config() / "autostart"), {}), 1);  // no temporary

  // The next launch still finds it on, and a working refresh points it at the new binary.
  os.fail = false;
  EXPECT_EQ(initialize_default(marker(), moved, quorlane::fs::Os::system()), std::nullopt);
  EXPECT_NE(file_text(entry()).find("Exec=\"/opt/new/quorlane\""), std::string::npos);
}

TEST(AutostartEntry, ExecQuoting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/quorlane", R"("/usr/bin/quorlane")"},
      {"/a b/c", R"("/a b/c")"},
      {"/a%b", R"(env "/a%%b")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
  };
  for (auto [program, exec] : cases) EXPECT_EQ(platform::desktop_exec_value(program), exec) << program;
  EXPECT_EQ(platform::autostart_entry("/x"),
            "[Desktop Entry]\nType=Application\nName=HalverineRouter\nExec=\"/x\"\n");
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(stdfs::equivalent(*self, "/proc/self/exe"));
}

}  // namespace
}  // namespace quorlane::desktop::autostart
