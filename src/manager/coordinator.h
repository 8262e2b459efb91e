#pragma once
// The trusted catalog coordinator: the one place that decides whether the router on the listen
// port may be given the API key. It discovers what is there, starts the desktop's router when
// none runs and a start is allowed, insists on the expected router of this deployment and
// protocol, binds a verified connection to it and sends the one request over that connection.
// Every call blocks its thread under the coordinator's own deadlines.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contract/protocol_records.h"
#include "manager/agent/trusted.h"
#include "manager/apikeyusage.h"
#include "manager/httpget.h"
#include "manager/trustedrouter.h"

namespace quorlane::manager::coordinator {

using contract::protocol::ProtocolError;

// Which router a catalog came from, and a catalog with the router it came from.
using Binding = agent::TrustedBinding;
using CatalogResult = agent::TrustedModels;

struct CoordinatorConfig {
  trustedrouter::Listener listener;
  std::string deployment_id;     // "halverine-production"
  std::string protocol_version;  // "4"
  trustedrouter::Channel channel;
  bool exclude_slash_model_ids = true;
  std::function<trustedrouter::Discovery()> discover;
  std::shared_ptr<trustedrouter::TrustedLifecycle> lifecycle;
  std::function<bool()> session_check;     // the desktop session is still verified
  std::function<bool()> start_permission;  // a start from "absent" is allowed now
  std::function<std::chrono::system_clock::time_point()> clock;  // default: the system clock
};

class Coordinator final : public agent::TrustedCatalog {
 public:
  explicit Coordinator(CoordinatorConfig config);

  // A router that may be given the key.
  std::expected<trustedrouter::Discovery, ProtocolError> establish(bool cli_owner,
                                                                  httpget::Deadline deadline) const;
  std::expected<CatalogResult, ProtocolError> fetch(bool cli_owner, std::string_view api_key,
                                                    httpget::Deadline deadline) const;
  Binding binding() const;

  // The trusted catalog: a catalog read gets 30 s whatever is left of the method's deadline,
  // a usage read 60 s.
  std::expected<CatalogResult, ProtocolError> fetch(std::string_view owner,
                                                    std::string_view api_key) const override;
  std::expected<apikeyusage::Snapshot, ProtocolError> fetch_usage(
      std::string_view owner, std::string_view period, std::string_view api_key) const override;
  std::expected<std::vector<std::string>, ProtocolError> revalidate(
      std::string_view owner, std::string_view api_key, const Binding& expected) const override;

 private:
  CoordinatorConfig config_;
};

// The usage window's path for `period` ending at `now`:
// "/v1/usage?period=<token>&start=<RFC 3339>&end=<RFC 3339>".
std::string usage_path(apikeyusage::Period period, std::chrono::system_clock::time_point now);

}  // namespace quorlane::manager::coordinator
