// The flush order of agent transactions, recorded call by call through the service over a write of
// all three agents, the clean-up of each, and a write that fails at its last change and is rolled
// back. A model of what a power cut could take away (file bytes and modes not flushed since their
// last change, directory entries not flushed since they changed) proves three rules at every call:
//   - nothing is renamed or linked into place before its bytes and mode were flushed;
//   - a journal is written only when every changed directory has been flushed, and a target
//     changes only while a durable journal is in place;
//   - no journal names a backup or rollback copy that is not durable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "manager/agent/journal.h"
#include "manager/agent/lock.h"
#include "manager/agent/sidecar.h"
#include "support/temp_dir.h"
#include "transaction_fixture.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;

class OrderingOs : public fs::Os {
 public:
  explicit OrderingOs(stdfs::path journal) : journal_(std::move(journal)) {}

  std::vector<std::string> violations;
  int journal_writes = 0;
  int target_changes = 0;
  std::string fail_rename_to;  // a rename to this path fails once with EIO

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = Os::open(path, flags, mode);
    if (fd < 0) return fd;
    fds_[fd] = path;
    if ((flags & O_CREAT) != 0) {
      entry_changed(path);
      unflushed_.insert(path);
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    unflushed_.insert(fds_[fd]);
    return Os::write(fd, data, size);
  }
  int fchmod(int fd, mode_t mode) override {
    unflushed_.insert(fds_[fd]);
    return Os::fchmod(fd, mode);
  }
  int chmod(const char* path, mode_t mode) override {
    unflushed_.insert(path);
    return Os::chmod(path, mode);
  }
  int fsync(int fd) override {
    const int rc = Os::fsync(fd);
    struct stat meta {};
    if (rc == 0 && ::fstat(fd, &meta) == 0) {
      if (S_ISDIR(meta.st_mode)) {
        pending_.erase(fds_[fd]);
      } else {
        unflushed_.erase(fds_[fd]);
      }
    }
    return rc;
  }
  int rename(const char* from, const char* to) override {
    if (unflushed_.contains(from)) violations.push_back(std::string("renamed unflushed ") + from);
    if (to == journal_.string()) {
      journal_write(from);
    } else if (!fs::is_atomic_temporary_name(name(to))) {
      target_change(to);
    }
    if (to == fail_rename_to) {
      fail_rename_to.clear();
      errno = EIO;
      return -1;
    }
    const int rc = Os::rename(from, to);
    if (rc == 0) {
      entry_changed(from);
      entry_changed(to);
      if (unflushed_.erase(from) != 0) unflushed_.insert(to);
    }
    return rc;
  }
  int link(const char* from, const char* to) override {
    if (unflushed_.contains(from)) violations.push_back(std::string("linked unflushed ") + from);
    const int rc = Os::link(from, to);
    if (rc == 0) entry_changed(to);
    return rc;
  }
  int unlink(const char* path) override {
    const bool ours = path == journal_.string() || fs::is_atomic_temporary_name(name(path));
    if (!ours) target_change(path);
    const int rc = Os::unlink(path);
    if (rc == 0) entry_changed(path);
    return rc;
  }
  int mkdir(const char* path, mode_t mode) override {
    const int rc = Os::mkdir(path, mode);
    if (rc == 0) entry_changed(path);
    return rc;
  }

 private:
  static std::string name(std::string_view path) { return stdfs::path(path).filename(); }
  static std::string parent(std::string_view path) { return stdfs::path(path).parent_path(); }

  void entry_changed(std::string_view path) { pending_[parent(path)].insert(name(path)); }

  bool durable(const std::string& path) const {
    if (unflushed_.contains(path)) return false;
    const auto it = pending_.find(parent(path));
    return it == pending_.end() || !it->second.contains(name(path));
  }

  // The journal held by `temp` is about to take the journal's name.
  void journal_write(const char* temp) {
    ++journal_writes;
    for (const auto& [dir, names] : pending_) {
      for (const std::string& n : names) {
        // The journal's own names in its directory are flushed by its own write; the operation
        // lock beside it holds nothing a recovery reads.
        if (dir == journal_.parent_path() &&
            (n == name(temp) || n == journal_.filename() || n == kLockFileName)) {
          continue;
        }
        violations.push_back("journal written before flushing " + dir + "/" + n);
      }
    }
    auto journal = parse_journal(read_text(temp));
    if (!journal) {
      violations.push_back("unreadable journal");
      return;
    }
    for (const JournalEntry& e : journal->entries) {
      for (const std::string* copy : {&e.backup_path, &e.rollback_backup_path}) {
        if (copy->empty()) continue;
        if (!stdfs::exists(*copy)) violations.push_back("journal names a missing copy " + *copy);
        if (!durable(*copy)) violations.push_back("journal names an unflushed copy " + *copy);
      }
    }
  }

  void target_change(std::string_view path) {
    ++target_changes;
    if (!stdfs::exists(journal_) || !durable(journal_)) {
      violations.push_back("changed without a durable journal: " + std::string(path));
    }
  }

  stdfs::path journal_;
  std::map<int, std::string> fds_;
  std::set<std::string> unflushed_;
  std::map<std::string, std::set<std::string>> pending_;  // directory -> changed names
};

TEST(TransactionOrdering, EveryFlushPrecedesWhatReliesOnIt) {
  testing::TempDir dir;
  const stdfs::path root = dir.path();
  make_fixture(root);
  OrderingOs os(journal_path(root / "state"));
  auto service = open_service(root, os);
  ASSERT_TRUE(service) << service.error().debug_string();

  auto written = write_all(*service);
  ASSERT_TRUE(written) << written.error().debug_string();
  EXPECT_EQ(os.journal_writes, 2);  // all pending, then committed
  EXPECT_GE(os.target_changes, 5);
  for (Agent agent : kAgents) {
    auto cleaned = clean_up(*service, agent);
    ASSERT_TRUE(cleaned) << agent_id(agent) << ": " << cleaned.error().debug_string();
  }
  EXPECT_EQ(os.journal_writes, 2 * 4);
  EXPECT_EQ(os.violations, std::vector<std::string>{});

  // A write whose last change (the last-applied state) fails: the rollback copies each replaced
  // file and restores it.
  const Snapshot before = snapshot(root);
  os.fail_rename_to = (root / "state" / kSidecarFileName).string();
  ASSERT_FALSE(write_all(*service));
  EXPECT_TRUE(os.fail_rename_to.empty());
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(journal_present(root / "state"));
  EXPECT_FALSE(service->writes_disabled());
  EXPECT_EQ(os.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorlane::agent
