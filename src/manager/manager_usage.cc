// "apikey.usage": the key's usage through the trusted router.

#include "common/secret.h"
#include "common/utf8.h"
#include "manager/agent/trusted.h"
#include "manager/apikeyusage.h"
#include "manager/manager_impl.h"

namespace quorlane::manager {
namespace {

namespace protocol = contract::protocol;
using errors::closed_error;
using protocol::ErrorCode;

// Inclusive, and counted in bytes.
constexpr std::size_t kMaxKeyBytes = 16'384;

}  // namespace

// A snapshot without an overall quota leaves the result's quota unset rather than zero, so the two
// can be told apart. Provider quotas and models keep the snapshot's order.
protocol::APIKeyUsageResult map_usage(const apikeyusage::Snapshot& s) {
  protocol::APIKeyUsageResult r;
  r.period = std::string(apikeyusage::period_token(s.period));
  r.as_of = s.as_of;
  r.summary = {s.summary.requests, s.summary.prompt_tokens, s.summary.completion_tokens, s.summary.cost};
  if (s.quota) {
    r.quota = protocol::APIKeyUsageQuota{s.quota->used, s.quota->limit,
                                         std::string(apikeyusage::unit_name(s.quota->unit)),
                                         s.quota->resets_at};
  }
  for (const auto& q : s.quotas) {
    // Provider quotas are given in "usd" throughout, while the overall quota above names its own
    // unit.
    r.quotas.push_back({q.provider, std::string(apikeyusage::quota_period_name(q.period)), q.used, q.limit,
                        "usd", q.resets_at});
  }
  for (const auto& m : s.by_model) {
    r.by_model.push_back({m.model, m.requests, m.prompt_tokens, m.completion_tokens, m.cost});
  }
  return r;
}

// The period is judged before the key, so a request with both wrong reports the period.
boost::asio::awaitable<Result> Manager::Impl::apikey_usage(Manager& m, const json::Value& params) {
  auto decoded = decode_params<protocol::APIKeyUsageParams>(params);
  if (!decoded) co_return std::unexpected(decoded.error());
  secret::Bytes key = secret::Bytes::adopt(std::move(decoded->api_key));
  // A moved-from string has unspecified contents and may still hold key bytes, so what is left is
  // wiped.
  secret::wipe(decoded->api_key);
  std::string_view period = utf8::trim_white_space(decoded->period);
  // An absent or all-blank period means D7. Other text must parse, and what is sent on is the
  // parsed period's own token, not the caller's spelling.
  std::optional<apikeyusage::Period> parsed =
      period.empty() ? std::optional(apikeyusage::Period::D7) : apikeyusage::parse_period(period);
  if (!parsed) co_return std::unexpected(closed_error(ErrorCode::InvalidParams, "usage period is invalid"));
  if (key.empty() || key.size() > kMaxKeyBytes) {
    co_return std::unexpected(closed_error(ErrorCode::InvalidParams, "bounded api_key is required"));
  }
  if (!m.parts_.trusted) co_return std::unexpected(closed_error(ErrorCode::UsageUnavailable, "usage is unavailable"));
  auto usage = m.parts_.trusted->fetch_usage(protocol::name(decoded->owner),
                                             apikeyusage::period_token(*parsed), key.view());
  if (!usage) co_return std::unexpected(usage.error());
  co_return protocol::APIKeyUsageResult::json_schema().write(map_usage(*usage));
}

}  // namespace quorlane::manager
