// The manager client driving a real in-process manager session: a `Manager` built as the
// manager's own tests build it, over a backend in a temporary data directory on a free port.

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/client/manager.h"
#include "desktop/client/manager_fake.h"
#include "desktop/client/types.h"
#include "manager/embedded.h"
#include "manager/metadata.h"
#include "manager/own_lineage.h"
#include "manager/raw_server.h"
#include "manager/session.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
using manager::embedded::EmbeddedBackend;

// A router thread that is never started by these tests.
class IdleRouter final : public manager::embedded::RouterControl {
 public:
  // Fails with a default-constructed error, so nothing here can bring a router up, while `stop`
  // succeeds and `status` gives a default `RuntimeStatus`.
  std::expected<std::string, router::SupervisorError> start() override {
    return std::unexpected(router::SupervisorError{});
  }
  std::expected<void, router::SupervisorError> stop() override { return {}; }
  router::RuntimeStatus status() const override { return {}; }
};

// The real factory, wrapped: records every line, and can end a session instead of handing it a
// request of a chosen method.
class Wrapping final : public manager::transport::TransportFactory {
 public:
  // Takes shared ownership of the real factory; every spawn and every write that is not cut off
  // goes through to it.
  explicit Wrapping(std::shared_ptr<manager::transport::TransportFactory> inner)
      : inner_(std::move(inner)) {}

  // (session, method): the request that ends that session. Set before the client starts.
  std::vector<std::pair<int, std::string>> end_on;

  // A failed inner spawn is passed back unchanged and uses up no number, so session numbers count
  // successful spawns from 1. `end_on` and the trace both use these numbers.
  std::expected<manager::transport::TransportSession, contract::CommandError> spawn() override {
    auto s = inner_->spawn();
    if (!s) return s;
    int number;
    {
      std::lock_guard lock(mutex_);
      number = ++spawned_;
    }
    // Only the child is replaced. The events receiver stays the one the inner factory made, so
    // replies reach the client without passing through this class. The new child holds a plain
    // pointer to the factory, which must therefore outlive it.
    s->child = std::make_unique<Child>(this, number, std::move(s->child));
    return s;
  }
  std::vector<std::string> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  int spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }

 private:
  class Child final : public manager::transport::TransportChild {
   public:
    Child(Wrapping* w, int n, std::unique_ptr<manager::transport::TransportChild> inner)
        : wrapping_(w), number_(n), inner_(std::move(inner)) {}
    // Expects one JSON request ending in a single line feed, which is cut off before parsing, with
    // string members "id" and "method". The inner child gets the line as it came, line feed
    // included.
    std::expected<void, contract::CommandError> write(std::string_view line) override {
      auto request = json::parse(line.substr(0, line.size() - 1));
      const std::string method = request->find("method")->as_string();
      {
        std::lock_guard lock(wrapping_->mutex_);
        // Recorded before `end_on` is looked at, so the request that ends a session still appears
        // in the trace, for example as "1:desktop-1:router.status".
        wrapping_->trace_.push_back(std::to_string(number_) + ":" + request->find("id")->as_string() +
                                    ":" + method);
        // Session and method must both match: {1, "router.status"} ends session 1 but lets the
        // same method pass in session 2, which a replay depends on.
        if (std::find(wrapping_->end_on.begin(), wrapping_->end_on.end(),
                      std::pair<int, std::string>(number_, method)) != wrapping_->end_on.end()) {
          // The session ends: its manager thread sees its line queue close and stops.
          inner_->kill();
          // Reports success although the request was never handed on, so the loss shows itself
          // through the session ending and not through a write error.
          return {};
        }
      }
      return inner_->write(line);
    }
    void kill() override { inner_->kill(); }

   private:
    Wrapping* wrapping_;
    int number_;
    std::unique_ptr<manager::transport::TransportChild> inner_;
  };

  std::shared_ptr<manager::transport::TransportFactory> inner_;
  std::mutex mutex_;
  int spawned_ = 0;
  std::vector<std::string> trace_;
};

// Members are destroyed in reverse order of declaration: the factory reference goes first, then
// the runtime stops and joins its threads, and the data directory goes last.
class InProcessClient : public ::testing::Test {
 protected:
  InProcessClient() {
    manager::embedded::EmbeddedConfig c;
    c.lineage = testing::own_lineage();
    c.listen_addr = "127.0.0.1:" + std::to_string(testing::free_port());
    c.router_url = "http://" + c.listen_addr;
    c.api_url = c.router_url + "/v1";
    c.state_path = dir_ / "desktop-state.json";
    c.cli_state_path = dir_ / "router-state.json";
    c.log_path = dir_ / "logs" / "quorlane.log";
    c.version = "0.6.1";
    EmbeddedBackend::Parts parts;
    parts.router = std::make_unique<IdleRouter>();
    parts.host = std::make_shared<manager::discovery::SystemHost>();
    parts.access_log = std::make_shared<manager::sessionlog::AccessLogTarget>();
    parts.expected_version = {"0.6.1", "halverine-production", "4"};
    auto backend = EmbeddedBackend::with_parts(c, std::move(parts));
    // Each call of this lambda builds a new `Manager` but hands it the same captured backend, so
    // managers made for different sessions share backend state.
    auto real = std::make_shared<manager::session::InProcessFactory>([backend] {
      manager::ManagerParts p;
      p.info = manager::metadata::info();
      p.backend = backend;
      return manager::Manager(std::move(p));
    });
    factory_ = std::make_shared<Wrapping>(real);
  }

  // The diagnostic ring gets a sink that drops its text. Tests set `end_on` before calling this,
  // because `write` reads it once requests flow.
  ManagerClient start() {
    ClientOptions options;
    options.ring = ManagerDiagnosticRing([](std::string_view) {});
    return ManagerClient::start(factory_, runtime_.io(), std::move(options));
  }

  testing::TempDir dir_;
  testing::TestRuntime runtime_;
  std::shared_ptr<Wrapping> factory_;
};

// The handshake takes id desktop-0 and the first call desktop-1. The epoch stays 0 as long as no
// session has been replaced.
TEST_F(InProcessClient, HandshakesThenCallsFromDesktop1) {
  auto client = start();
  auto status = client.call_with_session_epoch<RouterStatus>("router.status", json::Value(json::Object{}));
  ASSERT_TRUE(status) << status.error().diagnostic();
  EXPECT_EQ(status->value.state, "absent");
  EXPECT_EQ(status->epoch, 0u);
  EXPECT_EQ(factory_->trace(),
            (std::vector<std::string>{"1:desktop-0:manager.info", "1:desktop-1:router.status"}));
  auto info = client.call<ManagerInfo>("manager.info", json::Value(json::Object{}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->target, build::kHandshakeTarget);
}

TEST_F(InProcessClient, ASessionLostDuringACallIsRestartedOnceAndTheCallReplayed) {
  // "router.status" ends session 1; the restart's probe and the replay go through.
  factory_->end_on = {{1, "router.status"}, {2, "router.logs"}};
  auto client = start();
  // Submits, waits and decodes in separate steps, where the other calls do it in one; the decoded
  // result carries the epoch next to the value.
  auto status = decode<RouterStatus>(ManagerClient::wait(client.submit("router.status", json::Value(json::Object{}))));
  ASSERT_TRUE(status) << status.error().diagnostic();
  EXPECT_EQ(status->value.state, "absent");
  EXPECT_EQ(status->epoch, 1u);
  EXPECT_EQ(client.session_epoch(), 1u);
  // The handshake is desktop-0 in both sessions, but the other ids run on across the restart:
  // desktop-1 is lost with session 1, desktop-2 is the probe, and the replay goes out as desktop-3
  // instead of reusing its first id.
  EXPECT_EQ(factory_->trace(),
            (std::vector<std::string>{"1:desktop-0:manager.info", "1:desktop-1:router.status",
                                      "2:desktop-0:manager.info", "2:desktop-2:router.status",
                                      "2:desktop-3:router.status"}));

  // A second failure is answered as it is; no third session.
  auto logs = client.call<RouterLogs>("router.logs", json::parse(R"({"limit":5})").value());
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().code(), "MANAGER_FAILED");
  EXPECT_EQ(logs.error().stage(), "unexpected_exit");
  EXPECT_EQ(factory_->spawned(), 2);
  // The ring's last entry names the same stage as the error the caller received.
  EXPECT_EQ(client.diagnostics().last()->stage, "unexpected_exit");
}

}  // namespace
}  // namespace quorlane::desktop
