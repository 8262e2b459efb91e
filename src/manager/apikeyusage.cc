/*
 * Turns the JSON body of a usage answer into a Snapshot, or refuses it with one fixed error
 * whatever the cause. parse walks the members of the root object in body order, and read_entry
 * decodes the known ones into a Parsed, whose optionals record what has been seen. Required and
 * mutually exclusive parts are checked only after that walk, so the order of keys in the body does
 * not matter. Snake case and camel case spellings of the summary and the model rows lead to the
 * same result.
 */
#include "manager/apikeyusage.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <limits>

#include "common/json.h"
#include "common/time.h"
#include "common/utf8.h"
#include "manager/modelcatalog.h"

namespace quorlane::manager::apikeyusage {
namespace {

// Indexed by the numeric value of Period in both directions, so the order must follow the enum:
// "7d" is at index 3 and Period::D7 is 3. Reordering one side alone would silently map tokens to
// the wrong period.
constexpr std::array<std::string_view, 8> kPeriodTokens = {"1h",    "12h",       "24h",       "7d",
                                                           "30d",   "today",     "this_week", "this_month"};

using Refused = std::unexpected<errors::FixedError>;
Refused refused() { return std::unexpected(kInvalid); }

template <class T>
using Read = std::expected<T, errors::FixedError>;

// Null counts as a scalar here, so a null field gets past scalar_object and is left to the reader
// of that field to accept or refuse.
bool is_scalar(const json::Value& v) { return !v.is_array() && !v.is_object(); }

// The parsed time is thrown away: callers store the text itself, so a timestamp keeps the exact
// form it had in the body.
bool is_timestamp(const json::Value& v) {
  return v.is_string() && !v.as_string().empty() && time::parse_rfc3339(v.as_string()).has_value();
}

// An object whose keys obey the key rule and whose values are all scalars.
Read<const json::Value*> scalar_object(const json::Value& v) {
  if (!v.is_object()) return refused();
  std::set<std::string, std::less<>> seen;
  for (const json::Member& m : v.as_object()) {
    // Once this has passed for every member, no key repeats, so a later find on the object has at
    // most one match to return.
    if (!seen_field(seen, m.key) || !is_scalar(m.value)) return refused();
  }
  // Points at the caller's own value, not a copy, so it must not outlive the parsed document.
  return &v;
}

Read<std::int64_t> required_count(const json::Value& object, std::string_view field) {
  const json::Value* v = object.find(field);
  if (v == nullptr || !v->is_number() || !v->is_integer()) return refused();
  auto n = v->to_u64();
  // The bound keeps the cast below from turning negative: 9223372036854775807 is accepted and
  // 9223372036854775808 is refused.
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refused();
  return static_cast<std::int64_t>(*n);
}

Read<double> decode_amount(const json::Value& v) {
  if (!v.is_number()) return refused();
  auto d = v.to_double();
  // Zero is accepted. The finite test is needed beside the sign test because a NaN compares false
  // with 0 and would otherwise pass.
  if (!d || !std::isfinite(*d) || *d < 0) return refused();
  return *d;
}

Read<double> required_amount(const json::Value& object, std::string_view field) {
  const json::Value* v = object.find(field);
  if (v == nullptr) return refused();
  return decode_amount(*v);
}

Read<double> required_positive_amount(const json::Value& object) {
  auto limit = required_amount(object, "limit");
  // required_amount lets zero through, so the stricter rule is applied here; an error it returned
  // is passed on as it is.
  if (limit && !(*limit > 0)) return refused();
  return limit;
}

// `camel` selects the spelling of the two token fields only; "requests" and "cost" are the same in
// both. An object that uses the other spelling lacks a required field and is refused, while extra
// scalar fields are ignored.
Read<Summary> decode_summary(const json::Value& value, bool camel) {
  auto object = scalar_object(value);
  if (!object) return std::unexpected(object.error());
  auto requests = required_count(**object, "requests");
  auto prompt = required_count(**object, camel ? "promptTokens" : "prompt_tokens");
  auto completion = required_count(**object, camel ? "completionTokens" : "completion_tokens");
  auto cost = required_amount(**object, "cost");
  if (!requests || !prompt || !completion || !cost) return refused();
  return Summary{*requests, *prompt, *completion, *cost};
}

Read<Model> decode_model(const json::Value& row, bool camel) {
  const json::Value* model = row.find("model");
  if (model == nullptr || !model->is_string() || !valid_id(model->as_string())) return refused();
  // The counts sit in the same row as the model id, so the whole row is handed over and "model" is
  // just an extra key there.
  auto counts = decode_summary(row, camel);
  if (!counts) return std::unexpected(counts.error());
  return Model{model->as_string(), counts->requests, counts->prompt_tokens, counts->completion_tokens,
               counts->cost};
}

Read<std::vector<Model>> decode_models(const json::Value& value, bool camel) {
  // An empty array is accepted and gives no rows; 64 rows pass and 65 are refused.
  if (!value.is_array() || value.as_array().size() > kMaxModelRows) return refused();
  // Runs before any decoding because decode_model looks up "model" before its own key check, which
  // happens inside decode_summary.
  for (const json::Value& row : value.as_array()) {
    if (!scalar_object(row)) return refused();
  }
  std::vector<Model> rows;
  for (const json::Value& row : value.as_array()) {
    auto model = decode_model(row, camel);
    if (!model) return std::unexpected(model.error());
    rows.push_back(std::move(*model));
  }
  return rows;
}

Read<Quota> decode_quota(const json::Value& value) {
  auto object = scalar_object(value);
  if (!object) return std::unexpected(object.error());
  const json::Value& o = **object;
  Quota q;
  auto used = required_amount(o, "used");
  if (!used) return refused();
  q.used = *used;
  const json::Value* unit = o.find("unit");
  if (unit == nullptr || !unit->is_string()) return refused();
  if (unit->as_string() == "usd") {
    q.unit = QuotaUnit::Usd;
  } else if (unit->as_string() == "tokens") {
    q.unit = QuotaUnit::Tokens;
  } else if (unit->as_string() == "requests") {
    q.unit = QuotaUnit::Requests;
  } else {
    return refused();
  }
  // Absent and null both leave the limit unset, which stays distinct from a limit of 0.
  if (const json::Value* limit = o.find("limit"); limit != nullptr && !limit->is_null()) {
    auto amount = decode_amount(*limit);
    if (!amount) return refused();
    q.limit = *amount;
  }
  if (const json::Value* resets = o.find("resets_at"); resets != nullptr && !resets->is_null()) {
    if (!is_timestamp(*resets)) return refused();
    q.resets_at = resets->as_string();
  }
  return q;
}

// Stricter than decode_quota: the limit and the reset time are required here, and null does not
// stand in for either.
Read<ProviderQuota> decode_provider_quota(const json::Value& value) {
  auto object = scalar_object(value);
  if (!object) return std::unexpected(object.error());
  const json::Value& o = **object;
  ProviderQuota q;
  const json::Value* provider = o.find("provider");
  if (provider == nullptr || !provider->is_string() || !valid_id(provider->as_string())) return refused();
  q.provider = provider->as_string();
  const json::Value* period = o.find("period");
  if (period == nullptr || !period->is_string()) return refused();
  if (period->as_string() == "day") {
    q.period = QuotaPeriod::Day;
  } else if (period->as_string() == "week") {
    q.period = QuotaPeriod::Week;
  } else if (period->as_string() == "month") {
    q.period = QuotaPeriod::Month;
  } else {
    return refused();
  }
  auto used = required_amount(o, "used");
  auto limit = required_positive_amount(o);
  if (!used || !limit) return refused();
  q.used = *used;
  q.limit = *limit;
  const json::Value* unit = o.find("unit");
  // The unit is checked but not stored, since ProviderQuota has no field for it.
  if (unit == nullptr || !unit->is_string() || unit->as_string() != "usd") return refused();
  const json::Value* resets = o.find("resets_at");
  if (resets == nullptr || !is_timestamp(*resets)) return refused();
  q.resets_at = resets->as_string();
  return q;
}

// Collects what the walk has found so far. An empty optional means the part was not set, which a
// zero-filled Summary could not tell. `quotas` needs no such mark: an absent key, null and an
// empty array all end as an empty list.
struct Parsed {
  std::optional<Period> period;
  std::optional<std::string> window_end;
  std::optional<std::string> as_of;
  std::optional<Summary> summary;
  std::optional<std::vector<Model>> rows;
  std::optional<Quota> quota;
  std::vector<ProviderQuota> quotas;
};

// Decodes one root member into its slot in `p`. The caller has already refused repeated keys, so
// only two spellings of the same part can compete for a slot.
Read<void> read_entry(Parsed& p, std::string_view key, const json::Value& value) {
  if (key == "period") {
    if (value.is_string()) {
      p.period = parse_period(value.as_string());
      if (!p.period) return refused();
      return {};
    }
    if (!value.is_object()) return refused();
    std::set<std::string, std::less<>> seen;
    // scalar_object is not used for this window form, so members other than "end" may hold arrays
    // or objects; their keys are checked but their values are not read.
    for (const json::Member& m : value.as_object()) {
      if (!seen_field(seen, m.key)) return refused();
      if (m.key == "end") {
        if (!is_timestamp(m.value)) return refused();
        p.window_end = m.value.as_string();
      }
    }
    if (!p.window_end) return refused();
    return {};
  }
  if (key == "as_of") {
    if (!is_timestamp(value)) return refused();
    p.as_of = value.as_string();
    return {};
  }
  if (key == "summary" || key == "total") {
    // "summary" and "total" are different keys to seen_field, so a body with both is caught here.
    // The model rows have the same guard, but "summary" together with "byModel" is accepted.
    if (p.summary) return refused();
    auto summary = decode_summary(value, key == "total");
    if (!summary) return std::unexpected(summary.error());
    p.summary = *summary;
    return {};
  }
  if (key == "by_model" || key == "byModel") {
    if (p.rows) return refused();
    auto rows = decode_models(value, key == "byModel");
    if (!rows) return std::unexpected(rows.error());
    p.rows = std::move(*rows);
    return {};
  }
  if (key == "quota") {
    if (value.is_null()) return {};
    auto quota = decode_quota(value);
    if (!quota) return std::unexpected(quota.error());
    p.quota = std::move(*quota);
    return {};
  }
  if (key == "quotas") {
    if (value.is_null()) return {};
    if (!value.is_array() || value.as_array().size() > kMaxProviderQuotas) return refused();
    for (const json::Value& row : value.as_array()) {
      auto quota = decode_provider_quota(row);
      if (!quota) return std::unexpected(quota.error());
      p.quotas.push_back(std::move(*quota));
    }
    return {};
  }
  return {};  // any other key: skipped unread
}

}  // namespace

std::optional<Period> parse_period(std::string_view token) {
  for (std::size_t i = 0; i < kPeriodTokens.size(); ++i) {
    if (kPeriodTokens[i] == token) return static_cast<Period>(i);
  }
  return std::nullopt;
}

std::string_view period_token(Period period) { return kPeriodTokens[static_cast<std::size_t>(period)]; }

std::string_view unit_name(QuotaUnit unit) {
  // Indexed by the value of QuotaUnit, so the order must follow that enum.
  static constexpr std::array<std::string_view, 3> kNames = {"usd", "tokens", "requests"};
  return kNames[static_cast<std::size_t>(unit)];
}

std::string_view quota_period_name(QuotaPeriod period) {
  static constexpr std::array<std::string_view, 3> kNames = {"day", "week", "month"};
  return kNames[static_cast<std::size_t>(period)];
}

// Compares whole names, not parts: "Access-Token" folds to "accesstoken" and matches, while
// "prompt_tokens" folds to "prompttokens" and does not. A substring test would refuse the token
// counts that the parser needs.
bool sensitive_field(std::string_view key) {
  std::string stripped;
  stripped.reserve(key.size());
  for (char c : key) {
    if (c != '-' && c != '_') stripped.push_back(c);
  }
  std::string folded;
  // The root locale keeps the result the same on every machine; under Turkish rules the "I" of
  // "API_KEY" would become a dotless letter and the name would not match.
  icu::UnicodeString::fromUTF8(icu::StringPiece(stripped.data(), static_cast<std::int32_t>(stripped.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(folded);
  static constexpr std::array<std::string_view, 10> kSensitive = {
      "key",    "token",      "apikey",      "secret",       "bearer",
      "password", "credential", "accesstoken", "clientsecret", "authorization"};
  for (std::string_view s : kSensitive) {
    if (folded == s) return true;
  }
  return false;
}

bool seen_field(std::set<std::string, std::less<>>& seen, std::string_view key) {
  // Tested before the insertion, so a refused empty or sensitive key leaves `seen` unchanged.
  if (key.empty() || sensitive_field(key)) return false;
  return seen.emplace(key).second;
}

bool valid_id(std::string_view id) { return modelcatalog::valid_id(id); }

std::expected<Snapshot, errors::FixedError> parse(std::string_view body, Period requested) {
  if (!utf8::valid(body)) return refused();
  json::ReadOptions options;
  options.duplicates = json::Duplicates::Keep;  // repeats are refused where the parser reads
  auto root = json::parse(body, options);
  if (!root || !root->is_object()) return refused();

  Parsed p;
  std::set<std::string, std::less<>> seen;
  for (const json::Member& m : root->as_object()) {
    // "apiKey" folds to a sensitive name, so seen_field would refuse it. It is therefore handled
    // first and put into `seen` by hand, which still refuses a second one.
    if (m.key == "apiKey") {
      // Read under the key rule, then dropped.
      if (!seen.emplace(m.key).second || !scalar_object(m.value)) return refused();
      continue;
    }
    if (!seen_field(seen, m.key)) return refused();
    if (auto ok = read_entry(p, m.key, m.value); !ok) return std::unexpected(ok.error());
  }

  // "period" can occur only once, so at most one of its two forms is set here, and one of them is
  // required.
  if (!p.period && !p.window_end) return refused();
  // The end of the window serves as the snapshot's time, so a separate "as_of" beside it is
  // refused as a second source.
  if (p.window_end && p.as_of) return refused();
  if (!p.summary || !p.rows) return refused();
  // Only the token form can be compared with the request; a window object carries no token, and
  // the snapshot then takes the requested period.
  if (p.period && *p.period != requested) return refused();

  Snapshot s;
  s.period = requested;
  // Ends up empty only when the period was a token and the body had no "as_of".
  s.as_of = p.as_of ? *p.as_of : p.window_end.value_or("");
  s.summary = *p.summary;
  s.by_model = std::move(*p.rows);
  s.quota = std::move(p.quota);
  s.quotas = std::move(p.quotas);
  return s;
}

}  // namespace quorlane::manager::apikeyusage
