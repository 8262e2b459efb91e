#include "manager/agent/located.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manager/agent/recovery.h"
#include "manager/agent/revision.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::TempDir;
using quorlane::testing::write_file;

// A path is followed as the system opens it: every link, each target read from the folder the
// link really is in (a ".." there leads up from that folder, not from the spelled path), chains
// to the end. What it answers names the place that is not there and the link that leads there
// (the last taken), and a link that loops; the refusal a write would give follows from it.
TEST(Located, APathIsFollowedTheWayTheSystemOpensIt) {
  TempDir dir;
  const fs::path h = fs::canonical(dir.path()) / "home";
  fs::create_directories(h / "dotfiles");
  write_file(h / "dotfiles/claude.json", "{}");
  write_file(h / "plain", "{}");
  fs::create_directories(h / "data/claude");
  fs::create_directories(h / "data/dotfiles");
  fs::create_directories(h / "mnt");
  fs::create_directory_symlink("codex-a", h / ".codex");              // relative, dangling
  fs::create_directory_symlink(h / "usb/codex", h / "codex-abs");     // absolute, dangling
  fs::create_symlink(h / "usb/dotfiles/claude.json", h / "claude.json");  // its folder absent
  fs::create_symlink(h / "dotfiles/new.json", h / "new.json");        // a file to be created
  fs::create_directory_symlink(h / ".codex", h / "chain");            // to a dangling link
  fs::create_directory_symlink(h / "dotfiles", h / "present");
  fs::create_directory_symlink("data/claude", h / ".claude");
  // ".." taken from where the link really is: data/dotfiles, not ~/dotfiles.
  fs::create_symlink("../dotfiles/claude.json", h / "data/claude/settings.json");
  fs::create_directory_symlink("loop", h / "loop");
  fs::create_directory_symlink(h / "mnt/codex", h / ".codex-link");   // into an empty folder
  fs::create_directory_symlink(h / ".codex-link", h / ".codex2");

  using End = Way::End;
  struct Case {
    std::string path;  // relative to the home
    End end;
    std::string real = {};
    bool exists = false;
    std::string missing = {};
    std::string nearest = {};
    std::string link = {};
    std::optional<OperationError> refusal = std::nullopt;
    std::vector<std::string> led = {};  // relative to the home
  };
  const auto at = [&](const std::string& rel) { return (h / rel).string(); };
  const Case cases[] = {
      {".codex/config.toml", End::missing, at("codex-a/config.toml"), false, at("codex-a"),
       h.string(), at(".codex"), folder_away_error(at(".codex"), at("codex-a")), {"codex-a"}},
      {"codex-abs/auth.json", End::missing, at("usb/codex/auth.json"), false, at("usb"),
       h.string(), at("codex-abs"), folder_away_error(at("codex-abs"), at("usb")), {"usb"}},
      {"claude.json", End::missing, at("usb/dotfiles/claude.json"), false, at("usb"), h.string(),
       at("claude.json"), folder_away_error(at("claude.json"), at("usb")), {"usb"}},
      {"chain/config.toml", End::missing, at("codex-a/config.toml"), false, at("codex-a"),
       h.string(), at(".codex"), folder_away_error(at(".codex"), at("codex-a")),
       {"codex-a", "codex-a"}},
      {".codex2/config.toml", End::missing, at("mnt/codex/config.toml"), false, at("mnt/codex"),
       at("mnt"), at(".codex-link"), folder_away_error(at(".codex-link"), at("mnt/codex")),
       {"mnt/codex", "mnt/codex"}},
      {"missing/config.toml", End::missing, at("missing/config.toml"), false, at("missing"),
       h.string()},
      {"new.json", End::file, at("dotfiles/new.json"), false, {}, {}, at("new.json"), std::nullopt,
       {"dotfiles/new.json"}},
      {"present/missing.json", End::file, at("dotfiles/missing.json"), false, {}, {}, {},
       std::nullopt, {"dotfiles"}},
      {"present/../dotfiles/claude.json", End::file, at("dotfiles/claude.json"), true, {}, {}, {},
       std::nullopt, {"dotfiles"}},
      {".claude/settings.json", End::file, at("data/dotfiles/claude.json"), false, {}, {},
       at("data/claude/settings.json"), std::nullopt, {"data/claude", "data/dotfiles/claude.json"}},
      {"dotfiles", End::file, at("dotfiles"), true},
      {"loop/config.toml", End::loop, at("loop/config.toml"), false, {}, {}, at("loop"),
       link_loop_error(at("loop/config.toml"))},
      {"plain/config.toml", End::blocked, at("plain/config.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Way way = follow_path(at(c.path));
    EXPECT_EQ(way.end, c.end);
    EXPECT_EQ(way.real, c.real);
    EXPECT_EQ(way.exists, c.exists);
    EXPECT_EQ(way.missing, c.missing);
    EXPECT_EQ(way.nearest, c.nearest);
    EXPECT_EQ(way.link, c.link);
    EXPECT_EQ(way_refusal(way, at(c.path)), c.refusal);
    std::vector<std::string> led;
    for (const std::string& place : c.led) led.push_back(at(place));
    EXPECT_EQ(way.led, led);
    // Two spellings of one place are one file.
    if (c.end != End::loop) {
      EXPECT_EQ(located_path(at(c.path)), c.real);
    }
  }
}

}  // namespace
}  // namespace quorlane::agent
