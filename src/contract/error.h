#pragma once
// The desktop's single error record: what every command of the web interface fails with.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorlane::contract::error {

// Where a validation failed: a slash-led pointer into the rejected document and the name of
// the violated rule; for a rule that judges the path beside a second place, that place.
struct ErrorDetails {
  std::string path;
  std::string rule;
  std::optional<std::string> other = std::nullopt;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};

// The test `CommandError::with_validation_details` applies: the path (and the other place, when
// given) is 1 to 1024 bytes of well-formed UTF-8, starts with '/', and holds no control character
// (below U+0020 or U+007F..U+009F); the rule is 1 to 64 bytes of [0-9a-z_].
bool accepts_validation_details(std::string_view path, std::string_view rule,
                                std::optional<std::string_view> other = std::nullopt);

class CommandError {
 public:
  // A plain error: no details, no stage, not recoverable.
  CommandError(std::string code, std::string message);

  static CommandError manager_failed();  // the only recoverable one
  static CommandError credential_io();
  static CommandError credential_invalid();
  static CommandError credential_not_found();
  static CommandError credential_lock_timeout();
  // Carries the details only when the pair passes `accepts_validation_details`.
  static CommandError model_config_invalid(std::string_view path, std::string_view rule);

  // Sets the stage (snake_case phase of the failed operation), replacing an earlier one.
  [[nodiscard]] CommandError with_stage(std::string_view stage) &&;
  [[nodiscard]] CommandError with_stage(std::string_view stage) const&;
  // Marks a failure of the session itself (lost, late, unusable output): the manager client
  // restarts the session once after one of these.
  [[nodiscard]] CommandError as_recoverable() &&;
  // Attaches the details when they are accepted, replacing earlier ones; refused details leave
  // the record as it was, silently.
  [[nodiscard]] CommandError with_validation_details(
      std::string_view path, std::string_view rule,
      std::optional<std::string_view> other = std::nullopt) &&;
  [[nodiscard]] CommandError with_validation_details(
      std::string_view path, std::string_view rule,
      std::optional<std::string_view> other = std::nullopt) const&;
  // Says why a save failed: `code` a cause the page words itself ("permission_denied", ...;
  // empty for others) and `text` the system's words for it. Both empty: no reason.
  [[nodiscard]] CommandError with_reason(std::string_view code, std::string_view text) &&;

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<ErrorDetails>& details() const { return details_; }
  const std::optional<std::string>& stage() const { return stage_; }
  const std::string& reason_code() const { return reason_code_; }
  const std::string& reason() const { return reason_; }
  bool recoverable() const { return recoverable_; }

  // "CODE: message"; details, stage and recoverable never show.
  std::string text() const;
  // {"code","details"?,"message","reason"?,"reason_code"?,"stage"?} with members in key order
  // (the details {"other"?,"path","rule"});
  // `recoverable` is never written. The shape in which the web interface receives a command
  // failure.
  json::Value to_json() const;
  // The fields by name (the reason only when there is one), for developers' logs.
  std::string diagnostic() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  std::string code_;
  std::string message_;
  std::optional<ErrorDetails> details_;
  std::optional<std::string> stage_;
  std::string reason_code_;
  std::string reason_;
  bool recoverable_ = false;
};

}  // namespace quorlane::contract::error

namespace quorlane::contract {
using error::CommandError;
}  // namespace quorlane::contract
