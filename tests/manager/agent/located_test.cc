#include "manager/agent/located.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "drive.h"
#include "manager/agent/detect.h"
#include "manager/agent/marks.h"
#include "manager/agent/recovery.h"
#include "manager/agent/revision.h"
#include "manager/agent/volume.h"
#include "manager/agent/walk.h"
#include "older_kernel.h"
#include "signer.h"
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
// (the last taken), a link that loops, and a name that is no folder, told from a place that
// cannot be examined; the refusal a write would give follows from it.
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
      {std::string(300, 'n') + "/config.toml", End::unexamined,
       at(std::string(300, 'n') + "/config.toml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Way way = follow_path(at(c.path), quorlane::fs::Os::system());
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
      EXPECT_EQ(located_path(at(c.path), quorlane::fs::Os::system()), c.real);
    }
  }
}

// A volume as the system reports it: every folder within `root` is on `device` (0: the device of
// the folder above it, as where nothing is mounted), with the file system's identity `fsid` (0:
// none reported), `born` as its birth time (0: none reported) and `mount` as the mount's lasting
// id (0: none reported, as by a kernel that has none).
struct ReportedVolume final : quorlane::fs::Os {
  std::string root;
  std::uint64_t device = 0;
  std::uint64_t fsid = 0;
  std::int64_t born = 0;
  std::uint64_t mount = 0;

  bool inside(const char* path) const {
    const std::string p = path;
    return p == root || p.starts_with(root + "/");
  }
  int stat(const char* path, struct stat* out) override {
    const int rc = quorlane::fs::Os::stat(path, out);
    if (rc == 0 && inside(path) && device != 0) out->st_dev = static_cast<dev_t>(device);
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
      // A volume mounted at the root, when one is; the folders within it are none's root.
      out->stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
      out->stx_attributes &= ~static_cast<std::uint64_t>(STATX_ATTR_MOUNT_ROOT);
      if (device != 0 && path == root) out->stx_attributes |= STATX_ATTR_MOUNT_ROOT;
      out->stx_mask &= ~(STATX_BTIME | STATX_MNT_ID | STATX_MNT_ID_UNIQUE);
      if (born != 0) {
        out->stx_mask |= STATX_BTIME;
        out->stx_btime.tv_sec = born;
        out->stx_btime.tv_nsec = 0;
      }
      if (mount != 0 && (mask & STATX_MNT_ID_UNIQUE) != 0) {
        out->stx_mask |= STATX_MNT_ID_UNIQUE;
        out->stx_mnt_id = mount;
      }
    }
    return rc;
  }
};

// What an earlier write of Codex left in its configuration.
constexpr std::string_view kEarlierWrite = "model = \"o3\"\n";

// The record of one file a write wrote, with `content`, at `file`, and the record's checks: what
// the last write of Codex left, after an earlier one that left `kEarlierWrite`.
LastAppliedAgent written_entry(const modelconfig::TokenSigner& signer, const std::string& file,
                               std::string_view content) {
  LastAppliedAgent entry;
  entry.files.push_back(LastAppliedFile{
      "config", file,
      *signer.revision_mac(modelconfig::kAgentFileKind, clean_path(file), content)});
  entry.contents.push_back(*content_mac(signer, Agent::codex, "config", kEarlierWrite));
  entry.contents.push_back(*content_mac(signer, Agent::codex, "config", content));
  return entry;
}

// A recorded file is gone only where the file system the write wrote on is mounted where it was
// and is the same one, told by what the system reports of it, whatever its device number: the
// very mount written, never unmounted since; the same identity back at another number; another
// identity at the same number is another volume; nothing reported is nothing told, and refuses,
// saying so where a volume is mounted there, and that it is not where nothing is. A file found at
// the recorded place is the written one only on that file system, or, where nothing tells, when
// it holds what the last write left (not an earlier write's content, nor one edited since). A
// record of a build that kept only the device number keeps that rule, and takes a file found for
// the written one; one without a file system refuses while a link on the agent's own way leads to
// nothing.
TEST(Located, ARecordedFileIsGoneOnlyOnEvidenceOfTheFileSystemWritten) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path vol = base / "vol";
  const std::string file = (vol / "codex/config.toml").string();
  const std::string ours = "model = \"gpt-5\"\n";
  const std::string earlier(kEarlierWrite);
  const std::string away_rule(kMountedStorageRule);
  const std::string untold(kIdentifiableStorageRule);
  const auto signer = quorlane::testing::test_signer();
  struct Case {
    const char* name;
    std::uint64_t device, fsid;  // device 0: the device of the folder above, nothing mounted
    std::int64_t born;
    std::string is;             // "gone", "there", or the rule of the refusal
    const char* found = nullptr;  // what the file there holds; none: it was removed
    bool identity_kept = true;  // false: a record of a build that kept only the device number
    std::uint64_t written_mount = 0, mount = 0;  // the mount's lasting id; 0: none reported
  };
  const Case cases[] = {
      {"the same file system at the same number", 100, 0xA1, 1000, "gone"},
      {"the same file system back at another number", 200, 0xA1, 1000, "gone"},
      {"its identity alone, back at another number", 200, 0xA1, 0, "gone"},
      {"another volume at the same number", 100, 0xB2, 2000, away_rule},
      {"another volume born elsewhere, its identity not reported", 100, 0, 2000, away_rule},
      {"a volume that reports nothing", 100, 0, 0, untold},
      {"nothing mounted there, the folder on the file system above", 0, 0, 0, away_rule},
      {"an identity made of the device number tells nothing", 100, (100 & 0xff) | (0 << 8), 0,
       untold},
      {"the file there, on the same file system back at another number", 200, 0xA1, 1000, "there",
       "edited"},
      {"the file there, on another volume at the same number", 100, 0xB2, 2000, away_rule,
       ours.c_str()},
      {"the file there, on a volume that reports nothing, as the write left it", 100, 0, 0, untold,
       ours.c_str()},
      {"the file there, on a volume that reports nothing, edited", 100, 0, 0, untold, "edited"},
      {"the file there, on a volume that reports nothing, as an earlier write left it", 100, 0, 0,
       untold, earlier.c_str()},
      {"the file there, edited, on the mount written that reports nothing else", 100, 0, 0,
       "there", "edited", true, 7, 7},
      {"the file removed on the mount written that reports nothing else", 100, 0, 0, "gone",
       nullptr, true, 7, 7},
      {"the file there, edited, on another mount that reports nothing else", 100, 0, 0, untold,
       "edited", true, 7, 8},
      {"the file there, edited, on another mount of the same file system", 200, 0xA1, 1000,
       "there", "edited", true, 7, 8},
      {"the file there, on another mount of another volume", 100, 0xB2, 2000, away_rule,
       ours.c_str(), true, 7, 8},
      {"a record of the device number only, the same number", 100, 0xB2, 0, "gone", nullptr,
       false},
      {"a record of the device number only, another number", 200, 0xA1, 1000, away_rule, nullptr,
       false},
      {"a record of the device number only, another number, the file there", 200, 0xB2, 0,
       "there", "edited", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vol);
    write_file(vol / "codex/config.toml", ours);
    ReportedVolume os;
    os.root = vol.string();
    os.device = 100;
    os.fsid = 0xA1;
    os.born = 1000;
    os.mount = c.written_mount;
    LastAppliedAgent entry = written_entry(signer, file, ours);
    LastAppliedFile& recorded = entry.files.front();
    recorded.storage = storage_of(file, os);
    ASSERT_TRUE(recorded.storage);
    EXPECT_EQ(recorded.storage->root, vol.string());
    EXPECT_EQ(recorded.storage->device, 100u);
    ASSERT_TRUE(recorded.storage->identity);
    EXPECT_FALSE(recorded.storage->identity->fsid.empty());
    EXPECT_EQ(recorded.storage->identity->born, "1000.000000000");
    EXPECT_EQ(recorded.storage->identity->mount.empty(), c.written_mount == 0);
    if (!c.identity_kept) recorded.storage->identity.reset();
    MarkReader last(signer, Agent::codex, entry, os);
    EXPECT_TRUE(
        std::holds_alternative<RecordedNow::There>(recorded_now(recorded, file, last, os).is));

    if (c.found != nullptr) {
      write_file(vol / "codex/config.toml", c.found);
    } else {
      fs::remove_all(vol / "codex");
    }
    os.device = c.device;
    os.fsid = c.fsid;
    os.born = c.born;
    os.mount = c.mount;
    MarkReader now_last(signer, Agent::codex, entry, os);
    const RecordedNow now = recorded_now(recorded, file, now_last, os);
    if (c.is == "gone") {
      EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(now.is));
    } else if (c.is == "there") {
      const auto* there = std::get_if<RecordedNow::There>(&now.is);
      EXPECT_TRUE(there != nullptr && there->path == file);
    } else {
      // Away, or, where nothing tells, asked about whatever the file there holds.
      const OperationError* refusal = nullptr;
      if (const auto* away = std::get_if<RecordedNow::Away>(&now.is)) refusal = &away->refusal;
      const auto* asked = std::get_if<RecordedNow::Untold>(&now.is);
      if (asked != nullptr) refusal = &asked->refusal;
      EXPECT_EQ(asked != nullptr, c.is == untold);
      EXPECT_NE(refusal, nullptr);
      if (refusal == nullptr) continue;
      EXPECT_EQ(refusal->rule, c.is);
      EXPECT_EQ(refusal->message, c.is == untold ? kStorageUntold : kStorageAway);
      EXPECT_EQ(refusal->path, file);
      EXPECT_EQ(refusal->other, vol.string());
      if (asked != nullptr) {
        EXPECT_EQ(asked->place, vol.string());
        const UntoldFile::Is is = c.found == nullptr        ? UntoldFile::Is::missing
                                  : std::string(c.found) == ours ? UntoldFile::Is::as_written
                                                                 : UntoldFile::Is::changed;
        EXPECT_EQ(asked->is, is);
      }
      // Nothing of the user's leads there any more: the clean-up may drop the record, naming it.
      const RecordedNow elsewhere =
          recorded_now(recorded, (base / "elsewhere/config.toml").string(), now_last, os);
      const auto* gone = std::get_if<RecordedNow::Gone>(&elsewhere.is);
      EXPECT_TRUE(gone != nullptr && gone->why == RecordedNow::Gone::Why::unreached);
    }
  }
}

// What tells one volume from another: the very mount written, of the same boot, whatever else
// either reports (another mount tells nothing by itself: the same volume mounted again is
// another mount); then the identity and the birth time; where neither reports them on both
// sides, the mount's source, where it names a place. A device node is taken by the next stick in
// the same port, and a name such as "tmpfs" by every volume of the kind; another root within the
// file system, or another source, is another volume.
TEST(Located, WhatTellsOneVolumeFromAnother) {
  const auto id = [](std::string fsid, std::string born, std::string source = {},
                     std::string mount = {}) {
    return VolumeIdentity{std::move(fsid), std::move(born), std::move(source), std::move(mount)};
  };
  const auto source = [&](std::string text) { return id("", "", std::move(text)); };
  const auto mount = [&](std::string text) { return id("", "", "ramfs /", std::move(text)); };
  struct Case {
    const char* name;
    VolumeIdentity written, now;
    Answer same;
  };
  const Case cases[] = {
      {"the same identity", id("ef53:1", ""), id("ef53:1", ""), Answer::yes},
      {"another identity", id("ef53:1", ""), id("ef53:2", ""), Answer::no},
      {"the same identity, another birth time", id("ef53:1", "5.0"), id("ef53:1", "6.0"), Answer::no},
      {"the same identity at another device node", id("ef53:1", "", "/dev/sdb1 /"),
       id("ef53:1", "", "/dev/sdc1 /"), Answer::yes},
      {"a birth time on one side only, nothing else", id("", "5.0"), id("", ""), Answer::untold},
      {"nothing reported", {}, {}, Answer::untold},
      {"one device node", source("/dev/sdb1 /"), source("/dev/sdb1 /"), Answer::untold},
      {"two device nodes", source("/dev/sdb1 /"), source("/dev/sdc1 /"), Answer::untold},
      {"a device node's other folder", source("/dev/sdb1 /"), source("/dev/sdb1 /sub"), Answer::no},
      {"a device node, then a name", source("/dev/sdb1 /"), source("tmpfs /"), Answer::no},
      {"one name", source("ramfs /"), source("ramfs /"), Answer::untold},
      {"two names", source("ramfs /"), source("none /"), Answer::no},
      {"one FUSE folder", source("/home/u/a /"), source("/home/u/a /"), Answer::yes},
      {"two FUSE folders", source("/home/u/a /"), source("/home/u/b /"), Answer::no},
      {"one FUSE folder in shared memory", source("/dev/shm/a /"), source("/dev/shm/a /"), Answer::yes},
      {"one vault", source("gocryptfs@/home/u/.cipher /"), source("gocryptfs@/home/u/.cipher /"),
       Answer::yes},
      {"one export", source("host:/x /"), source("host:/x /"), Answer::yes},
      {"one share", source("//host/share /"), source("//host/share /"), Answer::yes},
      {"one export, another folder of it", source("host:/x /"), source("host:/x /sub"), Answer::no},
      {"the mount written, a name", mount("b1 7"), mount("b1 7"), Answer::yes},
      {"the mount written, a device node", id("", "", "/dev/sdb1 /", "b1 7"),
       id("", "", "/dev/sdb1 /", "b1 7"), Answer::yes},
      {"another mount, a name", mount("b1 7"), mount("b1 8"), Answer::untold},
      {"a mount of the same id, another boot", mount("b1 7"), mount("b2 7"), Answer::untold},
      {"a mount reported on one side only", mount("b1 7"), source("ramfs /"), Answer::untold},
      {"another mount of the same identity", id("ef53:1", "", "", "b1 7"),
       id("ef53:1", "", "", "b1 8"), Answer::yes},
      {"another mount of another identity", id("ef53:1", "", "", "b1 7"),
       id("ef53:2", "", "", "b1 8"), Answer::no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_volume(c.written, c.now), c.same);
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
  LastAppliedAgent entry;
  entry.files.push_back({"config", (base / "home/usb/claude/claude.json").string(), "mac"});
  const LastAppliedFile& recorded = entry.files.front();
  const auto signer = quorlane::testing::test_signer();
  MarkReader last(signer, Agent::claude, entry, quorlane::fs::Os::system());
  const RecordedNow now =
      recorded_now(recorded, (base / "home/.claude/settings.json").string(), last, quorlane::fs::Os::system());
  const auto* away = std::get_if<RecordedNow::Away>(&now.is);
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->refusal.rule, "present_agent_folder");
  EXPECT_EQ(away->refusal.path, (base / "home/.claude/settings.json").string());
  EXPECT_EQ(away->refusal.other, (base / "home/usb/claude").string());
  EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(recorded_now(recorded, "", last, quorlane::fs::Os::system()).is));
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
    LastAppliedAgent entry;
    entry.files.push_back({"config", file, "mac"});
    LastAppliedFile& recorded = entry.files.front();
    recorded.storage = storage_of(file, quorlane::fs::Os::system());
    if (!recorded.storage || recorded.storage->root != vault.string() ||
        !recorded.storage->identity || recorded.storage->identity->empty()) {
      return 3;
    }
    const auto signer = quorlane::testing::test_signer();
    MarkReader last(signer, Agent::codex, entry, quorlane::fs::Os::system());
    if (!std::holds_alternative<RecordedNow::There>(recorded_now(recorded, file, last, quorlane::fs::Os::system()).is)) {
      return 4;
    }
    if (::umount2(vault.c_str(), 0) != 0 || !volume()) return 5;
    struct stat now {};
    if (::stat(vault.c_str(), &now) != 0) return 6;
    if (now.st_dev != recorded.storage->device) {
      out.send("skip: the kernel gave the new volume another device number");
      return 0;
    }
    if (same_volume(*recorded.storage->identity, volume_at(vault.string(), quorlane::fs::Os::system())) != Answer::no) return 7;
    const RecordedNow where = recorded_now(recorded, file, last, quorlane::fs::Os::system());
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

// On real volumes, in a mount namespace of the test's own: a volume at a folder and a file
// written on it, then edited by the user while the volume stays mounted: the written one, on
// every kind, for the mount written is still there (ramfs and a FUSE volume with a bare name
// report nothing else that tells). Then another volume in its place holding a file of its own at
// the written place: a tmpfs given the number the first freed, an ext4 image on the loop device
// the first freed, a ramfs and a FUSE volume with a bare name, which report nothing that tells
// them from another, and a FUSE volume of another folder, told by its source alone. The file
// there is the other volume's: away while the agent reads there (said as a volume that cannot be
// told from the one written, where nothing tells), gone once nothing of the user's leads there.
// A copy of what the last write left, on it, is taken for the written one only where nothing
// tells the two volumes apart. The volume written, back (an ext4 image on another loop device),
// holds the written file again; where nothing tells, only as the last write left it.
TEST(Located, AFileAtTheWrittenPlaceIsTheWrittenOneOnlyOnTheVolumeWritten) {
  using quorlane::testing::Drive;
  const auto signer = quorlane::testing::test_signer();
  const std::string ours = "model = \"gpt-5\"\n";
  const std::string edited = "model = \"gpt-5-mini\"\n";
  const std::string theirs = "model = \"their-model\"\n";
  struct Case {
    const char* name;
    Drive::Kind kind;
    Answer other_is;  // `same_volume` of the written one and the other
    bool told;        // the volumes tell themselves apart
    Answer back_is;   // `same_volume` of the written one and itself, back
    bool comes_back = true;
  };
  const Case cases[] = {
      {"tmpfs, the number freed", Drive::Kind::tmpfs, Answer::no, true, Answer::yes, false},
      {"ext4, the loop device freed", Drive::Kind::ext4, Answer::no, true, Answer::yes},
      {"ramfs", Drive::Kind::ramfs, Answer::untold, false, Answer::untold},
      {"FUSE", Drive::Kind::fuse, Answer::no, true, Answer::yes},
      {"FUSE with a bare name", Drive::Kind::fuse_named, Answer::untold, false, Answer::untold},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto why = Drive::unavailable(c.kind)) {
      skipped.push_back(std::string(c.name) + " (" + *why + ")");
      continue;
    }
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path vault = base / "vault";
    const std::string file = (vault / "codex/config.toml").string();
    Drive drive(base / "drive", c.kind);
    write_file(drive.store() / "codex/config.toml", ours);
    drive.plug(vault);
    LastAppliedAgent entry = written_entry(signer, file, ours);
    LastAppliedFile& recorded = entry.files.front();
    recorded.storage = storage_of(file, quorlane::fs::Os::system());
    ASSERT_TRUE(recorded.storage);
    ASSERT_TRUE(recorded.storage->identity);
    EXPECT_EQ(recorded.storage->root, vault.string());
    const auto now = [&](const std::string& reads) {
      MarkReader last(signer, Agent::codex, entry, quorlane::fs::Os::system());
      return recorded_now(recorded, reads, last, quorlane::fs::Os::system());
    };
    const auto there = [&] {
      const RecordedNow where = now(file);
      const auto* found = std::get_if<RecordedNow::There>(&where.is);
      return found != nullptr && found->path == file;
    };
    // Away, or, on a volume nothing tells from another, asked about.
    const auto away = [&](std::string_view rule) {
      const RecordedNow where = now(file);
      const OperationError* refusal = nullptr;
      if (const auto* refused = std::get_if<RecordedNow::Away>(&where.is)) {
        refusal = &refused->refusal;
      } else if (const auto* asked = std::get_if<RecordedNow::Untold>(&where.is)) {
        refusal = &asked->refusal;
      }
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(std::holds_alternative<RecordedNow::Untold>(where.is),
                rule == kIdentifiableStorageRule);
      EXPECT_EQ(refusal->rule, rule);
      EXPECT_EQ(refusal->path, file);
      EXPECT_EQ(refusal->other, vault.string());
    };
    const std::string_view rule = c.told ? kMountedStorageRule : kIdentifiableStorageRule;
    EXPECT_TRUE(there());
    write_file(file, edited);
    EXPECT_TRUE(there()) << "edited on the volume never unmounted";

    const auto number = [&] {
      struct stat st {};
      return ::stat(vault.c_str(), &st) == 0 ? st.st_dev : dev_t{0};
    };
    const dev_t was = number();
    std::optional<Drive> other;
    if (c.kind == Drive::Kind::tmpfs) {
      if (const auto why = drive.another_with_its_number()) {
        skipped.push_back(std::string(c.name) + " (" + *why + ")");
        continue;
      }
      write_file(drive.store() / "codex/config.toml", theirs);
    } else {
      other.emplace(base / "other", c.kind);
      write_file(other->store() / "codex/config.toml", theirs);
      drive.replace_with(*other);
      if (c.kind == Drive::Kind::ext4 && number() != was) {
        skipped.push_back(std::string(c.name) + " (another process held the loop device freed)");
        continue;
      }
    }
    EXPECT_EQ(same_volume(*recorded.storage->identity, volume_at(vault.string(), quorlane::fs::Os::system())), c.other_is);
    away(rule);
    const std::string elsewhere = (base / "elsewhere/config.toml").string();
    EXPECT_TRUE(std::holds_alternative<RecordedNow::Gone>(now(elsewhere).is));
    write_file(file, std::string(kEarlierWrite));
    away(rule);
    write_file(file, ours);
    away(rule);  // a copy of what the last write left, on the other, is not taken for it

    if (!c.comes_back) continue;
    other->unplug(/*keep_device=*/true);
    drive.plug(vault);
    EXPECT_EQ(same_volume(*recorded.storage->identity, volume_at(vault.string(), quorlane::fs::Os::system())), c.back_is);
    if (c.told) {
      EXPECT_TRUE(there());
    } else {
      away(kIdentifiableStorageRule);  // whatever it holds, nothing tells it is the one written
    }
    write_file(file, ours);
    EXPECT_EQ(there(), c.told);
  }
  quorlane::testing::report_untried(skipped, std::size(cases));
}

// On real volumes, in a mount namespace of the test's own: a ramfs at a folder, read as each
// kernel reports it, then another ramfs in its place once the first is gone for good, which the
// kernel gives the device number and the mount id the first freed (the lowest free of each).
// What the clean-up's approval binds (`mount_seen`) is the same for the volume read again, and
// another for the new volume on every kernel, the lasting mount id reported or not.
TEST(Located, WhatTheApprovalBindsTellsANewVolumeOnEveryKernel) {
  using quorlane::testing::Drive;
  using quorlane::testing::OlderKernel;
  if (const auto why = Drive::unavailable(Drive::Kind::ramfs)) GTEST_SKIP() << *why;
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const std::string vault = (base / "vault").string();
  Drive drive(base / "drive", Drive::Kind::ramfs);
  write_file(drive.store() / "config.toml", "model = \"gpt-5\"\n");
  drive.plug(vault);
  const OlderKernel::Lacks kernels[] = {OlderKernel::Lacks::nothing,
                                        OlderKernel::Lacks::lasting_id,
                                        OlderKernel::Lacks::statx_ids, OlderKernel::Lacks::proc};
  std::vector<std::string> seen;
  for (const OlderKernel::Lacks lacks : kernels) {
    OlderKernel os(lacks);
    seen.push_back(mount_seen(vault, os));
    EXPECT_FALSE(seen.back().empty()) << "kernel " << static_cast<int>(lacks);
    write_file(fs::path(vault) / "config.toml", "model = \"gpt-5-mini\"\n");
    EXPECT_EQ(mount_seen(vault, os), seen.back()) << "kernel " << static_cast<int>(lacks);
  }
  const auto id = mount_id(vault, quorlane::fs::Os::system());
  struct stat was {};
  ASSERT_EQ(::stat(vault.c_str(), &was), 0);
  if (const auto why = drive.another_with_its_number()) GTEST_SKIP() << *why;
  write_file(drive.store() / "config.toml", "model = \"gpt-5\"\n");
  struct stat now {};
  ASSERT_EQ(::stat(vault.c_str(), &now), 0);
  ASSERT_EQ(now.st_dev, was.st_dev);
  if (mount_id(vault, quorlane::fs::Os::system()) != id) GTEST_SKIP() << "the kernel gave the new mount another id";
  for (std::size_t k = 0; k < std::size(kernels); ++k) {
    OlderKernel os(kernels[k]);
    EXPECT_NE(mount_seen(vault, os), seen[k]) << "kernel " << static_cast<int>(kernels[k]);
  }
}

// On real mounts, in a mount namespace of the test's own: the file a write wrote in ~/.codex, a
// plain folder of the file system written, then mounts made on the way to it. A folder bound onto
// itself (~/.codex, the home, a folder above it and one within it) shows the very folder written:
// the file there is the written one, and the file system's top is where it was. Another folder
// bound over the way, a tmpfs there, another folder bound over a bind of ~/.codex onto itself, or
// one bound over it then bound onto itself there covers it, named where it is mounted. So on every
// kernel, as each reports it: the mount attribute, else the mount ids of statx, of
// /proc/self/fdinfo, or of the mount table; where nothing tells (no /proc), a bind is asked about,
// never taken for the place written, while another device covers. A record as the previous build
// wrote it (the top found by device numbers, without the mount or its source) cannot tell another
// folder of the file system bound there at the write from one bound since: that one is asked
// about, named where it is mounted and with the folder it shows; another device still covers.
TEST(Located, AFolderBoundOntoItselfIsTheSamePlaceAndAnotherOneCoversIt) {
  using quorlane::testing::Drive;
  using quorlane::testing::OlderKernel;
  if (const auto why = Drive::unavailable(Drive::Kind::bind)) GTEST_SKIP() << *why;
  TempDir dir;
  // Names with a space, which the mount table escapes.
  const fs::path base = fs::canonical(dir.path()) / "a folder";
  const std::string codex = "the home/.codex";
  const std::string file = (base / codex / "config.toml").string();
  const std::string ours = "model = \"gpt-5\"\n";
  write_file(file, ours);
  write_file(base / "other/.codex/config.toml", "model = \"their-model\"\n");
  const auto signer = quorlane::testing::test_signer();
  LastAppliedAgent entry = written_entry(signer, file, ours);
  entry.files.front().storage = storage_of(file, quorlane::fs::Os::system());
  ASSERT_TRUE(entry.files.front().storage);
  ASSERT_TRUE(entry.files.front().storage->identity);
  const std::string top = entry.files.front().storage->root;
  // The previous build's record: the top where the device number changes, no mount, no source.
  LastAppliedAgent earlier = entry;
  {
    Storage& storage = *earlier.files.front().storage;
    struct stat up {};
    std::string root = (base / codex).string();
    while (root != "/" && ::stat(parent_of(root).c_str(), &up) == 0 &&
           up.st_dev == static_cast<dev_t>(storage.device)) {
      root = parent_of(root);
    }
    storage.root = root;
    storage.identity->mount.clear();
    storage.identity->source.clear();
  }

  struct Mount {
    std::string from, at;  // relative to `base`; from empty: a tmpfs
  };
  struct Case {
    const char* name;
    std::vector<Mount> mounts;  // in the order made
    // Per kernel, from the newest, for the record as written and for the previous build's: 't'
    // the written file there, 'c' covered, 'u' asked about, 'b' asked about beneath a bind.
    std::string answers, earlier_answers;
    std::string covered_at = {};  // where it is covered or bound, relative to `base`
    std::string shown = {};       // the folder bound there, relative to `base`
  };
  const Case cases[] = {
      {"nothing mounted", {}, "tttttu", "tttttu"},
      {"~/.codex bound onto itself", {{codex, codex}}, "tttttu", "tttttu"},
      {"the home bound onto itself", {{"the home", "the home"}}, "tttttu", "tttttu"},
      {"a folder above the home, then ~/.codex, bound onto themselves",
       {{".", "."}, {codex, codex}}, "tttttu", "tttttu"},
      {"another folder bound over ~/.codex", {{"other/.codex", codex}}, "cccccu", "bbbbbu", codex,
       "other/.codex"},
      {"another folder bound over the home", {{"other", "the home"}}, "cccccu", "bbbbbu",
       "the home", "other"},
      {"a tmpfs over ~/.codex", {{"", codex}}, "cccccc", "cccccc", codex},
      {"~/.codex bound onto itself, then another folder over it",
       {{codex, codex}, {"other/.codex", codex}}, "cccccu", "bbbbbu", codex, "other/.codex"},
      {"another folder bound over ~/.codex, then bound onto itself there",
       {{"other/.codex", codex}, {codex, codex}}, "cccccu", "bbbbbu", codex, "other/.codex"},
  };
  const OlderKernel::Lacks kernels[] = {
      OlderKernel::Lacks::nothing,   OlderKernel::Lacks::lasting_id, OlderKernel::Lacks::attribute,
      OlderKernel::Lacks::statx_ids, OlderKernel::Lacks::fdinfo,     OlderKernel::Lacks::proc};
  const auto at = [&](const std::string& rel) { return clean_path((base / rel).string()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<Drive> mounts;
    for (const Mount& mount : c.mounts) {
      Drive& made = mount.from.empty() ? mounts.emplace_back(base / "tmpfs", Drive::Kind::tmpfs)
                                       : mounts.emplace_back(at(mount.from), Drive::Kind::bind);
      made.plug(at(mount.at));
    }
    std::string answers, earlier_answers;
    for (const OlderKernel::Lacks lacks : kernels) {
      OlderKernel os(lacks);
      for (const LastAppliedAgent* record : {&entry, &earlier}) {
        const LastAppliedFile& recorded = record->files.front();
        MarkReader last(signer, Agent::codex, *record, os);
        const RecordedNow now = recorded_now(recorded, file, last, os);
        char answer = '?';
        if (const auto* there = std::get_if<RecordedNow::There>(&now.is)) {
          answer = there->path == file ? 't' : '?';
        } else if (const auto* away = std::get_if<RecordedNow::Away>(&now.is)) {
          if (away->refusal.rule == kCoveredStorageRule && away->refusal.path == file &&
              away->refusal.other == at(c.covered_at)) {
            answer = 'c';
          }
        } else if (const auto* asked = std::get_if<RecordedNow::Untold>(&now.is)) {
          if (asked->refusal.rule == kIdentifiableStorageRule && asked->shows.empty()) {
            answer = 'u';
          } else if (asked->refusal.rule == kIdentifiableMountRule &&
                     asked->refusal.path == file && asked->place == at(c.covered_at) &&
                     asked->refusal.other == asked->place && !asked->shows.empty() &&
                     at(c.shown).ends_with(asked->shows)) {
            answer = 'b';
          }
        }
        (record == &entry ? answers : earlier_answers) += answer;
      }
      // Where a write now would record the file system's top.
      if (lacks < OlderKernel::Lacks::proc) {
        const auto storage = storage_of(file, os);
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->root, c.covered_at.empty() ? top : at(c.covered_at))
            << "kernel " << static_cast<int>(lacks);
      }
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(earlier_answers, c.earlier_answers) << "the previous build's record";
    while (!mounts.empty()) mounts.pop_back();
  }
}

// A place on the way to the recorded file that cannot be examined (a folder that may not be
// searched, a name too long) is no evidence that the file is gone, whatever the record knows of
// its file system: it is taken for the written file, which the clean-up then refuses naming it.
TEST(Located, APlaceThatCannotBeExaminedIsNoEvidenceTheFileIsGone) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const auto signer = quorlane::testing::test_signer();
  const std::string ours = "model = \"gpt-5\"\n";
  const std::string locked = (base / "locked/codex/config.toml").string();
  const std::string long_named = (base / std::string(300, 'n') / "config.toml").string();
  write_file(locked, ours);
  ASSERT_EQ(::chmod((base / "locked").c_str(), 0700), 0);
  struct Record {
    std::string file;
    bool storage;  // with the file system written on (false: an earlier build's record)
    LastAppliedAgent entry = {};
  };
  std::vector<Record> records = {{locked, true}, {locked, false}, {long_named, false}};
  for (Record& record : records) {
    record.entry = written_entry(signer, record.file, ours);
    if (record.storage) record.entry.files.front().storage = storage_of(record.file, quorlane::fs::Os::system());
    ASSERT_EQ(record.entry.files.front().storage.has_value(), record.storage);
  }
  // What each record's answer is, as the user who runs the agent: 't' there, 'g' gone, 'a' away.
  const auto answers = [&](bool locked_out) {
    std::string out;
    for (const Record& record : records) {
      if (locked_out == (record.file != locked)) continue;
      const LastAppliedFile& recorded = record.entry.files.front();
      MarkReader last(signer, Agent::codex, record.entry, quorlane::fs::Os::system());
      const RecordedNow now = recorded_now(recorded, record.file, last, quorlane::fs::Os::system());
      const auto* found = std::get_if<RecordedNow::There>(&now.is);
      out += found != nullptr ? (found->path == record.file ? 't' : '?')
             : std::holds_alternative<RecordedNow::Gone>(now.is) ? 'g'
                                                                 : 'a';
    }
    return out;
  };
  EXPECT_EQ(answers(false), "t") << "a name too long";
  if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to switch user";
  auto child = quorlane::testing::ChildProcess::start(
      [&](quorlane::testing::ChildChannel& out) {
        out.send(answers(true));
        return 0;
      },
      {.uid = quorlane::testing::kNobodyUid, .gid = quorlane::testing::kNobodyGid});
  const auto said = child.receive();
  EXPECT_TRUE(child.wait().ok());
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "tt") << "a folder on the way that may not be searched";
}

}  // namespace
}  // namespace quorlane::agent
