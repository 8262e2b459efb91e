/*
 * Checks how a settings path is judged for recovery, using real files, links, pipes and permission
 * bits in temporary directories. inspect_recovery_target lists the reasons that stand against one
 * path, path_writable answers the simpler question of whether a write there could work, and
 * finalize_recovery merges the reasons of several files and decides eligibility. Reasons are
 * compared as ordered lists, so their order is part of what is tested. Some results depend on the
 * user running the tests, because root passes permission checks that stop others.
 */
#include "manager/agent/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using R = RecoveryReason;
using quorlane::testing::TempDir;
using quorlane::testing::write_file;

// For the tests in which the role and the format play no part.
std::vector<R> reasons_of(const fs::path& path) {
  return inspect_recovery_target("config", path, Format::json).reasons;
}

TEST(Recovery, InspectsTheFileSystemEntryWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir / "home/settings.json", "{}");
  fs::create_symlink(dir / "home/settings.json", dir / "home/link.json");
  // The target is never created, so a check that followed the link would call the entry missing.
  fs::create_symlink(dir / "home/nowhere", dir / "home/dangling.json");
  fs::create_directory(dir / "home/dir.json");
  ASSERT_EQ(::mkfifo((dir / "home/pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    bool exists;
    std::vector<R> reasons;
  };
  // A missing file is no reason in itself, while a missing parent is. A link counts as existing
  // even when it dangles, and is reported even when it leads to a good file.
  const Case cases[] = {
      {"home/settings.json", true, {}},
      {"home/missing.json", false, {}},
      {"home/link.json", true, {R::linked}},
      {"home/dangling.json", true, {R::linked}},
      {"home/dir.json", true, {R::non_regular}},
      {"home/pipe", true, {R::non_regular}},
      {"home/absent/settings.json", false, {R::parent_unavailable}},
      // A component that is a file: the status itself cannot be read.
      {"home/settings.json/x", false, {R::unreadable, R::parent_unavailable}},
  };
  for (const auto& c : cases) {
    // Role and format are deliberately at odds with the .json names, which shows that they are
    // handed back as given and not derived from the path.
    const RecoveryFileState file = inspect_recovery_target("auth", dir / c.name, Format::toml);
    EXPECT_EQ(file.exists, c.exists) << c.name;
    EXPECT_EQ(file.reasons, c.reasons) << c.name;
    EXPECT_EQ(file.role, "auth");
    EXPECT_EQ(file.format, Format::toml);
    EXPECT_EQ(file.path, (dir / c.name).string());
  }
}

TEST(Recovery, ParentNeedsTheOwnerWriteBit) {
  TempDir dir;
  fs::create_directories(dir / "ro");
  fs::create_directories(dir / "group_only");
  // Written before the directory loses its write bit, as an ordinary user could not create it
  // afterwards.
  write_file(dir / "ro/settings.json", "{}");
  ::chmod((dir / "ro").c_str(), 0555);
  ::chmod((dir / "group_only").c_str(), 0020);

  EXPECT_EQ(reasons_of(dir / "ro/new.json"), std::vector<R>{R::parent_unavailable});
  EXPECT_FALSE(path_writable(dir / "ro/new.json"));
  // Only the permission bits count: a group write bit makes a new file writable, while the
  // inspection asks for the owner's.
  if (::geteuid() == 0) {
    EXPECT_TRUE(path_writable(dir / "group_only/new.json"));
    // Mode 0020 has the group's write bit but not the owner's 0200, so the two functions disagree
    // here.
    EXPECT_EQ(reasons_of(dir / "group_only/new.json"), std::vector<R>{R::parent_unavailable});
  } else {
    // Without the search bit its owner cannot even look inside: the entry is unreadable too.
    EXPECT_EQ(reasons_of(dir / "group_only/new.json"), (std::vector<R>{R::unreadable, R::parent_unavailable}));
  }
}

TEST(Recovery, WritabilityOfPathsThatDoNotExistYet) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_symlink(dir / "nowhere/target", dir / "dangling");
  EXPECT_TRUE(path_writable(dir / "new.json"));
  EXPECT_TRUE(path_writable(dir / "a/b/c/new.json"));  // the nearest existing ancestor decides
  EXPECT_TRUE(path_writable(dir / "file"));
  EXPECT_FALSE(path_writable(dir.path()));               // a directory
  EXPECT_FALSE(path_writable(dir / "file/below"));       // a file on the way
  EXPECT_TRUE(path_writable(dir / "dangling"));          // walks up from the link's parent
  EXPECT_FALSE(path_writable(""));
  // A bare file name has an empty parent path, and the current directory is not used in its place.
  EXPECT_FALSE(path_writable("relative-without-parent"));
}

// Root can write to a file of mode 0444, so when the test may switch users the checks run as
// nobody. That happens in a child process, which leaves the test's own identity alone.
TEST(Recovery, ReadOnlyFilesAreNotWritableForAnOrdinaryUser) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "ro.json", "{}");
  write_file(dir / "rw.json", "{}");
  ::chmod((dir / "ro.json").c_str(), 0444);
  ::chmod((dir / "rw.json").c_str(), 0666);
  const fs::path ro = dir / "ro.json";
  const fs::path rw = dir / "rw.json";
  quorlane::testing::ChildOptions as_nobody;
  if (quorlane::testing::can_switch_user()) {
    as_nobody.uid = quorlane::testing::kNobodyUid;
    as_nobody.gid = quorlane::testing::kNobodyGid;
  }
  // The child answers through its exit code: 1 to 4 name the check that failed, 0 means that all
  // passed.
  const auto exit = quorlane::testing::run_in_child(
      [&](quorlane::testing::ChildChannel&) {
        if (path_writable(ro)) return 1;
        if (!path_writable(rw)) return 2;
        if (reasons_of(ro) != std::vector<R>{R::not_writable}) return 3;
        // The directory belongs to another user but has the owner's write bit.
        if (!reasons_of(rw).empty()) return 4;
        return 0;
      },
      as_nobody);
  EXPECT_TRUE(exit.ok()) << "check " << exit.code << " failed";
}

// Duplicates are dropped and the first appearance sets the order: linked, parent_unavailable
// followed by parent_unavailable, oversized gives linked, parent_unavailable, oversized.
TEST(Recovery, FinalizeMergesReasonsAndDecidesEligibility) {
  const auto finalized = [](std::vector<std::vector<R>> per_file) {
    State state;
    state.recovery.reasons = {R::writes_disabled};  // recomputed from the files alone
    for (auto& reasons : per_file) {
      RecoveryFileState file;
      file.reasons = std::move(reasons);
      state.recovery.files.push_back(std::move(file));
    }
    finalize_recovery(state);
    return state.recovery;
  };
  struct Case {
    std::vector<std::vector<R>> files;
    std::vector<R> merged;
    bool eligible;
  };
  // The first case has no files, the second one file without reasons; neither is eligible, as
  // nothing needs recovery. A syntax error alone is eligible, even beside a sound file, but adding
  // linked rules it out.
  const Case cases[] = {
      {{}, {}, false},
      {{{}}, {}, false},
      {{{}, {R::syntax_invalid}}, {R::syntax_invalid}, true},
      {{{R::syntax_invalid}, {R::syntax_invalid}}, {R::syntax_invalid}, true},
      {{{R::syntax_invalid}, {R::syntax_invalid, R::linked}},
       {R::syntax_invalid, R::linked},
       false},
      {{{R::linked, R::parent_unavailable}, {R::parent_unavailable, R::oversized}},
       {R::linked, R::parent_unavailable, R::oversized},
       false},
  };
  for (const auto& c : cases) {
    const RecoveryState recovery = finalized(c.files);
    EXPECT_EQ(recovery.reasons, c.merged);
    EXPECT_EQ(recovery.eligible, c.eligible);
  }
}

}  // namespace
}  // namespace quorlane::agent
