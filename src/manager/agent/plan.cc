#include "manager/agent/plan.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorlane::agent {

namespace {

constexpr std::array<std::string_view, 5> kOperations = {"create", "replace", "delete", "preserve",
                                                         "backup"};
constexpr std::array<std::string_view, 2> kScopes = {"agent", "manager_state"};

template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view operation_name(Operation operation) {
  return kOperations[static_cast<std::size_t>(operation)];
}
std::optional<Operation> parse_operation(std::string_view name) {
  return parse_name<Operation>(kOperations, name);
}
std::string_view scope_name(JournalScope scope) { return kScopes[static_cast<std::size_t>(scope)]; }
std::optional<JournalScope> parse_scope(std::string_view name) {
  return parse_name<JournalScope>(kScopes, name);
}

}  // namespace quorlane::agent

namespace quorlane::json {

namespace {

template <class E>
std::expected<E, Error> read_enum(const Value& v, std::optional<E> (*parse)(std::string_view),
                                  std::string_view what) {
  if (!v.is_string()) return std::unexpected(type_error("a variant identifier", v));
  if (auto e = parse(v.as_string())) return *e;
  return std::unexpected(value_error(fmt::format("unknown {} `{}`", what, v.as_string())));
}

}  // namespace

std::expected<agent::FileRevision, Error> Codec<agent::FileRevision>::read(const Value& v) {
  static const Schema<agent::FileRevision> schema(
      "FileRevision",
      {
          required("exists", &agent::FileRevision::exists),
          defaulted("size", &agent::FileRevision::size),
          defaulted("mode", &agent::FileRevision::mode),
          defaulted("digest", &agent::FileRevision::digest),
      },
      {.unknown = Unknown::Skip});
  return schema.read(v);
}

Value Codec<agent::FileRevision>::write(const agent::FileRevision& r) {
  Object o{{"exists", Value(r.exists)}};
  if (r.size != 0) o.push_back({"size", Value(r.size)});
  if (r.mode != 0) o.push_back({"mode", Value(r.mode)});
  if (!r.digest.empty()) o.push_back({"digest", Value(r.digest)});
  return Value(std::move(o));
}

std::expected<agent::Operation, Error> Codec<agent::Operation>::read(const Value& v) {
  return read_enum<agent::Operation>(v, agent::parse_operation, "operation");
}

std::expected<agent::JournalScope, Error> Codec<agent::JournalScope>::read(const Value& v) {
  return read_enum<agent::JournalScope>(v, agent::parse_scope, "scope");
}

}  // namespace quorlane::json
