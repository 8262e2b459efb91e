// Codex's background service is stopped only on evidence that the process its record names is
// that service, and said to run on where the record cannot be trusted.

#include "manager/agent/codex_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_processes.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeProcesses;
using testing::put_file;
using testing::TempDir;

constexpr pid_t kPid = 15803;
constexpr std::uint64_t kTicks = 690097;

// The record as Codex 0.171.0 writes it (mode 0644).
std::string record_text(std::string_view boot, std::string_view identity_tail = R"(,"startTicks":690097)") {
  return R"({"pid":15803,"processStartTime":"Wed Dec 16 11:27:31 2026","processIdentity":{"bootId":")" +
         std::string(boot) + "\"" + std::string(identity_tail) +
         R"(},"executableIdentity":{"digest":[166,161,228,2],"path_digest":[75,178,213,219]}})";
}

struct Home {
  TempDir tmp;
  stdfs::path home = tmp / ".codex";
  stdfs::path record = home / "app-server-daemon" / "daemon.pid";
  // The copy of Codex the full screen starts its service from.
  stdfs::path program = home / "packages/app-server-daemon/releases/0.171.0-x86_64-unknown-linux-musl/bin/codex";
  FakeProcesses processes;

  Home() {
    stdfs::create_directories(record.parent_path());
    stdfs::create_directories(program.parent_path());
    put_file(program, "", 0755);
    put_file(record, record_text(processes.boot), 0644);
    contract::process::ProcessStatus status;
    status.effective_uid = ::geteuid();
    status.start_ticks = kTicks;
    status.state = 'S';
    processes.processes[kPid] = {status, stdfs::canonical(program).string()};
  }

  CodexServiceStop stop() { return stop_codex_service(home, fs::Os::system(), processes, std::chrono::seconds(1)); }
};

TEST(CodexService, IsStoppedOnlyWhenItsRecordNamesItsProcess) {
  const std::vector<int> sigterm = {SIGTERM};
  struct Case {
    std::string name;
    std::function<void(Home&)> arrange;
    CodexService expected;
    bool signalled;
  };
  const std::vector<Case> cases = {
      {"the record names the running service", [](Home&) {}, CodexService::stopped, true},
      {"a record without the start ticks, the program under the home's packages",
       [](Home& h) { put_file(h.record, record_text(h.processes.boot, ""), 0644); }, CodexService::stopped, true},
      {"no record: no service ran", [](Home& h) { stdfs::remove(h.record); }, CodexService::none, false},
      {"no folder of the record", [](Home& h) { stdfs::remove_all(h.record.parent_path()); }, CodexService::none,
       false},
      {"a record of an earlier boot", [](Home& h) { h.processes.boot = "0d6f1c2e-0000-4000-8000-000000000000"; },
       CodexService::none, false},
      {"its pid is gone", [](Home& h) { h.processes.processes.clear(); }, CodexService::none, false},
      {"its pid is another process's since (another start)",
       [](Home& h) { h.processes.processes[kPid].status.start_ticks = kTicks + 1; }, CodexService::none, false},
      {"its process has ended, unreaped", [](Home& h) { h.processes.processes[kPid].status.state = 'Z'; },
       CodexService::none, false},
      {"the process executes a program outside the home's packages",
       [](Home& h) { h.processes.processes[kPid].executable = "/usr/bin/codex"; }, CodexService::running, false},
      {"the process executes a program beside the packages folder",
       [](Home& h) {
         h.processes.processes[kPid].executable = stdfs::canonical(h.home).string() + "/packages-old/codex";
       },
       CodexService::running, false},
      {"the record is no JSON", [](Home& h) { put_file(h.record, "15803\n", 0644); }, CodexService::running, false},
      {"the record names no boot",
       [](Home& h) { put_file(h.record, R"({"pid":15803,"processIdentity":{"startTicks":690097}})", 0644); },
       CodexService::running, false},
      {"the record names no pid",
       [](Home& h) { put_file(h.record, R"({"pid":-1,"processIdentity":{"bootId":"x"}})", 0644); },
       CodexService::running, false},
      {"a link in the record's place",
       [](Home& h) {
         put_file(h.tmp / "elsewhere.pid", record_text(h.processes.boot), 0644);
         stdfs::remove(h.record);
         stdfs::create_symlink(h.tmp / "elsewhere.pid", h.record);
       },
       CodexService::running, false},
      {"the signal is refused", [](Home& h) { h.processes.processes[kPid].signal_error = EPERM; },
       CodexService::running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.arrange(h);
    const CodexServiceStop stop = h.stop();
    EXPECT_EQ(stop.service, c.expected);
    EXPECT_EQ(stop.record, c.expected == CodexService::none ? "" : h.record.string());
    std::vector<int> signals;
    for (const auto& [pid, signo] : h.processes.sent) {
      EXPECT_EQ(pid, kPid);
      signals.push_back(signo);
    }
    EXPECT_EQ(signals, c.signalled ? sigterm : std::vector<int>{});
  }
}

// Asked to stop, the service may finish what it was doing first; meanwhile it still serves a full
// screen with what it read, so it is said to run.
TEST(CodexService, AServiceThatHasNotEndedInTimeIsStillRunning) {
  Home h;
  h.processes.processes[kPid].ends_on_sigterm = false;
  EXPECT_EQ(h.stop(), (CodexServiceStop{CodexService::running, h.record.string()}));
  EXPECT_EQ(h.processes.sent, (std::vector<std::pair<pid_t, int>>{{kPid, SIGTERM}}));
}

}  // namespace
}  // namespace quorlane::agent
