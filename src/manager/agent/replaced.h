#pragma once
// The user's own values that a write takes over: where an owned path lies in an agent's file,
// the scalar found there, and its return into a clean-up's output. The values may be keys of the
// user's own, so they travel in wiped buffers and no error quotes them.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "manager/agent/render.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Where an owned path of `agent` lies in its file with `role`: the member names from the root
// ("env.X" of Claude Code is env → X, "auth.X" of Codex is X of auth.json, a root key of Codex's
// config.toml is itself, opencode's "model" is itself). Nothing for a path of the agent's other
// file and for the provider entries, which are whole tables of this system's own.
std::optional<std::vector<std::string>> owned_member(Agent agent, std::string_view role,
                                                     std::string_view owned_path);

// The string, number or boolean at `member` of a file's content (json, jsonc or toml), as its
// RFC 8785 text; nothing when the content does not parse or holds no such value there (TOML
// floats and date-times are not taken).
std::optional<secret::SecretString> scalar_at(std::string_view content, Format format,
                                              std::span<const std::string> member);

struct ScalarRestore {
  std::vector<std::string> member;
  std::string owned_path;
  secret::SecretString value;  // RFC 8785 text
};

// Puts each value back at its member of a clean-up's output (the empty document when the
// transform would delete the file), which is then rewritten rather than deleted; the owned paths
// join `removed`. The output is compact JSON, or TOML for `Format::toml`.
std::expected<void, OperationError> restore_scalars(CleanupTransform& cleaned, Format format,
                                                    std::span<const ScalarRestore> restores);

}  // namespace quorlane::agent
