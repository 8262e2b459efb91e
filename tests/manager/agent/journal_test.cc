// The transaction journal's format, and the rollback and start-up recovery that read it.

#include "manager/agent/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::count_prefix;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// The fixture gives this one generation to the signer, to the journal and to most recovery calls,
// so a test that wants a mismatch has to pass another, as the committed-journal test does.
constexpr std::string_view kGeneration = "00112233445566778899aabbccddeeff";
// Recovery's rollback copies carry this id in their names, "a.json.rollback-<id>-...", which is
// how the tests tell them from the "bak" copies that plan() takes.
constexpr std::string_view kTransaction = "0123456789abcdef0123456789abcdef";

// The key is fixed, so revisions come out the same from one run to the next and each fixture can
// make a signer of its own.
modelconfig::TokenSigner test_signer() {
  return *modelconfig::TokenSigner::create(std::string(32, 'k'), kGeneration);
}

// The kind and path belong to the revision as much as the content does: plan() passes the backup
// kind with the backup's path, and the journal-entry kind with the target's path.
FileRevision keyed(const modelconfig::TokenSigner& signer, std::string_view content,
                   std::uint32_t mode, std::string_view kind, std::string_view path) {
  return *keyed_revision_for_content(signer, content, mode, kind, path);
}

// Builds a journal the way a transaction does: backup, revisions, then the changes on demand.
struct Transaction {
  // Declared first because members are initialised in order of declaration: `state` and `home` are
  // built from it, and it is destroyed after them.
  TempDir tmp;
  stdfs::path state = tmp / "state";
  stdfs::path home = tmp / "home";
  modelconfig::TokenSigner signer = test_signer();
  TransactionJournal journal{3, std::string(kGeneration), std::string(kTransaction), false, {}};
  // Runs parallel to `journal.entries`: element i is the content apply() writes for entry i, and
  // nullopt means the file is removed.
  std::vector<std::optional<std::string>> after;

  Transaction() {
    stdfs::create_directories(state);
    stdfs::create_directories(home);
  }

  // A file at `name` holding `before` (or none) that the transaction turns into `next` (or
  // removes).
  void plan(std::string_view name, std::optional<std::string> before,
            std::optional<std::string> next, JournalScope scope = JournalScope::agent) {
    const stdfs::path target = home / name;
    JournalEntry e;
    e.scope = scope;
    if (scope == JournalScope::agent) e.agent = Agent::claude;
    e.target_path = target;
    e.operation = next ? Operation::replace : Operation::delete_;
    e.target_mode = 0644;
    // The file goes to disk before the backup is taken and before the pre-revision is read below,
    // since both describe it as it stood before the transaction.
    if (before) {
      put_file(target, *before, 0644);
      auto backup = fs::create_private_backup(target, *before, 0644, "bak", quorlane::fs::Os::system());
      EXPECT_TRUE(backup);
      e.backup_path = *backup;
      e.backup_revision = keyed(signer, *before, 0644, kBackupVerificationKind, e.backup_path);
    }
    e.restore_from = target;
    // Read from the disk rather than computed, so a target planned without `before` is recorded as
    // not existing. apply() later picks the file's mode by that flag.
    e.pre_revision = read_keyed_revision(signer, target, kJournalEntryKind, quorlane::fs::Os::system())->revision;
    // The mode has to be the one apply() will write with: 0644 over an existing file, 0600 for a
    // new one. Otherwise recovery would not recognise the written file as the transaction's own. A
    // removal keeps the default revision, which says that the file does not exist.
    if (next) {
      e.post_revision =
          keyed(signer, *next, before ? 0644 : 0600, kJournalEntryKind, target.string());
    }
    journal.entries.push_back(std::move(e));
    // Comes last because it moves `next` away, after the operation and the post-revision have been
    // derived from it.
    after.push_back(std::move(next));
  }

  // Carries out the first `count` changes and records them.
  void apply(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      JournalEntry& e = journal.entries[i];
      if (after[i]) {
        const bool existed = e.pre_revision.exists;
        ASSERT_TRUE(fs::write_atomic(e.target_path, *after[i], existed ? 0644 : 0600, !existed, quorlane::fs::Os::system()));
      } else {
        ASSERT_TRUE(fs::remove_and_sync(e.target_path, quorlane::fs::Os::system()));
      }
      // Changes the journal in memory only; recovery sees this progress once store() has run.
      e.progress = JournalProgress::replaced;
    }
  }

  // Writes the journal as it stands, so its place among the calls picks the crash being played:
  // before apply() every entry is still pending, after apply(2) of three changes two are replaced
  // and one is pending.
  void store() { ASSERT_TRUE(write_journal(state, journal, quorlane::fs::Os::system())); }
  std::string text(std::string_view name) const { return file_text(home / name); }
};

// Modes are written in decimal: 0600 is 6*64 = 384 and 0644 is 6*64 + 4*8 + 4 = 420. The false
// `committed` flag and the unset backup members are left out, while a pre-revision of a missing
// file is still written, as "exists": false.
TEST(JournalFormat, WritesTheFixedOrderAndLeavesOutEmptyMembers) {
  TransactionJournal j{3, "gen", "tx", false, {}};
  JournalEntry e;
  e.scope = JournalScope::agent;
  e.agent = Agent::codex;
  e.target_path = "/h/.codex/auth.json";
  e.operation = Operation::replace;
  e.post_revision = {true, 12, 0600, "mac"};
  e.target_mode = 0644;
  j.entries.push_back(e);
  const std::string expected = R"({
  "version": 3,
  "key_generation": "gen",
  "transaction_id": "tx",
  "entries": [
    {
      "scope": "agent",
      "agent": "codex",
      "target_path": "/h/.codex/auth.json",
      "operation": "replace",
      "pre_revision": {
        "exists": false
      },
      "post_revision": {
        "exists": true,
        "size": 12,
        "mode": 384,
        "digest": "mac"
      },
      "target_mode": 420,
      "progress": "pending"
    }
  ]
}
)";
  EXPECT_EQ(journal_text(j).view(), expected);
  // Now the members absent from the text above are set, so the round trip through the parser
  // covers them too.
  j.committed = true;
  j.entries[0].backup_path = "/h/.codex/auth.json.bak-x";
  j.entries[0].backup_revision = {true, 1, 0600, "b"};
  j.entries[0].progress = JournalProgress::replaced;
  const std::string text(journal_text(j).view());
  EXPECT_NE(text.find("\"committed\": true"), std::string::npos);
  auto back = parse_journal(text);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(*back, j);
}

// The accepted entry has neither scope nor operation, and its journal no key generation: under
// version 1 the parser does without them. Each refused case spoils that accepted text in one
// respect.
TEST(JournalFormat, ReaderRules) {
  const std::string entry =
      R"({"target_path":"/a","pre_revision":{"exists":false},"post_revision":{"exists":true,"size":1,"digest":"d"},"target_mode":384,"progress":"pending"})";
  // `extra` is pasted between two members, so it must bring its own trailing comma.
  const auto journal = [&](std::string extra, std::string e) {
    return R"({"version":1,"transaction_id":"t",)" + extra + R"("entries":[)" + e + "]}";
  };
  EXPECT_TRUE(parse_journal(journal("", entry)));
  EXPECT_TRUE(parse_journal(journal(R"("future":{"x":1},)", entry)));  // unknown: ignored
  struct Case {
    std::string text;
    const char* why;
  };
  // One bracket and 130 more make 131, matched by the 131 closing ones in the case below. The text
  // is therefore balanced and sits under an unknown member, which leaves the depth as the only
  // ground for refusal.
  std::string deep = "[";
  for (int i = 0; i < 130; ++i) deep += "[";
  const Case refused[] = {
      {journal(R"("version":2,)", entry), "repeated member"},
      {journal("", std::regex_replace(entry, std::regex("pending"), "paused")), "unknown progress"},
      {journal("", entry) + " x", "trailing text"},
      {journal(R"("deep":)" + deep + std::string(131, ']') + ",", entry), "too deep"},
      {journal("", std::regex_replace(entry, std::regex(R"(,"target_mode":384)"), "")),
       "missing target_mode"},
      {journal("", std::regex_replace(entry, std::regex(R"("exists":false)"), R"("size":0)")),
       "revision without exists"},
  };
  for (const Case& c : refused) EXPECT_FALSE(parse_journal(c.text)) << c.why;
}

TEST(Recovery, NothingToRecoverCreatesNothing) {
  TempDir tmp;
  // Neither a signer nor a generation is needed while there is no journal, and the state folder
  // must not appear as a side effect of looking for one.
  EXPECT_TRUE(recover_locked(nullptr, "", tmp / "state", quorlane::fs::Os::system()));
  EXPECT_FALSE(stdfs::exists(tmp / "state"));
}

TEST(Recovery, ACommittedJournalIsRemovedOnlyUnderItsOwnKeyGeneration) {
  Transaction t;
  t.plan("settings.json", "old", "new");
  t.apply(1);
  // The flag turns recovery's job round: the new content stays and only the journal goes. Without
  // it the same journal would bring "old" back.
  t.journal.committed = true;
  t.store();
  EXPECT_EQ(recover_locked(&t.signer, "ffffffffffffffffffffffffffffffff", t.state, quorlane::fs::Os::system()).error(),
            recovery_failed());
  EXPECT_EQ(recover_locked(nullptr, kGeneration, t.state, quorlane::fs::Os::system()).error(), recovery_failed());
  // Checked after both refusals, the foreign generation and the absent signer, so neither may have
  // removed the journal that the next call needs.
  EXPECT_TRUE(journal_present(t.state));
  EXPECT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_FALSE(journal_present(t.state));
  EXPECT_EQ(t.text("settings.json"), "new");
}

TEST(Recovery, AJournalWrittenBeforeAnyChangeRestoresWithoutCopies) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.plan("b.json", std::nullopt, "b1");
  // Stored without apply(): both targets still match their pre-revisions, so recovery has nothing
  // to undo, takes no rollback copy and just drops the journal.
  t.store();
  ASSERT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_FALSE(journal_present(t.state));
  EXPECT_EQ(t.text("a.json"), "a0");
  EXPECT_FALSE(stdfs::exists(t.home / "b.json"));
  EXPECT_EQ(count_prefix(t.home, "a.json.rollback-"), 0u);
}

TEST(Recovery, ACrashAfterTwoOfThreeChangesIsUndoneWithRollbackCopies) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.plan("b.json", "b0", "b1");
  t.plan("c.json", "c0", "c1");
  // a.json and b.json are changed and marked replaced; c.json keeps its old content and stays
  // pending.
  t.apply(2);
  t.store();
  ASSERT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_FALSE(journal_present(t.state));
  for (const char* f : {"a.json", "b.json", "c.json"}) {
    // Each file's old content is its first letter and a zero, so "a.json" must read "a0".
    EXPECT_EQ(t.text(f), std::string(1, f[0]) + "0");
    EXPECT_EQ(file_mode(t.home / f), 0644u);
    // The backup from plan() survives recovery, and no second one is made.
    EXPECT_EQ(count_prefix(t.home, std::string(f) + ".bak-"), 1u);
  }
  EXPECT_EQ(count_prefix(t.home, "a.json.rollback-" + std::string(kTransaction) + "-"), 1u);
  EXPECT_EQ(count_prefix(t.home, "b.json.rollback-"), 1u);
  // c.json was already in its earlier state, so there was no content to save before undoing.
  EXPECT_EQ(count_prefix(t.home, "c.json.rollback-"), 0u);
}

TEST(Recovery, CreatedFilesAreRemovedAndDeletedOnesComeBack) {
  Transaction t;
  t.plan("new.json", std::nullopt, "n1");
  t.plan("gone.json", "g0", std::nullopt);
  // The two undo in opposite ways: new.json has a pre-revision that does not exist, so it is
  // removed, while gone.json is written again from its backup.
  t.apply(2);
  t.store();
  ASSERT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_FALSE(stdfs::exists(t.home / "new.json"));
  EXPECT_EQ(t.text("gone.json"), "g0");
}

TEST(Recovery, AFileTheUserEditedIsLeftAloneAndTheJournalKept) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.plan("b.json", "b0", "b1");
  t.apply(2);
  t.store();
  // "mine" matches neither the revision before the change nor the one after it, so recovery cannot
  // take the file for its own work.
  put_file(t.home / "a.json", "mine", 0644);
  EXPECT_EQ(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()).error(), recovery_failed());
  EXPECT_EQ(t.text("a.json"), "mine");
  // One refused file does not stop the others: b.json is still restored, and its progress is saved
  // in the kept journal, where it is entry 1.
  EXPECT_EQ(t.text("b.json"), "b0");
  auto kept = parse_journal(file_text(journal_path(t.state)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entries[1].progress, JournalProgress::restored);
  EXPECT_EQ(file_mode(journal_path(t.state)), 0600u);
}

TEST(Recovery, ARepeatedRecoveryTakesNoSecondRollbackCopy) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.apply(1);
  t.store();
  // A first recovery that died after recording its copy.
  const std::string current = t.text("a.json");
  // Made the way recovery names its own copies, and holding the changed content "a1". Once its
  // path is recorded and the journal stored again, the next recovery must use this copy, leaving
  // the count at one.
  auto copy = fs::create_private_backup(t.home / "a.json", current, 0644,
                                        "rollback-" + std::string(kTransaction), quorlane::fs::Os::system());
  ASSERT_TRUE(copy);
  t.journal.entries[0].rollback_backup_path = *copy;
  t.store();
  ASSERT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_EQ(t.text("a.json"), "a0");
  EXPECT_EQ(count_prefix(t.home, "a.json.rollback-"), 1u);
}

TEST(Recovery, AnEditedBackupStopsTheRollbackBeforeItsTargetIsWritten) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.apply(1);
  t.store();
  const stdfs::path backup = t.journal.entries[0].backup_path;
  // As long as the original "a0", so the size gives nothing away and the digest has to show the
  // edit.
  put_file(backup, "a9", 0600);
  EXPECT_EQ(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()).error(), recovery_failed());
  EXPECT_EQ(t.text("a.json"), "a1");
  EXPECT_TRUE(journal_present(t.state));
}

TEST(Recovery, AMissingBackupThatIsNotNeededDoesNotBlockRecovery) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.plan("b.json", "b0", "b1");
  t.apply(1);
  t.store();
  // b.json was never changed; its backup is gone.
  stdfs::remove(t.journal.entries[1].backup_path);
  // b.json still holds "b0", its state before the transaction, so recovery never has to open the
  // missing backup.
  ASSERT_TRUE(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()));
  EXPECT_EQ(t.text("a.json"), "a0");
  // a.json needs its backup: without it the rollback fails and keeps the journal.
  Transaction u;
  u.plan("a.json", "a0", "a1");
  u.apply(1);
  u.store();
  stdfs::remove(u.journal.entries[0].backup_path);
  EXPECT_EQ(recover_locked(&u.signer, kGeneration, u.state, quorlane::fs::Os::system()).error(), recovery_failed());
  EXPECT_EQ(u.text("a.json"), "a1");
  EXPECT_TRUE(journal_present(u.state));
}

TEST(Recovery, MalformedJournalsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* why;
    void (*spoil)(TransactionJournal&);
  };
  // Each entry breaks one rule of a version 3 journal. The first also clears the agent, so that a
  // manager-state entry standing before an agent's is all that is wrong with it.
  const Case cases[] = {
      {"state entry not last",
       [](TransactionJournal& j) {
         j.entries[0].scope = JournalScope::manager_state;
         j.entries[0].agent.reset();
       }},
      {"create", [](TransactionJournal& j) { j.entries[0].operation = Operation::create; }},
      {"relative target", [](TransactionJournal& j) { j.entries[0].target_path = "a.json"; }},
      {"no entries", [](TransactionJournal& j) { j.entries.clear(); }},
      {"empty digest", [](TransactionJournal& j) { j.entries[1].post_revision.digest.clear(); }},
      {"no scope in v3", [](TransactionJournal& j) { j.entries[0].scope.reset(); }},
      {"backup elsewhere", [](TransactionJournal& j) { j.entries[0].backup_path = "/tmp/x"; }},
      {"no key generation", [](TransactionJournal& j) { j.key_generation.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Transaction t;
    t.plan("a.json", "a0", "a1");
    t.plan("b.json", "b0", "b1");
    t.apply(2);
    // Spoiled after both changes are made and before the journal is stored: the files hold "a1"
    // and "b1", so even a partial rollback would show as "a0" or "b0" below.
    c.spoil(t.journal);
    t.store();
    EXPECT_EQ(recover_locked(&t.signer, kGeneration, t.state, quorlane::fs::Os::system()).error(), recovery_failed());
    EXPECT_EQ(t.text("a.json"), "a1");
    EXPECT_EQ(t.text("b.json"), "b1");
  }
}

TEST(Recovery, AVersionOneJournalUsesPlainRevisionsWithoutAKey) {
  Transaction t;
  t.plan("a.json", "a0", "a1");
  t.apply(1);
  // Turns the version 3 entry into the older shape: no scope, operation or backup revision, and
  // revisions made without the signer. The mode is 0644 on both sides because a.json existed
  // beforehand and apply() kept its mode.
  JournalEntry& e = t.journal.entries[0];
  e.scope.reset();
  e.operation.reset();
  e.pre_revision = content_revision("a0", 0644);
  e.post_revision = content_revision("a1", 0644);
  e.backup_revision = {};
  t.journal.version = 1;
  t.journal.key_generation.clear();
  t.store();
  // With no key generation in the journal, recovery has to manage without a signer, unlike the
  // version 3 case above, where a null signer is refused.
  ASSERT_TRUE(recover_locked(nullptr, "", t.state, quorlane::fs::Os::system()));
  EXPECT_EQ(t.text("a.json"), "a0");
  EXPECT_FALSE(journal_present(t.state));
}

TEST(Recovery, TemporariesOfKnownNamesAreSwept) {
  TempDir tmp;
  const std::string hex(32, 'a');
  // Only the first name is swept: a dot, a listed name, a hyphen and 32 hex digits. The second
  // belongs to a name not on the list, the third has a wrong suffix, and the last is the real
  // file.
  for (const std::string& name : std::vector<std::string>{
           ".settings.json-" + hex, ".other.json-" + hex, ".settings.json-x", "settings.json"}) {
    put_file(tmp / name, "k");
  }
  remove_temporaries(tmp.path(), {"settings.json"}, quorlane::fs::Os::system());
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{".other.json-" + hex, ".settings.json-x", "settings.json"}));
}

}  // namespace
}  // namespace quorlane::agent
