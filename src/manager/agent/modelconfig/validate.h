#pragma once
// The validator of the model configuration document: every object accepts only its listed
// members, every value is checked for type, range and form, and the first failure is returned
// with the pointer of the offending value and a rule name. Members of one object are visited
// in document order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "manager/agent/modelconfig/types.h"
#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// The limits of a model configuration document, which the reader (decode.h) holds the whole
// document to and the validator each free-form tree.
inline constexpr std::size_t kMaxDocumentBytes = 2 * 1024 * 1024;  // "size"
inline constexpr std::size_t kMaxStringBytes = 16384;              // "string_size"
inline constexpr std::size_t kMaxArrayElements = 1024;             // "array_size"
// Arrays and objects nest at most this deep ("depth"). A valid configuration nests 21 levels;
// the documents that embed one (the last-applied state, tokens) add a few.
inline constexpr std::size_t kMaxDepth = 64;

// The pointer of a member ("~" written "~0", then "/" written "~1") or an element.
using json::pointer;

// The model ids a configuration may name. Ids of the list that fail `valid_id` never admit a
// model. Views into the list given to the constructor, which must outlive the catalog.
class Catalog {
 public:
  Catalog(std::span<const std::string> ids, bool check);
  // True when the check is off or the id is in the catalog.
  bool admits(std::string_view id) const;

 private:
  std::set<std::string_view, std::less<>> ids_;
  bool check_;
};

// The document root: `agents` in scope as the request listed them, `check_catalog` on for
// requests, off for texts the system itself carries.
std::expected<Config, ValidationError> parse_config(const json::Object& root,
                                                    std::span<const Agent> agents,
                                                    std::span<const std::string> catalog,
                                                    bool check_catalog);

// Sections: `section` is null when the member is not an object.
std::expected<ClaudeConfig, ValidationError> parse_claude(const json::Object* section,
                                                          const Catalog& catalog);
std::expected<CodexConfig, ValidationError> parse_codex(const json::Object* section,
                                                        const Catalog& catalog);
std::expected<OpenCodeConfig, ValidationError> parse_opencode(const json::Object* section,
                                                              const Catalog& catalog);

// A model or role object at `path`; `object` is null when the value is missing or not an object.
std::expected<Model, ValidationError> parse_model(const json::Object* object, std::string_view path,
                                                  const Catalog& catalog);
std::expected<Role, ValidationError> parse_role(const json::Object* object, std::string_view path,
                                                const Catalog& catalog);

// A free-form extension tree at `path`, `depth` levels below its root (callers pass 0): no null,
// containers at most 15 levels deep, bounded strings and arrays, finite numbers, member names of
// at most 128 bytes without control characters and without a protected word; with an
// allow-list, the top-level member names must be in it.
std::expected<void, ValidationError> validate_tree(
    const JsonValue& value, std::string_view path, int depth,
    std::optional<std::span<const std::string_view>> allow_list = std::nullopt);

// Codex "extra": only "model_auto_compact_token_limit_scope" (path "/codex/extra").
std::expected<void, ValidationError> exact_keys(const json::Object& extra);

// An integer from 0 to 2^53 - 1 written without fraction or exponent (minus zero reads as 0);
// nothing for every other value and for a missing one.
std::optional<std::uint64_t> integer(const JsonValue* value);
// 1 to 256 bytes of UTF-8, no control character, no Unicode White_Space at either end.
bool valid_id(std::string_view id);
// The words that no extension member name may hold once normalised (hyphens, full stops and
// underscores dropped, lower case): the manager lowers ASCII letters, the desktop applies the
// full Unicode lower-case mapping.
inline constexpr std::array<std::string_view, 15> kProtectedWords = {
    "apikey",   "credential", "auth",       "token",     "secret", "password", "bearer", "header",
    "url",      "endpoint",   "provider",   "connection", "transport", "proxy", "fetch"};
// True when a normalised name holds one of the protected words.
bool holds_protected_word(std::string_view normalised);
// Only a-z, 0-9, "_" and "-" (the empty text passes).
bool is_token(std::string_view text);
// A character below U+0020 or in U+007F to U+009F.
bool has_control(std::string_view text);
// The failure (path, rule).
std::unexpected<ValidationError> invalid(std::string path, std::string_view rule);

}  // namespace quorlane::agent::modelconfig
