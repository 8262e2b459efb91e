#pragma once
// The transaction journal of agent writes, and its undoing: the record that
// "agent-write-journal.json" holds while a transaction changes files, the rollback that puts every
// changed file back with proof, and the start-up recovery of a journal a crash left.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/secret.h"
#include "manager/agent/lock.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/revision.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

inline constexpr std::string_view kJournalFileName = "agent-write-journal.json";
// The version this writer writes; readers accept 1 to 3.
inline constexpr std::int64_t kJournalVersion = 3;

// Revision kinds of journal entries and of backups.
inline constexpr std::string_view kJournalEntryKind = "journal-entry";
inline constexpr std::string_view kBackupVerificationKind = "backup-verification";

enum class JournalProgress : std::uint8_t { pending, replaced, restored };

struct JournalEntry {
  std::optional<JournalScope> scope;  // absent only in journals of versions 1 and 2
  std::optional<Agent> agent;         // absent for the last-applied state file
  std::string target_path;
  std::optional<Operation> operation;  // absent: replace
  FileRevision pre_revision;
  FileRevision post_revision;
  std::string backup_path;
  FileRevision backup_revision;
  std::string restore_from;
  std::string rollback_backup_path;
  std::uint32_t target_mode = 0;
  JournalProgress progress = JournalProgress::pending;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct TransactionJournal {
  std::int64_t version = kJournalVersion;
  std::string key_generation;
  std::string transaction_id;
  bool committed = false;
  std::vector<JournalEntry> entries;
  friend bool operator==(const TransactionJournal&, const TransactionJournal&) = default;
};

std::filesystem::path journal_path(const std::filesystem::path& state_dir);

// The journal as stored: members in their fixed order, two-space indentation, one final line feed;
// empty and absent members left out.
secret::Bytes journal_text(const TransactionJournal& journal);
// Reads any version: unknown members ignored; a repeated member, an unknown value of an
// enumeration, trailing text or nesting deeper than 128 levels refused.
std::expected<TransactionJournal, json::Error> parse_journal(std::string_view text);

// A fresh transaction id: the 16 bytes of a version-4 UUID as 32 lower-case hex digits.
std::expected<std::string, OperationError> random_id();

// WRITE_FAILED "could not prepare Agent transaction state".
OperationError state_prepare_failed();
// ROLLBACK_FAILED "Agent transaction recovery could not prove restoration".
OperationError recovery_failed();

// Writes the journal atomically, private, with every flush.
std::expected<void, OperationError> write_journal(const std::filesystem::path& state_dir,
                                                  const TransactionJournal& journal,
                                                  fs::Os& os);
// Creates the directory (and its ancestors) and sets it to 0700.
std::expected<void, OperationError> prepare_state_dir(const std::filesystem::path& state_dir,
                                                      fs::Os& os);
// True when the journal's path exists (symbolic links followed).
bool journal_present(const std::filesystem::path& state_dir);

// --- Rollback and recovery ---------------------------------------------------------------------

// Puts every target of the journal back to its pre-transaction content, last entry first, proving
// each step, and removes the journal. A target that matches neither its pre nor its post revision
// is left alone and the rollback fails at the end with the journal kept. The signer proves journals
// of versions 2 and 3; without one those fail with ROLLBACK_FAILED.
std::expected<void, OperationError> rollback(const modelconfig::TokenSigner* signer,
                                             const std::filesystem::path& state_dir,
                                             TransactionJournal& journal,
                                             fs::Os& os);

// Settles a journal left in `state_dir`: nothing there is success; a malformed journal, one of
// another key generation, or one that cannot be settled is ROLLBACK_FAILED with the journal kept; a
// committed one is removed; any other is rolled back. Backups that are gone are no obstacle unless
// a restore needs them.
std::expected<void, OperationError> recover_locked(const modelconfig::TokenSigner* signer,
                                                   std::string_view key_generation,
                                                   const std::filesystem::path& state_dir,
                                                   fs::Os& os);

// --- Plan execution ------------------------------------------------------------------------------

// OPERATION_TIMEOUT "Agent operation deadline exceeded".
OperationError timeout();
// True when a deadline is given and the monotonic clock has reached it.
bool deadline_reached(const Deadline& deadline);

// Carries the plan out as one journalled transaction: private backups of every file it changes, the
// journal, then per file a revision check, an atomic replace (or removal), a verification and a
// journal rewrite; then the commit and the journal's removal. Anything that fails before the
// journal is written removes the backups again; anything after it rolls every changed file back
// (ROLLBACK_FAILED when that cannot be proven, the journal then kept). Refuses to start while a
// journal from an earlier transaction is still present, so that its record is never replaced.
std::expected<WriteResult, OperationError> execute_plan(const modelconfig::TokenSigner& signer,
                                                        const std::filesystem::path& state_dir,
                                                        std::string_view key_generation,
                                                        WritePlan& plan, std::string_view api_key,
                                                        Deadline deadline,
                                                        fs::Os& os);

// The targets and backup sources a journal in `state_dir` names; empty when there is no readable
// journal.
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& state_dir,
                                                 fs::Os& os);

// Removes the temporaries this system's writes leave in `dir` after a crash: entries named
// ".<name>-<32 hex>" for one of `names`. Failures are ignored.
void remove_temporaries(const std::filesystem::path& dir, const std::vector<std::string>& names,
                        fs::Os& os);

}  // namespace quorlane::agent
