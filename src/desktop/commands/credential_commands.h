#pragma once
// The commands that work with the user's API key: whether one is saved (never the key itself),
// saving and deleting it, and the key's usage over a period, fetched through the manager and
// checked before the page sees it.
//
// Each body blocks (store lock, file writes, the manager call): run it off the main thread.

#include <expected>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "desktop/client/types.h"
#include "desktop/commands/result.h"

namespace quorlane::desktop::shell {
struct AppState;
}  // namespace quorlane::desktop::shell

namespace quorlane::desktop::commands {

// The eight period texts, matched exactly; INVALID_PARAMS "usage period is invalid" otherwise.
std::expected<std::string_view, CommandError> normalize_usage_period(std::string_view period);

// Whether a usage record is fit to show: counts not negative, amounts finite and not negative,
// times RFC 3339, the overall quota's unit known, at most 32 provider quotas each in dollars with
// a positive limit and a reset time.
bool valid_usage_snapshot(const APIKeyUsage& usage);

CommandResult get_credential(const shell::AppState& state);
// `api_key` is trimmed of Unicode white space; 1 to 16,384 bytes remain or CREDENTIAL_INVALID.
CommandResult save_credential(const shell::AppState& state, secret::SecretString api_key);
CommandResult delete_credential(const shell::AppState& state);
CommandResult apikey_usage(const shell::AppState& state, std::string_view period);

}  // namespace quorlane::desktop::commands
