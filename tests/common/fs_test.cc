/*
 * Exercises the file helpers against real temporary directories: replacing a file through a
 * temporary and a rename, reading private files, making directories and taking locks, with small
 * checks of random names and secret buffers. The helpers reach the system through an `Os` object
 * and wait through a `Waiter`, so a test can pass a subclass that fails one call, shortens writes,
 * swaps a file or steps a clock, and otherwise falls through to the real thing. Most replacement
 * tests end by listing the directory, which shows any temporary left behind.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/random.h"
#include "common/save_failure.h"
#include "common/secret.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

using testing::file_mode;
using testing::file_text;
using testing::put_file;

// Sorted because directory iteration has no defined order.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fails one chosen call with a chosen errno, writes at most `max_write` bytes per call and
// interrupts the first write; records the paths it opened.
class FaultyOs : public Os {
 public:
  // While empty it matches no call, so a plain `FaultyOs` only shortens, interrupts and records.
  std::string fail;  // "open", "write", "fsync", "rename", "open directory", "fsync directory"
  int error = EIO;
  // With 3, the 11 bytes of "new content" take one interrupted call and then writes of 3, 3, 3 and
  // 2 bytes.
  std::size_t max_write = 3;
  // Holds directories as well as files, in order, but no open that was refused here.
  std::vector<std::string> opened;
  std::size_t read_bytes = 0;

  int open(const char* path, int flags, mode_t mode) override {
    // The flag is what tells opening the folder for its sync from opening the temporary file.
    const bool dir = (flags & O_DIRECTORY) != 0;
    if (fail == (dir ? "open directory" : "open")) return refuse();
    opened.emplace_back(path);
    const int fd = Os::open(path, flags, mode);
    // Remembered so that `fsync` can tell the folder's descriptor from the file's.
    if (dir) dir_fd_ = fd;
    return fd;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    const ssize_t n = Os::read(fd, buffer, size);
    if (n > 0) read_bytes += static_cast<std::size_t>(n);
    return n;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // Comes before the interruption, so a chosen write failure is met on the very first call.
    if (fail == "write") return refuse();
    // Happens once per object: a caller that retries after EINTR gets on, one that treats it as an
    // error fails the test.
    if (!interrupted_) {
      interrupted_ = true;
      errno = EINTR;
      return -1;
    }
    return Os::write(fd, data, std::min(size, max_write));
  }
  int fsync(int fd) override {
    // Until a directory has been opened `dir_fd_` is -1, so a sync counts as the file's.
    if (fail == (fd == dir_fd_ ? "fsync directory" : "fsync")) return refuse();
    return Os::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (fail == "rename") return refuse();
    return Os::rename(from, to);
  }

 private:
  // Fails as a system call does, with errno set and -1 returned.
  int refuse() {
    errno = error;
    return -1;
  }
  int dir_fd_ = -1;
  bool interrupted_ = false;
};

TEST(AtomicReplace, WritesThroughShortAndInterruptedWritesWithExactModeAndNoLeftover) {
  TempDir tmp;
  const auto target = tmp / "state";
  // The old file has another mode, so the check for 0600 also shows that the mode is not taken
  // over from it.
  put_file(target, "old", 0644);
  FaultyOs os;
  ASSERT_TRUE(atomic_replace(target, "new content", {.temp_prefix = ".stage-", .mode = 0600}, os));
  EXPECT_EQ(file_text(target), "new content");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});
  ASSERT_FALSE(os.opened.empty());
  // The temporary is the first thing opened; the folder is opened only after the rename.
  const auto temp = stdfs::path(os.opened.front());
  // A rename is atomic only within one file system, so the temporary must be made beside its
  // target.
  EXPECT_EQ(temp.parent_path(), tmp.path());
  EXPECT_EQ(temp.filename().string().rfind(".stage-", 0), 0u);
  // ".stage-" is 7 characters and a UUID with hyphens 36.
  EXPECT_EQ(temp.filename().string().size(), 7u + 36u);
}

TEST(AtomicReplace, EveryFailingStepIsReportedAndLeavesNoTemporary) {
  struct Case {
    const char* call;
    int error;
    const char* expected_content;  // the new content is in place once the rename happened
  };
  // The last two steps come after the rename, so the save reports an error although the new
  // content is already visible; a caller may not take an error to mean that the old file is still
  // there.
  const Case cases[] = {
      {"open", EACCES, "old"},          {"write", ENOSPC, "old"},
      {"fsync", EIO, "old"},            {"rename", EXDEV, "old"},
      {"open directory", EMFILE, "new"}, {"fsync directory", EIO, "new"},
  };
  // Each case gets a fresh folder and `FaultyOs`, so nothing carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    TempDir tmp;
    const auto target = tmp / "state";
    put_file(target, "old");
    FaultyOs os;
    os.fail = c.call;
    os.error = c.error;
    auto result = atomic_replace(target, "new", {}, os);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, Fault::System);
    EXPECT_EQ(result.error().code, c.error);
    // The reported operation uses the same words as `FaultyOs::fail`, so the names in the table
    // serve for both.
    EXPECT_EQ(result.error().operation, c.call);
    EXPECT_EQ(file_text(target), c.expected_content);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});
  }
}

// A failed save is told by its errno: the causes an interface words itself get their code, every
// other cause only the system's words; no path is ever in either. A missing name in a folder that
// is there (the system refusing new files in it) is no missing folder.
TEST(SaveFailure, TheErrnoDecidesTheCauseAndTheSystemsWordsStayForTheRest) {
  struct Case {
    const char* call;
    int error;
    std::string_view code;
  };
  // The folder exists in every case, so even ENOENT must give "cannot_create_file" and not a
  // missing folder.
  const Case cases[] = {
      {"open", ENOENT, "cannot_create_file"}, {"open", ENOTDIR, "cannot_create_file"},
      {"open", EACCES, "permission_denied"}, {"rename", EPERM, "permission_denied"},
      {"write", ENOSPC, "disk_full"},        {"fsync", EDQUOT, "disk_full"},
      {"open", EROFS, "read_only_file_system"},
      {"write", EFBIG, ""},                  {"fsync", EIO, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir tmp;
    FaultyOs os;
    os.fail = c.call;
    os.error = c.error;
    auto result = atomic_replace(tmp / "picture.png", "new", {}, os);
    ASSERT_FALSE(result);
    const SaveFailure failure = save_failure(result.error());
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.text, lower_initial(std::strerror(c.error)));
    EXPECT_EQ(failure.text.find(tmp.path().string()), std::string::npos);
  }
  EXPECT_EQ(lower_initial("Permission denied"), "permission denied");
  // A word in capitals keeps its first letter; only an ordinary capitalised word is lowered.
  EXPECT_EQ(lower_initial("EACCES"), "EACCES");
  EXPECT_EQ(lower_initial(""), "");
  // A check that refused the file, not the system: no cause, its own words.
  EXPECT_EQ(save_failure(Error{Fault::TooLarge, 0, "check", "/x"}), (SaveFailure{"", "larger than allowed"}));
}

// A save whose file cannot be made is told a missing folder only when the folder is missing; a
// folder that is there but takes no new file, or a path that runs through a file, is a place where
// no file can be made. Each as the real system answers it, through the save and through the
// folders a save makes first.
TEST(SaveFailure, AMissingFolderIsNamedOnlyWhenTheFolderIsMissing) {
  TempDir tmp;
  put_file(tmp / "a-file", "kept");
  // The link itself exists but its target does not, which must count as a missing folder.
  stdfs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    stdfs::path target;
    std::string_view code;
  };
  // The first three paths lack a folder, the next two run through a regular file, and /proc exists
  // but takes no new file.
  const Case cases[] = {
      {tmp / "no-such-folder" / "picture.png", "no_such_folder"},
      {tmp / "no-such-folder" / "deeper" / "picture.png", "no_such_folder"},
      {tmp / "dangling" / "picture.png", "no_such_folder"},
      {tmp / "a-file" / "picture.png", "cannot_create_file"},
      {tmp / "a-file" / "folder" / "picture.png", "cannot_create_file"},
      {"/proc/quorlane-picture.png", "cannot_create_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    // The real system is used so that the errno is the kernel's own and not one chosen by the
    // test.
    auto written = atomic_replace(c.target, "new", {}, quorlane::fs::Os::system());
    ASSERT_FALSE(written);
    EXPECT_EQ(save_failure(written.error()).code, c.code);
    EXPECT_EQ(save_failure(written.error()).text.find(tmp.path().string()), std::string::npos);
  }
  // The folders a save makes first: a folder that cannot be made where it would go.
  for (const stdfs::path& folder : {tmp / "a-file" / "folder", stdfs::path("/proc/quorlane-folder")}) {
    SCOPED_TRACE(folder.string());
    auto made = create_directories(folder, 0700, quorlane::fs::Os::system());
    ASSERT_FALSE(made);
    EXPECT_EQ(save_failure(made.error()).code, "cannot_create_file");
  }
  // The failed attempts through the file must not have replaced or changed it.
  EXPECT_EQ(file_text(tmp / "a-file"), "kept");
}

TEST(AtomicReplace, WriteThatMakesNoProgressFailsInsteadOfSpinning) {
  // A write that returns 0 for a non-empty buffer never moves on by itself.
  struct StalledOs : Os {
    int writes = 0;
    ssize_t write(int fd, const void* data, std::size_t size) override {
      // Real writes resume after 100 calls, so an implementation that keeps retrying fails the
      // count below instead of hanging the test.
      if (++writes <= 100) return 0;
      return Os::write(fd, data, size);
    }
  };
  TempDir tmp;
  const auto target = tmp / "state";
  put_file(target, "old");
  StalledOs os;
  auto result = atomic_replace(target, "new", {}, os);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "write");
  EXPECT_EQ(os.writes, 1);
  EXPECT_EQ(file_text(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});
}

// A file cannot be renamed over a directory, so here the real system refuses the step, after the
// temporary has been written.
TEST(AtomicReplace, RefusedRenameOntoADirectoryRemovesTheTemporary) {
  TempDir tmp;
  stdfs::create_directory(tmp / "state");
  put_file(tmp / "state" / "inner", "x");
  auto result = atomic_replace(tmp / "state", "new", {}, quorlane::fs::Os::system());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "rename");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state"});
}

TEST(AtomicReplace, ModeIsExactWhateverTheUmask) {
  TempDir tmp;
  const auto target = tmp / "state";
  // The umask belongs to the whole process, so it is changed in a child. Under 0277 a file created
  // with 0640 would come out as 0400, so the mode has to be set explicitly. Exit code 1 means the
  // save failed, 2 that the mode is wrong.
  const auto exit = testing::run_in_child([&](testing::ChildChannel&) {
    ::umask(0277);
    if (!atomic_replace(target, "x", {.mode = 0640}, quorlane::fs::Os::system())) return 1;
    return file_mode(target) == 0640 ? 0 : 2;
  });
  EXPECT_TRUE(exit.ok()) << exit.code;
}

// A bare name has an empty parent path; it is refused with EINVAL and not taken as relative to the
// current directory.
TEST(AtomicReplace, PathWithoutParentIsRefused) {
  auto result = atomic_replace("state", "x", {}, quorlane::fs::Os::system());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EINVAL);
}

TEST(ReadPrivate, ChecksKindOwnerModeAndSize) {
  TempDir tmp;
  // The limit is inclusive: a file of exactly 64 bytes is read, one of 65 is refused.
  const std::size_t limit = 64;
  put_file(tmp / "full", std::string(limit, 'a'));
  put_file(tmp / "over", std::string(limit + 1, 'a'));
  put_file(tmp / "shared", "x", 0640);
  put_file(tmp / "good", "x");
  stdfs::create_symlink(tmp / "good", tmp / "link");
  stdfs::create_directory(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  // A missing file is a success without a value, so callers can tell "not there yet" from a file
  // they must not use.
  auto absent = read_private(tmp / "missing", 0600, limit, quorlane::fs::Os::system());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto full = read_private(tmp / "full", 0600, limit, quorlane::fs::Os::system());
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->view(), std::string(limit, 'a'));

  // The link leads to a file that would pass by itself, so it is the link that is refused. The
  // pipe has no writer, so an open that waited for one would never return.
  const std::pair<const char*, Fault> refused[] = {
      {"over", Fault::TooLarge},  {"shared", Fault::WrongMode}, {"link", Fault::WrongType},
      {"dir", Fault::WrongType},  {"fifo", Fault::WrongType},
  };
  for (const auto& [name, fault] : refused) {
    SCOPED_TRACE(name);
    auto result = read_private(tmp / name, 0600, limit, quorlane::fs::Os::system());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, fault);
  }
  // Refusing must leave the file as found: the mode is not corrected and the link is not replaced.
  EXPECT_EQ(file_mode(tmp / "shared"), 0640u);
  EXPECT_TRUE(stdfs::is_symlink(tmp / "link"));
}

TEST(ReadPrivate, PipeSwappedInAfterTheCheckIsRefusedWithoutWaitingForAWriter) {
  // Replaces the checked file with a named pipe just before it is opened.
  struct SwappingOs : Os {
    // Swaps at the last moment, so a check of the path made earlier cannot notice it; only a check
    // on the opened descriptor can.
    int open(const char* path, int flags, mode_t mode) override {
      ::unlink(path);
      if (::mkfifo(path, 0600) != 0) return -1;
      return Os::open(path, flags, mode);
    }
  };
  TempDir tmp;
  const auto path = tmp / "state";
  put_file(path, "x");
  // Should the open wait for a writer, one comes after a while so that the test still ends.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool rescued = false;
  std::thread rescuer([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a reader that finished before this wait began, as well as spurious
    // wakeups.
    if (finished.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) return;
    rescued = true;
    // Opening the writing end releases a reader blocked in open. Without a reader, O_NONBLOCK
    // makes this fail at once, so the thread cannot get stuck itself.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  SwappingOs os;
  auto result = read_private(path, 0600, 64, os);
  {
    // Set under the mutex so that the change cannot fall between the waiter's test and its sleep.
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  // Joined before `rescued` is read, so there is no race, and before the assertions, because
  // leaving the test with a running thread would end the process.
  rescuer.join();
  EXPECT_FALSE(rescued) << "the open waited for a writer";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fault, Fault::WrongType);
}

TEST(ReadPrivate, FileOfAnotherUserIsRefused) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to own a file as another user";
  TempDir tmp;
  put_file(tmp / "theirs", "x");
  // Root can read the file anyway, so the refusal has to come from the owner check and not from a
  // denied open.
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  auto result = read_private(tmp / "theirs", 0600, 64, quorlane::fs::Os::system());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fault, Fault::WrongOwner);
}

TEST(ReadPrivate, OversizedFileCostsNoMoreThanTheLimitPlusOne) {
  TempDir tmp;
  const auto big = tmp / "big";
  put_file(big, "");
  // Grows the file to 10 MiB without writing the data.
  stdfs::resize_file(big, 10 << 20);
  FaultyOs os;
  auto result = read_private(big, 0600, 1000, os);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fault, Fault::TooLarge);
  // One byte past the limit of 1000 is enough to know that the file is too large; nothing more is
  // read.
  EXPECT_EQ(os.read_bytes, 1001u);
}

TEST(CreateDirectories, CreatesMissingParentsAndAcceptsExistingDirectories) {
  TempDir tmp;
  const auto deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_directories(deep, 0700, quorlane::fs::Os::system()));
  // The mode applies to every folder made on the way, not just the last.
  for (const auto& dir : {tmp / "a", tmp / "a" / "b", deep}) EXPECT_EQ(file_mode(dir), 0700u);
  // Calling again is a success, so callers need not check first.
  EXPECT_TRUE(create_directories(deep, 0700, quorlane::fs::Os::system()));
  // A link to a directory is accepted here, unlike a link given to `read_private`.
  stdfs::create_directory_symlink(deep, tmp / "link");
  EXPECT_TRUE(create_directories(tmp / "link", 0700, quorlane::fs::Os::system()));

  put_file(tmp / "file", "x");
  auto through_file = create_directories(tmp / "file" / "sub", 0700, quorlane::fs::Os::system());
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().fault, Fault::System);
  // A regular file at the path itself does not pass as an existing directory.
  EXPECT_FALSE(create_directories(tmp / "file", 0700, quorlane::fs::Os::system()));
}

TEST(Random, UuidsAreVersionFourLowerCaseAndDistinct) {
  std::vector<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = random::uuid_v4();
    ASSERT_TRUE(uuid);
    ASSERT_EQ(uuid->size(), 36u);
    // The groups are 8-4-4-4-12 digits, so hyphens stand at 8, 13, 18 and 23. The version digit is
    // at 14, and at 19 the variant's leading bits 10 leave only 8, 9, a or b.
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ((*uuid)[at], '-');
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_NE(std::string("89ab").find((*uuid)[19]), std::string::npos);
    EXPECT_EQ(uuid->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.push_back(*uuid);
  }
  // Sorting brings equal names together, where `std::unique` finds them; an unchanged end means no
  // duplicates.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

  auto bytes = random::bytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
}

TEST(SecretBytes, GrowingKeepsTheContent) {
  secret::Bytes bytes("abc");
  // 3 bytes plus 100 times 10 make 1003.
  for (int i = 0; i < 100; ++i) bytes.append("0123456789");
  EXPECT_EQ(bytes.size(), 1003u);
  EXPECT_EQ(bytes.view().substr(0, 13), "abc0123456789");
  secret::Bytes moved(std::move(bytes));
  EXPECT_EQ(moved.size(), 1003u);
  // Reading the source after the move is intended: it must be left empty, with no second copy of
  // the secret.
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move)
}


TEST(AtomicReplace, TemporaryNameTakesSuffixAndPlainHexUuid) {
  TempDir tmp;
  const auto target = tmp / "desktop-state.json";
  FaultyOs os;
  ASSERT_TRUE(atomic_replace(target, "{}",
                             {.temp_prefix = ".desktop-state.json-",
                              .temp_suffix = ".tmp",
                              .uuid_without_hyphens = true,
                              .sync_directory = false},
                             os));
  EXPECT_EQ(file_text(target), "{}");
  ASSERT_FALSE(os.opened.empty());
  const std::string name = stdfs::path(os.opened.front()).filename().string();
  const std::string prefix = ".desktop-state.json-";
  // 20 characters of prefix, 32 hex digits and 4 of suffix make 56.
  ASSERT_EQ(name.size(), prefix.size() + 32 + 4) << name;
  EXPECT_EQ(name.rfind(prefix, 0), 0u);
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_EQ(name.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"desktop-state.json"});
}

// A clock that only moves when the loop sleeps; it records every sleep.
class SteppingWaiter final : public Waiter {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds period) override {
    sleeps.push_back(period);
    // Time moves by exactly the period asked for, so the sleeps can be counted without any real
    // waiting.
    now_ += period;
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

TEST(LockExclusive, PollsAtItsPeriodUntilTheLimitOrTheEarlierDeadline) {
  using std::chrono::milliseconds;
  TempDir tmp;
  const stdfs::path path = tmp / "held.lock";
  put_file(path, "");
  // An flock lock belongs to the open file description, so two separate opens compete even within
  // one process; a duplicated descriptor would share the lock.
  Fd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  Fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));

  SteppingWaiter by_limit;
  auto busy = lock_exclusive(other.get(), {.period = milliseconds(25), .limit = milliseconds(100)},
                             path, by_limit);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().would_block());
  // 100 ms at 25 ms a poll makes four sleeps before giving up.
  EXPECT_EQ(by_limit.sleeps, std::vector<milliseconds>(4, milliseconds(25)));

  SteppingWaiter by_deadline;
  const auto deadline = by_deadline.now() + milliseconds(40);
  EXPECT_FALSE(lock_exclusive(other.get(),
                              {.period = milliseconds(20), .limit = milliseconds(5000),
                               .deadline = deadline},
                              path, by_deadline));
  // The deadline, 40 ms away, comes before the 5000 ms limit and allows two sleeps of 20 ms.
  EXPECT_EQ(by_deadline.sleeps, std::vector<milliseconds>(2, milliseconds(20)));

  // A free lock is taken on the first attempt even when the deadline has passed.
  holder.reset();
  SteppingWaiter late;
  EXPECT_TRUE(lock_exclusive(other.get(),
                             {.period = milliseconds(20), .limit = milliseconds(0),
                              .deadline = late.now() - milliseconds(1)},
                             path, late));
  EXPECT_TRUE(late.sleeps.empty());

  // Any other failure is returned at once, without waiting.
  SteppingWaiter closed;
  // Descriptor -1 gives EBADF, which `would_block` must keep apart from a lock that is merely
  // held.
  auto bad = lock_exclusive(-1, {.period = milliseconds(20), .limit = milliseconds(100)}, path,
                            closed);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().would_block());
  EXPECT_EQ(bad.error().code, EBADF);
  EXPECT_TRUE(closed.sleeps.empty());
}

}  // namespace
}  // namespace quorlane::fs
