// The manager's paths from a desktop directory and the environment.

#include "manager/paths.h"

#include <gtest/gtest.h>

namespace quorlane::manager {
namespace {

// The home is set and xdg_data_home is not, so a test adds or clears those by hand. An empty
// string counts here as a variable that is set but empty.
PathEnvironment env(std::optional<std::string> xdg_state = {}, std::optional<std::string> log = {}) {
  PathEnvironment e;
  e.home = "/home/u";
  e.xdg_state_home = std::move(xdg_state);
  e.log_path = std::move(log);
  return e;
}

TEST(ManagerPaths, ResolvesEveryFile) {
  // White space around the directory and the log path is cut off. The log path moves the router's
  // log alone; quorlane.log stays in the desktop directory.
  auto p = Paths::resolve_for_desktop_dir("  /data/desk \n", env("/state", " /logs/router.log ")).value();
  EXPECT_EQ(p.cli_state_dir, "/state/halverine-router");
  EXPECT_EQ(p.cli_state_file, "/state/halverine-router/router-state.json");
  EXPECT_EQ(p.cli_log, "/logs/router.log");
  EXPECT_EQ(p.desktop_dir, "/data/desk");
  EXPECT_EQ(p.desktop_state_file, "/data/desk/desktop-state.json");
  EXPECT_EQ(p.desktop_log, "/data/desk/quorlane.log");
  EXPECT_EQ(p.owner_lock, "/data/desk/desktop-owner.lock");
  EXPECT_EQ(p.state_files(), (std::vector<std::filesystem::path>{p.desktop_state_file, p.cli_state_file}));
}

TEST(ManagerPaths, EmptyValuesFallBack) {
  // Blank includes Unicode white space: U+3000 alone counts as no directory. An empty state
  // variable and a blank log path fall back in the same way.
  for (std::string dir : {"", "   ", "\u3000"}) {
    auto p = Paths::resolve_for_desktop_dir(dir, env("", "   ")).value();
    EXPECT_EQ(p.desktop_dir, "/home/u/.local/share/com.halverine.quorlane") << dir;
    EXPECT_EQ(p.desktop_state_file, "/home/u/.local/share/com.halverine.quorlane/desktop-state.json");
    EXPECT_EQ(p.cli_state_dir, "/home/u/.local/state/halverine-router");
    EXPECT_EQ(p.cli_log, "/home/u/.local/state/halverine-router/quorlane.log");
  }
  PathEnvironment data = env();
  data.xdg_data_home = "/xdg/data";
  EXPECT_EQ(Paths::resolve_for_desktop_dir("", data)->desktop_dir, "/xdg/data/com.halverine.quorlane");
  data.xdg_data_home = "relative/data";  // not absolute: ignored
  EXPECT_EQ(Paths::resolve_for_desktop_dir("", data)->desktop_dir, "/home/u/.local/share/com.halverine.quorlane");
}

TEST(ManagerPaths, InvalidBytesAndMissingHome) {
  auto p = Paths::resolve_for_desktop_dir("/data/\xff", env()).value();
  EXPECT_EQ(p.desktop_dir, "/data/\uFFFD");
  PathEnvironment homeless = env();
  // An absolute desktop directory does not spare the home: with no state variable set,
  // cli_state_dir falls back to a path below it.
  homeless.home.reset();
  EXPECT_EQ(Paths::resolve_for_desktop_dir("/d", homeless).error(), "resolve user home directory");
}

}  // namespace
}  // namespace quorlane::manager
