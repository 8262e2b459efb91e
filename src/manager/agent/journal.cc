/*
 * Applies a planned set of file changes as one transaction and undoes it if it can't finish, with
 * a journal in the state directory as the record both sides share. `execute_plan` takes backups,
 * writes the journal, changes the targets in plan order, marks the journal committed and then
 * removes it. Each entry holds the revision of its target before and after the change, so
 * `rollback` can tell from the file alone which of the two it has. `recover_locked` settles a
 * journal left on disk and must run before the next `execute_plan`, which refuses to start while
 * one exists. From version 2 on, revisions are keyed, so proving them needs the signer, and
 * recovery also needs the key generation the journal names.
 */
#include "manager/agent/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "common/random.h"
#include "common/utf8.h"
#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "manager/agent/sidecar_plan.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {
namespace {

// Reads one of `values` by its name.
template <class E, std::size_t N>
std::expected<E, json::Error> read_name(const json::Value& v, const E (&values)[N],
                                        std::string_view (*name)(E)) {
  // A value of the wrong JSON type and a string that matches no name give different errors. The
  // search compares against the names the `name` function produces, so reading and writing share
  // one spelling.
  if (!v.is_string()) return std::unexpected(json::type_error("a string", v));
  for (E value : values) {
    if (name(value) == v.as_string()) return value;
  }
  return std::unexpected(json::value_error("unknown value \"" + v.as_string() + "\""));
}

// `read_name` accepts just the values listed here. An operation left out of this array would still
// be written by the codec below but would fail to read back, making the journal unparsable for
// recovery.
constexpr Operation kOperations[] = {Operation::create, Operation::replace, Operation::delete_,
                                     Operation::preserve, Operation::backup};
constexpr JournalScope kScopes[] = {JournalScope::agent, JournalScope::manager_state};

}  // namespace
}  // namespace quorlane::agent

namespace quorlane::json {
// The codecs are specialized ahead of the schemas that use them, because C++ requires an explicit
// specialization to be declared before anything instantiates it. That is why the file switches
// between the two namespaces; keep the order when adding a member type.
template <>
struct Codec<agent::FileRevision> {
  static std::expected<agent::FileRevision, Error> read(const Value& v) {
    return agent::revision_from_json(v);
  }
  static Value write(const agent::FileRevision& r) { return agent::revision_to_json(r); }
};
template <>
struct Codec<agent::Operation> {
  static std::expected<agent::Operation, Error> read(const Value& v) {
    return agent::read_name(v, agent::kOperations, agent::operation_name);
  }
  static Value write(agent::Operation o) { return Value(agent::operation_name(o)); }
};
template <>
struct Codec<agent::JournalScope> {
  static std::expected<agent::JournalScope, Error> read(const Value& v) {
    return agent::read_name(v, agent::kScopes, agent::scope_name);
  }
  static Value write(agent::JournalScope s) { return Value(agent::scope_name(s)); }
};
}  // namespace quorlane::json

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;

// 16777216 bytes. `revision_consistent` refuses a journal that claims a larger file.
constexpr std::int64_t kMaxRevisionSize = 16 * 1024 * 1024;
// The position of a name is the numeric value of its `JournalProgress`: "restored" at index 2 is
// read as the enumerator with value 2, and the schema writes by indexing the same array.
// Reordering the enum or this array alone would change the meaning of journals already on disk.
constexpr std::string_view kProgress[] = {"pending", "replaced", "restored"};

// An unlisted name yields nothing, which the entry schema turns into an error, so the whole
// journal then fails to parse.
std::optional<JournalProgress> parse_progress(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProgress); ++i) {
    if (kProgress[i] == name) return static_cast<JournalProgress>(i);
  }
  return std::nullopt;
}

const json::Schema<JournalEntry>& entry_schema() {
  using E = JournalEntry;
  // Built once on the first call and shared by reference afterwards. It is never destroyed, so it
  // stays usable while other static objects are torn down at exit. Unknown members are skipped on
  // reading.
  static const auto& schema = never_destroyed(json::Schema<E>(
      "JournalEntry",
      {
          json::optional("scope", &E::scope),
          json::optional("agent", &E::agent),
          json::required("target_path", &E::target_path),
          json::optional("operation", &E::operation),
          json::required("pre_revision", &E::pre_revision),
          json::required("post_revision", &E::post_revision),
          json::omit_empty("backup_path", &E::backup_path),
          json::Field<E>{"backup_revision", json::Presence::Defaulted,
                         [](E& e, const json::Value& v) -> std::expected<void, json::Error> {
                           auto r = json::Codec<FileRevision>::read(v);
                           if (!r) return std::unexpected(std::move(r.error()));
                           e.backup_revision = std::move(*r);
                           return {};
                         },
                         [](const E& e) -> std::optional<json::Value> {
                           // A default revision, meaning no backup was taken, yields no member.
                           // Reading such an entry leaves `backup_revision` with `exists` false,
                           // which `journal_well_formed` accepts only where version 2 and later
                           // entries had no file before the change.
                           if (e.backup_revision == FileRevision{}) return std::nullopt;
                           return json::Codec<FileRevision>::write(e.backup_revision);
                         }},
          json::omit_empty("restore_from", &E::restore_from),
          json::omit_empty("rollback_backup_path", &E::rollback_backup_path),
          json::required("target_mode", &E::target_mode),
          json::Field<E>{"progress", json::Presence::Required,
                         [](E& e, const json::Value& v) -> std::expected<void, json::Error> {
                           if (!v.is_string()) {
                             return std::unexpected(json::type_error("a string", v));
                           }
                           auto p = parse_progress(v.as_string());
                           if (!p) return std::unexpected(json::value_error("unknown progress"));
                           e.progress = *p;
                           return {};
                         },
                         [](const E& e) -> std::optional<json::Value> {
                           return json::Value(kProgress[static_cast<std::size_t>(e.progress)]);
                         }},
      },
      {.unknown = json::Unknown::Skip}));
  return schema;
}

}  // namespace
}  // namespace quorlane::agent

namespace quorlane::json {
// Lets `journal_schema` read and write the `entries` list, so it has to come before that function
// and after `entry_schema`.
template <>
struct Codec<agent::JournalEntry> {
  static std::expected<agent::JournalEntry, Error> read(const Value& v) {
    return agent::entry_schema().read(v);
  }
  static Value write(const agent::JournalEntry& e) { return agent::entry_schema().write(e); }
};
}  // namespace quorlane::json

namespace quorlane::agent {

namespace {

const json::Schema<TransactionJournal>& journal_schema() {
  using J = TransactionJournal;
  static const auto& schema = never_destroyed(json::Schema<J>(
      "TransactionJournal",
      {
          json::required("version", &J::version),
          json::omit_empty("key_generation", &J::key_generation),
          json::required("transaction_id", &J::transaction_id),
          json::Field<J>{"committed", json::Presence::Defaulted,
                         [](J& j, const json::Value& v) -> std::expected<void, json::Error> {
                           auto b = json::Codec<bool>::read(v);
                           if (!b) return std::unexpected(std::move(b.error()));
                           j.committed = *b;
                           return {};
                         },
                         [](const J& j) -> std::optional<json::Value> {
                           // The member appears only once the transaction is committed. A journal
                           // without it is therefore an unfinished transaction, and recovery rolls
                           // it back.
                           if (!j.committed) return std::nullopt;
                           return json::Value(true);
                         }},
          json::required("entries", &J::entries),
      },
      {.unknown = json::Unknown::Skip}));
  return schema;
}

OperationError stale_journal_revision() {
  return OperationError(ErrorCode::PreviewStale, "Agent configuration changed after preview");
}

// Version 1 is proven with plain SHA-256 revisions, later versions with keyed ones.
std::expected<void, OperationError> verify_journal_revision(const modelconfig::TokenSigner* signer,
                                                            const TransactionJournal& journal,
                                                            const std::string& path,
                                                            const FileRevision& expected,
                                                            fs::Os& os) {
  if (journal.version == 1) {
    auto read = read_plain_revision(path, os);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->revision != expected) return std::unexpected(stale_journal_revision());
    return {};
  }
  // Without the signer a keyed revision can't be checked at all, so this reports a failed recovery
  // and not a changed file.
  if (signer == nullptr) return std::unexpected(recovery_failed());
  return verify_keyed_revision(*signer, path, expected, kJournalEntryKind, os);
}

std::expected<RevisionRead, OperationError> read_journal_revision(
    const modelconfig::TokenSigner* signer, const TransactionJournal& journal,
    const std::string& path, fs::Os& os) {
  if (journal.version == 1) return read_plain_revision(path, os);
  if (signer == nullptr) return std::unexpected(recovery_failed());
  return read_keyed_revision(*signer, path, kJournalEntryKind, os);
}

// An absent file must carry no other data: size 0, mode 0 and no digest. A file that exists needs
// a digest even when it is empty, so size 0 with a digest is valid while size 0 without one is
// not.
bool revision_consistent(const FileRevision& r) {
  if (!r.exists) return r.size == 0 && r.mode == 0 && r.digest.empty();
  return !r.digest.empty() && r.size >= 0 && r.size <= kMaxRevisionSize;
}

// The rules a journal must meet before anything is touched.
bool journal_well_formed(const TransactionJournal& j) {
  // An empty journal is refused as well: `run` writes one only when at least one file changes, so
  // a journal without entries can't have come from a normal write.
  if (j.version < 1 || j.version > 3 || j.transaction_id.empty() || j.entries.empty()) return false;
  if (j.version >= 2 && j.key_generation.empty()) return false;
  for (std::size_t i = 0; i < j.entries.size(); ++i) {
    const JournalEntry& e = j.entries[i];
    // Operations exist in the journal from version 3 on. An older entry must not carry one and is
    // judged as a replacement, which means its target has to exist after the change.
    if (j.version < 3 && e.operation) return false;
    const Operation operation = e.operation.value_or(Operation::replace);
    // Recovery may run with another working directory than the write did, so a relative target
    // could name a different file.
    if (e.target_path.empty() || !stdfs::path(e.target_path).is_absolute()) return false;
    if (e.scope) {
      if (*e.scope == JournalScope::agent && !e.agent) return false;
      // The manager's state file belongs to no agent and must be the last entry. `restate` relies
      // on that order, since it looks at the agent files written before it.
      if (*e.scope == JournalScope::manager_state && (e.agent || i + 1 != j.entries.size())) {
        return false;
      }
    } else if (j.version > 2 || !e.agent) {
      // Versions 1 and 2 may leave out the scope if they name an agent; version 3 must state it.
      return false;
    }
    if (!revision_consistent(e.pre_revision) || !revision_consistent(e.post_revision) ||
        !revision_consistent(e.backup_revision)) {
      return false;
    }
    // A target that existed can only be put back from a copy, so the entry must name one. From
    // version 2 on the copy also needs its own revision, because `restore_target` proves the copy
    // against that before using it.
    if (e.pre_revision.exists &&
        (e.backup_path.empty() || (j.version >= 2 && !e.backup_revision.exists))) {
      return false;
    }
    // A deletion goes from an existing file to none, and a replacement ends with an existing file,
    // whether or not there was one before. The other operations never stand in a journal entry:
    // `journal_entry` stores everything but a deletion as a replacement.
    if (operation == Operation::delete_) {
      if (e.post_revision.exists || !e.pre_revision.exists) return false;
    } else if (operation == Operation::replace) {
      if (!e.post_revision.exists) return false;
    } else {
      return false;
    }
    // The backup, the path to restore from and the target must share one parent directory. An
    // entry that names a backup but no `restore_from` is therefore refused, as is one whose backup
    // lies in another folder than its target.
    if (!e.backup_path.empty()) {
      const stdfs::path dirs[] = {stdfs::path(e.backup_path).parent_path(),
                                  stdfs::path(e.restore_from).parent_path(),
                                  stdfs::path(e.target_path).parent_path()};
      const bool none = std::ranges::all_of(dirs, [](const auto& d) { return d.empty(); });
      if (!none && (dirs[0].empty() || dirs[0] != dirs[1] || dirs[0] != dirs[2])) return false;
    }
  }
  return true;
}

// Restores one entry's target from its backup (or removes a target the transaction created).
std::expected<void, OperationError> restore_target(const modelconfig::TokenSigner* signer,
                                                   const TransactionJournal& journal,
                                                   const JournalEntry& e, fs::Os& os) {
  // The transaction created this target, so undoing it means removing the file. No backup is read.
  if (!e.pre_revision.exists) {
    if (!fs::remove_and_sync(e.target_path, os)) return std::unexpected(recovery_failed());
    return {};
  }
  auto text = read_config(e.backup_path, os);
  if (!text) return std::unexpected(recovery_failed());
  const secret::Bytes backup = secret::Bytes::adopt(std::move(*text));
  // The size is compared first, against the original file and not the backup's own record. A copy
  // cut short is caught here before any digest is computed.
  if (static_cast<std::int64_t>(backup.size()) != e.pre_revision.size) {
    return std::unexpected(recovery_failed());
  }
  if (journal.version == 1) {
    // In version 1 a digest depends on the content alone, so the backup can be compared directly
    // with the digest of the original file.
    if (crypto::sha256_hex(backup) != e.pre_revision.digest) {
      return std::unexpected(recovery_failed());
    }
  } else {
    if (signer == nullptr) return std::unexpected(recovery_failed());
    // Recomputes what `journal_entry` recorded, with the same kind and the backup's path. The mode
    // is taken from the journal and not from disk, because `recover_locked` may have just set the
    // copy to 0600 and a mode read from the file could then differ from the recorded one.
    auto proof = keyed_revision_for_content(*signer, backup, e.backup_revision.mode,
                                            kBackupVerificationKind, e.backup_path);
    if (!proof || *proof != e.backup_revision) return std::unexpected(recovery_failed());
  }
  if (!fs::write_atomic(e.target_path, backup, e.target_mode, false, os)) {
    return std::unexpected(recovery_failed());
  }
  return {};
}

}  // namespace

stdfs::path journal_path(const stdfs::path& state_dir) { return state_dir / kJournalFileName; }

// The reservation is 4096 bytes plus 1024 for each entry, so three entries start with 7168 bytes;
// a longer text still grows the string. The JSON tree is wiped only after it has been rendered,
// since `write_to` reads from it.
secret::Bytes journal_text(const TransactionJournal& journal) {
  json::Value value = journal_schema().write(journal);
  std::string out;
  out.reserve(4096 + journal.entries.size() * 1024);
  json::write_to(out, value, {.indent = true});
  out.push_back('\n');
  secret::wipe(value);
  return secret::Bytes::adopt(std::move(out));
}

// This checks the shape of the JSON and nothing more. A caller that acts on the entries must also
// pass the result through `journal_well_formed`, as `recover_locked` does.
std::expected<TransactionJournal, json::Error> parse_journal(std::string_view text) {
  return json::read(text, journal_schema(), {.max_depth = 128});
}

// Removes the four hyphens from the UUID's 36 characters, leaving 32 hexadecimal digits. The
// result identifies the transaction in the journal and becomes part of the label of the copies
// that `rollback` makes.
std::expected<std::string, OperationError> random_id() {
  auto uuid = random::uuid_v4();
  if (!uuid) return std::unexpected(state_prepare_failed());
  std::erase(*uuid, '-');
  return std::move(*uuid);
}

OperationError state_prepare_failed() {
  return OperationError(ErrorCode::WriteFailed, "could not prepare Agent transaction state");
}

OperationError recovery_failed() {
  return OperationError(ErrorCode::RollbackFailed,
                        "Agent transaction recovery could not prove restoration");
}

// Replaces the whole journal with mode 0600. `rollback` calls this after each step, so the journal
// on disk keeps up with the copies made and the targets restored.
std::expected<void, OperationError> write_journal(const stdfs::path& state_dir,
                                                  const TransactionJournal& journal, fs::Os& os) {
  const secret::Bytes text = journal_text(journal);
  if (!fs::write_atomic(journal_path(state_dir), text, 0600, true, os)) {
    return std::unexpected(state_prepare_failed());
  }
  return {};
}

// The mode given to the directory creation is subject to the process's umask and doesn't touch a
// directory that already exists. The explicit chmod makes the state directory 0700 in both cases.
std::expected<void, OperationError> prepare_state_dir(const stdfs::path& state_dir, fs::Os& os) {
  if (!fs::make_directories(state_dir, 0777, os) || os.chmod(state_dir.c_str(), 0700) != 0) {
    return std::unexpected(state_prepare_failed());
  }
  return {};
}

// Looks for the name only and doesn't parse the content, so a damaged journal also keeps `run`
// from starting.
bool journal_present(const stdfs::path& state_dir) {
  struct stat meta {};
  return ::stat(journal_path(state_dir).c_str(), &meta) == 0;
}

// Puts back the targets of `journal` and removes the journal once every one of them is proven to
// be in its original state. On failure the journal stays on disk, so a later recovery can try
// again. It can be repeated: targets already restored match their earlier revision and are passed
// over.
std::expected<void, OperationError> rollback(const modelconfig::TokenSigner* signer,
                                             const stdfs::path& state_dir,
                                             TransactionJournal& journal, fs::Os& os) {
  bool unproven = false;
  // Entries are undone from last to first; with three entries the order is 2, 1, 0. The manager's
  // state file, which is last, is therefore restored before the agent files it describes.
  for (std::size_t i = journal.entries.size(); i-- > 0;) {
    JournalEntry& e = journal.entries[i];
    // The target already has its original content, either because it was never changed or because
    // an interrupted rollback had restored it. This is tested before the new revision, so nothing
    // is copied or written without need.
    if (verify_journal_revision(signer, journal, e.target_path, e.pre_revision, os)) {
      e.progress = JournalProgress::restored;
      if (auto w = write_journal(state_dir, journal, os); !w) return w;
      continue;
    }
    if (!verify_journal_revision(signer, journal, e.target_path, e.post_revision, os)) {
      unproven = true;  // neither ours nor the original: leave it to the user
      continue;
    }
    auto current = read_journal_revision(signer, journal, e.target_path, os);
    if (!current) return std::unexpected(std::move(current.error()));
    // The content about to be replaced is copied first. The copy's path goes into the journal
    // before the target changes, so a rollback that is interrupted and started again finds the
    // path set and makes no second copy. A target the transaction deleted has nothing to copy.
    if (current->revision.exists && e.rollback_backup_path.empty()) {
      auto copy = fs::create_private_backup(e.target_path, current->content, current->write_mode,
                                            "rollback-" + journal.transaction_id, os);
      if (!copy) return std::unexpected(recovery_failed());
      current->content.clear();
      e.rollback_backup_path = utf8::lossy(copy->native());
      if (auto w = write_journal(state_dir, journal, os); !w) return w;
    }
    current->content.clear();
    if (auto restored = restore_target(signer, journal, e, os); !restored) return restored;
    // A successful write is not taken as proof. The target must match its original revision before
    // the entry is recorded as restored.
    if (auto v = verify_journal_revision(signer, journal, e.target_path, e.pre_revision, os); !v) {
      return v;
    }
    e.progress = JournalProgress::restored;
    if (auto w = write_journal(state_dir, journal, os); !w) return w;
  }
  // Reported only after the loop, so one target changed by another program doesn't keep the others
  // from being restored. The journal is kept because its backups may still be needed.
  if (unproven) return std::unexpected(recovery_failed());
  // A second pass over all targets, because one restored early in the loop may have been changed
  // while later ones were handled. The journal, the only record of the backups, is removed only
  // after this.
  for (const JournalEntry& e : journal.entries) {
    if (auto v = verify_journal_revision(signer, journal, e.target_path, e.pre_revision, os); !v) {
      return v;
    }
  }
  if (!fs::remove_and_sync(journal_path(state_dir), os)) return std::unexpected(recovery_failed());
  return {};
}

// Settles the journal an earlier run left: nothing to do if there is none, removal if it was
// committed, otherwise a rollback. Whatever can't be read, parsed or validated fails without
// touching a target.
std::expected<void, OperationError> recover_locked(const modelconfig::TokenSigner* signer,
                                                   std::string_view key_generation,
                                                   const stdfs::path& state_dir, fs::Os& os) {
  const stdfs::path path = journal_path(state_dir);
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) {
    // Only a name that doesn't exist means there is no journal. Any other error leaves it unknown
    // whether one exists, so going on could ignore an unfinished transaction.
    if (errno == ENOENT) return {};
    return std::unexpected(recovery_failed());
  }
  auto text = read_config(path, os);
  if (!text) return std::unexpected(recovery_failed());
  const secret::Bytes bytes = secret::Bytes::adopt(std::move(*text));
  auto parsed = parse_journal(bytes);
  if (!parsed || !journal_well_formed(*parsed)) return std::unexpected(recovery_failed());
  TransactionJournal& journal = *parsed;
  // This precedes the test for a commit, so even a committed journal stays in place when the
  // signer is missing or the key generation differs.
  if (journal.version >= 2 && (signer == nullptr || journal.key_generation != key_generation)) {
    return std::unexpected(recovery_failed());
  }
  // `run` marks a commit only after all changes are flushed, so the targets are final and only the
  // journal is left to remove. Rolling back here would undo a finished write.
  if (journal.committed) {
    if (!fs::remove_and_sync(path, os)) return std::unexpected(recovery_failed());
    return {};
  }
  if (journal.version >= 2) {
    // Backups must be readable for the restore. One that is gone is skipped here: the rollback
    // fails only if it needs that backup.
    for (const JournalEntry& e : journal.entries) {
      for (const std::string* copy : {&e.backup_path, &e.rollback_backup_path}) {
        if (copy->empty()) continue;
        if (os.chmod(copy->c_str(), 0600) != 0 && errno != ENOENT) {
          return std::unexpected(recovery_failed());
        }
      }
    }
  }
  return rollback(signer, state_dir, journal, os);
}

// Lists the paths a leftover journal speaks of, without validating or changing anything. A
// missing, unreadable or unparsable journal gives an empty list, so an empty result doesn't prove
// that no journal exists. Paths can occur more than once.
std::vector<stdfs::path> journal_files(const stdfs::path& state_dir, fs::Os& os) {
  std::vector<stdfs::path> files;
  auto text = read_config(journal_path(state_dir), os);
  if (!text) return files;
  const secret::Bytes bytes = secret::Bytes::adopt(std::move(*text));
  auto journal = parse_journal(bytes);
  if (!journal) return files;
  for (const JournalEntry& e : journal->entries) {
    files.emplace_back(e.target_path);
    if (!e.restore_from.empty()) files.emplace_back(e.restore_from);
  }
  return files;
}

void remove_temporaries(const stdfs::path& dir, const std::vector<std::string>& names, fs::Os& os) {
  std::error_code ec;
  // Matches are collected first and removed after the walk, since whether a directory iterator
  // notices removals made during the walk is unspecified.
  std::vector<stdfs::path> doomed;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!fs::is_atomic_temporary_name(name)) continue;
    // Drops one leading character and the last 33 to get the name of the file the temporary was
    // written for. A name of 45 characters leaves the 11 that start at index 1. The name test
    // above has to come first, as the subtraction relies on at least 34 characters.
    const std::string_view stem = std::string_view(name).substr(1, name.size() - 1 - 33);
    if (std::ranges::find(names, stem) != names.end()) doomed.push_back(it->path());
  }
  // Failures are ignored on purpose: a leftover temporary costs nothing but space, and the
  // remaining ones are still tried.
  for (const stdfs::path& path : doomed) (void)fs::remove_and_sync(path, os);
}

// --- Plan execution ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kAgentFileKind = "agent-file";
constexpr std::string_view kSidecarKind = "manager-state-sidecar";

// Revisions that come with the plan are checked under the kind of their scope, while journal
// entries use `kJournalEntryKind`. For this reason `journal_entry` reads the target again for its
// `pre_revision` and doesn't copy the one in the plan.
std::string_view kind_for(JournalScope scope) {
  return scope == JournalScope::manager_state ? kSidecarKind : kAgentFileKind;
}

OperationError stale(std::string_view message) {
  return OperationError(ErrorCode::PreviewStale, std::string(message));
}
OperationError write_failed(std::string_view message) {
  return OperationError(ErrorCode::WriteFailed, std::string(message));
}
OperationError state_invalid(std::string_view message) {
  return OperationError(ErrorCode::ModelStateInvalid, std::string(message));
}
OperationError backup_failed() {
  return OperationError(ErrorCode::BackupFailed, "could not create an Agent configuration backup");
}

// Enters the backup in the result: the state file has a slot of its own, an agent's file is added
// to that agent's list and to the status of the file with the same target path. A file with
// neither is left out.
void record_backup(WriteResult& result, const PlannedFile& file, const std::string& backup) {
  if (file.scope == JournalScope::manager_state) {
    result.state_backup = FileWriteStatus{backup, backup, {}, false, false, Operation::backup};
    return;
  }
  if (!file.agent) return;
  for (AgentWriteStatus& status : result.agents) {
    if (status.agent != *file.agent) continue;
    status.backups.push_back(backup);
    for (FileWriteStatus& f : status.files) {
      if (f.path == file.target_path) f.backup_path = backup;
    }
    return;
  }
}

// Called once a change has been verified, so `changed` in the result means proven on disk and not
// merely planned. If the transaction is undone later, the result is discarded and the caller gets
// the error alone.
void mark_planned_file_replaced(WriteResult& result, const PlannedFile& file) {
  if (file.scope == JournalScope::manager_state) {
    if (result.state_change) {
      result.state_change->changed = true;
      result.state_change->operation = file.operation;
    }
    return;
  }
  if (!file.agent) return;
  for (AgentWriteStatus& status : result.agents) {
    if (status.agent != *file.agent) continue;
    status.changed.push_back(file.target_path);
    for (FileWriteStatus& f : status.files) {
      if (f.path == file.target_path) f.changed = true;
    }
    return;
  }
}

// One run of one plan. It holds references to the signer, the state directory, the plan and the
// file system, and a view of the key, so all of them must outlive it. `run` moves the result out
// at the end and may be called only once per object.
class Transaction {
 public:
  Transaction(const modelconfig::TokenSigner& signer, const stdfs::path& state_dir, WritePlan& plan,
              std::string_view api_key, Deadline deadline, fs::Os& os)
      : signer_(signer), state_dir_(state_dir), plan_(plan), api_key_(api_key),
        deadline_(deadline), os_(os) {}

  // Until the journal is written, failures go through `pre_mutation_failure`, which deletes the
  // backups. After that they go through `fail_and_rollback`, because the journal may name those
  // backups and targets may have changed. A step added here must use the exit that fits its side
  // of the journal write.
  std::expected<WriteResult, OperationError> run(std::string_view key_generation) {
    // A journal left by an earlier transaction is the only record of its backups: never replace it.
    // The service settles it first.
    if (journal_present(state_dir_)) return std::unexpected(recovery_failed());
    if (auto prepared = prepare_state_dir(state_dir_, os_); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
    auto id = random_id();
    if (!id) return std::unexpected(std::move(id.error()));
    result_ = result_for_plan(*id, plan_);
    journal_ = TransactionJournal{kJournalVersion, std::string(key_generation), *id, false, {}};
    journal_.entries.reserve(plan_.files.size());
    entry_of_.assign(plan_.files.size(), std::nullopt);

    // Any failure in this loop leaves the targets as they were: so far only backups have been
    // created.
    for (std::size_t i = 0; i < plan_.files.size(); ++i) {
      if (auto entry = journal_entry(i); !entry) return pre_mutation_failure(entry.error());
    }
    // A journal must never name a backup whose name a power cut could take away: every directory
    // that received a backup is flushed once, here, before the journal is written. (Each backup's
    // bytes and mode were flushed before it was linked to its name.)
    if (!pending_.flush(os_)) return pre_mutation_failure(backup_failed());
    if (deadline_reached(deadline_)) return pre_mutation_failure(timeout());
    // Taking backups costs time in which another program may write. All revisions are checked
    // again here, so the journal doesn't describe files that have moved on since the preview.
    if (!revision_set_holds()) {
      return pre_mutation_failure(stale("Agent configuration changed before transaction journal"));
    }
    // A plan that changes no file has nothing to undo: no journal is written, and the checks of
    // every file still stand between its preview and the end.
    const bool journaled = !journal_.entries.empty();
    // A write that reports failure may still have left a journal under its name, so the name is
    // removed before the backups are. If that removal fails, the backups stay, because a journal
    // naming them might still be found.
    if (journaled && !write_journal(state_dir_, journal_, os_)) {
      if (!fs::remove_and_sync(journal_path(state_dir_), os_)) {
        return std::unexpected(recovery_failed());
      }
      return pre_mutation_failure(write_failed("could not persist Agent transaction journal"));
    }

    // The journal above is durable (bytes, then its name through the state directory's flush)
    // before the first target changes, so a power cut at any later point finds it. From here on a
    // target may hold its new content, durably or not, in any combination: recovery proves each
    // entry on its own (pre or post revision) and never reads the progress, so the changes are
    // made one after another and their directories flushed together afterwards.
    for (std::size_t i = 0; i < plan_.files.size(); ++i) {
      // The first failure ends the loop. Later files stay untouched, and `touched_` tells the
      // rollback how far the changes got.
      if (auto changed = change(i); !changed) return fail_and_rollback(changed.error());
    }
    // Before the journal may say committed, every change must be durable: each directory that
    // holds one is flushed once. A failure leaves the targets replaced but not provably durable,
    // so the transaction is undone.
    if (!pending_.flush(os_)) {
      mutated_ = true;
      return fail_and_rollback(write_failed("could not apply an Agent configuration file change"));
    }

    if (journaled) mutated_ = true;
    if (deadline_reached(deadline_)) return fail_and_rollback(timeout());
    // Only the guards are checked again here. The planned sources and targets can't be, since the
    // changes have just replaced the revisions the plan holds for them.
    if (!guards_hold()) {
      return fail_and_rollback(stale("Agent configuration changed before transaction commit"));
    }
    if (!journaled) return finished();
    // The commit also records every entry's progress ("replaced", set in memory as each change
    // was verified): one journal write instead of one per file.
    journal_.committed = true;
    // If the failed write did leave its text on disk, that journal says committed. The rollback
    // writes it anew with the flag cleared after the first entry it settles.
    if (!write_journal(state_dir_, journal_, os_)) {
      journal_.committed = false;  // the rollback must not record a commit
      return fail_and_rollback(write_failed("could not commit Agent transaction journal"));
    }
    // The commit above is durable, so the removal needs no directory flush of its own: a power
    // cut that brings the committed journal back leaves it to the next start, which removes it,
    // and the next transaction's journal replaces the name with its own flushes. A removal that
    // fails is left to the next start the same way.
    (void)os_.unlink(journal_path(state_dir_).c_str());
    return finished();
  }

 private:
  WriteResult finished() {
    for (AgentWriteStatus& status : result_.agents) status.success = true;
    return std::move(result_);
  }

  // A file that can't be read counts the same as one that changed: both make this false, and the
  // caller stops.
  bool verified(const std::string& path, const FileRevision& revision, JournalScope scope) {
    return verify_keyed_revision(signer_, path, revision, kind_for(scope), os_).has_value();
  }

  // Phase 2 for one file: its backup and its journal entry. A file the plan leaves as it is gets
  // neither, and is not changed: there is nothing to undo, and no backup to keep of what stays.
  std::expected<void, OperationError> journal_entry(std::size_t index) {
    PlannedFile& file = plan_.files[index];
    if (deadline_reached(deadline_)) return std::unexpected(timeout());
    FileRevision post;
    {
      // The output is rendered with the API key and lives only within this block. `change` renders
      // it a second time and compares the written file with the revision computed here, so
      // `planned_output` must give the same bytes for the same plan both times.
      auto output = planned_output(file, plan_.input, api_key_);
      if (!output) return std::unexpected(render_file_failed());
      if (leaves_unchanged(file, output->view())) return {};
      // A deletion keeps the default `post`, whose `exists` is false. That is the form
      // `journal_well_formed` demands for a deleted target.
      if (file.operation != Operation::delete_) {
        auto revision = keyed_revision_for_content(signer_, *output, written_mode(file),
                                                   kJournalEntryKind, file.target_path);
        if (!revision) {
          return std::unexpected(state_invalid("Agent revision state could not be created"));
        }
        post = std::move(*revision);
      }
    }
    const bool separate_target = file.target_path != file.source_path;
    // The backup is written from the bytes held in the plan and not from the file. The source is
    // verified first, so that those bytes are still what the user has on disk.
    if (file.backup_required) {
      if (!verified(file.source_path, file.source_revision, file.scope)) {
        return std::unexpected(stale("Agent configuration changed before backup"));
      }
      if (separate_target && !verified(file.target_path, file.target_revision, file.scope)) {
        return std::unexpected(stale("Agent configuration target changed before backup"));
      }
      // Without a planned name the backup gets the label "bak", otherwise the exact name the plan
      // chose. Its directory is noted in `pending_` and flushed by `run` before the journal can
      // name it.
      auto backup = file.backup_name.empty()
                        ? fs::create_private_backup(file.backup_source, file.backup_content,
                                                    file.backup_mode, "bak", pending_, os_)
                        : fs::create_private_backup_named(file.backup_source, file.backup_content,
                                                          file.backup_mode, file.backup_name,
                                                          pending_, os_);
      if (!backup) return std::unexpected(backup_failed());
      // Remembered for `pre_mutation_failure`, which removes these files if the transaction stops
      // before its journal exists.
      backups_.push_back(*backup);
      file.backup_path = utf8::lossy(backup->native());
      record_backup(result_, file, file.backup_path);
    }
    auto pre = read_keyed_revision(signer_, file.target_path, kJournalEntryKind, os_);
    if (!pre) return std::unexpected(write_failed("could not snapshot Agent transaction state"));
    FileRevision backup_revision;
    // Without a backup the revision stays at its default. That fits only a target that doesn't
    // exist yet: for an existing one recovery refuses the entry, so a plan must provide a backup
    // for each existing file it changes.
    if (!file.backup_path.empty()) {
      auto revision = keyed_revision_for_content(signer_, file.backup_content, file.backup_mode,
                                                 kBackupVerificationKind, file.backup_path);
      if (!revision) {
        return std::unexpected(state_invalid("Agent backup revision could not be created"));
      }
      backup_revision = std::move(*revision);
    }
    JournalEntry entry;
    entry.scope = file.scope;
    entry.agent = file.agent;
    entry.target_path = file.target_path;
    // The journal knows two outcomes, the file gone or the file with new content. Creating a file
    // is stored as a replacement whose `pre_revision` doesn't exist.
    entry.operation =
        file.operation == Operation::delete_ ? Operation::delete_ : Operation::replace;
    entry.pre_revision = std::move(pre->revision);
    entry.post_revision = std::move(post);
    entry.backup_path = file.backup_path;
    entry.backup_revision = std::move(backup_revision);
    entry.restore_from = file.restore_from;
    // Keeps the permission bits and drops the file type and special bits: 0100600 becomes 0600.
    entry.target_mode = file.target_mode & 0777;
    // The index is taken before the entry is appended. For three files of which the second stays
    // unchanged, `entry_of_` becomes 0, none, 1.
    entry_of_[index] = journal_.entries.size();
    journal_.entries.push_back(std::move(entry));
    return {};
  }

  // Every path the plan relies on, each read once: the same path and scope offered twice must carry
  // the same revision.
  bool revision_set_holds() {
    std::map<std::pair<std::string, JournalScope>, FileRevision> seen;
    const auto offer = [&](const std::string& path, const FileRevision& revision,
                           JournalScope scope) {
      auto [it, fresh] = seen.try_emplace({clean_path(path), scope}, revision);
      // A repeated path isn't read again; its revision is compared with the first one offered. Two
      // different revisions for one path fail even if the disk matches one of them, because the
      // plan contradicts itself.
      if (!fresh) return it->second == revision;
      return verified(path, revision, scope);
    };
    for (const PlannedFile& file : plan_.files) {
      if (!offer(file.source_path, file.source_revision, file.scope)) return false;
      if (file.target_path != file.source_path &&
          !offer(file.target_path, file.target_revision, file.scope)) {
        return false;
      }
    }
    for (const PlannedRevisionGuard& guard : plan_.revision_guards) {
      if (!offer(guard.path, guard.revision, guard.scope)) return false;
    }
    return true;
  }

  // Runs before each change and again before the commit. A guard must therefore not name a file
  // that this same plan changes, since its revision would stop matching as soon as the change is
  // made.
  bool guards_hold() {
    return std::ranges::all_of(plan_.revision_guards, [&](const PlannedRevisionGuard& guard) {
      return verified(guard.path, guard.revision, guard.scope);
    });
  }

  // Phase 4 for one file: checks, the change itself, its proof and its record. A file left as it
  // is is only checked.
  std::expected<void, OperationError> change(std::size_t index) {
    const PlannedFile& file = plan_.files[index];
    if (deadline_reached(deadline_)) return std::unexpected(timeout());
    // Checked for each file right before its turn, because the check in `run` may be old by the
    // time earlier files have been written.
    if (!verified(file.source_path, file.source_revision, file.scope)) {
      return std::unexpected(stale("Agent configuration changed while writing"));
    }
    if (file.target_path != file.source_path &&
        !verified(file.target_path, file.target_revision, file.scope)) {
      return std::unexpected(stale("Agent configuration target changed while writing"));
    }
    if (!guards_hold()) return std::unexpected(stale("Agent configuration changed while writing"));
    if (!entry_of_[index]) return {};
    JournalEntry& entry = journal_.entries[*entry_of_[index]];
    // `restate` may replace the content planned for this file and the revision in `entry`. It has
    // to run before the output is rendered below, or the old content would be written and then
    // fail its proof.
    if (file.scope == JournalScope::manager_state && !plan_.made_folders.empty()) {
      if (auto restated = restate(index, entry); !restated) return restated;
    }

    const OperationError apply_failed =
        write_failed("could not apply an Agent configuration file change");
    // The directory of the change joins `pending_`; `run` flushes it with the others.
    touched_ = *entry_of_[index] + 1;
    if (file.operation == Operation::delete_) {
      // Any error counts, including a file that is already gone: it was there when it was verified
      // above, so something else has removed it.
      if (os_.unlink(file.target_path.c_str()) != 0) return std::unexpected(apply_failed);
      const stdfs::path parent = stdfs::path(file.target_path).parent_path();
      pending_.add(parent.empty() ? stdfs::path(file.target_path) : parent);
    } else {
      auto output = planned_output(file, plan_.input, api_key_);
      if (!output) return std::unexpected(apply_failed);
      const bool existed = file.target_revision.exists;
      if (!fs::write_atomic(file.target_path, *output, written_mode(file), !existed, pending_,
                            os_)) {
        return std::unexpected(apply_failed);
      }
    }
    // Set before the proof below. If the written file doesn't verify, the target has been changed
    // all the same, and `fail_and_rollback` must restore it.
    mutated_ = true;
    if (!verify_keyed_revision(signer_, file.target_path, entry.post_revision, kJournalEntryKind,
                               os_)) {
      return std::unexpected(write_failed("could not verify an Agent configuration file change"));
    }
    mark_planned_file_replaced(result_, file);
    // Recorded in memory only. It reaches the disk with the commit, or with the first journal
    // write of a rollback.
    entry.progress = JournalProgress::replaced;
    return {};
  }

  // The state file, last of the plan, with the folders the write made identified now that the
  // agent files are written in them: its new content and post revision go into the journal before
  // it changes, so that recovery proves it as it proves every other file.
  std::expected<void, OperationError> restate(std::size_t index, JournalEntry& entry) {
    // Tells whether `path` is an agent file that this transaction has already written and that
    // still has its new revision. Only files before `index` are considered, and those without a
    // journal entry don't count.
    const auto written = [&](const std::string& path) {
      for (std::size_t i = 0; i < index; ++i) {
        const PlannedFile& file = plan_.files[i];
        if (entry_of_[i] && file.scope == JournalScope::agent && file.target_path == path) {
          return verify_keyed_revision(signer_, path, journal_.entries[*entry_of_[i]].post_revision,
                                       kJournalEntryKind, os_)
              .has_value();
        }
      }
      return false;
    };
    auto content = state_with_made_folders(plan_, written, os_);
    // There is nothing to restate, so the content and revision prepared in `journal_entry` stay
    // valid.
    if (!content) return {};
    PlannedFile& file = plan_.files[index];
    auto post = keyed_revision_for_content(signer_, *content, written_mode(file), kJournalEntryKind,
                                           file.target_path);
    if (!post) return std::unexpected(state_invalid("Agent revision state could not be created"));
    // The content is moved only after its revision has been computed from it. The render and the
    // entry's `post_revision` have to change together, as `change` checks the file written from
    // one against the other.
    file.render = render_kind::Raw{std::move(*content)};
    entry.post_revision = std::move(*post);
    if (!write_journal(state_dir_, journal_, os_)) {
      return std::unexpected(write_failed("could not persist Agent transaction journal"));
    }
    return {};
  }

  // Removes the backups made so far, newest first, and passes on the original error. If one can't
  // be removed, the rest stay and the caller gets a recovery error. It must not be used while a
  // journal is on disk, because that would name files that are gone.
  std::unexpected<OperationError> pre_mutation_failure(OperationError error) {
    for (auto it = backups_.rbegin(); it != backups_.rend(); ++it) {
      if (!fs::remove_and_sync(*it, os_)) return std::unexpected(recovery_failed());
    }
    return std::unexpected(std::move(error));
  }

  // Returns the original error if everything could be undone. If not, a recovery error takes its
  // place and the journal may remain for `recover_locked`. The backups are left where they are on
  // both paths.
  std::unexpected<OperationError> fail_and_rollback(OperationError error) {
    if (mutated_) {
      // The rollback rewrites the journal; the changes made so far are flushed first, so that no
      // journal is written while a changed directory is not. (Recovery would prove either state
      // of an unflushed change, so a failure here does not stop the rollback.)
      (void)pending_.flush(os_);
      // Targets this transaction never reached are not its to prove: another program may have
      // changed one (the very reason a check failed), and that must not fail the rollback.
      journal_.entries.resize(std::min(journal_.entries.size(), touched_));
      // Only entries whose change was begun are left at this point. If the second of four changes
      // fails, `touched_` is 2, so the first two are proven or restored and the other two are
      // neither checked nor named in the rewritten journal.
      if (!rollback(&signer_, state_dir_, journal_, os_)) return std::unexpected(recovery_failed());
      return std::unexpected(std::move(error));
    }
    if (!journal_.entries.empty() && !fs::remove_and_sync(journal_path(state_dir_), os_)) {
      return std::unexpected(recovery_failed());
    }
    return std::unexpected(std::move(error));
  }

  const modelconfig::TokenSigner& signer_;
  const stdfs::path& state_dir_;
  WritePlan& plan_;
  std::string_view api_key_;
  Deadline deadline_;
  fs::Os& os_;
  WriteResult result_;
  TransactionJournal journal_;
  // Backups created in this run, in order of creation, for removal if the journal is never
  // written.
  std::vector<stdfs::path> backups_;
  // Directories with new entries (backups in phase 2, changes in phase 4) not flushed yet.
  fs::PendingDirectories pending_;
  bool mutated_ = false;
  std::size_t touched_ = 0;  // the entries whose change was begun, in plan order
  // Each planned file's journal entry; none for a file the plan leaves as it is.
  std::vector<std::optional<std::size_t>> entry_of_;
};

}  // namespace

OperationError timeout() {
  return OperationError(ErrorCode::OperationTimeout, "Agent operation deadline exceeded");
}

// No deadline means no limit. The moment of the deadline itself counts as reached, and the steady
// clock keeps changes of the system time from shortening or extending it.
bool deadline_reached(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The plan is modified on the way: it receives the paths of the backups and, for the state file,
// possibly new content. A leftover journal makes this fail at once, so `recover_locked` has to
// settle it beforehand.
std::expected<WriteResult, OperationError> execute_plan(const modelconfig::TokenSigner& signer,
                                                        const stdfs::path& state_dir,
                                                        std::string_view key_generation,
                                                        WritePlan& plan, std::string_view api_key,
                                                        Deadline deadline, fs::Os& os) {
  return Transaction(signer, state_dir, plan, api_key, deadline, os).run(key_generation);
}

}  // namespace quorlane::agent
