#pragma once
// The usage body parser: the relay's answer to GET "/v1/usage" for one API key and one period,
// accepted or refused as a whole. A refusal says nothing of the body.
//
// Every key of every object the parser reads must be non-empty, not name a secret and not repeat
// within its object; keys inside values that are skipped unread are not looked at.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manager/errors.h"

namespace quorlane::manager::apikeyusage {

enum class Period : std::uint8_t { H1, H12, H24, D7, D30, Today, ThisWeek, ThisMonth };

// Exact match of a token ("1h", "12h", "24h", "7d", "30d", "today", "this_week", "this_month").
std::optional<Period> parse_period(std::string_view token);
std::string_view period_token(Period period);

enum class QuotaUnit : std::uint8_t { Usd, Tokens, Requests };
enum class QuotaPeriod : std::uint8_t { Day, Week, Month };

std::string_view unit_name(QuotaUnit unit);
std::string_view quota_period_name(QuotaPeriod period);

struct Summary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Model {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Quota {
  double used = 0;
  QuotaUnit unit = QuotaUnit::Usd;
  std::optional<double> limit;  // zero allowed
  std::string resets_at;        // RFC 3339 as given, or empty
  friend bool operator==(const Quota&, const Quota&) = default;
};

struct ProviderQuota {
  std::string provider;
  QuotaPeriod period = QuotaPeriod::Day;
  double used = 0;
  double limit = 0;  // above 0; the unit is always "usd"
  std::string resets_at;
  friend bool operator==(const ProviderQuota&, const ProviderQuota&) = default;
};

inline constexpr std::size_t kMaxModelRows = 64;
inline constexpr std::size_t kMaxProviderQuotas = 32;

struct Snapshot {
  Period period = Period::D7;  // always the requested one
  std::string as_of;           // RFC 3339 as given, or empty
  Summary summary;
  std::vector<Model> by_model;
  std::optional<Quota> quota;
  std::vector<ProviderQuota> quotas;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// USAGE_RESPONSE_INVALID "usage response is invalid".
inline constexpr errors::FixedError kInvalid{contract::protocol::ErrorCode::UsageResponseInvalid,
                                             "usage response is invalid"};

std::expected<Snapshot, errors::FixedError> parse(std::string_view body, Period requested);

// Folded (every "-" and "_" removed, full Unicode lower-casing) equal to "key", "token",
// "apikey", "secret", "bearer", "password", "credential", "accesstoken", "clientsecret" or
// "authorization".
bool sensitive_field(std::string_view key);

// True, and the key added to `seen`, when the key is non-empty, not sensitive and new.
bool seen_field(std::set<std::string, std::less<>>& seen, std::string_view key);

// The model ids' rule (see modelcatalog::valid_id).
bool valid_id(std::string_view id);

}  // namespace quorlane::manager::apikeyusage
