// The entry's argument rule, the handshake comparison against a scripted manager, and the
// test endpoints reader.

#include <gtest/gtest.h>

#include "desktop/client/manager_fake.h"
#include "desktop/shell/endpoints.h"
#include "desktop/shell/self_check.h"
#include "support/time_factor.h"

namespace quorlane::desktop::shell {

using quorlane::testing::scaled;
namespace {

using testing::FakeFactory;
using testing::Seen;
using testing::TestRuntime;

// A mode flag counts when the first argument matches it byte for byte, so another case, a trailing
// space or "=1" falls through to Run. A matched flag followed by a second argument, even an empty
// one, gives TooManyArguments.
TEST(EntryMode, OnlyAnExactFirstArgumentIsAFlag) {
  struct Case {
    std::vector<std::string_view> args;
    EntryMode mode;
  };
  const Case cases[] = {
      {{}, EntryMode::Run},
      {{"--verify-app-startup"}, EntryMode::VerifyAppStartup},
      {{"--verify-manager-handshake"}, EntryMode::VerifyManagerHandshake},
      {{"--verify-app-startup", "x"}, EntryMode::TooManyArguments},
      {{"--verify-manager-handshake", ""}, EntryMode::TooManyArguments},
      {{"--verify-app-startup=1"}, EntryMode::Run},
      {{"--VERIFY-APP-STARTUP"}, EntryMode::Run},
      {{"x", "--verify-app-startup"}, EntryMode::Run},
      {{"--verify-manager-handshake "}, EntryMode::Run},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_mode(c.args).mode, c.mode) << (c.args.empty() ? "<none>" : c.args.front());
  }
  // The matched flag is still reported beside TooManyArguments, so a caller can name it in its
  // message.
  EXPECT_EQ(entry_mode({"--verify-app-startup", "x"}).flag, "--verify-app-startup");
}

TEST(Handshake, ComparesEveryBuildConstant) {
  // Declared before the clients that use its io(), so it is destroyed after them.
  TestRuntime runtime;
  struct Case {
    const char* name;
    std::function<json::Value()> info;
    std::string expect;  // empty: success
  };
  // One text serves each differing field, so the error does not say which constant disagreed.
  const std::string mismatch = "SIDECAR_INVALID: manager version or target does not match the desktop build";
  // The inner lambda captures key and value by copy because it outlives this call's parameters. It
  // starts from the matching info and replaces one member, so a mismatch has a single cause.
  auto with = [](std::string key, std::string value) {
    return [key, value] {
      json::Value v = FakeFactory::info();
      v.set(key, value);
      return v;
    };
  };
  const Case cases[] = {
      {"same", [] { return FakeFactory::info(); }, ""},
      {"version", with("version", "0.6.0"), mismatch},
      {"target", with("target", "darwin/arm64"), mismatch},
      {"deployment", with("deployment_id", "halverine-staging"), mismatch},
      {"protocol", with("management_protocol_version", "3"), mismatch},
  };
  for (const Case& c : cases) {
    auto factory = std::make_shared<FakeFactory>();
    // Capturing c by reference is sound because cases outlives the factory and the client.
    // Requests other than manager.info get the standard answers, which leaves the handshake as the
    // one thing that varies.
    factory->script = [&c](const Seen& r, FakeFactory::Out& out) {
      if (r.method == "manager.info") return FakeFactory::answer(out, r.id, c.info());
      FakeFactory::standard(r, out);
    };
    ManagerClient client = ManagerClient::start(factory, runtime.io());
    auto result = check_handshake(client);
    if (c.expect.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.expect) << c.name;
    }
  }
}

TEST(Handshake, ASilentManagerTimesOutAndAFailedOneGivesItsError) {
  TestRuntime runtime;
  auto silent = std::make_shared<FakeFactory>();
  // The script accepts requests and answers none, so the handshake can end only by its own time
  // limit.
  silent->script = [](const Seen&, FakeFactory::Out&) {};
  ManagerClient client = ManagerClient::start(silent, runtime.io());
  const auto start = std::chrono::steady_clock::now();
  auto result = check_handshake(client, std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "embedded manager handshake timed out");
  // The upper bound shows that the 300 ms argument is obeyed; the scaled two seconds are slack for
  // scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + scaled(std::chrono::seconds(2)));

  // This client needs no factory: it carries its error from the start, and the handshake returns
  // it as "CODE: message".
  ManagerClient failed = ManagerClient::failed(contract::CommandError("INSTALLATION_INVALID", "installation record is corrupt"));
  auto refused = check_handshake(failed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "INSTALLATION_INVALID: installation record is corrupt");
}

TEST(Handshake, SuccessLineRestatesTheBuild) {
  // Deployment id and protocol are spelled out here, so changing either constant must also change
  // this test, while version and targets follow the build.
  EXPECT_EQ(handshake_success_line(),
            "verified manager handshake version=" + std::string(build::kVersion) +
                " deployment_id=halverine-production protocol=4 target=" + std::string(build::kHandshakeTarget) +
                " triple=" + std::string(build::kTarget));
}

TEST(TestEndpoints, OverlayReadsKnownStringMembersOnly) {
  Endpoints base{"https://a", "https://b", "c", "d", "", "", 0};
  auto laid = overlay_endpoints(base, R"({"relay_origin":"https://127.0.0.1:9443","update_feed":"https://x/latest.json"})");
  ASSERT_TRUE(laid.has_value()) << laid.error();
  // A member missing from the overlay keeps its base value.
  EXPECT_EQ(laid->enrollment_origin, "https://a");
  EXPECT_EQ(laid->relay_origin, "https://127.0.0.1:9443");
  EXPECT_EQ(laid->update_feed, "https://x/latest.json");
  auto capped = overlay_endpoints(base, R"({"update_max_package_bytes":1073741824})");
  ASSERT_TRUE(capped.has_value()) << capped.error();
  EXPECT_EQ(capped->update_max_package_bytes, 1073741824u);
  // Refused in turn: an unknown name, a number for a string, a non-object, broken JSON, a zero cap
  // and a cap given as a string.
  for (const char* bad : {R"({"relay":"x"})", R"({"relay_origin":1})", "[]", "{", R"({"update_max_package_bytes":0})",
                          R"({"update_max_package_bytes":"1"})"}) {
    EXPECT_FALSE(overlay_endpoints(base, bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorlane::desktop::shell
