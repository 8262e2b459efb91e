#pragma once
// Where the coding agents keep their configuration, and the small defensive readers used to look
// at those files. Nothing here writes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "common/secret.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// The process environment and account database as the agent engine sees them. Tests inject
// their own.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; the empty string when it is unset or not valid UTF-8.
  virtual std::string variable(std::string_view name) const = 0;
  // The current user's home directory from the account database; empty when there is none.
  virtual std::string account_home() const = 0;
  // HOME's value as given (a path is bytes, so it need not be UTF-8); empty when it is unset.
  virtual std::string home_variable() const { return variable("HOME"); }
  // The folder the system's own configuration folders are in, where an administrator sets the
  // agents' layers above the user's ("/"); empty where none are read.
  virtual std::string system_root() const { return "/"; }
};

// The real process environment and account database.
std::shared_ptr<const Environment> process_environment();

inline constexpr std::string_view kResolveHomeFailed = "resolve user home directory";

// HOME (its bytes as given) when set and non-empty, else the account database's home; "resolve
// user home directory" when neither gives a path.
std::expected<std::filesystem::path, std::string> resolve_home(const Environment& env);

struct AgentPaths {
  std::filesystem::path primary;
  std::optional<std::filesystem::path> auth;  // Codex's auth.json only
  std::optional<Variable> variable;           // the variable that placed them, when set
};

// Each takes the home directory and the variable's value (empty = unset), used unchanged.
AgentPaths claude_paths(const std::filesystem::path& home, std::string_view claude_config_dir);
AgentPaths codex_paths(const std::filesystem::path& home, std::string_view codex_home);
// OPENCODE_CONFIG's file when set; else opencode.json, or opencode.jsonc when only that one is a
// regular file, in the folder "opencode" of XDG_CONFIG_HOME (`xdg_config_home`, counted only when
// it is an absolute path), else of ~/.config.
AgentPaths opencode_paths(const std::filesystem::path& home, std::string_view opencode_config,
                          std::string_view xdg_config_home);
// opencode's global folder: "opencode" in XDG_CONFIG_HOME when that is an absolute path, else in
// ~/.config.
std::filesystem::path opencode_global_folder(const std::filesystem::path& home,
                                             std::string_view xdg_config_home);

// The rule a variable that places an agent's file (CLAUDE_CONFIG_DIR, CODEX_HOME,
// OPENCODE_CONFIG) breaks when its value is not an absolute path ("codex", "./x", "~/x": nothing
// expands "~", and a relative path would be taken from wherever the manager runs), in the error's
// details as "/env/<name>=<value>". The engine's message names the variable; the manager's answer
// says it for any.
inline constexpr std::string_view kAbsoluteVariableRule = "absolute_agent_variable";
inline constexpr std::string_view kRelativeVariableMessage =
    "Agent configuration variable must be an absolute path; nothing was written";

// Refuses the agent whose file a variable set to anything but an absolute path placed:
// CONFIG_INVALID "<name> must be an absolute path; nothing was written" with
// `kAbsoluteVariableRule`. Every path of that agent is then relative, so a write or a render
// names none of its files before this has passed.
std::expected<void, OperationError> absolute_variable(const State& state);

// The path as UTF-8 text; each byte that is not part of a well-formed sequence becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when the final component's text after its last dot is exactly "jsonc".
bool has_jsonc_extension(const std::filesystem::path& path);

// --- Reading -----------------------------------------------------------------------------------

inline constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// The error of a file over kMaxConfigBytes: "configuration file is too large".
std::error_code config_too_large_error();

// The bytes of a file (symbolic links followed), at most kMaxConfigBytes; an open or read
// failure is returned as the system reported it.
std::expected<std::string, std::error_code> read_config(const std::filesystem::path& path,
                                                        fs::Os& os);
// The same in a buffer that is wiped when released (the file may hold an API key), with the
// system calls made through `os`.
std::expected<secret::Bytes, std::error_code> read_config_bytes(const std::filesystem::path& path,
                                                                fs::Os& os);

// `read_config` with its failure as a recovery reason: oversized for a file over the cap,
// unreadable for every other failure.
std::expected<std::string, RecoveryReason> read_recovery_config(const std::filesystem::path& path,
                                                                fs::Os& os);

// One JSON value of an agent's own file: the last of a repeated member wins, at most 127 nested
// arrays and objects, only whitespace after the value. Nothing for anything malformed.
std::optional<json::Value> decode_json_value(std::string_view bytes);

// `decode_json_value` after dropping a leading UTF-8 byte-order mark; nothing unless the value
// is an object.
std::optional<json::Value> decode_object(std::string_view bytes);

// `decode_object` with its failure as a recovery reason: syntax_invalid when nothing was read,
// unsupported_structure for a value that is not an object.
std::expected<json::Value, RecoveryReason> decode_recovery_object(std::string_view bytes);

// The bytes of a JSONC text with its comments removed (without leaving a space) and every comma
// dropped that only whitespace and comments separate from a closing bracket or brace; nothing
// when a string or a block comment is left open.
std::optional<std::string> strip_jsonc(std::string_view bytes);

}  // namespace quorlane::agent
