/*
 * Answers the page's requests about the API key by turning store and manager results into JSON.
 * The functions taking an AppState do the work; those taking a Context pick the state and
 * arguments out of the dispatcher's call and forward to them, the overload being chosen by
 * argument type. A save or delete changes the store first, and only on success logs the change and
 * refreshes what depends on the key. Usage passes through a period check, the key store, the
 * manager and valid_usage_snapshot before it is returned.
 */
#include "desktop/commands/credential_commands.h"

#include "desktop/commands/bodies.h"
#include "desktop/commands/workbench_commands.h"

#include <array>
#include <cmath>

#include "common/time.h"
#include "common/utf8.h"
#include "desktop/client/credential.h"
#include "desktop/shell/app.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::commands {
namespace {

constexpr std::array<std::string_view, 8> kPeriods = {"1h",  "12h",   "24h",       "7d",
                                                      "30d", "today", "this_week", "this_month"};
// A snapshot with 32 provider quotas passes; one with 33 is refused whole, not shortened.
constexpr std::size_t kMaxProviderQuotas = 32;

CommandError usage_invalid() { return CommandError("USAGE_RESPONSE_INVALID", "usage response is invalid"); }

// Finite and not negative; minus zero counts as zero.
bool amount(double value) { return std::isfinite(value) && value >= 0; }

bool counts(std::int64_t requests, std::int64_t prompt, std::int64_t completion) {
  return requests >= 0 && prompt >= 0 && completion >= 0;
}

bool rfc3339(std::string_view text) { return time::parse_rfc3339(text).has_value(); }

// A default summary written through the same schema as a real one, so the page reads one shape
// whether or not a key exists.
json::Value absent_summary() { return CredentialSummary::json_schema().write(CredentialSummary{}); }

// Both words go into the log record as they are, so the key itself must not be passed in.
void record_change(std::string_view stage, std::string_view result) {
  app_log::record({.level = "info",
                   .event = "credential.changed",
                   .component = "credential",
                   .outcome = "success",
                   .stage = stage,
                   .detail = {{"result", result}},
                   .flush = true});
}

}  // namespace

std::expected<std::string_view, CommandError> normalize_usage_period(std::string_view period) {
  for (std::string_view p : kPeriods) {
    // Returns the table's own literal, not the argument, so the view stays valid after the
    // caller's text is gone.
    if (p == period) return p;
  }
  return std::unexpected(CommandError("INVALID_PARAMS", "usage period is invalid"));
}

bool valid_usage_snapshot(const APIKeyUsage& u) {
  const auto& s = u.summary;
  if (!counts(s.requests, s.prompt_tokens, s.completion_tokens) || !amount(s.cost)) return false;
  for (const auto& row : u.by_model) {
    if (row.model.empty() || !counts(row.requests, row.prompt_tokens, row.completion_tokens) || !amount(row.cost)) {
      return false;
    }
  }
  // An empty time is accepted here and for the overall quota's reset, but the provider quotas
  // below must carry one.
  if (!u.as_of.empty() && !rfc3339(u.as_of)) return false;
  if (u.quota) {
    const auto& q = *u.quota;
    if (q.unit != "requests" && q.unit != "tokens" && q.unit != "usd") return false;
    if (!amount(q.used) || (q.limit && !amount(*q.limit))) return false;
    if (!q.resets_at.empty() && !rfc3339(q.resets_at)) return false;
  }
  if (u.quotas.size() > kMaxProviderQuotas) return false;
  for (const auto& q : u.quotas) {
    if (q.provider.empty() || (q.period != "month" && q.period != "week" && q.period != "day")) return false;
    // A provider limit must be above zero, while the overall limit may be absent or zero.
    if (!amount(q.used) || !std::isfinite(q.limit) || !(q.limit > 0) || q.unit != "usd") return false;
    if (!rfc3339(q.resets_at)) return false;
  }
  return true;
}

CommandResult get_credential(const shell::AppState& state) {
  auto summary = state.credentials->read_summary();
  if (!summary) {
    // Having no saved key is an ordinary answer, not a failure; other store errors reach the page
    // as errors.
    if (summary.error().kind == CredentialError::Kind::NotFound) return absent_summary();
    return std::unexpected(summary.error().to_command_error());
  }
  return CredentialSummary::json_schema().write(*summary);
}

CommandResult save_credential(const shell::AppState& state, secret::SecretString api_key) {
  std::string trimmed(utf8::trim_white_space(api_key.view()));
  secret::SecretString key(std::move(trimmed));
  // Moving a short string can copy its characters instead of handing over a buffer, so the source
  // is wiped as well; the untrimmed parameter is then replaced by an empty secret.
  secret::wipe(trimmed);
  api_key = secret::SecretString();
  // The size is tested after trimming, so a key made of blanks alone counts as empty.
  if (key.empty() || key.size() > credential::kMaxKeyBytes) {
    return std::unexpected(CommandError::credential_invalid());
  }
  auto summary = state.credentials->write(std::move(key));
  if (!summary) return std::unexpected(summary.error().to_command_error());
  record_change("save", "saved");
  // The workbench's model lists follow the key.
  refresh_after_credential_change(state);
  return CredentialSummary::json_schema().write(*summary);
}

CommandResult delete_credential(const shell::AppState& state) {
  if (auto removed = state.credentials->remove(); !removed) {
    return std::unexpected(removed.error().to_command_error());
  }
  record_change("delete", "deleted");
  refresh_after_credential_change(state);
  return absent_summary();
}

CommandResult apikey_usage(const shell::AppState& state, std::string_view requested) {
  const std::string period(requested);
  auto normalized = normalize_usage_period(period);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto key = state.credentials->use();
  if (!key) return std::unexpected(key.error().to_command_error());
  json::Object params{{"owner", json::Value("desktop")}, {"period", json::Value(*normalized)}};
  ManagerClient manager = state.manager;
  auto usage = manager.call_with_key<APIKeyUsage>("apikey.usage", std::move(*key), std::move(params));
  if (!usage) return std::unexpected(std::move(usage.error()));
  // An answer for another period is refused like a malformed one: asking for 7d and getting 24h
  // yields USAGE_RESPONSE_INVALID.
  if (usage->period != period || !valid_usage_snapshot(*usage)) return std::unexpected(usage_invalid());
  app_log::record({.level = "info",
                   .event = "usage.fetched",
                   .component = "credential",
                   .outcome = "success",
                   .stage = "fetch",
                   .detail = {{"period", period}}});
  return APIKeyUsage::json_schema().write(*usage);
}

// --- The dispatcher's rows -------------------------------------------------------------------

Outcome get_credential(Context& ctx, const Args&) { return get_credential(*ctx.state); }

Outcome save_credential(Context& ctx, const Args& args) {
  return save_credential(*ctx.state, secret::SecretString(args.text("apiKey")));
}

Outcome delete_credential(Context& ctx, const Args&) { return delete_credential(*ctx.state); }

// The pointer from find is used unchecked because read_record has already refused a request
// without `period`.
Outcome apikey_usage(Context& ctx, const Args& args) {
  return apikey_usage(*ctx.state, args.record("request").find("period")->as_string());
}

}  // namespace quorlane::desktop::commands
