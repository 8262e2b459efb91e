#pragma once
// Records shared by write plans, their execution and the transaction journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"

namespace quorlane::agent {

// The fingerprint of a file as it was looked at: keyed (a file MAC) or plain
// (SHA-256 hex). The absent revision is exists false, size 0, mode 0, empty
// digest.
struct FileRevision {
  bool exists = false;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::string digest;
  friend bool operator==(const FileRevision&, const FileRevision&) = default;
};

// What happens to a planned file.
enum class Operation : std::uint8_t { create, replace, del, preserve, backup };
std::string_view operation_name(Operation operation);  // "create", ..., "delete", ...
std::optional<Operation> parse_operation(std::string_view name);

// Which kind of file a planned file or a journal entry is.
enum class JournalScope : std::uint8_t { agent, manager_state };
std::string_view scope_name(JournalScope scope);  // "agent", "manager_state"
std::optional<JournalScope> parse_scope(std::string_view name);

}  // namespace quorlane::agent

namespace quorlane::json {

// {"exists", "size", "mode", "digest"}: members that are 0 or empty are left
// out; only "exists" is required; other members are ignored.
template <>
struct Codec<agent::FileRevision> {
  static std::expected<agent::FileRevision, Error> read(const Value& v);
  static Value write(const agent::FileRevision& r);
};

template <>
struct Codec<agent::Operation> {
  static std::expected<agent::Operation, Error> read(const Value& v);
  static Value write(agent::Operation o) { return Value(agent::operation_name(o)); }
};

template <>
struct Codec<agent::JournalScope> {
  static std::expected<agent::JournalScope, Error> read(const Value& v);
  static Value write(agent::JournalScope s) { return Value(agent::scope_name(s)); }
};

}  // namespace quorlane::json
