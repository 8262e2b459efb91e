// The file operations of the agent transactions: atomic writes that tell a failure before the
// rename from one after it, removal with a directory flush, and verified private backups.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/fs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// Records every call by name and fails the first one named in `fail`.
class RecordingOs : public Os {
 public:
  // Compared with the names that the overrides pass to step. Empty matches none of them, so a
  // fresh object only records.
  std::string fail;
  std::vector<std::string> calls;
  // Paths of the non-directory opens handed on to the real system; an open that is made to fail
  // adds nothing.
  std::vector<std::string> opened;

  int open(const char* path, int flags, mode_t mode) override {
    const bool dir = (flags & O_DIRECTORY) != 0;
    if (step(dir ? "open directory" : "open")) return -1;
    const int fd = Os::open(path, flags, mode);
    if (!dir) opened.emplace_back(path);
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (step("write")) return -1;
    return Os::write(fd, data, size);
  }
  int fsync(int fd) override {
    struct stat meta {};
    // Only a descriptor is at hand here, so fstat tells the type. If fstat fails, the call counts
    // as a file's flush.
    const bool dir = ::fstat(fd, &meta) == 0 && S_ISDIR(meta.st_mode);
    if (step(dir ? "fsync directory" : "fsync")) return -1;
    return Os::fsync(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    if (step("fchmod")) return -1;
    return Os::fchmod(fd, mode);
  }
  int rename(const char* from, const char* to) override {
    if (step("rename")) return -1;
    return Os::rename(from, to);
  }
  int link(const char* from, const char* to) override {
    if (step("link")) return -1;
    return Os::link(from, to);
  }
  int unlink(const char* path) override {
    if (step("unlink")) return -1;
    return Os::unlink(path);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (step("mkdir")) return -1;
    return Os::mkdir(path, mode);
  }

 private:
  // Logs the call even when it is to fail. True makes the override return -1 before the real call,
  // so an injected failure leaves the disk as it was.
  bool step(std::string name) {
    calls.push_back(name);
    if (name != fail) return false;
    // Disarmed so that cleanup, or a second call with the same object, reaches the real system.
    fail.clear();  // once
    errno = EIO;
    return true;
  }
};

const std::regex kTemporary(R"(\.[^/]+-[0-9a-f]{32})");

TEST(WriteAtomic, CreatesTheDirectoryChainAndLeavesOnlyTheTarget) {
  TempDir tmp;
  const auto target = tmp / "a" / "b" / "settings.json";
  RecordingOs os;
  ASSERT_TRUE(write_atomic(target, "{}\n", 0644, true, os));
  EXPECT_EQ(file_text(target), "{}\n");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(names_in(tmp / "a" / "b"), std::vector<std::string>{"settings.json"});
  // Each new directory is flushed into its parent, and the file's bytes and final mode are flushed
  // before its name appears.
  const std::vector<std::string> expected = {
      "mkdir",          "mkdir",           "open directory", "fsync directory", "mkdir",
      "open directory", "fsync directory", "open",           "fchmod",          "write",
      "fsync",          "rename",          "open directory", "fsync directory"};
  // Comparing the whole list fixes the order and rules out extra calls. Two directories are
  // missing but three mkdir calls are expected, the first with no flush of its own. The last
  // directory flush covers the rename.
  EXPECT_EQ(os.calls, expected);
  // The only file opened is the temporary, so the target is not written in place.
  ASSERT_EQ(os.opened.size(), 1u);
  EXPECT_TRUE(std::regex_match(stdfs::path(os.opened[0]).filename().string(),
                               std::regex(R"(\.settings\.json-[0-9a-f]{32})")));
}

TEST(WriteAtomic, ModeFollowsTheKeepPrivateFlagAndIgnoresTypeBits) {
  struct Case {
    mode_t mode;
    bool keep_private;
    mode_t expected;
  };
  // With keep_private, 0644 loses its group and other bits and gives 0600. Without it the type and
  // set-user-ID bits still go: S_IFREG | 0644 gives 0644 and 04755 gives 0755. A mode of 0 stays 0
  // and does not stand for a default.
  for (const Case c : {Case{0644, true, 0600}, Case{S_IFREG | 0644, false, 0644},
                       Case{04755, false, 0755}, Case{0, false, 0}}) {
    TempDir tmp;
    const auto target = tmp / "f";
    RecordingOs os;
    ASSERT_TRUE(write_atomic(target, "x", c.mode, c.keep_private, os));
    EXPECT_EQ(file_mode(target), c.expected) << std::oct << c.mode;
    // The final mode is set on the descriptor before the flush, never by path afterwards.
    const auto fsync_at = std::find(os.calls.begin(), os.calls.end(), "fsync");
    // The directory exists already and its flush is logged under another name, so the search stops
    // at the file's own flush.
    EXPECT_EQ(std::count(fsync_at, os.calls.end(), "fchmod"), 0);
  }
}

TEST(WriteAtomic, TellsAFailureBeforeTheRenameFromOneAfterIt) {
  struct Case {
    const char* fail;
    bool replaced;
  };
  // A failure up to and including the rename leaves the old content. When the directory flush
  // fails, the new content is already in place, so the caller gets PostReplaceError and must not
  // assume that the old file is still there.
  for (const Case c :
       {Case{"open", false}, Case{"fchmod", false}, Case{"write", false}, Case{"fsync", false},
        Case{"rename", false}, Case{"fsync directory", true}}) {
    SCOPED_TRACE(c.fail);
    TempDir tmp;
    const auto target = tmp / "config.toml";
    put_file(target, "old");
    RecordingOs os;
    os.fail = c.fail;
    auto written = write_atomic(target, "new", 0600, false, os);
    ASSERT_FALSE(written);
    EXPECT_EQ(std::holds_alternative<PostReplaceError>(written.error()), c.replaced);
    EXPECT_EQ(file_text(target), c.replaced ? "new" : "old");
    EXPECT_NE(message(written.error()).find("Input/output error"), std::string::npos);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.toml"});
  }
}

// The byte 0xff occurs in no UTF-8 text, so the temporary takes the fixed stem tmp instead of the
// target's name.
TEST(WriteAtomic, ANameThatIsNotUtf8GetsTheTmpTemporary) {
  TempDir tmp;
  RecordingOs os;
  ASSERT_TRUE(write_atomic(tmp / "bad\xff", "x", 0600, true, os));
  EXPECT_TRUE(std::regex_match(stdfs::path(os.opened[0]).filename().string(),
                               std::regex(R"(\.tmp-[0-9a-f]{32})")));
  // A bare name with no directory in front is refused.
  EXPECT_FALSE(write_atomic("relative", "x", 0600, true, quorlane::fs::Os::system()));
}

TEST(TemporaryNames, OnlyTheSystemsShapeMatches) {
  EXPECT_TRUE(is_atomic_temporary_name(".settings.json-0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(is_atomic_temporary_name(".token-signing-key-0123456789abcdef0123456789abcdef"));
  // Among the near misses are upper-case hex digits, 31 digits instead of 32, and a good suffix
  // without the leading dot.
  for (const char* name : {"settings.json", ".settings.json-0123456789ABCDEF0123456789abcdef",
                           ".settings.json-0123456789abcdef0123456789abcde", ".-x",
                           "settings.json-0123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(is_atomic_temporary_name(name)) << name;
  }
}

TEST(RemoveAndSync, MissingIsFineAndOtherFailuresAreReported) {
  TempDir tmp;
  RecordingOs os;
  // Nothing is there to remove, yet the directory is still flushed, so a repeat after a failed
  // flush can finish the job.
  EXPECT_TRUE(remove_and_sync(tmp / "absent", os));
  EXPECT_EQ(os.calls.back(), "fsync directory");
  put_file(tmp / "f", "x");
  os.fail = "unlink";
  EXPECT_FALSE(remove_and_sync(tmp / "f", os));
  EXPECT_TRUE(stdfs::exists(tmp / "f"));
  EXPECT_TRUE(remove_and_sync(tmp / "f", os));
  EXPECT_FALSE(stdfs::exists(tmp / "f"));
}

TEST(PrivateBackup, OwnerBitsWithReadAddedAndNothingElseBeside) {
  struct Case {
    mode_t source;
    mode_t backup;
  };
  // Group and other bits are dropped and owner read is added, so the owner can read the backup:
  // 0755 gives 0700, 0200 | 0400 gives 0600, and 0000 gives 0400.
  for (const Case c : {Case{0644, 0600}, Case{0755, 0700}, Case{0200, 0600}, Case{0000, 0400}}) {
    TempDir tmp;
    put_file(tmp / "settings.json", "content", 0600);
    auto backup = create_private_backup(tmp / "settings.json", "content", c.source, "bak", quorlane::fs::Os::system());
    ASSERT_TRUE(backup) << backup.error().message();
    EXPECT_EQ(file_mode(*backup), c.backup) << std::oct << c.source;
    EXPECT_EQ(file_text(*backup), "content");
    EXPECT_TRUE(std::regex_match(
        backup->filename().string(),
        std::regex(R"(settings\.json\.bak-[0-9]{8}-[0-9]{6}\.[0-9]{9}-[0-9a-f]{32})")));
    EXPECT_EQ(names_in(tmp.path()).size(), 2u);
  }
}

TEST(PrivateBackup, EmptyContentUniqueNamesAndLabels) {
  TempDir tmp;
  // No auth.json exists here: the content comes from the argument. Equal arguments must still give
  // two different names.
  auto a = create_private_backup(tmp / "auth.json", "", 0600, "bak", quorlane::fs::Os::system());
  auto b = create_private_backup(tmp / "auth.json", "", 0600, "bak", quorlane::fs::Os::system());
  // A name that is not UTF-8 is replaced by the stem backup, and the label follows after a dot.
  auto c =
      create_private_backup(tmp / "x\xfe", "k", 0600, "rollback-0123456789abcdef0123456789abcdef", quorlane::fs::Os::system());
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(file_text(*a), "");
  EXPECT_EQ(c->filename().string().rfind("backup.rollback-0123456789abcdef0123456789abcdef-", 0),
            0u);
  EXPECT_FALSE(create_private_backup("nofolder", "x", 0600, "bak", quorlane::fs::Os::system()));
  EXPECT_FALSE(create_private_backup(tmp / "missing" / "f", "x", 0600, "bak", quorlane::fs::Os::system()));
  EXPECT_FALSE(stdfs::exists(tmp / "missing"));  // the parent is never created
}

// A name chosen before the backup is taken: the backup gets exactly that name, and a name taken
// since (or one that is not a file's name) fails it with nothing left behind.
TEST(PrivateBackup, ANameChosenBeforeIsTheBackupsOrNone) {
  TempDir tmp;
  auto name = backup_name(tmp / "auth.json", "bak");
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(
      *name, std::regex(R"(auth\.json\.bak-[0-9]{8}-[0-9]{6}\.[0-9]{9}-[0-9a-f]{32})")));
  // Another call gives another name, so a caller has to keep the string it got and pass that one
  // on.
  EXPECT_NE(*backup_name(tmp / "auth.json", "bak"), *name);
  PendingDirectories pending;
  auto backup = create_private_backup_named(tmp / "auth.json", "signed in", 0600, *name, pending, quorlane::fs::Os::system());
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(*backup, tmp / *name);
  EXPECT_EQ(file_text(*backup), "signed in");
  EXPECT_EQ(file_mode(*backup), 0600u);
  // The first name now belongs to the backup just made, the second would lead out of the
  // directory, and the third is empty.
  for (const std::string& taken : {*name, std::string("../auth.json.bak-x"), std::string()}) {
    SCOPED_TRACE(taken);
    auto again = create_private_backup_named(tmp / "auth.json", "other", 0600, taken, pending, quorlane::fs::Os::system());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "could not allocate unique backup path");
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{*name});
  EXPECT_EQ(file_text(tmp / *name), "signed in");
}

TEST(PrivateBackup, AFailingStepLeavesNoBackupAndNoTemporary) {
  // Here link does what rename does in write_atomic: it fails on an existing name, where rename
  // would replace the file. When unlink or the directory flush fails, the link is already made, so
  // the finished name has to go again as well as the temporary.
  for (const char* step :
       {"open", "fchmod", "write", "fsync", "link", "unlink", "fsync directory"}) {
    SCOPED_TRACE(step);
    TempDir tmp;
    put_file(tmp / "config.toml", "model = 1\n");
    RecordingOs os;
    os.fail = step;
    auto backup = create_private_backup(tmp / "config.toml", "model = 1\n", 0644, "bak", os);
    ASSERT_FALSE(backup);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.toml"});
  }
}

TEST(PrivateBackup, TheNameAppearsOnlyAfterTheBytesAreFlushedAndReadBack) {
  TempDir tmp;
  RecordingOs os;
  ASSERT_TRUE(create_private_backup(tmp / "f", "abc", 0600, "bak", os));
  // Index of the first such call. A call never made gives calls.size(), so a missing link fails
  // the second comparison below.
  const auto at = [&](const char* call) {
    return std::find(os.calls.begin(), os.calls.end(), call) - os.calls.begin();
  };
  EXPECT_LT(at("fsync"), at("link"));
  EXPECT_LT(at("link"), at("fsync directory"));
  EXPECT_EQ(std::count(os.calls.begin(), os.calls.end(), "open"),
            2);  // write, then read back
}

TEST(VerifyPrivateBackup, RefusesLinksOtherTypesAndOtherBytes) {
  TempDir tmp;
  put_file(tmp / "real", "abc");
  stdfs::create_symlink(tmp / "real", tmp / "link");
  stdfs::create_directory(tmp / "dir");
  EXPECT_TRUE(verify_private_backup(tmp / "real", "abc", quorlane::fs::Os::system()));
  // Refused although the link's target holds the right bytes: the link is not followed.
  EXPECT_EQ(verify_private_backup(tmp / "link", "abc", quorlane::fs::Os::system()).error().text, "backup identity is unsafe");
  EXPECT_EQ(verify_private_backup(tmp / "dir", "abc", quorlane::fs::Os::system()).error().text, "backup identity is unsafe");
  // The text abd differs at equal length and ab is only a prefix of the file, so bytes and length
  // must both match.
  EXPECT_EQ(verify_private_backup(tmp / "real", "abd", quorlane::fs::Os::system()).error().text, "backup content mismatch");
  EXPECT_EQ(verify_private_backup(tmp / "real", "ab", quorlane::fs::Os::system()).error().text, "backup content mismatch");
  // A missing file does not pass for an empty one; the error carries a system error.
  EXPECT_TRUE(verify_private_backup(tmp / "absent", "", quorlane::fs::Os::system()).error().system);
}

}  // namespace
}  // namespace quorlane::fs
