/*
 * Checks the file layer under the identity store against a real file system: private directories,
 * the lock between processes, size-limited reads and atomic replacement. Cases that need another
 * user, another umask, a file-size limit or a competing lock holder run in a child process, which
 * reports through its exit code or a message channel. Small subclasses of the Os interface record
 * or count opens, to show steps that leave no trace on disk.
 */
#include "identity/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::identity::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quorlane::testing::scaled;
using quorlane::testing::ChildChannel;
using quorlane::testing::ChildOptions;
using quorlane::testing::ChildProcess;
using quorlane::testing::TempDir;

// Must be 0, because the parent accepts a child only when its exit is ok.
constexpr int kRefusedAsExpected = 0;

using quorlane::testing::file_mode;
using quorlane::testing::file_text;
using quorlane::testing::put_file;

bool has_stage_file(const stdfs::path& dir) {
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(kStagePrefix)) return true;
  }
  return false;
}

// True when another descriptor can take the lock at this moment.
bool lockable(const stdfs::path& path) {
  // A flock belongs to the open file description, so this separate open conflicts even with a lock
  // held by the same process. LOCK_NB makes the probe answer at once instead of waiting.
  fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A temporary directory another user can look into, for cases run as that user.
class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0); }

  // Runs `body` as the unprivileged user; its code 0 means the expectation held.
  void expect_as_nobody(ChildProcess::Body body) {
    // Skipping returns only from this helper. The caller's later checks still run, so they must
    // hold without the child as well.
    if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to switch user";
    const auto exit = quorlane::testing::run_in_child(
        std::move(body), ChildOptions{.uid = quorlane::testing::kNobodyUid,
                                      .gid = quorlane::testing::kNobodyGid});
    EXPECT_TRUE(exit.ok()) << "code " << exit.code << " signal " << exit.signal;
  }

  TempDir tmp;
};

TEST_F(IdentityFiles, DirectoryIsCreatedWithParentsAndMadePrivate) {
  const auto dir = tmp / "data" / "app" / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  // The parents that had to be created are private too, not just the last directory.
  for (const auto& made : {tmp / "data", tmp / "data" / "app", dir}) EXPECT_EQ(file_mode(made), 0700u);

  // An existing directory of the same user is repaired when its mode is too wide. Lock and state
  // files with a wide mode are refused instead.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(IdentityFiles, DirectoryOfTheWrongKindIsRefusedUntouched) {
  stdfs::create_directory(tmp / "real");
  ASSERT_EQ(::chmod((tmp / "real").c_str(), 0755), 0);
  stdfs::create_directory_symlink(tmp / "real", tmp / "linked");
  EXPECT_EQ(directory(tmp / "linked", quorlane::fs::Os::system()).error(), IdentityError::IdentityStateInvalid);
  // The unchanged mode shows that the tightening did not reach the target through the link.
  EXPECT_EQ(file_mode(tmp / "real"), 0755u);

  put_file(tmp / "file", "x");
  // A plain file in the way gives the storage error, while a link gives the invalid-state error.
  EXPECT_EQ(directory(tmp / "file", quorlane::fs::Os::system()).error(), IdentityError::IdentityStorageUnavailable);
}

TEST_F(IdentityFiles, DirectoryOfAnotherUserIsRefused) {
  const auto dir = tmp / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  expect_as_nobody([&](ChildChannel&) {
    return directory(dir, quorlane::fs::Os::system()).error() == IdentityError::IdentityStateInvalid ? kRefusedAsExpected : 1;
  });
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(IdentityFiles, MissingLockFileIsCreatedPrivateAndLocked) {
  const auto path = tmp / "identity.lock";
  {
    auto lock = Lock::acquire(path, quorlane::fs::Os::system());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), path);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_FALSE(lockable(path));
  }
  EXPECT_TRUE(lockable(path));
  EXPECT_TRUE(stdfs::exists(path));  // never removed
}

TEST_F(IdentityFiles, UnfitLockFilesAreRefusedAndLeftAsTheyAre) {
  put_file(tmp / "shared.lock", "", 0644);
  put_file(tmp / "good.lock", "");
  // The link leads to an existing regular file, so the refusal cannot come from a missing target.
  stdfs::create_symlink(tmp / "good.lock", tmp / "link.lock");
  stdfs::create_directory(tmp / "dir.lock");
  for (const char* name : {"shared.lock", "link.lock", "dir.lock"}) {
    SCOPED_TRACE(name);
    auto lock = Lock::acquire(tmp / name, quorlane::fs::Os::system());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), IdentityError::IdentityStateInvalid);
  }
  // A refused lock file keeps its wide mode; acquiring does not repair it.
  EXPECT_EQ(file_mode(tmp / "shared.lock"), 0644u);
  EXPECT_TRUE(stdfs::is_symlink(tmp / "link.lock"));
}

TEST_F(IdentityFiles, LockFileOfAnotherUserIsRefused) {
  const auto path = tmp / "identity.lock";
  put_file(path, "");
  expect_as_nobody([&](ChildChannel&) {
    return Lock::acquire(path, quorlane::fs::Os::system()).error() == IdentityError::IdentityStateInvalid ? kRefusedAsExpected
                                                                               : 1;
  });
}

TEST_F(IdentityFiles, UmaskWithoutOwnerWriteMakesANewLockFileUnfit) {
  const auto path = tmp / "identity.lock";
  // The umask belongs to the whole process, so it is changed in a child and the other tests keep
  // theirs.
  const auto exit = quorlane::testing::run_in_child([&](ChildChannel&) {
    ::umask(0277);
    return Lock::acquire(path, quorlane::fs::Os::system()).error() == IdentityError::IdentityStateInvalid ? kRefusedAsExpected
                                                                               : 1;
  });
  EXPECT_TRUE(exit.ok()) << exit.code;
  // The lock file is created with 0600, and the umask 0277 takes away the owner's write bit, which
  // leaves 0400. The unfit file stays in place after the refusal.
  EXPECT_EQ(file_mode(path), 0400u);
}

// A child process takes the lock and holds it until told to let go.
ChildProcess hold_in_child(const stdfs::path& path, std::chrono::milliseconds hold) {
  auto child = ChildProcess::start([path, hold](ChildChannel& channel) {
    auto lock = Lock::acquire(path, quorlane::fs::Os::system());
    if (!lock) return 1;
    // The parent waits for this message, so its own attempt starts only when the lock is surely
    // held.
    channel.send("locked");
    // A positive time releases the lock by itself; zero holds it until the parent sends a message.
    if (hold.count() > 0) {
      std::this_thread::sleep_for(hold);
    } else {
      channel.receive();
    }
    return 0;
  });
  return child;
}

// Carries the lock along with the time, so that a lock which was gained stays held while the test
// checks the result.
struct TimedLock {
  std::expected<Lock, IdentityError> lock;
  double seconds;
};

TimedLock timed_acquire(const stdfs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  auto lock = Lock::acquire(path, quorlane::fs::Os::system());
  return {std::move(lock), seconds_since(start)};
}

TEST_F(IdentityFiles, SecondProcessWaitsFiveSecondsThenGetsBusy) {
  const auto path = tmp / "identity.lock";
  // With a zero hold the child keeps the lock until it is told to release, so the wait can end
  // only by running out of time.
  auto holder = hold_in_child(path, 0ms);
  ASSERT_EQ(holder.receive(), "locked");

  auto [lock, waited] = timed_acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), IdentityError::IdentityBusy);
  EXPECT_GE(waited, 5.0);
  // With a time factor of 1 the wait must end before 6.5 s.
  EXPECT_LT(waited, 5.0 + scaled(1500ms).count() / 1000.0);

  holder.send("release");
  EXPECT_TRUE(holder.wait().ok());
}

TEST_F(IdentityFiles, SecondProcessGetsTheLockSoonAfterItIsReleased) {
  const auto path = tmp / "identity.lock";
  auto holder = hold_in_child(path, 1000ms);
  ASSERT_EQ(holder.receive(), "locked");

  auto [lock, waited] = timed_acquire(path);
  ASSERT_TRUE(lock) << lock.error();
  // The child's one second starts at about the time of its message, slightly before the clock
  // here, so a little less than 1 s is accepted. The upper bound of 1.5 s shows that a waiter
  // notices the release soon and does not sit out its 5 s.
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 1.0 + scaled(500ms).count() / 1000.0);
  EXPECT_TRUE(holder.wait().ok());
}

TEST_F(IdentityFiles, LockExcludesOtherThreadsOfTheSameProcess) {
  const auto path = tmp / "identity.lock";
  auto first = Lock::acquire(path, quorlane::fs::Os::system());
  ASSERT_TRUE(first);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    // Assigning an error destroys the lock held in the expected value, which is what releases it.
    first = std::unexpected(IdentityError::IdentityBusy);  // drops the lock
  });
  auto [second, waited] = timed_acquire(path);
  // Joined before the assertion, because a failing ASSERT would return with the thread still
  // joinable and end the program.
  releaser.join();
  ASSERT_TRUE(second);
  EXPECT_GE(waited, 0.25);
}

TEST_F(IdentityFiles, ReadAcceptsOnlyPrivateFilesWithinTheLimit) {
  const auto dir = tmp / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  // The limit is inclusive: a file of exactly this size is read, and one byte more is refused.
  put_file(dir / "full.json", std::string(kFileSizeLimit, 'x'));
  put_file(dir / "over.json", std::string(kFileSizeLimit + 1, 'x'));
  put_file(dir / "shared.json", "{}", 0640);
  put_file(dir / "good.json", "{}");
  stdfs::create_symlink(dir / "good.json", dir / "link.json");
  stdfs::create_directory(dir / "state.json");

  auto missing = read(dir / "missing.json", quorlane::fs::Os::system());
  // A missing file is a success with no content, so a caller can tell a first start from a file
  // that was refused.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto full = read(dir / "full.json", quorlane::fs::Os::system());
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->size(), kFileSizeLimit);

  for (const char* name : {"over.json", "shared.json", "link.json", "state.json"}) {
    SCOPED_TRACE(name);
    auto result = read(dir / name, quorlane::fs::Os::system());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IdentityError::IdentityStateInvalid);
  }
  // Reading refuses the group-readable file but does not change its mode.
  EXPECT_EQ(file_mode(dir / "shared.json"), 0640u);
}

TEST_F(IdentityFiles, ReadRefusesAFileOfAnotherUser) {
  const auto path = tmp / "state.json";
  put_file(path, "{}");
  expect_as_nobody([&](ChildChannel&) {
    return read(path, quorlane::fs::Os::system()).error() == IdentityError::IdentityStateInvalid ? kRefusedAsExpected : 1;
  });
}

TEST_F(IdentityFiles, AtomicWriteReplacesWithAPrivateFileAndLeavesNoStage) {
  const auto dir = tmp / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  const auto target = dir / "state.json";
  // The old file has a mode that reading would refuse. Replacing it must give the private mode of
  // the new file and not carry over the old one.
  put_file(target, "old", 0644);

  struct Recording : fs::Os {
    std::string created;
    int open(const char* path, int flags, mode_t mode) override {
      // The stage file is gone once the write has finished, so its name can be learned only at the
      // moment it is created.
      if ((flags & O_CREAT) != 0) created = stdfs::path(path).filename();
      return Os::open(path, flags, mode);
    }
  } os;
  ASSERT_TRUE(atomic_write(target, "{\"new\":1}", os));
  EXPECT_EQ(file_text(target), "{\"new\":1}");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(has_stage_file(dir));
  EXPECT_EQ(os.created.size(), 52u);
  EXPECT_TRUE(os.created.starts_with(kStagePrefix));
  EXPECT_EQ(os.created[kStagePrefix.size() + 14], '4');

  // A bare file name without a directory part is refused.
  EXPECT_EQ(atomic_write("state.json", "x", quorlane::fs::Os::system()).error(), IdentityError::IdentityStorageUnavailable);
}

TEST_F(IdentityFiles, WriteFailingForLackOfSpaceKeepsTheOldFile) {
  const auto dir = tmp / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  const auto target = dir / "state.json";
  put_file(target, "old");
  // A file-size limit makes the write fail the way a full disk does.
  const auto exit = quorlane::testing::run_in_child([&](ChildChannel&) {
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // the code under test can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 8192 bytes written below are twice the limit, so the write can stop halfway. Both limits
    // are lowered for good, which is why this happens in a child.
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    auto result = atomic_write(target, std::string(8192, 'n'), quorlane::fs::Os::system());
    // Code 2 means that the limit could not be set, and 1 that the write ended in some other way
    // than expected.
    return !result && result.error() == IdentityError::IdentityStorageUnavailable ? 0 : 1;
  });
  EXPECT_TRUE(exit.ok()) << exit.code;
  EXPECT_EQ(file_text(target), "old");
  // The partly written stage file must be removed on failure too, not only after a successful
  // replacement.
  EXPECT_FALSE(has_stage_file(dir));
}

TEST_F(IdentityFiles, UnchangedBytesAreNotWritten) {
  const auto dir = tmp / "identity";
  ASSERT_TRUE(directory(dir, quorlane::fs::Os::system()));
  const auto target = dir / "state.json";
  struct Counting : fs::Os {
    int opens = 0;
    int open(const char* path, int flags, mode_t mode) override {
      ++opens;
      return Os::open(path, flags, mode);
    }
  } os;

  // The comparison is between the two texts passed in, not with the disk: the target does not
  // exist, yet equal texts lead to no open and no file.
  auto same = write_if_changed(target, "{\"a\":1}", "{\"a\":1}", os);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(os.opens, 0);
  EXPECT_FALSE(stdfs::exists(target));

  // The last text is the one that gets written, and true means that a write took place. The target
  // need not exist beforehand.
  auto changed = write_if_changed(target, "{\"a\":1}", "{\"a\":2}", os);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(file_text(target), "{\"a\":2}");
}

}  // namespace
}  // namespace quorlane::identity::platform
