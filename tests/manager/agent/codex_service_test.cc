// Codex's background service is stopped only on evidence that the process its record names is
// that service, and said to run on where the record cannot be trusted.

#include "manager/agent/codex_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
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

  // Asked to stop, then its end awaited until `deadline` at most: what became of it (none when
  // nothing was found).
  CodexServiceStop stop(Deadline deadline = std::nullopt) {
    std::vector<CodexServiceSignal> signalled;
    signalled.push_back(signal_codex_service(home.string(), "the command", fs::Os::system(), processes));
    const std::vector<CodexServiceStop> stops = await_codex_services(std::move(signalled), end_wait_until(deadline));
    return stops.empty() ? CodexServiceStop{} : stops.front();
  }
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
      {"the process is another account's",
       [](Home& h) { h.processes.processes[kPid].status.effective_uid = ::geteuid() + 1; }, CodexService::running,
       false},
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
    EXPECT_EQ(stop.command, c.expected == CodexService::none ? "" : "the command");
    std::vector<int> signals;
    for (const auto& [pid, signo] : h.processes.sent) {
      EXPECT_EQ(pid, kPid);
      signals.push_back(signo);
    }
    EXPECT_EQ(signals, c.signalled ? sigterm : std::vector<int>{});
  }
}

// Asked to stop, the service first sends what it has to send: without a name server that answers
// it ends some 7 s after SIGTERM, finishing a turn longer still. Its end is awaited for as long as
// that, within the operation's deadline; a service asked to stop that has not ended by then still
// serves a full screen with what it read, and is said to be stopping, which a refused signal is not.
TEST(CodexService, ItsEndIsAwaitedWithinTheDeadlineAndOneNotEndedYetIsStillStopping) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::milliseconds ends_after;
    bool ends = true;
    Deadline deadline = std::nullopt;
    CodexService expected;
    // What the waits were granted, the time taken to ask for them aside.
    std::chrono::milliseconds waited_at_least{0};
    std::chrono::milliseconds waited_at_most = kCodexServiceWait;
  };
  const auto in = [](std::chrono::seconds from_now) { return std::chrono::steady_clock::now() + from_now; };
  const std::vector<Case> cases = {
      {"ending 7 s after the signal, on its name lookup", 7s, true, std::nullopt, CodexService::stopped, 7s},
      {"the same within a deadline 20 s away", 7s, true, in(20s), CodexService::stopped, 7s},
      {"a deadline 2 s away comes first", 7s, true, in(2s), CodexService::stopping, 0s, 2s},
      {"a deadline already reached", 7s, true, in(-1s), CodexService::stopping, 0s, 0s},
      {"finishing a turn longer than the wait", 20s, true, std::nullopt, CodexService::stopping, 14s},
      {"never ending", 0s, false, std::nullopt, CodexService::stopping, 14s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.processes.processes[kPid].ends_after = c.ends_after;
    h.processes.processes[kPid].ends_on_sigterm = c.ends;
    EXPECT_EQ(h.stop(c.deadline), (CodexServiceStop{c.expected, h.record.string(), "the command"}));
    EXPECT_EQ(h.processes.sent, (std::vector<std::pair<pid_t, int>>{{kPid, SIGTERM}}));
    const std::chrono::milliseconds waited = h.processes.processes[kPid].waited;
    EXPECT_GE(waited, c.waited_at_least);
    EXPECT_LE(waited, c.waited_at_most);
  }
}

// The command that stops the service names its home unless it is the one Codex takes without
// CODEX_HOME, as one word of the shell whatever the home's name holds.
TEST(CodexService, TheCommandThatStopsItNamesItsHome) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/home/u/.codex", "/home/u/.codex", "codex app-server daemon stop"},
      {"/home/u/.codex/", "/home/u/.codex", "codex app-server daemon stop"},
      {"/home/u/work-codex", "/home/u/.codex", "CODEX_HOME=/home/u/work-codex codex app-server daemon stop"},
      {"/home/u/.codex", "", "CODEX_HOME=/home/u/.codex codex app-server daemon stop"},
      {"/home/u/my codex", "/home/u/.codex", "CODEX_HOME='/home/u/my codex' codex app-server daemon stop"},
      {"/home/u/it's $HOME", "", "CODEX_HOME='/home/u/it'\\''s $HOME' codex app-server daemon stop"},
  };
  for (const auto& [home, default_home, command] : cases) {
    EXPECT_EQ(codex_service_command(home, default_home, fs::Os::system()), command) << home;
  }
}

}  // namespace
}  // namespace quorlane::agent
