// The identity commands and the usage command through the dispatcher against the real
// application and the sandbox: a login by device authorization approved on the service's page
// as a browser would, the records it leaves, a renewal, the usage figures fetched through the manager and
// router over the device certificate, refused usage answers, and the disconnection.

#include "desktop/commands/identity_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "command_fixture.h"
#include "desktop/shell/embedded_manager.h"
#include "sandbox/relay.h"
#include "support/process.h"
#include "support/time_factor.h"

namespace quorlane::desktop::commands {

using quorlane::testing::scaled;
namespace {

using testing::CommandSite;
using quorlane::testing::wait_until;

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::vector<std::string> phases(const std::vector<app_log::AppLogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    auto it = r.detail.find("phase");
    out.push_back(r.stage.value_or("") + ":" + (it == r.detail.end() ? "" : it->second));
  }
  return out;
}

class IdentityCommands : public CommandSite {
 protected:
  std::string phase() {
    auto r = call("identity_status");
    return r.ok ? text_of(r.value, "phase") : "error " + json::write(r.value);
  }

  std::string active_serial() {
    auto store = runtime::identity_store(state().paths.data_dir, app->config().endpoints, quorlane::fs::Os::system());
    if (!store) return {};
    auto read = store->read();
    return read && read->active ? read->active->certificate.serial : std::string();
  }

  // Logs in through the page's commands and approves on the service's page.
  void log_in(bool browser = true) {
    if (!browser) shell.open_error_ = "no default browser";
    auto started = call("identity_connect");
    ASSERT_TRUE(started.ok) << json::write(started.value);
    const std::string uri = text_of(started.value, "verification_uri");
    EXPECT_TRUE(uri.starts_with(sandbox->enrollment_origin + "/enroll/native/verify?transaction=")) << uri;
    EXPECT_TRUE(std::regex_match(text_of(started.value, "short_code"), std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}")));
    EXPECT_EQ(started.value.find("browser_opened")->as_bool(), browser);
    EXPECT_THAT(shell.calls(), ::testing::Contains("open " + uri));

    const std::vector<std::string> curl = {"curl", "-sS", "--max-time", "30", "--cacert",
                                           sandbox->files.server_root.string()};
    auto page = curl;
    page.push_back(uri);
    auto shown = quorlane::testing::run_process(page);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_THAT(shown.out, ::testing::HasSubstr(text_of(started.value, "short_code")));
    auto approve = curl;
    approve.insert(approve.end(), {"-X", "POST", uri});
    auto approved = quorlane::testing::run_process(approve);
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    // The maintenance loop polls the service for the approval.
    ASSERT_TRUE(wait_until([&] { return phase() == "connected"; }, std::chrono::seconds(90))) << phase();
  }
};

TEST_F(IdentityCommands, LoginRenewalUsageAndDisconnect) {
  // Certificates in their last week: a renewal is due at once.
  sandbox->enrollment->set_lifetime(3 * 24 * 60 * 60);
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_EQ(phases(records("identity.changed")), std::vector<std::string>{"status:disconnected"});

  log_in();
  auto changes = phases(records("identity.changed"));
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[1], "connect:");
  EXPECT_EQ(changes.back(), "status:connected");
  // One record per phase: no two neighbours alike.
  EXPECT_EQ(std::adjacent_find(changes.begin(), changes.end()), changes.end());

  const std::string first = active_serial();
  ASSERT_FALSE(first.empty());
  // The router, started by the page, reaches the relay with the device certificate just issued.
  auto started = call("router_start", json::Object{{"owner", json::Value("desktop")}});
  ASSERT_TRUE(started.ok) << json::write(started.value);
  EXPECT_EQ(text_of(started.value, "state"), "desktop_owned");
  EXPECT_EQ(text_of(started.value, "owner"), "desktop");
  auto echoed = quorlane::testing::run_process(
      {"curl", "-sS", "--max-time", "30", "http://127.0.0.1:" + std::to_string(port) + "/echo"});
  ASSERT_EQ(echoed.exit_code, 0) << echoed.err;
  auto echo = json::parse(echoed.out);
  ASSERT_TRUE(echo) << echoed.out;
  const json::Value* peer = echo->find("client_certificate");
  ASSERT_NE(peer, nullptr) << echoed.out;
  EXPECT_EQ(text_of(*peer, "serial"), first) << echoed.out;

  // The maintenance loop may be renewing at the same moment: the command then meets the
  // store's conflict and is asked again.
  shell::InvokeResult renewed;
  ASSERT_TRUE(wait_until([&] {
    renewed = call("identity_renew");
    return renewed.ok;
  }, std::chrono::seconds(30))) << json::write(renewed.value);
  EXPECT_EQ(text_of(renewed.value, "phase"), "connected");
  EXPECT_NE(active_serial(), first);
  EXPECT_EQ(phases(records("identity.changed")).back(), "renew:connected");

  // The usage of a saved key, through the manager and the router's device certificate.
  auto saved = call("save_credential", json::Object{{"apiKey", json::Value(" sk-sandbox-usage\n")}});
  ASSERT_TRUE(saved.ok) << json::write(saved.value);
  auto request = [](std::string_view period) {
    return json::Object{{"request", json::Object{{"period", json::Value(period)}}}};
  };
  shell::InvokeResult usage;
  ASSERT_TRUE(wait_until([&] {
    usage = call("apikey_usage", request("7d"));
    return usage.ok;
  }, std::chrono::seconds(30))) << json::write(usage.value);
  EXPECT_EQ(text_of(usage.value, "period"), "7d");
  const json::Value* summary = usage.value.find("summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(json::write(*summary), R"({"requests":50,"prompt_tokens":14500,"completion_tokens":4100,"cost":1.75})");
  EXPECT_EQ(usage.value.find("by_model")->as_array().size(), 2u);
  ASSERT_EQ(records("usage.fetched").size(), 1u);
  EXPECT_EQ(records("usage.fetched")[0].detail.at("period"), "7d");

  // Answers the page must not see: each refused, nothing recorded as fetched.
  for (std::string kind : {"usage-period-other", "usage-too-many-quotas", "usage-provider-limit-zero",
                           "usage-count-negative"}) {
    const std::string key = std::string(sandbox::fault_key::kMalformedPrefix) + kind;
    ASSERT_TRUE(call("save_credential", json::Object{{"apiKey", json::Value(key)}}).ok);
    auto refused = call("apikey_usage", request("7d"));
    EXPECT_FALSE(refused.ok) << kind;
    EXPECT_EQ(text_of(refused.value, "code"), "USAGE_RESPONSE_INVALID") << kind << json::write(refused.value);
  }
  EXPECT_EQ(records("usage.fetched").size(), 1u);
  ASSERT_TRUE(call("delete_credential").ok);
  auto missing = call("apikey_usage", request("7d"));
  EXPECT_EQ(text_of(missing.value, "code"), "CREDENTIAL_NOT_FOUND");

  // Disconnecting revokes the certificate at the service. The logout's flush gives up after two
  // seconds: on a busy machine the revocation is then still pending, and the maintenance loop's
  // next pass delivers it. That loop renews this certificate on every pass, so the one revoked
  // may be the renewal of the one read here.
  const std::string serial = active_serial();
  ASSERT_FALSE(serial.empty());
  auto gone = call("identity_disconnect");
  ASSERT_TRUE(gone.ok) << json::write(gone.value);
  EXPECT_THAT(text_of(gone.value, "phase"), ::testing::AnyOf("disconnected", "revocation_pending"));
  EXPECT_THAT(phases(records("identity.changed")).back(),
              ::testing::AnyOf("logout:disconnected", "logout:revocation_pending"));
  EXPECT_TRUE(wait_until([&] { return sandbox->enrollment->lineage_revoked(serial) && phase() == "disconnected"; },
                         std::chrono::seconds(45)))
      << phase();

  // Nothing logged carries the key.
  const std::string log = quorlane::testing::read_text(data() / "quorlane-logs/app.log");
  EXPECT_EQ(log.find("sk-sandbox-usage"), std::string::npos);
}

TEST_F(IdentityCommands, ARenewalTooEarlyAndAnUnreachableServiceFailWithTheirCodes) {
  // A browser that cannot be opened does not stop the login.
  log_in(false);
  auto early = call("identity_renew");
  ASSERT_FALSE(early.ok);
  EXPECT_EQ(json::write(early.value),
            R"({"code":"CERT_OPERATION_CONFLICT","message":"certificate operation could not complete"})");
  auto failed = records("command.failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().code, "CERT_OPERATION_CONFLICT");

  // With the service gone the revocation stays queued after about two seconds.
  sandbox->service.reset();
  const auto start = std::chrono::steady_clock::now();
  auto pending = call("identity_disconnect");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(pending.ok) << json::write(pending.value);
  EXPECT_EQ(text_of(pending.value, "phase"), "revocation_pending");
  EXPECT_LT(took, std::chrono::seconds(2) + scaled(std::chrono::seconds(4)));
}

// "identity/" is a plain file: the store cannot be opened and every command says so.
class UnusableIdentityDirectory : public CommandSite {
 protected:
  UnusableIdentityDirectory()
      : CommandSite([](const std::filesystem::path& data) { std::ofstream(data / "identity") << "not a directory"; }) {}
};

TEST_F(UnusableIdentityDirectory, EveryIdentityCommandFailsWithTheStoresError) {
  for (const char* command : {"identity_status", "identity_connect", "identity_renew", "identity_disconnect"}) {
    auto r = call(command);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(text_of(r.value, "message"), "private certificate storage is unavailable") << command;
    EXPECT_EQ(text_of(r.value, "code"), "IDENTITY_STORAGE_UNAVAILABLE") << command << json::write(r.value);
  }
  EXPECT_TRUE(records("identity.changed").empty());
  const auto calls = shell.calls();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("open "); }));
}

}  // namespace
}  // namespace quorlane::desktop::commands
