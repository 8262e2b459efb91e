// The agent service's core: construction under the operation lock, the sweep of crash
// temporaries, start-up recovery, the writes guard and the isolated fallback.

#include "manager/agent/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "manager/agent/trust.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::TempDir;

// Thirty-two hex digits, used both as the suffix of the crash temporaries below and as an
// identifier inside the journal.
const std::string kHex(32, 'a');

// A throwaway home for one test. The order of the members matters: tmp is built first because the
// two paths derive from it. The constructor makes only the agent's directory, so a test that cares
// about the state directory sees the service create it.
struct Home {
  TempDir tmp;
  stdfs::path home = tmp / "home";
  stdfs::path state = tmp / "state";

  Home() { stdfs::create_directories(home / ".claude"); }

  // Each call builds a new service over the same two directories, so a test first puts down the
  // files a crash would have left and then calls this to act out the next start.
  std::expected<AgentService, OperationError> service() {
    return AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                    .state_dir = state,
                                                    .detector = Detector::isolated(home),
                                                    .simplify = true});
  }

  // Loads the key from the state directory or makes it there. A service built over the same
  // directory then finds that key, so a journal carrying this signer's generation can be verified
  // by it.
  modelconfig::TokenSigner signer() {
    auto loaded = load_or_create_signing_key(state, false, false, quorlane::fs::Os::system());
    EXPECT_TRUE(loaded);
    return *signer_from_key(loaded->key);
  }

  // A journal written just before the first change of settings.json.
  void pending_journal(const modelconfig::TokenSigner& signer, std::string generation) {
    const stdfs::path target = home / ".claude" / "settings.json";
    put_file(target, "{\"mine\":1}\n", 0644);
    // The backup has to exist before the entry is filled in, since the entry records its path and
    // a revision bound to that path.
    auto backup = fs::create_private_backup(target, file_text(target), 0644, "bak", quorlane::fs::Os::system());
    ASSERT_TRUE(backup);
    JournalEntry e;
    e.scope = JournalScope::agent;
    e.agent = Agent::claude;
    e.target_path = target;
    e.operation = Operation::replace;
    // The revision before the change is taken from the file as it stands, while the one after it
    // is for the content "new", which is not on disk. The target therefore still matches the state
    // before the write, and recovery can prove that nothing was changed.
    e.pre_revision = read_keyed_revision(signer, target, kJournalEntryKind, quorlane::fs::Os::system())->revision;
    e.post_revision =
        *keyed_revision_for_content(signer, "new", 0600, kJournalEntryKind, target.string());
    e.backup_path = *backup;
    // The text is the same as the target's, but the revision is keyed with another kind and the
    // backup's own path, so it can't be swapped with pre_revision.
    e.backup_revision = *keyed_revision_for_content(signer, file_text(target), 0644,
                                                    kBackupVerificationKind, e.backup_path);
    e.restore_from = target;
    e.target_mode = 0644;
    // The caller's generation decides the outcome: the signer's own makes the journal provable,
    // any other leaves it unsettled.
    TransactionJournal journal{3, std::move(generation), kHex, false, {e}};
    ASSERT_TRUE(write_journal(state, journal, quorlane::fs::Os::system()));
  }
};

// Asks for the journal to be settled from inside the write lock, as a real write would. The error
// may come from the lock's own guard, before the callback runs, or from the settling itself.
std::expected<void, OperationError> settle(AgentService& service) {
  return service.with_write_lock(std::nullopt,
                                 [](ServiceInner& inner) { return inner.settle_journal(); });
}

TEST(AgentService, AnEmptyStateDirectoryIsRefused) {
  auto service = AgentService::create({});
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), OperationError(ErrorCode::InvalidParams,
                                            "Agent transaction state directory is required"));
}

TEST(AgentService, BuildingWithoutAJournalLoadsNoKeyAndDetects) {
  Home h;
  auto service = h.service();
  ASSERT_TRUE(service) << service.error().message;
  // The lock file alone shows that no signing key was created: with no journal to verify,
  // construction has no need of one.
  EXPECT_EQ(names_in(h.state), std::vector<std::string>{"agent-operation.lock"});
  EXPECT_EQ(file_mode(h.state), 0700u);
  EXPECT_FALSE(service->writes_disabled());
  auto states = service->detect();
  ASSERT_TRUE(states);
  // Nothing has been written for any agent in this new home, so each detected state must say there
  // is nothing of ours to clean up.
  for (const State& state : *states) {
    EXPECT_EQ(state.cleanup.reason, CleanupUnavailableReason::not_managed);
  }
}

TEST(AgentService, ConstructionRemovesTheTemporariesACrashLeft) {
  Home h;
  stdfs::create_directories(h.state);
  // Temporaries are looked for in two places: the state directory, and beside an agent's own
  // settings file.
  const std::vector<stdfs::path> doomed = {
      h.state / (".agent-write-journal.json-" + kHex),
      h.state / (".token-signing-key-" + kHex),
      h.state / (".last-applied-model-config.json-" + kHex),
      h.home / ".claude" / (".settings.json-" + kHex),
  };
  // The first has the suffix of a temporary but belongs to a file the service doesn't write; the
  // second is the real settings file. The sweep must match the full name, or it would delete the
  // user's data.
  const std::vector<stdfs::path> kept = {
      h.home / ".claude" / (".notes.txt-" + kHex),
      h.home / ".claude" / "settings.json",
  };
  // The content includes a token because a leftover temporary can hold a credential, which is a
  // reason to remove it at start-up.
  for (const auto& path : doomed) put_file(path, "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"sk\"}}");
  for (const auto& path : kept) put_file(path, "{}");
  // The service is dropped at the end of this statement, so the sweep has to be part of
  // construction and not wait for a first write.
  ASSERT_TRUE(h.service());
  for (const auto& path : doomed) EXPECT_FALSE(stdfs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(stdfs::exists(path)) << path;
}

TEST(AgentService, ARecoverableJournalIsSettledAtConstruction) {
  Home h;
  // The signer comes first so that the key is in the state directory and its generation can go
  // into the journal.
  const auto signer = h.signer();
  h.pending_journal(signer, signer.generation());
  auto service = h.service();
  ASSERT_TRUE(service);
  EXPECT_FALSE(journal_present(h.state));
  EXPECT_FALSE(service->writes_disabled());
  // The text is what it was before, as the journal was written ahead of a change that never
  // reached the file.
  EXPECT_EQ(file_text(h.home / ".claude" / "settings.json"), "{\"mine\":1}\n");
}

TEST(AgentService, AJournalThatCannotBeSettledDisablesWritesButNotReads) {
  Home h;
  const auto signer = h.signer();
  h.pending_journal(signer, "ffffffffffffffffffffffffffffffff");  // another key generation
  auto service = h.service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->writes_disabled());
  // The journal is kept as evidence, so a later start can still try to settle it.
  EXPECT_TRUE(journal_present(h.state));
  EXPECT_EQ(settle(*service).error(), writes_disabled_error());
  auto states = service->detect();
  ASSERT_TRUE(states);
  for (const State& state : *states) {
    // Detection still answers, but each agent gives the disabled writes as a reason why recovery
    // isn't on offer.
    EXPECT_FALSE(state.recovery.eligible);
    EXPECT_NE(std::ranges::find(state.recovery.reasons, RecoveryReason::writes_disabled),
              state.recovery.reasons.end());
  }
}

TEST(AgentService, AJournalLeftDuringTheSessionIsSettledBeforeTheNextWrite) {
  Home h;
  // The service is built before the key and the journal exist, so construction had nothing to
  // settle. What follows exercises the check made at write time.
  auto service = h.service();
  ASSERT_TRUE(service);
  const auto signer = h.signer();
  // A rollback that failed inside a write left its journal; it can be proven now.
  h.pending_journal(signer, signer.generation());
  ASSERT_TRUE(settle(*service));
  EXPECT_FALSE(journal_present(h.state));
  // One that cannot be proven is kept, and writes stop for the session.
  h.pending_journal(signer, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(settle(*service).error(), writes_disabled_error());
  EXPECT_TRUE(journal_present(h.state));
  EXPECT_TRUE(service->writes_disabled());
}

TEST(AgentService, TheIsolatedFallbackKeepsTheProductionErrorForWrites) {
  // This stands for the reason the production service could not start; the fallback must hand back
  // the same error and not one of its own.
  const OperationError busy(ErrorCode::AgentOperationBusy,
                            "Another Agent operation is in progress");
  auto service = isolated_service(busy);
  ASSERT_TRUE(service) << service.error().message;
  // The state directory sits directly inside the temporary home, so its parent is the directory
  // whose life is checked at the end.
  const stdfs::path home = service->state_dir().parent_path();
  EXPECT_EQ(home.parent_path(), stdfs::temp_directory_path());
  EXPECT_TRUE(home.filename().string().starts_with("quorlane-manager-agent-"));
  EXPECT_EQ(file_mode(home), 0700u);
  // The flag tells a refusal made before the callback from a callback that ran and had its result
  // replaced.
  bool ran = false;
  auto written = service->with_write_lock(std::nullopt, [&](ServiceInner&) {
    ran = true;
    return std::expected<void, OperationError>();
  });
  EXPECT_EQ(written.error(), busy);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(service->detect());  // reads work
  EXPECT_EQ(names_in(home), std::vector<std::string>{"state"});
  // The home outlives a move and goes with the service.
  auto moved = std::make_unique<AgentService>(std::move(*service));
  // The moved-from service is still in scope here, so ownership of the directory must have passed
  // to the new one, whose destruction alone removes it.
  EXPECT_TRUE(stdfs::exists(home));
  moved.reset();
  EXPECT_FALSE(stdfs::exists(home));
}

}  // namespace
}  // namespace quorlane::agent
