// The usage body parser: an accepted body yields a snapshot of the requested period whose rows,
// counts, amounts, ids and timestamps all keep their rules; a refusal is always the one fixed
// error, which says nothing of the body.
#include <cmath>

#include "common/time.h"
#include "fuzz.h"
#include "manager/apikeyusage.h"

namespace quorlane::fuzz {

void usage_body(std::string_view input) {
  constexpr std::string_view kName = "usage_body";
  namespace usage = manager::apikeyusage;
  auto amount_ok = [](double d) { return std::isfinite(d) && !(d < 0); };
  for (usage::Period period : {usage::Period::D7, usage::Period::ThisMonth}) {
    auto s = usage::parse(input, period);
    if (!s) {
      require(s.error() == usage::kInvalid, kName, "a refusal other than the fixed error", input);
      continue;
    }
    require(s->period == period, kName, "the snapshot's period is not the requested one", input);
    require(s->as_of.empty() || time::parse_rfc3339(s->as_of).has_value(), kName, "a bad as-of text", input);
    require(s->summary.requests >= 0 && s->summary.prompt_tokens >= 0 && s->summary.completion_tokens >= 0 &&
                amount_ok(s->summary.cost),
            kName, "a bad summary", input);
    require(s->by_model.size() <= usage::kMaxModelRows && s->quotas.size() <= usage::kMaxProviderQuotas, kName,
            "too many rows", input);
    for (const usage::Model& m : s->by_model) {
      require(usage::valid_id(m.model) && m.requests >= 0 && m.prompt_tokens >= 0 && m.completion_tokens >= 0 &&
                  amount_ok(m.cost),
              kName, "a bad model row", input);
    }
    if (s->quota) {
      require(amount_ok(s->quota->used) && (!s->quota->limit || amount_ok(*s->quota->limit)) &&
                  (s->quota->resets_at.empty() || time::parse_rfc3339(s->quota->resets_at)),
              kName, "a bad quota", input);
    }
    for (const usage::ProviderQuota& q : s->quotas) {
      require(usage::valid_id(q.provider) && amount_ok(q.used) && std::isfinite(q.limit) && q.limit > 0 &&
                  time::parse_rfc3339(q.resets_at),
              kName, "a bad provider quota", input);
    }
  }
}

}  // namespace quorlane::fuzz
