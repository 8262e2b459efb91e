#include "manager/agent/located.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "manager/agent/recovery.h"
#include "manager/agent/revision.h"
#include "support/child_process.h"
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

// A volume as the system reports it: every folder within `root` is on `device`, with the file
// system's identity `fsid` (0: none reported) and `born` as its birth time (0: none reported).
struct ReportedVolume final : quorlane::fs::Os {
  std::string root;
  std::uint64_t device = 0;
  std::uint64_t fsid = 0;
  std::int64_t born = 0;

  bool inside(const char* path) const {
    const std::string p = path;
    return p == root || p.starts_with(root + "/");
  }
  int stat(const char* path, struct stat* out) override {
    const int rc = quorlane::fs::Os::stat(path, out);
    if (rc == 0 && inside(path)) out->st_dev = static_cast<dev_t>(device);
    return rc;
  }
  int statfs(const char* path, struct statfs* out) override {
    const int rc = quorlane::fs::Os::statfs(path, out);
    if (rc == 0 && inside(path)) {
      out->f_fsid.__val[0] = static_cast<int>(fsid & 0xffffffff);
      out->f_fsid.__val[1] = static_cast<int>(fsid >> 32);
    }
    return rc;
  }
  int statx(const char* path, unsigned int mask, struct statx* out) override {
    const int rc = quorlane::fs::Os::statx(path, mask, out);
    if (rc == 0 && inside(path)) {
      out->stx_mask &= ~(STATX_BTIME | STATX_MNT_ID);
      if (born != 0) {
        out->stx_mask |= STATX_BTIME;
        out->stx_btime.tv_sec = born;
        out->stx_btime.tv_nsec = 0;
      }
    }
    return rc;
  }
};

// A recorded file is gone only where the file system the write wrote on is mounted where it was
// and is the same one, told by what the system reports of it, whatever its device number: the
// same identity back at another number is the same file system; another identity at the same
// number is another volume; nothing reported is nothing told, and refuses. A record of a build
// that kept only the device number keeps that rule; one without a file system refuses while a
// link on the agent's own way leads to nothing.
TEST(Located, ARecordedFileIsGoneOnlyOnEvidenceOfTheFileSystemWritten) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path vol = base / "vol";
  const std::string file = (vol / "codex/config.toml").string();
  const std::string away_rule(kMountedStorageRule);
  struct Case {
    const char* name;
    std::uint64_t device, fsid;
    std::int64_t born;
    bool identity_kept = true;  // false: a record of a build that kept only the device number
    std::string rule;           // empty: gone
  };
  const Case cases[] = {
      {"the same file system at the same number", 100, 0xA1, 1000, true, ""},
      {"the same file system back at another number", 200, 0xA1, 1000, true, ""},
      {"its identity alone, back at another number", 200, 0xA1, 0, true, ""},
      {"another volume at the same number", 100, 0xB2, 2000, true, away_rule},
      {"another volume born elsewhere, its identity not reported", 100, 0, 2000, true, away_rule},
      {"a volume that reports nothing", 100, 0, 0, true, away_rule},
      {"an identity made of the device number tells nothing", 100, (100 & 0xff) | (0 << 8), 0, true,
       away_rule},
      {"a record of the device number only, the same number", 100, 0xB2, 0, false, ""},
      {"a record of the device number only, another number", 200, 0xA1, 1000, false, away_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vol);
    write_file(vol / "codex/config.toml", "{}");
    ReportedVolume os;
    os.root = vol.string();
    os.device = 100;
    os.fsid = 0xA1;
    os.born = 1000;
    LastAppliedFile recorded{"config", file, "mac"};
    recorded.storage = storage_of(file, os);
    ASSERT_TRUE(recorded.storage);
    EXPECT_EQ(recorded.storage->root, vol.string());
    EXPECT_EQ(recorded.storage->device, 100u);
    EXPECT_FALSE(recorded.storage->identity.fsid.empty());
    EXPECT_EQ(recorded.storage->identity.born, "1000.000000000");
    if (!c.identity_kept) recorded.storage->identity = {};
    EXPECT_TRUE(std::holds_alternative<RecordedNow::There>(recorded_now(recorded, file, os).is));

    fs::remove_all(vol / "codex");
    os.device = c.device;
    os.fsid = c.fsid;
    os.born = c.born;
    const RecordedNow now = recorded_now(recorded, file, os);
    if (c.rule.empty()) {
      EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(now.is));
    } else {
      const auto* away = std::get_if<RecordedNow::Away>(&now.is);
      ASSERT_NE(away, nullptr);
      EXPECT_EQ(away->refusal.rule, c.rule);
      EXPECT_EQ(away->refusal.path, file);
      EXPECT_EQ(away->refusal.other, vol.string());
      // Nothing of the user's leads there any more: the clean-up may drop the record.
      EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(
          recorded_now(recorded, (base / "elsewhere/config.toml").string(), os).is));
    }
  }
}

// A record written before the file system was recorded keeps its rule: away while a link on the
// way to the recorded file, or on the agent's own way, leads to nothing.
TEST(Located, ARecordWithoutAFileSystemChecksTheAgentsOwnWayToo) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "home/.claude");
  fs::create_directories(base / "home/usb");
  fs::create_symlink(base / "home/usb/claude/claude.json", base / "home/.claude/settings.json");
  const LastAppliedFile recorded{"config", (base / "home/usb/claude/claude.json").string(), "mac"};
  const RecordedNow now = recorded_now(recorded, (base / "home/.claude/settings.json").string());
  const auto* away = std::get_if<RecordedNow::Away>(&now.is);
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->refusal.rule, "present_agent_folder");
  EXPECT_EQ(away->refusal.path, (base / "home/.claude/settings.json").string());
  EXPECT_EQ(away->refusal.other, (base / "home/usb/claude").string());
  EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(recorded_now(recorded, "").is));
}

// On real volumes, in a mount namespace of a child process of its own: a tmpfs volume mounted at
// a folder, a file written on it; the volume unmounted and another one mounted there, which takes
// the device number the kernel freed. The system tells the new volume from the one written, and
// the file is away, never gone. Skipped where no mount namespace can be had.
TEST(Located, AnotherVolumeWithTheSameDeviceNumberIsToldFromTheOneWritten) {
  TempDir dir;
  const fs::path vault = fs::canonical(dir.path()) / "vault";
  fs::create_directories(vault);
  const std::string file = (vault / "config.toml").string();
  auto child = quorlane::testing::ChildProcess::start([&](quorlane::testing::ChildChannel& out) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out.send(std::string("skip: no mount namespace of its own: ") + std::strerror(errno));
      return 0;
    }
    const auto volume = [&] {
      return ::mount("quorlane-test-volume", vault.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     "size=1m") == 0;
    };
    if (!volume()) return 2;
    write_file(file, "{}");
    LastAppliedFile recorded{"config", file, "mac"};
    recorded.storage = storage_of(file);
    if (!recorded.storage || recorded.storage->root != vault.string() ||
        recorded.storage->identity.empty()) {
      return 3;
    }
    if (!std::holds_alternative<RecordedNow::There>(recorded_now(recorded, file).is)) return 4;
    if (::umount2(vault.c_str(), 0) != 0 || !volume()) return 5;
    struct stat now {};
    if (::stat(vault.c_str(), &now) != 0) return 6;
    if (now.st_dev != recorded.storage->device) {
      out.send("skip: the kernel gave the new volume another device number");
      return 0;
    }
    if (same_volume(recorded.storage->identity, volume_at(vault.string()))) return 7;
    const RecordedNow where = recorded_now(recorded, file);
    const auto* away = std::get_if<RecordedNow::Away>(&where.is);
    if (away == nullptr || away->refusal.rule != kMountedStorageRule ||
        away->refusal.path != file || away->refusal.other != vault.string()) {
      return 8;
    }
    out.send("told apart");
    return 0;
  });
  const auto said = child.receive();
  const quorlane::testing::ChildExit exit = child.wait();
  ASSERT_TRUE(exit.ok()) << "code " << exit.code << ", signal " << exit.signal;
  ASSERT_TRUE(said);
  if (said->starts_with("skip")) GTEST_SKIP() << *said;
  EXPECT_EQ(*said, "told apart");
}

}  // namespace
}  // namespace quorlane::agent
