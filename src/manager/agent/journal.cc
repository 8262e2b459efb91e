#include "manager/agent/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/crypto.h"
#include "common/json_secret.h"
#include "common/random.h"
#include "common/utf8.h"
#include "manager/agent/paths.h"

namespace quorlane::agent {
namespace {

// Reads one of `values` by its name.
template <class E, std::size_t N>
std::expected<E, json::Error> read_name(const json::Value& v, const E (&values)[N],
                                        std::string_view (*name)(E)) {
  if (!v.is_string()) return std::unexpected(json::type_error("a string", v));
  for (E value : values) {
    if (name(value) == v.as_string()) return value;
  }
  return std::unexpected(json::value_error("unknown value \"" + v.as_string() + "\""));
}

constexpr Operation kOperations[] = {Operation::create, Operation::replace, Operation::delete_,
                                     Operation::preserve, Operation::backup};
constexpr JournalScope kScopes[] = {JournalScope::agent, JournalScope::manager_state};

}  // namespace
}  // namespace quorlane::agent

namespace quorlane::json {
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

constexpr std::int64_t kMaxRevisionSize = 16 * 1024 * 1024;
constexpr std::string_view kProgress[] = {"pending", "replaced", "restored"};

std::optional<JournalProgress> parse_progress(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProgress); ++i) {
    if (kProgress[i] == name) return static_cast<JournalProgress>(i);
  }
  return std::nullopt;
}

const json::Schema<JournalEntry>& entry_schema() {
  using E = JournalEntry;
  static const json::Schema<E> schema(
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
      {.unknown = json::Unknown::Skip});
  return schema;
}

}  // namespace
}  // namespace quorlane::agent

namespace quorlane::json {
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
  static const json::Schema<J> schema(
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
                           if (!j.committed) return std::nullopt;
                           return json::Value(true);
                         }},
          json::required("entries", &J::entries),
      },
      {.unknown = json::Unknown::Skip});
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

bool revision_consistent(const FileRevision& r) {
  if (!r.exists) return r.size == 0 && r.mode == 0 && r.digest.empty();
  return !r.digest.empty() && r.size >= 0 && r.size <= kMaxRevisionSize;
}

// The rules a journal must meet before anything is touched.
bool journal_well_formed(const TransactionJournal& j) {
  if (j.version < 1 || j.version > 3 || j.transaction_id.empty() || j.entries.empty()) return false;
  if (j.version >= 2 && j.key_generation.empty()) return false;
  for (std::size_t i = 0; i < j.entries.size(); ++i) {
    const JournalEntry& e = j.entries[i];
    if (j.version < 3 && e.operation) return false;
    const Operation operation = e.operation.value_or(Operation::replace);
    if (e.target_path.empty() || !stdfs::path(e.target_path).is_absolute()) return false;
    if (e.scope) {
      if (*e.scope == JournalScope::agent && !e.agent) return false;
      if (*e.scope == JournalScope::manager_state && (e.agent || i + 1 != j.entries.size())) {
        return false;
      }
    } else if (j.version > 2 || !e.agent) {
      return false;
    }
    if (!revision_consistent(e.pre_revision) || !revision_consistent(e.post_revision) ||
        !revision_consistent(e.backup_revision)) {
      return false;
    }
    if (e.pre_revision.exists &&
        (e.backup_path.empty() || (j.version >= 2 && !e.backup_revision.exists))) {
      return false;
    }
    if (operation == Operation::delete_) {
      if (e.post_revision.exists || !e.pre_revision.exists) return false;
    } else if (operation == Operation::replace) {
      if (!e.post_revision.exists) return false;
    } else {
      return false;
    }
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

// Restores one entry's target from its backup (or removes a target the
// transaction created).
std::expected<void, OperationError> restore_target(const modelconfig::TokenSigner* signer,
                                                   const TransactionJournal& journal,
                                                   const JournalEntry& e, fs::Os& os) {
  if (!e.pre_revision.exists) {
    if (!fs::remove_and_sync(e.target_path, os)) return std::unexpected(recovery_failed());
    return {};
  }
  auto text = read_config(e.backup_path);
  if (!text) return std::unexpected(recovery_failed());
  const secret::Bytes backup = secret::Bytes::adopt(std::move(*text));
  if (static_cast<std::int64_t>(backup.size()) != e.pre_revision.size) {
    return std::unexpected(recovery_failed());
  }
  if (journal.version == 1) {
    if (crypto::sha256_hex(backup) != e.pre_revision.digest) {
      return std::unexpected(recovery_failed());
    }
  } else {
    if (signer == nullptr) return std::unexpected(recovery_failed());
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

secret::Bytes journal_text(const TransactionJournal& journal) {
  json::Value value = journal_schema().write(journal);
  std::string out;
  out.reserve(4096 + journal.entries.size() * 1024);
  json::write_to(out, value, {.indent = true});
  out.push_back('\n');
  secret::wipe(value);
  return secret::Bytes::adopt(std::move(out));
}

std::expected<TransactionJournal, json::Error> parse_journal(std::string_view text) {
  return json::read(text, journal_schema(), {.max_depth = 128});
}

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

std::expected<void, OperationError> write_journal(const stdfs::path& state_dir,
                                                  const TransactionJournal& journal, fs::Os& os) {
  const secret::Bytes text = journal_text(journal);
  if (!fs::write_atomic(journal_path(state_dir), text, 0600, true, os)) {
    return std::unexpected(state_prepare_failed());
  }
  return {};
}

std::expected<void, OperationError> prepare_state_dir(const stdfs::path& state_dir, fs::Os& os) {
  if (!fs::make_directories(state_dir, 0777, os) || os.chmod(state_dir.c_str(), 0700) != 0) {
    return std::unexpected(state_prepare_failed());
  }
  return {};
}

bool journal_present(const stdfs::path& state_dir) {
  struct stat meta {};
  return ::stat(journal_path(state_dir).c_str(), &meta) == 0;
}

std::expected<void, OperationError> rollback(const modelconfig::TokenSigner* signer,
                                             const stdfs::path& state_dir,
                                             TransactionJournal& journal, fs::Os& os) {
  bool unproven = false;
  for (std::size_t i = journal.entries.size(); i-- > 0;) {
    JournalEntry& e = journal.entries[i];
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
    if (auto v = verify_journal_revision(signer, journal, e.target_path, e.pre_revision, os); !v) {
      return v;
    }
    e.progress = JournalProgress::restored;
    if (auto w = write_journal(state_dir, journal, os); !w) return w;
  }
  if (unproven) return std::unexpected(recovery_failed());
  for (const JournalEntry& e : journal.entries) {
    if (auto v = verify_journal_revision(signer, journal, e.target_path, e.pre_revision, os); !v) {
      return v;
    }
  }
  if (!fs::remove_and_sync(journal_path(state_dir), os)) return std::unexpected(recovery_failed());
  return {};
}

std::expected<void, OperationError> recover_locked(const modelconfig::TokenSigner* signer,
                                                   std::string_view key_generation,
                                                   const stdfs::path& state_dir, fs::Os& os) {
  const stdfs::path path = journal_path(state_dir);
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(recovery_failed());
  }
  auto text = read_config(path);
  if (!text) return std::unexpected(recovery_failed());
  const secret::Bytes bytes = secret::Bytes::adopt(std::move(*text));
  auto parsed = parse_journal(bytes);
  if (!parsed || !journal_well_formed(*parsed)) return std::unexpected(recovery_failed());
  TransactionJournal& journal = *parsed;
  if (journal.version >= 2 && (signer == nullptr || journal.key_generation != key_generation)) {
    return std::unexpected(recovery_failed());
  }
  if (journal.committed) {
    if (!fs::remove_and_sync(path, os)) return std::unexpected(recovery_failed());
    return {};
  }
  if (journal.version >= 2) {
    // Backups must be readable for the restore. One that is gone is skipped
    // here: the rollback fails only if it needs that backup.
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

std::vector<stdfs::path> journal_target_directories(const stdfs::path& state_dir) {
  std::vector<stdfs::path> dirs;
  auto text = read_config(journal_path(state_dir));
  if (!text) return dirs;
  const secret::Bytes bytes = secret::Bytes::adopt(std::move(*text));
  auto journal = parse_journal(bytes);
  if (!journal) return dirs;
  for (const JournalEntry& e : journal->entries) {
    const stdfs::path dir = stdfs::path(e.target_path).parent_path();
    if (!dir.empty() && std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

void remove_temporaries(const stdfs::path& dir, const std::vector<std::string>& names, fs::Os& os) {
  std::error_code ec;
  std::vector<stdfs::path> doomed;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!fs::is_atomic_temporary_name(name)) continue;
    const std::string_view stem = std::string_view(name).substr(1, name.size() - 1 - 33);
    if (std::ranges::find(names, stem) != names.end()) doomed.push_back(it->path());
  }
  for (const stdfs::path& path : doomed) (void)fs::remove_and_sync(path, os);
}

}  // namespace quorlane::agent
