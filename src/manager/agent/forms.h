#pragma once
// The forms this system writes in the agents' files, judged by what a file holds: its provider
// entry "quorlane" of Codex and of opencode, and the Codex layout of earlier releases. Detection,
// the marks of a write and the Codex merge judge by these alike. Nothing here reads a file.

#include <string>
#include <string_view>

#include "common/json.h"
#include "manager/agent/toml.h"

namespace quorlane::agent {

// An opencode provider entry "quorlane" in the form this system writes: its display name, the
// OpenAI-compatible package and a router API address.
bool managed_opencode_provider(const json::Value& entry);

// Codex's provider entry "quorlane" in config.toml in the form this system writes: its display
// name, the responses API, OpenAI authentication and a router API address.
bool managed_codex_provider(const TomlTable& config);

// Codex's config.toml and auth.json exactly in the managed form of earlier releases, which a
// write migrates.
bool exact_historical_codex(const TomlTable& config, const json::Value& auth);

// --- The members these judgements read, as detection reads them too ----------------------------

// A JSON string's text; nothing for any other value.
const std::string* raw_string(const json::Value* value);
bool json_string_equals(const json::Value* value, std::string_view expected);
bool non_empty_string(const json::Value* value);
// Whether `key` of `table` holds the string `expected`.
bool toml_string_equals(const TomlTable& table, std::string_view key, std::string_view expected);

}  // namespace quorlane::agent
