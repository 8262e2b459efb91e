// Discovery with the production host: real stand-in router processes, real records, real ports.

#include "manager/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "manager/raw_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorlane::manager::discovery {
namespace {

using namespace std::chrono_literals;
using testing::SpawnedProcess;

// trusted_version() and desktop_record() spell this id out inside their JSON, so a change here has
// to be made there too.
constexpr std::string_view kDeployment = "halverine-production";

std::string trusted_version(std::string_view extra = "") {
  return R"({"version": "0.6.1", "pid": @pid, "deployment_id": "halverine-production",)"
         R"( "management_protocol_version": "4", "upstream_auth": "per_user_mtls", "auth_protocol_version": "1")" +
         std::string(extra) + "}";
}

// One case: fresh directory and port; stand-ins are started as the case needs them.
class Situation {
 public:
  // Nothing holds the port and neither record exists yet, so an untouched Situation classifies as
  // Absent.
  Situation() : port_(testing::free_port()) {
    config_.listen_addr = "127.0.0.1:" + std::to_string(port_);
    config_.router_url = "http://" + config_.listen_addr;
    config_.state_path = dir_ / "desktop" / "desktop-state.json";
    config_.cli_state_path = dir_ / "cli" / "halverine-router" / "router-state.json";
    // Records made below say "session-old". Ownership therefore cannot depend on the current
    // session; it rests on installation and generation, which do match.
    config_.lineage.desktop_session_id = "session-now";
    config_.lineage.installation_id = "inst-test";
    config_.lineage.deployment_id = std::string(kDeployment);
    config_.lineage.management_protocol_version = "4";
    config_.lineage.package_generation = 5;
    config_.health_timeout = 2s;
  }

  // Handed out by reference so that a case can alter it. classify() reads it on each call, but
  // record text that was already built keeps the old values.
  DiscoveryConfig& config() { return config_; }

  // A desktop record of this installation and generation, with `manager` fields to merge.
  std::string desktop_record(std::string_view more = "") const {
    return R"({"owner": "desktop", "listen_addr": ")" + config_.router_url +
           R"(", "log_path": "/tmp/router.log", "started_at": "2026-05-01T08:30:00Z",)"
           R"( "desktop_session_id": "session-old", "installation_id": "inst-test", "package_generation": 5,)"
           R"( "manager_version": "0.6.1", "router_version": "0.6.1", "deployment_id": "halverine-production",)"
           R"( "management_protocol_version": "4")" +
           std::string(more) + "}";
  }
  std::string cli_record(std::string_view deployment = kDeployment) const {
    return R"({"schema_version": 1, "listen_addr": ")" + config_.listen_addr +
           R"(", "owner": "cli", "router_version": "0.6.1", "deployment_id": ")" + std::string(deployment) +
           R"(", "management_protocol_version": "4", "upstream_auth": "per_user_mtls", "auth_protocol_version": "1"})";
  }

  // Starts a stand-in; `listen` serves the case's port.
  SpawnedProcess& standin(std::vector<std::string> flags, bool listen) {
    // Without `--listen` the process lives and writes its record but serves nothing, which is what
    // the Degraded and Stale cases need.
    std::vector<std::string> argv{QUORLANE_ROUTER_STANDIN};
    if (listen) argv.insert(argv.end(), {"--listen", config_.listen_addr});
    argv.insert(argv.end(), flags.begin(), flags.end());
    // Held by unique_ptr so that the returned reference stays valid when the vector grows.
    auto& p = processes_.emplace_back(std::make_unique<SpawnedProcess>(argv, SpawnedProcess::Options{.capture_output = true}));
    EXPECT_TRUE(p->started()) << p->error();
    EXPECT_EQ(p->read_line(10s), "ready");
    return *p;
  }
  SpawnedProcess& desktop_standin(std::string record, std::vector<std::string> flags, bool listen) {
    flags.insert(flags.end(), {"--record", config_.state_path.string(), "--record-json", std::move(record)});
    return standin(std::move(flags), listen);
  }
  SpawnedProcess& cli_standin(std::string record, std::vector<std::string> flags, bool listen) {
    // Differs from desktop_standin() in the `--cli` flag and in the path of the record.
    flags.insert(flags.end(), {"--cli", "--record", config_.cli_state_path.string(), "--record-json", std::move(record)});
    return standin(std::move(flags), listen);
  }

  // Each call gets a new host, so nothing the host holds carries over from one classification to
  // the next. The `discovery::` prefix is needed because this method hides the free function of
  // the same name.
  Found classify(bool probe_health = false, bool tolerate = false) {
    SystemHost host;
    return discovery::classify(config_, host, probe_health, tolerate);
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_;
  DiscoveryConfig config_;
  // Declared last and so destroyed first: the process objects go before the directory that holds
  // their records.
  std::vector<std::unique_ptr<SpawnedProcess>> processes_;
};

// Record fields naming `identity` as the router's manager.
std::string manager_fields(const contract::process::Identity& identity) {
  // The fragment starts with a comma so it can be passed as `more`. Start time and executable go
  // with the pid because a pid alone can be reused.
  return R"(, "manager_pid": )" + std::to_string(identity.pid) + R"(, "manager_process_started_at": ")" +
         identity.started_at + R"(", "manager_process_executable": ")" + identity.executable + "\"";
}

// Serves as a manager that is certain to be alive for as long as the test runs.
contract::process::Identity test_process() { return contract::process::inspect(::getpid()).value(); }

// A process that existed and has been reaped.
contract::process::Identity reaped_child() {
  // The identity has to be read before the kill, as there is nothing to inspect afterwards. The
  // thirty seconds just have to outlast that reading.
  SpawnedProcess child({"/bin/sleep", "30"});
  auto identity = contract::process::inspect(child.pid()).value();
  child.stop(SIGKILL);
  return identity;
}

TEST(Discovery, DesktopOwned) {
  Situation s;
  // `--self-manager` is used where the record carries no manager_fields().
  auto& router = s.desktop_standin(s.desktop_record(), {"--self-manager", "--version", trusted_version()}, true);
  Found f = s.classify();
  EXPECT_EQ(f.state, DiscoveryState::DesktopOwned);
  EXPECT_EQ(f.owner, "desktop");
  ASSERT_TRUE(f.record);
  // The record and the "/version" answer must name the same process.
  EXPECT_EQ(f.record->pid, router.pid());
  EXPECT_EQ(f.remote.pid, router.pid());
  DiscoverySnapshot snap = f.snapshot();
  EXPECT_EQ(snap.pid, static_cast<std::uint32_t>(router.pid()));
  EXPECT_EQ(snap.log_path, "/tmp/router.log");
  EXPECT_EQ(snap.recorded_version, (VersionInfo{"0.6.1", "halverine-production", "4"}));
  EXPECT_EQ(snap.remote_version, (VersionInfo{"0.6.1", "halverine-production", "4"}));
  auto trusted = f.trusted_discovery();
  EXPECT_EQ(trusted.identity.pid, router.pid());
  // The binary path comes from the record, as the "/version" text has no such field.
  EXPECT_EQ(trusted.identity.binary_path, f.record->binary_path);
  EXPECT_EQ(trusted.router_url, s.config().router_url);

  Found healthy = s.classify(/*probe_health=*/true);
  EXPECT_EQ(healthy.state, DiscoveryState::DesktopOwned);
  EXPECT_EQ(healthy.health, "ok");
}

TEST(Discovery, UnhealthyDesktopRouterIsDegradedOnlyWhenHealthIsAsked) {
  Situation s;
  s.desktop_standin(s.desktop_record(), {"--self-manager", "--version", trusted_version(), "--health", "degraded"}, true);
  Found probed = s.classify(true);
  EXPECT_EQ(probed.state, DiscoveryState::Degraded);
  EXPECT_EQ(probed.owner, "desktop");
  // The owner is kept but the health text stays empty; the failed probe shows in the state alone.
  EXPECT_EQ(probed.health, "");
  EXPECT_EQ(s.classify(false).state, DiscoveryState::DesktopOwned);
}

TEST(Discovery, ExternalCompatible) {
  Situation s;
  auto& router = s.cli_standin(s.cli_record(), {"--version", trusted_version()}, true);
  Found f = s.classify();
  EXPECT_EQ(f.state, DiscoveryState::ExternalCompatible);
  EXPECT_EQ(f.owner, "cli");
  ASSERT_TRUE(f.record);
  EXPECT_EQ(f.record->pid, router.pid());
  EXPECT_EQ(f.record->listen_addr, s.config().router_url);
}

TEST(Discovery, DegradedWhenARecordedRouterLivesButDoesNotListen) {
  {
    Situation s;  // the desktop router, its manager (this process) alive
    s.desktop_standin(s.desktop_record(manager_fields(test_process())), {}, false);
    Found f = s.classify();
    EXPECT_EQ(f.state, DiscoveryState::Degraded);
    EXPECT_EQ(f.owner, "desktop");
  }
  {
    Situation s;  // a command-line router
    s.cli_standin(s.cli_record(), {}, false);
    Found f = s.classify();
    EXPECT_EQ(f.state, DiscoveryState::Degraded);
    EXPECT_EQ(f.owner, "cli");
  }
  {
    Situation s;  // the same in a development deployment is not attributed
    // The record below says "dev" as well, so the ids agree. It is the development id itself that
    // withholds attribution, not a mismatch.
    s.config().lineage.deployment_id = "dev";
    s.cli_standin(s.cli_record("dev"), {}, false);
    EXPECT_EQ(s.classify().state, DiscoveryState::Absent);
  }
}

TEST(Discovery, Stale) {
  {
    Situation s;  // the router lives, its recorded manager is gone
    // Same set-up as the first Degraded case except that the manager is dead, and that alone turns
    // Degraded into Stale.
    s.desktop_standin(s.desktop_record(manager_fields(reaped_child())), {}, false);
    Found f = s.classify();
    EXPECT_EQ(f.state, DiscoveryState::Stale);
    EXPECT_EQ(f.owner, "");
    // The snapshot gives no pid although the router process is still running.
    EXPECT_FALSE(f.snapshot().pid);
  }
  {
    Situation s;  // a corrupt desktop record
    std::filesystem::create_directories(s.config().state_path.parent_path());
    testing::put_file(s.config().state_path, "{\"pid\": ", 0600);
    EXPECT_EQ(s.classify().state, DiscoveryState::Stale);
  }
  {
    Situation s;  // the recorded pid now answers as another process
    // The recorded start time lies years before that of the process now holding the pid, so the
    // two are treated as different processes.
    auto& router = s.desktop_standin(s.desktop_record(manager_fields(test_process()) +
                                                      R"(, "process_started_at": "2020-01-01T00:00:00.000000000Z")"),
                                     {"--version", trusted_version()}, true);
    Found f = s.classify();
    EXPECT_EQ(f.state, DiscoveryState::Stale);
    // What the listener reported about itself is still passed on.
    EXPECT_EQ(f.remote.pid, router.pid());
  }
}

TEST(Discovery, LegacyManaged) {
  Situation s;
  // An earlier desktop: generation 0, protocol "3", no installation id; its manager gone.
  auto& router = s.desktop_standin(
      R"({"owner": "desktop", "listen_addr": ")" + s.config().router_url +
          R"(", "management_protocol_version": "3", "deployment_id": "halverine-production", "router_version": "0.5.0")" +
          manager_fields(reaped_child()) + "}",
      {"--version", trusted_version()}, true);
  // The manager is dead here too, but the router answers on the port, so the result is
  // LegacyManaged rather than Stale.
  Found f = s.classify();
  EXPECT_EQ(f.state, DiscoveryState::LegacyManaged);
  EXPECT_EQ(f.owner, "desktop");
  ASSERT_TRUE(f.record);
  EXPECT_EQ(f.record->pid, router.pid());
}

TEST(Discovery, Absent) {
  Situation s;
  Found f = s.classify();
  EXPECT_EQ(f.state, DiscoveryState::Absent);
  // Apart from the state, just the configured URL is filled in.
  EXPECT_EQ(f.snapshot(), (DiscoverySnapshot{std::nullopt, s.config().router_url, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, DiscoveryState::Absent}));
}

TEST(Discovery, UnknownOccupant) {
  {
    Situation s;  // something without "/version"
    s.standin({}, true);
    EXPECT_EQ(s.classify().state, DiscoveryState::UnknownOccupant);
  }
  {
    Situation s;  // a matching desktop router that does not declare the authentication protocol as text
    // The record matches in full. The one fault is the number 1 where "1" is expected, and it
    // costs the router its owner and its record.
    s.desktop_standin(s.desktop_record(),
                      {"--self-manager", "--version",
                       R"({"version": "0.6.1", "pid": @pid, "deployment_id": "halverine-production",)"
                       R"( "management_protocol_version": "4", "upstream_auth": "per_user_mtls",)"
                       R"( "auth_protocol_version": 1})"},
                      true);
    Found f = s.classify();
    EXPECT_EQ(f.state, DiscoveryState::UnknownOccupant);
    EXPECT_EQ(f.owner, "");
    EXPECT_FALSE(f.record);
    EXPECT_EQ(f.remote.version, "0.6.1");  // what it said stays
    EXPECT_FALSE(f.snapshot().recorded_version);
  }
  {
    Situation s;  // a "/version" one byte over the 65,536 that discovery reads
    std::string body = trusted_version();
    // RawServer sends the text as it stands, so the placeholder has to be replaced by hand.
    body.replace(body.find("@pid"), 4, "1");
    // Trailing spaces are legal JSON whitespace: the body becomes too long without becoming
    // malformed.
    body += std::string(65537 - body.size(), ' ');
    testing::RawServer big([&](const std::string&, int) -> std::optional<std::string> {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    // Both forms of the address have to move together, since the constructor built them from the
    // free port.
    s.config().listen_addr = big.address();
    s.config().router_url = "http://" + big.address();
    EXPECT_EQ(s.classify().state, DiscoveryState::UnknownOccupant);
  }
  {
    Situation s;  // a listener that is not HTTP at all
    // The handler returns no response, so the connection is accepted but never answered.
    testing::RawServer silent([](const std::string&, int) { return std::optional<std::string>(); });
    s.config().listen_addr = silent.address();
    s.config().router_url = "http://" + silent.address();
    EXPECT_EQ(s.classify().state, DiscoveryState::UnknownOccupant);
  }
}

TEST(Discovery, ACorruptCommandLineRecordIsToleratedOnlyWhenAsked) {
  Situation s;
  const auto dir = s.config().cli_state_path.parent_path();
  // Directory and file get private modes, which leaves the unparsable text as the fault under
  // test.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  testing::put_file(s.config().cli_state_path, "not json", 0600);
  EXPECT_EQ(s.classify(false, /*tolerate=*/false).state, DiscoveryState::Stale);
  // With the corrupt record passed over and nothing on the port, there is nothing left to report.
  // The file stays in place between the two calls, so the flag alone makes the difference.
  EXPECT_EQ(s.classify(false, /*tolerate=*/true).state, DiscoveryState::Absent);
}

TEST(Discovery, RecordRules) {
  // Trailing slashes are ignored on either side, however many there are, but the port counts.
  EXPECT_TRUE(state_address_matches("http://127.0.0.1:1/", "http://127.0.0.1:1"));
  EXPECT_TRUE(state_address_matches("http://127.0.0.1:1//", "http://127.0.0.1:1/"));
  EXPECT_FALSE(state_address_matches("http://127.0.0.1:1", "http://127.0.0.1:2"));
  // Ids are trimmed, the ideographic space U+3000 included, and compared without case; an empty
  // one counts as development. "develop" shows that a prefix is not enough.
  for (std::string id : {"", " dev ", "DEV", "Unknown", "\u3000"}) EXPECT_TRUE(is_development_id(id)) << id;
  for (std::string id : {"halverine-production", "develop"}) EXPECT_FALSE(is_development_id(id)) << id;
}

}  // namespace
}  // namespace quorlane::manager::discovery
