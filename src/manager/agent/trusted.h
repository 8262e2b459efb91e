#pragma once
// The trusted catalog: how the manager's agent and usage methods reach the router the manager
// trusts, to read its live model list and the API key's usage. The manager supplies the one
// implementation; this layer only names it. The usage snapshot is the manager's own record and
// stays opaque here.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "contract/protocol_records.h"

namespace quorlane::manager::apikeyusage {
struct Snapshot;
}

namespace quorlane::agent {

// One router: equal only when all four texts are.
struct TrustedBinding {
  std::string router_base_url;
  std::string api_base_url;  // the router base URL followed by "/v1"
  std::string deployment_id;
  std::string protocol_version;
  friend bool operator==(const TrustedBinding&, const TrustedBinding&) = default;
};

// The live model ids of the router that answered (distinct, ascending byte order) and its binding.
struct TrustedModels {
  std::vector<std::string> models;
  TrustedBinding binding;
};

using UsageSnapshot = manager::apikeyusage::Snapshot;

// The owner is "desktop" or "cli"; any other text fails first with INVALID_PARAMS "owner must be
// cli or desktop". Every call blocks its thread under the implementation's own deadlines.
class TrustedCatalog {
 public:
  virtual ~TrustedCatalog() = default;

  virtual std::expected<TrustedModels, contract::protocol::ProtocolError> fetch(
      std::string_view owner, std::string_view api_key) const = 0;
  virtual std::expected<UsageSnapshot, contract::protocol::ProtocolError> fetch_usage(
      std::string_view owner, std::string_view period, std::string_view api_key) const = 0;
  // A fresh read of the live model ids, only when the router trusted now and the router that
  // answered both have exactly `expected`; MODEL_CATALOG_STALE "trusted router identity changed"
  // otherwise.
  virtual std::expected<std::vector<std::string>, contract::protocol::ProtocolError> revalidate(
      std::string_view owner, std::string_view api_key, const TrustedBinding& expected) const = 0;
};

}  // namespace quorlane::agent
