/*
 * Drives the transaction directory lock through real files, modes and processes. The preparing
 * acquire creates or repairs the directory and lock file, while the existing-lock acquire refuses
 * whatever is not already right. Contention and crash cases put the holder in a child process and
 * pass messages over its channel, so the parent makes its attempt once the lock is known to be
 * held. Refusal cases start from a valid lock and break one thing, some by swapping the file
 * around the open call.
 */
#include "manager/agent/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/child_process.h"
#include "test_files.h"
#include "support/time_factor.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using quorlane::testing::scaled;
using std::chrono::steady_clock;
using testing::ChildChannel;
using testing::ChildProcess;
using testing::file_mode;
using testing::put_file;
using testing::TempDir;

// A child that takes the lock of `dir`, says "held", and keeps it until told "release".
ChildProcess holder(const stdfs::path& dir) {
  // The directory is captured by value because the callback runs in another process. Returning 1
  // on failure means "held" is not sent, so the parent's first receive exposes a failed acquire.
  // The lock is a local, so it stays held while receive blocks.
  return ChildProcess::start([dir](ChildChannel& channel) {
    auto lock = acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system());
    if (!lock) return 1;
    channel.send("held");
    channel.receive();
    return 0;
  });
}

TEST(TransactionLock, FirstCallPreparesTheDirectoryAndReleaseKeepsTheFile) {
  TempDir tmp;
  // Neither of the two levels below the temporary directory exists yet, so the acquire has to
  // create the parent as well.
  const stdfs::path dir = tmp / "state" / "agent-transactions";
  {
    auto lock = acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system());
    ASSERT_TRUE(lock) << lock.error().debug_string();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(file_mode(dir / kLockFileName), 0600u);
    EXPECT_EQ(stdfs::file_size(dir / kLockFileName), 0u);
    lock->release();
    EXPECT_FALSE(lock->held());
  }
  // The file has to outlive the lock. If release unlinked it, one process could hold a lock on the
  // removed file while another locked a new file at the same path.
  EXPECT_TRUE(stdfs::exists(dir / kLockFileName));
  // Free again at once, even with a deadline already past.
  EXPECT_TRUE(acquire_transaction_lock(dir, steady_clock::now() - milliseconds(1), quorlane::fs::Os::system()));
  // The lock taken in the previous expectation is a temporary that dies with its expression, so
  // this call meets no holder.
  EXPECT_TRUE(acquire_existing_transaction_lock(dir, steady_clock::now() - milliseconds(1), quorlane::fs::Os::system()));
}

TEST(TransactionLock, WrongModesAreResetByThePreparingAcquireAndRefusedByTheExistingOne) {
  TempDir tmp;
  const stdfs::path dir = tmp / "state";
  stdfs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  put_file(dir / kLockFileName, "", 0644);

  // Both modes are wrong here, and the expected message shows that the directory is checked before
  // the lock file. Once the directory is 0700, the 0644 file is the one remaining fault.
  EXPECT_EQ(acquire_existing_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system()).error().message,
            "invalid transaction state directory");
  ::chmod(dir.c_str(), 0700);
  const auto refused = acquire_existing_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ModelStateInvalid);
  EXPECT_EQ(refused.error().message, "invalid transaction lock");

  ::chmod(dir.c_str(), 0755);
  // Directory and file are wrong again, at 0755 and 0644. The preparing acquire corrects both,
  // which is what lets the existing-lock acquire succeed at the end.
  EXPECT_TRUE(acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system()));
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / kLockFileName), 0600u);
  EXPECT_TRUE(acquire_existing_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system()));
}

TEST(TransactionLock, BusyWhileAnotherProcessHoldsIt) {
  TempDir tmp;
  auto child = holder(tmp.path());
  ASSERT_EQ(child.receive(), "held");
  const auto start = steady_clock::now();
  // The deadline is an absolute time, so start is read first and reused for measuring. The lower
  // bound catches giving up early. The upper bound allows a slow machine some slack: with a factor
  // of 1 it is 300 + 1700 = 2000 ms.
  const auto busy = acquire_transaction_lock(tmp.path(), start + milliseconds(300), quorlane::fs::Os::system());
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::AgentOperationBusy);
  EXPECT_EQ(busy.error().message, "Another Agent operation is in progress");
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(300) + scaled(milliseconds(1700)));
  child.send("release");
  // Waiting for the child's exit comes before the next acquire, because that one has a deadline of
  // now and could not wait for a release still under way.
  ASSERT_TRUE(child.wait().ok());
  EXPECT_TRUE(acquire_transaction_lock(tmp.path(), steady_clock::now(), quorlane::fs::Os::system()));
}

TEST(TransactionLock, AHolderKilledBySigkillFreesIt) {
  TempDir tmp;
  auto child = holder(tmp.path());
  ASSERT_EQ(child.receive(), "held");
  ::kill(child.pid(), SIGKILL);
  // SIGKILL runs no destructor, so the lock can only go away with the process itself. Reaping the
  // child first ensures that it has ended before the single attempt below.
  EXPECT_EQ(child.wait().signal, SIGKILL);
  // A deadline already past: only the first attempt is made.
  EXPECT_TRUE(acquire_transaction_lock(tmp.path(), steady_clock::now(), quorlane::fs::Os::system()));
}

// A forked program starts with copies of the holder's descriptors. If the lock's descriptor
// survived exec, the lock could outlast the holder for as long as the program runs, here up to 30
// seconds.
TEST(TransactionLock, AProgramStartedByTheHolderDoesNotInheritIt) {
  TempDir tmp;
  auto child = ChildProcess::start([dir = tmp.path()](ChildChannel& channel) {
    auto lock = acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system());
    if (!lock) return 1;
    // The pipe closes in the program when its exec succeeds.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) return 2;
    const pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_seen[1]);
    char byte;
    // With the parent's write end closed, the forked program has the last copy. The read therefore
    // blocks until exec closes that copy, then returns 0 and ends the loop.
    while (::read(exec_seen[0], &byte, 1) > 0) {
    }
    // The process id is sent after the exec has been seen. Sent earlier, it could let the test try
    // the lock while the program still had its pre-exec descriptors.
    channel.send(std::to_string(program));
    channel.receive();
    return 0;
  });
  const auto line = child.receive();
  ASSERT_TRUE(line);
  const pid_t program = std::stoi(*line);
  ::kill(child.pid(), SIGKILL);
  child.wait();
  // Signal 0 delivers nothing and just tests that the process exists. Without this check a program
  // that had already ended would make the acquire below prove nothing.
  ASSERT_EQ(::kill(program, 0), 0) << "the program should still run";
  // The attempt is made while the program is alive, and the result is checked after the program is
  // killed, so a failure does not leave it running.
  const auto lock = acquire_transaction_lock(tmp.path(), steady_clock::now(), quorlane::fs::Os::system());
  ::kill(program, SIGKILL);
  EXPECT_TRUE(lock) << lock.error().debug_string();
}

// Puts another file in the lock file's place just before or just after the open.
class SwappingOs final : public fs::Os {
 public:
  SwappingOs(stdfs::path replacement, bool after_open)
      : replacement_(std::move(replacement)), after_open_(after_open) {}
  // Renaming over the path gives it a different inode at once. Before the open, the descriptor
  // gets the replacement; after it, the descriptor keeps the old file while the path names the new
  // one. If the path is a directory, the rename fails and the replacement stays for a later open.
  int open(const char* path, int flags, mode_t mode) override {
    if (!after_open_) std::rename(replacement_.c_str(), path);
    const int fd = Os::open(path, flags, mode);
    if (after_open_) std::rename(replacement_.c_str(), path);
    return fd;
  }

 private:
  stdfs::path replacement_;
  bool after_open_;
};

TEST(TransactionLock, ExistingLockIsRefusedUnlessItIsExactlyTheFileAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& dir)> setup;
    std::optional<bool> swap_after_open;  // none: no swap
    std::string message;
  };
  const Case cases[] = {
      {"directory missing", [](const stdfs::path& dir) { stdfs::remove_all(dir); }, std::nullopt,
       "invalid transaction state directory"},
      {"directory 0755", [](const stdfs::path& dir) { ::chmod(dir.c_str(), 0755); }, std::nullopt,
       "invalid transaction state directory"},
      {"directory through a symbolic link",
       [](const stdfs::path& dir) {
         // The real directory keeps its mode and lock file under the new name, so the symbolic
         // link is the sole reason to refuse.
         stdfs::rename(dir, dir.string() + "-real");
         stdfs::create_directory_symlink(dir.string() + "-real", dir);
       },
       std::nullopt, "invalid transaction state directory"},
      {"lock file 0644", [](const stdfs::path& dir) { ::chmod((dir / kLockFileName).c_str(), 0644); },
       std::nullopt, "invalid transaction lock"},
      {"lock file missing", [](const stdfs::path& dir) { stdfs::remove(dir / kLockFileName); },
       std::nullopt, "invalid transaction lock"},
      {"lock file a symbolic link to a 0600 file",
       [](const stdfs::path& dir) {
         // The link's target has the right mode and would pass if the link were followed, so the
         // refusal has to come from the link itself.
         put_file(dir / "elsewhere", "", 0600);
         stdfs::remove(dir / kLockFileName);
         stdfs::create_symlink(dir / "elsewhere", dir / kLockFileName);
       },
       std::nullopt, "invalid transaction lock"},
      {"swapped between status and open", [](const stdfs::path&) {}, false,
       "transaction lock identity changed"},
      {"swapped after the open", [](const stdfs::path&) {}, true,
       "transaction lock path identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const stdfs::path dir = tmp / "state";
    // Creates a valid directory and lock file, then frees the lock at once, so neither a busy lock
    // nor a second defect can explain the refusal.
    ASSERT_TRUE(acquire_transaction_lock(dir, std::nullopt, quorlane::fs::Os::system()));
    c.setup(dir);
    // Empty and 0600 like the real lock file, so a mode check cannot tell them apart and identity
    // is what differs. It lies under the same temporary directory, which lets rename work.
    put_file(tmp / "replacement", "", 0600);
    // The false fallback has no effect: without a swap, the next line picks the system
    // implementation instead.
    SwappingOs swapping(tmp / "replacement", c.swap_after_open.value_or(false));
    fs::Os& os = c.swap_after_open ? static_cast<fs::Os&>(swapping) : fs::Os::system();
    const auto lock = acquire_existing_transaction_lock(dir, std::nullopt, os);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, ErrorCode::ModelStateInvalid);
    EXPECT_EQ(lock.error().message, c.message);
    // A refused acquire of an existing lock must not create the directory it failed to find.
    if (std::string_view(c.name) == "directory missing") {
      EXPECT_FALSE(stdfs::exists(dir));
    }
  }
}

}  // namespace
}  // namespace quorlane::agent
