/*
 * Holds the error a command reports: a stable code and message, with optional validation details,
 * stage and reason. Factories create the common cases and the chained with_ calls add context,
 * either in place on a temporary or on a copy of a named error. Validation details pass a filter
 * before they are stored. The result leaves as short text, as JSON or as a fuller diagnostic line,
 * and these differ in what they include.
 */
#include "contract/error.h"

#include <fmt/format.h>

#include <utility>

#include "common/utf8.h"

namespace quorlane::contract::error {

namespace {

// Counted in bytes, so a path of non-ASCII characters reaches the limit sooner.
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxRuleBytes = 64;

// The ranges are C0, then DEL together with C1.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool path_accepted(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/') return false;
  for (std::size_t pos = 0; pos < path.size();) {
    auto d = utf8::decode(path, pos);
    // Malformed UTF-8 is refused here too, so an accepted path can go into JSON or a log line as
    // it is.
    if (!d || is_control(d->code_point)) return false;
    pos += d->length;
  }
  return true;
}

bool rule_accepted(std::string_view rule) {
  if (rule.empty() || rule.size() > kMaxRuleBytes) return false;
  for (char c : rule) {
    // "max_length" passes; "Max-Length" fails on its capitals and its hyphen.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace

bool accepts_validation_details(std::string_view path, std::string_view rule,
                                std::optional<std::string_view> other) {
  // One bad part refuses the whole set; an absent `other` is fine.
  return path_accepted(path) && rule_accepted(rule) && (!other || path_accepted(*other));
}

CommandError::CommandError(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)) {}

CommandError CommandError::manager_failed() {
  CommandError e("MANAGER_FAILED", "the manager is unavailable; restart the desktop application");
  // The flag is set directly because as_recoverable() works only on a temporary, and `e` has a
  // name.
  e.recoverable_ = true;
  return e;
}

CommandError CommandError::as_recoverable() && {
  // Changes this object and moves it out, so a named error needs std::move and must not be used
  // afterwards.
  recoverable_ = true;
  return std::move(*this);
}

CommandError CommandError::credential_io() {
  return {"CREDENTIAL_IO_ERROR", "credential file operation failed"};
}

CommandError CommandError::credential_invalid() {
  return {"CREDENTIAL_INVALID", "credential file is malformed; save the credential again"};
}

CommandError CommandError::credential_not_found() {
  return {"CREDENTIAL_NOT_FOUND", "credential is not configured"};
}

CommandError CommandError::credential_lock_timeout() {
  return {"CREDENTIAL_LOCK_TIMEOUT", "another credential operation is in progress"};
}

CommandError CommandError::model_config_invalid(std::string_view path, std::string_view rule) {
  // A path or rule that the filter refuses still gives this error, only without details.
  return CommandError("MODEL_CONFIG_INVALID", "Agent model configuration is invalid")
      .with_validation_details(path, rule);
}

CommandError CommandError::with_stage(std::string_view stage) && {
  stage_ = std::string(stage);
  return std::move(*this);
}

CommandError CommandError::with_stage(std::string_view stage) const& {
  // The copy is a temporary, so this picks the && overload and does not call itself; the original
  // stays unchanged.
  return CommandError(*this).with_stage(stage);
}

CommandError CommandError::with_validation_details(std::string_view path, std::string_view rule,
                                                   std::optional<std::string_view> other) && {
  // Refused details are dropped without a sign, and details set earlier stay as they were.
  if (accepts_validation_details(path, rule, other)) {
    details_ = ErrorDetails{std::string(path), std::string(rule),
                            other ? std::optional<std::string>(*other) : std::nullopt};
  }
  return std::move(*this);
}

CommandError CommandError::with_validation_details(std::string_view path, std::string_view rule,
                                                   std::optional<std::string_view> other) const& {
  return CommandError(*this).with_validation_details(path, rule, other);
}

CommandError CommandError::with_reason(std::string_view code, std::string_view text) && {
  // Unlike validation details, the reason is stored unchecked, and both parts replace earlier
  // ones.
  reason_code_ = std::string(code);
  reason_ = std::string(text);
  return std::move(*this);
}

// Stage, details and reason are left out; diagnostic() has them.
std::string CommandError::text() const { return code_ + ": " + message_; }

json::Value CommandError::to_json() const {
  // Members are added in ascending key order.
  json::Object obj;
  obj.push_back({"code", json::Value(code_)});
  // Optional members are omitted when unset, not written as null. The recoverable flag is not
  // written at all, so a reader of the JSON cannot see it.
  if (details_) {
    json::Object details;
    if (details_->other) details.push_back({"other", json::Value(*details_->other)});
    details.push_back({"path", json::Value(details_->path)});
    details.push_back({"rule", json::Value(details_->rule)});
    obj.push_back({"details", json::Value(std::move(details))});
  }
  obj.push_back({"message", json::Value(message_)});
  // An empty reason counts as none. "reason" sorts before "reason_code" because it is a prefix of
  // it.
  if (!reason_.empty()) obj.push_back({"reason", json::Value(reason_)});
  if (!reason_code_.empty()) obj.push_back({"reason_code", json::Value(reason_code_)});
  if (stage_) obj.push_back({"stage", json::Value(*stage_)});
  return json::Value(std::move(obj));
}

std::string CommandError::diagnostic() const {
  // Doubled braces are fmt's escape for literal ones, so this yields {path="/a", rule="b"}, with
  // `other` added only when present.
  std::string details =
      details_ ? fmt::format("{{path={}, rule={}{}}}", quoted(details_->path),
                             quoted(details_->rule),
                             details_->other ? ", other=" + quoted(*details_->other) : "")
               : "none";
  // Either part being set prints both, so a code without text shows an empty quoted reason.
  const std::string reason = reason_.empty() && reason_code_.empty()
                                 ? std::string()
                                 : fmt::format(", reason={}, reason_code={}", quoted(reason_), quoted(reason_code_));
  return fmt::format("CommandError{{code={}, message={}, details={}, stage={}{}, recoverable={}}}",
                     quoted(code_), quoted(message_), details,
                     stage_ ? quoted(*stage_) : std::string("none"), reason, recoverable_);
}

}  // namespace quorlane::contract::error
