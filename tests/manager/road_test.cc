// The real road: the trusted channel and the readers against the local router running in this
// process (its supervisor, a test device identity, per-user mutual TLS), forwarding to the
// sandbox relay and its model endpoints with their fault keys.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/time.h"
#include "manager/apikeyusage.h"
#include "manager/modelcatalog.h"
#include "manager/trustedrouter.h"
#include "router/fake_identity_source.h"
#include "router/supervisor.h"
#include "sandbox/relay.h"
#include "support/test_pki.h"
#include "support/sandbox_relay.h"
#include "support/time_factor.h"

namespace quorlane::manager {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using contract::protocol::ErrorCode;
using modelcatalog::CatalogError;
using trustedrouter::Listener;

// The one key given to the relay's accounts. CatalogFaults sends a key outside them and expects
// ModelAuthFailed.
constexpr std::string_view kKey = "sk-road-test-0123456789abcdef";

// Relay, router and identity are built once for the suite and shared by its tests through static
// pointers. The tests therefore also share the accounts' record of requests, and those that
// inspect it clear it first.
class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    key_ = new identity::DeviceKey(testing::make_key());
    device_ = new identity::IssuedCertificate(pki_->issue(*key_));
    // A shared pointer because the relay works with the same accounts object: the tests read from
    // it what reached the relay.
    accounts_ = new std::shared_ptr<sandbox::ModelAccounts>(
        std::make_shared<sandbox::ModelAccounts>(std::vector<std::string>{std::string(kKey)}));
    auto started = testing::start_test_relay(*pki_, *accounts_, 2);
    ASSERT_TRUE(started) << started.error().message;
    // The fixture takes ownership from the local result, which goes away with this function;
    // TearDownTestSuite deletes the server.
    relay_ = started->release();

    identity_ = new std::shared_ptr<testing::FakeIdentitySource>(std::make_shared<testing::FakeIdentitySource>());
    (*identity_)->set_identity({7, device_->serial, device_->certificate_pem, device_->chain_pem,
                                std::string(key_->private_key_pem.view())});
    router::SupervisorConfig c;
    // Port 0 lets the system choose, so the usable address is known only from what `start()`
    // returns.
    c.defaults.listen = "127.0.0.1:0";
    // The relay has to be running by now, since its port becomes part of the upstream address.
    c.defaults.upstream = "https://127.0.0.1:" + std::to_string(relay_->port());
    c.defaults.tls_min = "tls1.2";
    // The identity source must already hold its device certificate and key here. The root comes
    // from the same TestPki that the relay was started with.
    c.tls = router::TlsMaterials::from_identity(*identity_, pki_->server().root_pem);
    c.build = router::BuildInfo::make("0.6.1", "abc1234", "2026-05-01T08:30:00Z", "halverine-production");
    c.build.per_user_mtls = true;
    router_ = new router::RouterSupervisor(router::RouterSupervisor::spawn(std::move(c)));
    auto address = router_->start();
    ASSERT_TRUE(address.has_value());
    listener_ = new Listener(trustedrouter::normalize_listener(*address).value());
  }
  // Deletes in the reverse order of construction, so the router goes before the identity source
  // and relay it uses. When an ASSERT ends the setup early, the pointers not yet set are still
  // null and deleting them does nothing.
  static void TearDownTestSuite() {
    delete listener_;
    delete router_;
    delete identity_;
    delete relay_;
    delete accounts_;
    delete device_;
    delete key_;
    delete pki_;
  }

  // The router as discovery finds it: this process, recorded as the desktop's.
  static trustedrouter::Discovery discovery() {
    // The router runs inside this process, so the process's own pid, start time and executable are
    // the ones to record.
    auto self = contract::process::inspect(::getpid()).value();
    trustedrouter::Discovery d;
    d.owner = "desktop";
    d.router_url = listener_->base_url;
    // The same deployment id as in the router's BuildInfo in SetUpTestSuite; change both together.
    d.deployment_id = "halverine-production";
    d.management_protocol_version = "4";
    d.pid = self.pid;
    d.state = DiscoveryState::DesktopOwned;
    d.identity = trustedrouter::RouterIdentity{"desktop", listener_->base_url, self.executable, self.started_at,
                                               self.executable, "halverine-production", "4", self.pid};
    return d;
  }

  // Binds a channel to the router and fetches the model list through it. One deadline covers both
  // steps, so time spent binding is taken from the fetch's share of `budget`.
  static std::expected<std::vector<std::string>, CatalogError> catalog(std::string_view key,
                                                                       std::chrono::milliseconds budget = 10s) {
    const auto deadline = httpget::Clock::now() + budget;
    auto transport = trustedrouter::Channel().bind(*listener_, discovery(), deadline);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The next line leaves by hand.
    EXPECT_TRUE(transport) << transport.error().message;
    if (!transport) return std::unexpected(CatalogError{ErrorCode::ModelDiscoveryFailed, "bind failed"});
    return modelcatalog::Client{true}.fetch_with(
        *transport, deadline, modelcatalog::CatalogRequest{listener_->api_url + "/models", secret::Bytes(key)});
  }

  // One usage request for "7d" ending now, as the coordinator sends it.
  static std::optional<httpget::HttpResponse> usage(std::string_view key, std::string_view query = "") {
    // Returns the response whatever its status, so that tests can look at refusals too; nullopt
    // stands for a failed bind or a request without a response.
    const auto deadline = httpget::Clock::now() + 10s;
    auto transport = trustedrouter::Channel().bind(*listener_, discovery(), deadline);
    EXPECT_TRUE(transport) << transport.error().message;
    if (!transport) return std::nullopt;
    // Read once for both ends of the range, which makes it exactly 168 hours long. A query given
    // by the caller replaces all of this unchanged.
    const auto now = std::chrono::system_clock::now();
    const std::string path =
        query.empty() ? "/v1/usage?period=7d&start=" + time::format_rfc3339(now - std::chrono::hours(24 * 7)) +
                            "&end=" + time::format_rfc3339(now)
                      : "/v1/usage" + std::string(query);
    secret::Bytes authorization("Bearer ");
    authorization.append(key);
    // The limit is one byte above the largest allowed body, so a body that is just too long
    // arrives whole and can be told from one that fits.
    return transport->get(path, authorization.view(), deadline, modelcatalog::kMaxBodyBytes + 1);
  }

  // A missing response, a status other than 200 and an oversized body all become
  // UsageRequestFailed. Errors in the content come from `parse`, so a test can tell the two kinds
  // apart.
  static std::expected<apikeyusage::Snapshot, errors::FixedError> usage_snapshot(std::string_view key) {
    auto response = usage(key);
    if (!response || response->status != 200 || response->body.size() > modelcatalog::kMaxBodyBytes) {
      return std::unexpected(errors::FixedError{ErrorCode::UsageRequestFailed, "usage request failed"});
    }
    return apikeyusage::parse(response->body, apikeyusage::Period::D7);
  }

  // Builds a key that selects the relay's behaviour: the status prefix with "401" makes it answer
  // 401. The fault travels as the API key, so the request itself stays an ordinary one.
  static std::string fault(std::string_view prefix, std::string_view rest) {
    return std::string(prefix) + std::string(rest);
  }

  static testing::TestPki* pki_;
  static identity::DeviceKey* key_;
  static identity::IssuedCertificate* device_;
  static std::shared_ptr<sandbox::ModelAccounts>* accounts_;
  static sandbox::HttpsServer* relay_;
  static std::shared_ptr<testing::FakeIdentitySource>* identity_;
  static router::RouterSupervisor* router_;
  static Listener* listener_;
};

testing::TestPki* Road::pki_ = nullptr;
identity::DeviceKey* Road::key_ = nullptr;
identity::IssuedCertificate* Road::device_ = nullptr;
std::shared_ptr<sandbox::ModelAccounts>* Road::accounts_ = nullptr;
sandbox::HttpsServer* Road::relay_ = nullptr;
std::shared_ptr<testing::FakeIdentitySource>* Road::identity_ = nullptr;
router::RouterSupervisor* Road::router_ = nullptr;
Listener* Road::listener_ = nullptr;

TEST_F(Road, CatalogThroughTheRouter) {
  (*accounts_)->clear_received();
  auto ids = catalog(kKey);
  ASSERT_TRUE(ids) << ids.error().message;
  // The set gives the expected order, sorted and without duplicates. Ids with a slash are left
  // out, so one like "a/b" must not appear in the result.
  std::set<std::string> expected;
  for (std::string_view id : sandbox::kCatalogIds) {
    if (id.find('/') == std::string_view::npos) expected.emplace(id);
  }
  EXPECT_EQ(*ids, std::vector<std::string>(expected.begin(), expected.end()));

  auto received = (*accounts_)->received();
  // Exactly one request may reach the relay: a retry or an extra probe on the way would fail here.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/models");
  EXPECT_TRUE(received[0].authorization == "Bearer " + std::string(kKey));  // compared, never printed
}

TEST_F(Road, CatalogFaults) {
  // Only 401 and 403 count as a refused key. Other statuses and a body cut short are discovery
  // failures, while a body that arrives but is too long is an invalid response.
  const std::vector<std::pair<std::string, ErrorCode>> cases = {
      {"sandbox-unknown-key", ErrorCode::ModelAuthFailed},
      {fault(sandbox::fault_key::kStatusPrefix, "401"), ErrorCode::ModelAuthFailed},
      {fault(sandbox::fault_key::kStatusPrefix, "403"), ErrorCode::ModelAuthFailed},
      {fault(sandbox::fault_key::kStatusPrefix, "404"), ErrorCode::ModelDiscoveryFailed},
      {fault(sandbox::fault_key::kStatusPrefix, "429"), ErrorCode::ModelDiscoveryFailed},
      {fault(sandbox::fault_key::kStatusPrefix, "500"), ErrorCode::ModelDiscoveryFailed},
      {std::string(sandbox::fault_key::kCutBody), ErrorCode::ModelDiscoveryFailed},
      // One byte over the largest body: by length the whole body arrives and is too long; chunked,
      // it still fits the read limit and is refused the same way.
      {std::string(sandbox::fault_key::kBody1MiBPlus1), ErrorCode::ModelResponseInvalid},
      {std::string(sandbox::fault_key::kBody1MiBPlus1Chunked), ErrorCode::ModelResponseInvalid},
  };
  // Failures name the case by its position: keys never reach the test output.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = catalog(cases[i].first);
    ASSERT_FALSE(got) << "case " << i;
    EXPECT_EQ(got.error().code, cases[i].second) << "case " << i;
  }
  for (const std::string& kind : sandbox::malformed_catalog_kinds()) {
    auto got = catalog(fault(sandbox::fault_key::kMalformedPrefix, kind));
    ASSERT_FALSE(got) << kind;
    // Compares the message as well as the code: it has to be the same fixed text for each kind of
    // malformed body.
    EXPECT_EQ(got.error(), (CatalogError{ErrorCode::ModelResponseInvalid, "model catalog response is invalid"}))
        << kind;
  }
  // The largest allowed body must still be accepted, with either framing; together with the cases
  // one byte over, this pins the limit from both sides.
  EXPECT_TRUE(catalog(sandbox::fault_key::kBody1MiB)) << "1 MiB by length";
  EXPECT_TRUE(catalog(sandbox::fault_key::kBody1MiBChunked)) << "1 MiB chunked";
}

TEST_F(Road, SlowHeadFailsAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  auto got = catalog(sandbox::fault_key::kSlowHead, 1s);
  // A head let in after the deadline would give the whole catalog.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, ErrorCode::ModelDiscoveryFailed);
  // The deadline is 1s and the rest is slack for a slow machine. The lower and upper parts are
  // separate so that only the slack is scaled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + scaled(1s));
}

TEST_F(Road, ACatalogThatDropsAModel) {
  const std::string vanishing(sandbox::fault_key::kVanishingModel);
  // The relay answers this key differently the second time, so the order of the two calls matters.
  // `value()` throws if either fetch fails, which ends the test.
  auto first = catalog(sandbox::fault_key::kCatalogShrinks).value();
  auto second = catalog(sandbox::fault_key::kCatalogShrinks).value();
  EXPECT_TRUE(std::ranges::find(first, vanishing) != first.end());
  EXPECT_TRUE(std::ranges::find(second, vanishing) == second.end());
  // With the two checks above, this shows that the named model is the only difference in size:
  // nothing else was lost or added in number.
  EXPECT_EQ(first.size(), second.size() + 1);
}

TEST_F(Road, UsageThroughTheRouter) {
  (*accounts_)->clear_received();
  auto snapshot = usage_snapshot(kKey);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->period, apikeyusage::Period::D7);
  EXPECT_TRUE(time::parse_rfc3339(snapshot->as_of));
  EXPECT_EQ(snapshot->by_model.size(), 2u);
  EXPECT_TRUE(snapshot->quota);
  EXPECT_EQ(snapshot->quotas.size(), 1u);
  auto received = (*accounts_)->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].target.starts_with("/v1/usage?period=7d&start=")) << received[0].target;

  // The relay insists on exactly its three parameters.
  for (std::string_view query : {"?period=7d", "?start=2026-01-01T00:00:00Z&period=7d&end=2026-01-02T00:00:00Z",
                                 "?period=7d&start=2026-01-01T00:00:00Z&end=2026-01-02T00:00:00Z&x=1",
                                 "?period=2w&start=2026-01-01T00:00:00Z&end=2026-01-02T00:00:00Z"}) {
    // The four queries are one with missing parameters, one with the right ones in another order,
    // one with an extra parameter and one with an unknown period. Each must come back as the
    // relay's 400.
    auto response = usage(kKey, query);
    ASSERT_TRUE(response) << query;
    EXPECT_EQ(response->status, 400) << query;
  }
}

TEST_F(Road, BadUsageBodiesSayNothingOfThemselves) {
  for (const std::string& kind : sandbox::malformed_usage_kinds()) {
    auto got = usage_snapshot(fault(sandbox::fault_key::kMalformedPrefix, kind));
    ASSERT_FALSE(got) << kind;
    // The same constant error for each kind, with no details, so no part of a bad body can reach
    // whoever sees the error.
    EXPECT_EQ(got.error(), apikeyusage::kInvalid) << kind;
    EXPECT_EQ(got.error().protocol().message, "usage response is invalid");
    EXPECT_FALSE(got.error().protocol().details);
  }
  EXPECT_TRUE(usage_snapshot(sandbox::fault_key::kBody1MiB));
  EXPECT_TRUE(usage_snapshot(sandbox::fault_key::kBody1MiBChunked));
  // Uses `usage` because `usage_snapshot` would turn the oversized body into an error and hide its
  // length.
  auto over = usage(sandbox::fault_key::kBody1MiBPlus1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body.size(), modelcatalog::kMaxBodyBytes + 1);
  // The status must pass through the router unchanged, including 501, which a proxy might be
  // tempted to replace with its own.
  for (std::string status : {"401", "404", "501"}) {
    auto response = usage(fault(sandbox::fault_key::kStatusPrefix, status));
    ASSERT_TRUE(response);
    EXPECT_EQ(std::to_string(response->status), status);
  }
}

}  // namespace
}  // namespace quorlane::manager
