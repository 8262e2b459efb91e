// Plan execution: one journalled transaction that completes or is undone, proven with keyed
// revisions, and the order of its file-system calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manager/agent/journal.h"
#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::count_prefix;
using testing::file_mode;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// Given to the signer and to execute_plan alike, so that both work with the same value.
constexpr std::string_view kGeneration = "00112233445566778899aabbccddeeff";
constexpr std::string_view kAgentFile = "agent-file";
// Distinct enough that a search for it cannot match by chance. Tests put it into planned content,
// and run hands it to execute_plan.
constexpr std::string_view kKey = "sk-distinctive-5e1f0c9a77d2";

// True when no file under `dir` holds the key.
bool key_absent(const stdfs::path& dir) {
  // The iterator throws when the folder does not exist, so a state folder that was never made
  // fails the test instead of passing as free of the key.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && file_text(entry.path()).find(kKey) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Fails the n-th call of one kind (counting from 1) with EIO.
class FailingOs : public fs::Os {
 public:
  // One of "rename", "unlink", "open directory" or "link"; while it is empty no call counts.
  std::string call;
  // Counted down by hit: the call that brings it to 0 fails, and below 0 none does, so the calls
  // of a rollback go through.
  int nth = 0;
  std::string path_part;  // only calls on paths containing this count (empty: all)

  // Matched on the destination, which is the name a test can state beforehand; link does the same.
  int rename(const char* from, const char* to) override {
    if (hit("rename", to)) return -1;
    return Os::rename(from, to);
  }
  int unlink(const char* path) override {
    if (hit("unlink", path)) return -1;
    return Os::unlink(path);
  }
  int open(const char* path, int flags, mode_t mode) override {
    // Only directory opens count. A directory is opened to flush its entries, so this makes such a
    // flush fail.
    if ((flags & O_DIRECTORY) != 0 && hit("open directory", path)) return -1;
    return Os::open(path, flags, mode);
  }
  int link(const char* from, const char* to) override {
    if (hit("link", to)) return -1;
    return Os::link(from, to);
  }

 private:
  // A call of another kind or path returns before the countdown and does not use it up. With nth 2
  // and the journal's name as path_part, the first journal rename takes nth to 1 and passes, the
  // second takes it to 0 and fails, a third passes again.
  bool hit(std::string_view kind, std::string_view path) {
    if (kind != call || path.find(path_part) == std::string_view::npos) return false;
    if (--nth != 0) return false;
    errno = EIO;
    return true;
  }
};

// file() takes its revision from the disk when it is called, so a test first puts its files, then
// plans, then runs; an edit between planning and running is one the plan does not know of. tmp is
// declared first because home and state are built from it.
struct Fixture {
  TempDir tmp;
  stdfs::path home = tmp / "home";
  stdfs::path state = tmp / "state";
  modelconfig::TokenSigner signer =
      *modelconfig::TokenSigner::create(std::string(32, 'k'), kGeneration);

  // state is not made here: execute_plan creates it, and the first test checks the bits it gets.
  Fixture() { stdfs::create_directories(home); }

  FileRevision revision(const stdfs::path& path, std::string_view kind = kAgentFile) {
    return read_keyed_revision(signer, path, kind, quorlane::fs::Os::system())->revision;
  }

  // A planned file of Claude Code at `name` that becomes `next` (deleted when absent).
  PlannedFile file(std::string_view name, std::optional<std::string> next, bool sensitive = true) {
    // The name may lead out of home, as "../other/b.json" does, or into folders that do not exist
    // yet.
    const stdfs::path path = home / name;
    auto read = read_keyed_revision(signer, path, kAgentFile, quorlane::fs::Os::system());
    PlannedFile f;
    // One path serves as source, target, backup source and restore target: these tests always
    // write the file they read.
    f.source_path = f.target_path = f.backup_source = f.restore_from = path;
    f.source_revision = f.target_revision = read->revision;
    // Moved out last of all uses of the content; only the revision and the mode of read are needed
    // afterwards.
    f.backup_content = std::move(read->content);
    f.backup_mode = f.target_mode = read->write_mode;
    // A file about to be created has nothing to back up.
    f.backup_required = read->revision.exists;
    f.role = "config";
    f.sensitive = sensitive;
    f.agent = Agent::claude;
    if (next) {
      f.render = render_kind::Raw{secret::Bytes(*next)};
      // Content equal to what is on disk is still planned as a replace; finding that nothing
      // changes is left to execute_plan.
      f.operation = read->revision.exists ? Operation::replace : Operation::create;
    } else {
      f.operation = Operation::delete_;
    }
    return f;
  }

  template <class... Files>
  WritePlan plan(Files... files) {
    // Files are added in the order of the arguments, which is what indexes such as files[0] in the
    // tests rest on. The file() calls themselves may be evaluated in any order, as each only reads
    // its own file.
    WritePlan p;
    p.agent_plans = {AgentPlan{ConfigMode::merge, Agent::claude}};
    p.agents = {Agent::claude};
    (p.files.push_back(std::move(files)), ...);
    return p;
  }

  std::expected<WriteResult, OperationError> run(WritePlan& p, fs::Os& os = fs::Os::system(),
                                                 Deadline deadline = std::nullopt) {
    // The same signer made the planned revisions, so those read during execution can be compared
    // with them.
    return execute_plan(signer, state, kGeneration, p, kKey, deadline, os);
  }
};

// The plan replaces a sensitive file and a plain one, creates a third and deletes a fourth, in
// that order. Three of the four existed before, hence four changes and three backups.
TEST(ExecutePlan, ChangesEveryFileKeepsBackupsAndLeavesNoJournal) {
  Fixture f;
  put_file(f.home / "settings.json", "old settings", 0644);
  put_file(f.home / "plain.toml", "old toml", 0644);
  put_file(f.home / "gone.json", "bye", 0600);
  WritePlan p = f.plan(f.file("settings.json", "new settings " + std::string(kKey)),
                       f.file("plain.toml", "new toml", false), f.file("new.json", "fresh"),
                       f.file("gone.json", std::nullopt));
  auto result = f.run(p);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(file_text(f.home / "settings.json"), "new settings " + std::string(kKey));
  EXPECT_TRUE(key_absent(f.state));  // the journal holds digests, never content
  EXPECT_EQ(file_mode(f.home / "settings.json"), 0600u);  // holds the key: no group or other bits
  // Planned as not sensitive, so it keeps the bits it had.
  EXPECT_EQ(file_mode(f.home / "plain.toml"), 0644u);
  EXPECT_EQ(file_mode(f.home / "new.json"), 0600u);
  EXPECT_FALSE(stdfs::exists(f.home / "gone.json"));
  EXPECT_FALSE(journal_present(f.state));
  EXPECT_EQ(file_mode(f.state), 0700u);
  const AgentWriteStatus& claude = result->agents.at(0);
  EXPECT_TRUE(claude.success);
  EXPECT_EQ(claude.changed.size(), 4u);
  // Fatal, because backups[0] is read below.
  ASSERT_EQ(claude.backups.size(), 3u);
  for (const std::string& backup : claude.backups) {
    // Backups are private even where the original was 0644.
    EXPECT_EQ(file_mode(backup), 0600u) << backup;
    EXPECT_NE(backup.find(".bak-"), std::string::npos);
  }
  EXPECT_EQ(file_text(claude.backups[0]), "old settings");
  EXPECT_EQ(claude.files[0].backup_path, claude.backups[0]);
  // The deleted file, fourth in the plan: a deletion counts as a change.
  EXPECT_TRUE(claude.files[3].changed);
  EXPECT_EQ(result->transaction_id.size(), 32u);
}

// A file the plan leaves as it is (the same bytes and bits) is neither backed up nor rewritten nor
// reported changed, and has no journal entry; a plan that changes nothing writes no journal. The
// same bytes with other bits (a file holding the key loses its group bits) are a change.
TEST(ExecutePlan, AFileLeftAsItIsIsNeitherBackedUpNorRewritten) {
  {
    SCOPED_TRACE("one file left as it is, one changed; the commit fails and is rolled back");
    Fixture f;
    put_file(f.home / "same.json", "same", 0600);
    put_file(f.home / "b.json", "b0", 0644);
    // Taken before the run, because a rewrite with the same bytes would not show in the text.
    const stdfs::file_time_type written = stdfs::last_write_time(f.home / "same.json");
    WritePlan p = f.plan(f.file("same.json", "same"), f.file("b.json", "b1"));
    auto result = f.run(p);
    ASSERT_TRUE(result) << result.error().message;
    const AgentWriteStatus& claude = result->agents.at(0);
    EXPECT_EQ(claude.changed, std::vector<std::string>{path_text(f.home / "b.json")});
    EXPECT_EQ(claude.backups.size(), 1u);
    EXPECT_FALSE(claude.files[0].changed);
    EXPECT_TRUE(claude.files[0].backup_path.empty());
    // The trailing dot leaves out same.json itself and catches whatever was made beside it, a
    // backup or a temporary file.
    EXPECT_EQ(count_prefix(f.home, "same.json."), 0u);
    EXPECT_EQ(stdfs::last_write_time(f.home / "same.json"), written);

    WritePlan back = f.plan(f.file("same.json", "same"), f.file("b.json", "b2"));
    FailingOs os;
    os.call = "rename";
    // The first rename onto the journal writes it and the second commits. Failing the second means
    // b.json already holds "b2" and has to be taken back.
    os.nth = 2;
    os.path_part = "agent-write-journal";
    ASSERT_FALSE(f.run(back, os));
    // Back to what this transaction found, the first one's "b1", and not to the "b0" before that.
    EXPECT_EQ(file_text(f.home / "b.json"), "b1");
    EXPECT_EQ(file_text(f.home / "same.json"), "same");
    EXPECT_EQ(count_prefix(f.home, "same.json."), 0u);
    EXPECT_FALSE(journal_present(f.state));
  }
  {
    SCOPED_TRACE("every file left as it is: no journal");
    Fixture f;
    put_file(f.home / "a.json", "a", 0600);
    put_file(f.home / "plain.toml", "t", 0644);
    WritePlan p = f.plan(f.file("a.json", "a"), f.file("plain.toml", "t", false));
    FailingOs os;  // any journal written fails the write
    os.call = "rename";
    os.nth = 1;
    os.path_part = "agent-write-journal";
    auto result = f.run(p, os);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->agents.at(0).success);
    EXPECT_TRUE(result->agents.at(0).changed.empty());
    EXPECT_TRUE(result->agents.at(0).backups.empty());
    EXPECT_EQ(names_in(f.home), (std::vector<std::string>{"a.json", "plain.toml"}));
  }
  {
    SCOPED_TRACE("the same bytes with other bits");
    Fixture f;
    put_file(f.home / "settings.json", "same", 0644);
    WritePlan p = f.plan(f.file("settings.json", "same"));
    auto result = f.run(p);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->agents.at(0).changed.size(), 1u);
    EXPECT_EQ(file_mode(f.home / "settings.json"), 0600u);
    // A change of bits alone still gets its backup.
    EXPECT_EQ(count_prefix(f.home, "settings.json.bak-"), 1u);
  }
}

// b.json changed by another program after planning, whether the plan changes it or leaves it as
// it is.
TEST(ExecutePlan, AFileChangedAfterPlanningStopsItBeforeAnythingChanges) {
  // With "b1" the file is to be replaced, and the edit is noticed when it is backed up. With "b0"
  // it would stay as it is and gets no backup, so the edit is noticed only by the check before the
  // journal, with another message.
  for (const auto& [next, message] :
       {std::pair{"b1", "Agent configuration changed before backup"},
        std::pair{"b0", "Agent configuration changed before transaction journal"}}) {
    SCOPED_TRACE(next);
    Fixture f;
    put_file(f.home / "a.json", "a0", 0644);
    put_file(f.home / "b.json", "b0", 0600);
    WritePlan p = f.plan(f.file("a.json", "a1"), f.file("b.json", next));
    // Comes after file() took the revision, which makes the plan stale.
    put_file(f.home / "b.json", "edited", 0600);
    auto result = f.run(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), OperationError(ErrorCode::PreviewStale, message));
    EXPECT_EQ(file_text(f.home / "a.json"), "a0");
    EXPECT_EQ(names_in(f.home), (std::vector<std::string>{"a.json", "b.json"}));  // backups gone
    EXPECT_FALSE(journal_present(f.state));
  }
}

TEST(ExecutePlan, APassedDeadlineRemovesTheBackups) {
  Fixture f;
  put_file(f.home / "a.json", "a0", 0644);
  WritePlan p = f.plan(f.file("a.json", "a1"));
  // This moment is already reached when execute_plan looks at the clock, so the timeout does not
  // depend on how fast the test runs.
  auto result = f.run(p, fs::Os::system(), std::chrono::steady_clock::now());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), timeout());
  EXPECT_EQ(names_in(f.home), std::vector<std::string>{"a.json"});
  EXPECT_FALSE(journal_present(f.state));
}

TEST(ExecutePlan, FailuresAfterTheFirstChangeRollEveryFileBack) {
  struct Case {
    const char* call;
    int nth;
    const char* path_part;
  };
  // The second target's rename; the flush of the changes' directory (the first flush of "home"
  // is the backups'); the commit.
  const Case cases[] = {{"rename", 1, "b.json"},
                        {"open directory", 2, "home"},
                        {"rename", 2, "agent-write-journal"}};
  // A fresh fixture for each case, since a run leaves backups and rollback files behind that would
  // upset the counts below.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    Fixture f;
    put_file(f.home / "a.json", "a0", 0644);
    put_file(f.home / "b.json", "b0", 0644);
    // Two files to put back and one that must not remain, so both ways of undoing a change are
    // covered.
    WritePlan p = f.plan(f.file("a.json", "a1"), f.file("b.json", "b1"), f.file("c.json", "c1"));
    FailingOs os;
    os.call = c.call;
    os.nth = c.nth;
    os.path_part = c.path_part;
    auto result = f.run(p, os);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::WriteFailed) << result.error().message;
    EXPECT_EQ(file_text(f.home / "a.json"), "a0");
    EXPECT_EQ(file_mode(f.home / "a.json"), 0644u);  // the original bits come back
    EXPECT_EQ(file_text(f.home / "b.json"), "b0");
    EXPECT_FALSE(stdfs::exists(f.home / "c.json"));
    EXPECT_FALSE(journal_present(f.state));
    // In each case a.json was changed before the failure. Its backup outlives the rollback, and
    // one rollback file is left beside it.
    EXPECT_EQ(count_prefix(f.home, "a.json.bak-"), 1u);
    EXPECT_EQ(count_prefix(f.home, "a.json.rollback-"), 1u);
  }
}

TEST(ExecutePlan, AFailedRollbackKeepsItsJournalAndBlocksTheNextTransaction) {
  Fixture f;
  put_file(f.home / "a.json", "a0", 0644);
  put_file(f.home / "b.json", "b0", 0644);
  // The key is in the new content so that key_absent below would notice a journal that recorded
  // content.
  WritePlan p = f.plan(f.file("a.json", "a1 " + std::string(kKey)), f.file("b.json", "b1"));
  // The user edits a.json between its change and the rollback: it matches neither revision.
  struct EditingOs : FailingOs {
    stdfs::path edit;
    int rename(const char* from, const char* to) override {
      // By the time b.json is renamed, a.json has its new content. The edit goes in first, and
      // then the base class fails the rename, so the rollback meets a text it does not know. A
      // further rename onto such a name would only write the same text again.
      if (std::string_view(to).find("b.json") != std::string_view::npos)
        put_file(edit, "mine", 0644);
      return FailingOs::rename(from, to);
    }
  } editing;
  editing.call = "rename";
  editing.nth = 1;
  editing.path_part = "b.json";
  editing.edit = f.home / "a.json";
  auto result = f.run(p, editing);
  ASSERT_FALSE(result);
  // Not the plain write failure of the test above: the rollback could not finish, and it left the
  // user's text alone rather than overwrite it.
  EXPECT_EQ(result.error(), recovery_failed());
  EXPECT_EQ(file_text(f.home / "a.json"), "mine");
  ASSERT_TRUE(journal_present(f.state));
  // Kept to show below that the next transaction leaves the record unchanged byte for byte.
  const std::string journal = file_text(journal_path(f.state));
  EXPECT_TRUE(key_absent(f.state));

  // A later transaction never replaces that record.
  put_file(f.home / "z.json", "z0", 0644);
  WritePlan next = f.plan(f.file("z.json", "z1"));
  // Refused early: the checks below find neither a changed z.json nor a backup of it.
  EXPECT_EQ(f.run(next).error(), recovery_failed());
  EXPECT_EQ(file_text(journal_path(f.state)), journal);
  EXPECT_EQ(file_text(f.home / "z.json"), "z0");
  EXPECT_EQ(count_prefix(f.home, "z.json.bak-"), 0u);
}

TEST(ExecutePlan, ExistingJournalIsNeverReplaced) {
  Fixture f;
  stdfs::create_directories(f.state);
  // Even a journal that is only an empty object blocks the write; it is neither replaced nor
  // removed.
  put_file(journal_path(f.state), "{}", 0600);
  put_file(f.home / "a.json", "a0", 0644);
  WritePlan p = f.plan(f.file("a.json", "a1"));
  EXPECT_EQ(f.run(p).error(), recovery_failed());
  EXPECT_EQ(file_text(journal_path(f.state)), "{}");
  EXPECT_EQ(names_in(f.home), std::vector<std::string>{"a.json"});
}

// Tracks durability: which files have their bytes and mode flushed, which directories hold
// entries not yet flushed.
class DurabilityOs : public fs::Os {
 public:
  // Collected rather than failed on at once, so that comparing with an empty list names every
  // breach of a run.
  std::vector<std::string> violations;

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = Os::open(path, flags, mode);
    if (fd < 0) return fd;
    // Descriptor numbers are reused after a close. Each successful open overwrites the entry, so
    // closes need no tracking.
    fds_[fd] = path;
    // Taken as a new name even if the file existed, which can only ask for one flush more.
    // Whatever was flushed under this path before no longer counts.
    if ((flags & O_CREAT) != 0) {
      dirty_.insert(parent(path));
      flushed_.erase(path);
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // A write after a flush undoes it: the file must be flushed again before it is given a name.
    // fchmod is treated the same way, since the mode has to be durable too.
    flushed_.erase(fds_[fd]);
    return Os::write(fd, data, size);
  }
  int fchmod(int fd, mode_t mode) override {
    flushed_.erase(fds_[fd]);
    return Os::fchmod(fd, mode);
  }
  int fsync(int fd) override {
    const int rc = Os::fsync(fd);
    struct stat meta {};
    // Only a flush that succeeded counts. For a directory it settles its entries, for a file its
    // bytes and mode.
    if (rc == 0 && ::fstat(fd, &meta) == 0) {
      if (S_ISDIR(meta.st_mode)) {
        dirty_.erase(fds_[fd]);
      } else {
        flushed_.insert(fds_[fd]);
      }
    }
    return rc;
  }
  int rename(const char* from, const char* to) override {
    if (!flushed_.contains(from)) violations.push_back(std::string("renamed unflushed ") + from);
    // The journal must not be durable before the names it relies on. If a backup was linked into
    // home and home not flushed since, that is a violation here. The journal's own folder is left
    // out, because its temporary file has just been made there.
    if (stdfs::path(to).filename() == kJournalFileName) {
      for (const std::string& dir : dirty_) {
        if (dir != parent(to)) violations.push_back("journal written before flushing " + dir);
      }
    }
    const int rc = Os::rename(from, to);
    if (rc == 0) {
      // A rename adds a name to one folder and takes one from another, so both need a flush; when
      // they are the same, the set holds it once.
      dirty_.insert(parent(to));
      dirty_.insert(parent(from));
    }
    return rc;
  }
  int link(const char* from, const char* to) override {
    // The bytes have to be flushed first, as for a rename. Only the folder of the new name becomes
    // dirty, since the old name stays.
    if (!flushed_.contains(from)) violations.push_back(std::string("linked unflushed ") + from);
    const int rc = Os::link(from, to);
    if (rc == 0) dirty_.insert(parent(to));
    return rc;
  }
  int unlink(const char* path) override {
    const int rc = Os::unlink(path);
    if (rc == 0) dirty_.insert(parent(path));
    return rc;
  }
  int mkdir(const char* path, mode_t mode) override {
    const int rc = Os::mkdir(path, mode);
    // A new folder is itself an entry of its parent: making sub/dir leaves both home and home/sub
    // to be flushed.
    if (rc == 0) dirty_.insert(parent(path));
    return rc;
  }

 private:
  // Folders are compared as text, so a folder has to be spelled the same way when it is changed
  // and when it is flushed.
  static std::string parent(std::string_view path) { return stdfs::path(path).parent_path(); }
  std::map<int, std::string> fds_;
  std::set<std::string> flushed_;
  std::set<std::string> dirty_;
};

TEST(ExecutePlan, NothingGetsANameBeforeItsBytesAndNoJournalBeforeItsDirectories) {
  Fixture f;
  put_file(f.home / "a.json", "a0", 0644);
  stdfs::create_directories(f.tmp / "other");
  put_file(f.tmp / "other" / "b.json", "b0", 0600);
  // The changes are spread over home, a folder beside it and two nested folders still to be made,
  // so there are several directories to flush before the journal.
  WritePlan p = f.plan(f.file("a.json", "a1"), f.file("../other/b.json", std::nullopt),
                       f.file("sub/dir/c.json", "c1"));
  DurabilityOs os;
  ASSERT_TRUE(f.run(p, os));
  EXPECT_EQ(os.violations, std::vector<std::string>{});

  // And a rollback.
  put_file(f.home / "d.json", "d0", 0644);
  // Planned after the first run, so a.json starts from "a1" here, and that is what the rollback
  // has to bring back.
  WritePlan q = f.plan(f.file("a.json", "a2"), f.file("d.json", "d1"));
  struct FailLast : DurabilityOs {
    int rename(const char* from, const char* to) override {
      // Fails only the first rename onto d.json, when a.json is already changed. It returns before
      // the base class sees the call, so a rename that never happened leaves no trace in the
      // records, while the rollback's own calls are checked in full.
      if (std::string_view(to).ends_with("d.json") && !failed_) {
        failed_ = true;
        errno = EIO;
        return -1;
      }
      return DurabilityOs::rename(from, to);
    }
    bool failed_ = false;
  } failing;
  ASSERT_FALSE(f.run(q, failing));
  EXPECT_EQ(file_text(f.home / "a.json"), "a1");
  EXPECT_EQ(failing.violations, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorlane::agent

namespace quorlane::agent {
namespace {

// One PlannedFile is altered step by step, so each check builds on the operation and render set
// before it.
TEST(PlannedOutput, RendersOnlyWhatTheFileAndTheConfigurationAllow) {
  const RenderInput input;  // no agent sections
  PlannedFile file;
  file.operation = Operation::delete_;
  file.render = render_kind::Raw{secret::Bytes("ignored")};
  EXPECT_EQ(planned_output(file, input, kKey)->view(),
            "");  // a delete is empty, whatever its render
  file.operation = Operation::replace;
  // A replace with no render has nothing to write, and that is an error rather than an empty file.
  file.render.reset();
  EXPECT_EQ(planned_output(file, input, kKey).error(), render_file_failed());
  // This fragment is rendered although the input has no agent sections, and the key appears in the
  // result.
  file.render = render_kind::CodexAuthFragment{};
  auto auth = planned_output(file, input, kKey);
  ASSERT_TRUE(auth);
  EXPECT_NE(auth->view().find(kKey), std::string_view::npos);
  // Puts the given render into the shared file and tells whether rendering failed with exactly
  // this error. The three fragments below each need a section of the configuration that the empty
  // input lacks.
  const auto section_missing = [&](FileRender render) {
    file.render = std::move(render);
    return planned_output(file, input, kKey).error() ==
           OperationError(ErrorCode::ModelConfigInvalid,
                          "canonical model configuration is invalid");
  };
  EXPECT_TRUE(section_missing(render_kind::CodexFragment{}));
  EXPECT_TRUE(section_missing(render_kind::ClaudeFragment{}));
  EXPECT_TRUE(section_missing(render_kind::OpenCodeFragment{}));
}

}  // namespace
}  // namespace quorlane::agent
