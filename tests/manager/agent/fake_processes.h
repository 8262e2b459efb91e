#pragma once
// Processes of the test's own: a boot id, the clock's ticks, and each process's status,
// executable, arguments and environment, which the test sets; signals sent through a handle are
// kept, and a process given SIGTERM ends unless the test says it keeps running, or once it has
// been waited for as long as the test says it takes to end (no time passes: each wait adds what it
// was granted). Paths are resolved by the real system, as this process finds them.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "contract/process_system.h"

namespace quorlane::testing {

class FakeProcesses final : public contract::process::ProcessSystem {
 public:
  struct Process {
    contract::process::ProcessStatus status;
    std::string executable;
    bool ends_on_sigterm = true;
    int signal_error = 0;  // what sending a signal fails with; 0: it is sent
    // How long it takes to end after SIGTERM, counted in the waits for its end.
    std::chrono::milliseconds ends_after{0};
    std::chrono::milliseconds waited{0};
    std::vector<std::string> argv = {};
    std::vector<std::string> environment = {};
    // What reading its arguments and environment fails with (another account's, say); 0: read.
    int read_error = 0;
  };

  std::string boot = "5b0e7a52-2f7c-4d1a-9c3e-0a1b2c3d4e5f";
  // Now, in clock ticks since boot, on the clock the starts are counted in (the time suspended
  // included).
  std::uint64_t ticks = 1000;
  std::map<pid_t, Process> processes;
  // (pid, signal), in the order sent.
  mutable std::vector<std::pair<pid_t, int>> sent;
  // Called at each wait for a process's end, before it is answered.
  std::function<void()> on_wait;

  std::expected<contract::process::ProcessStatus, int> status(pid_t pid) const override {
    const auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(ENOENT);
    return it->second.status;
  }
  std::expected<std::string, int> executable(pid_t pid) const override {
    const auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(ENOENT);
    if (it->second.status.ended()) return std::unexpected(ENODATA);
    return it->second.executable;
  }
  std::expected<std::unique_ptr<contract::process::ProcessHandle>, int> open(pid_t pid) const override {
    const auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(ESRCH);
    return std::make_unique<Handle>(const_cast<FakeProcesses&>(*this), pid, it->second.status.start_ticks);
  }
  std::expected<std::string, int> boot_id() const override { return boot; }
  std::expected<std::string, int> current_directory() const override { return std::string("/"); }
  std::expected<std::string, int> canonical_path(const std::string& path) const override {
    return contract::process::process_system().canonical_path(path);
  }
  std::expected<std::uint64_t, int> tcp_socket_inode(const contract::process::TcpEndpoint&,
                                                     const contract::process::TcpEndpoint&) const override {
    return std::unexpected(ENOENT);
  }
  std::expected<bool, int> holds_socket(pid_t, std::uint64_t) const override { return false; }
  std::expected<std::vector<pid_t>, int> pids() const override {
    std::vector<pid_t> out;
    for (const auto& [pid, process] : processes) out.push_back(pid);
    return out;
  }
  std::expected<std::vector<std::string>, int> command_line(pid_t pid) const override {
    return read(pid, &Process::argv);
  }
  std::expected<std::vector<std::string>, int> environment(pid_t pid) const override {
    return read(pid, &Process::environment);
  }
  std::expected<std::string, int> working_directory(pid_t) const override { return std::string("/"); }
  std::expected<contract::process::FileIdentity, int> file_identity(pid_t, const std::string& path) const override {
    return contract::process::process_system().file_identity(::getpid(), path);
  }
  std::expected<std::uint64_t, int> ticks_now() const override { return ticks; }

 private:
  std::expected<std::vector<std::string>, int> read(pid_t pid, std::vector<std::string> Process::*what) const {
    const auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(ENOENT);
    if (it->second.read_error != 0) return std::unexpected(it->second.read_error);
    return it->second.*what;
  }

  // Reads what the system tells of the pid while the process there is the one opened (the same
  // start); ESRCH once another has its pid.
  struct Handle final : contract::process::ProcessHandle {
    Handle(FakeProcesses& s, pid_t p, std::uint64_t start) : system(s), pid(p), start_ticks(start) {}
    bool pinned() const {
      const auto it = system.processes.find(pid);
      return it != system.processes.end() && it->second.status.start_ticks == start_ticks;
    }
    template <class T>
    std::expected<T, int> of(const std::expected<T, int>& answer) const {
      if (!pinned()) return std::unexpected(ESRCH);
      return answer;
    }
    std::expected<contract::process::ProcessStatus, int> status() const override { return of(system.status(pid)); }
    std::expected<std::string, int> executable() const override { return of(system.executable(pid)); }
    std::expected<std::vector<std::string>, int> command_line() const override {
      return of(system.command_line(pid));
    }
    std::expected<std::vector<std::string>, int> environment() const override {
      return of(system.environment(pid));
    }
    std::expected<contract::process::FileIdentity, int> file_identity(const std::string& path) const override {
      return of(system.file_identity(pid, path));
    }
    std::expected<bool, int> alive() const override {
      return pinned() && !system.processes.at(pid).status.ended();
    }
    std::expected<void, int> send_signal(int signo) override {
      const auto it = system.processes.find(pid);
      if (it == system.processes.end() || it->second.status.ended()) return std::unexpected(ESRCH);
      if (it->second.signal_error != 0) return std::unexpected(it->second.signal_error);
      system.sent.emplace_back(pid, signo);
      if (signo == SIGTERM && it->second.ends_on_sigterm && it->second.ends_after.count() == 0) {
        it->second.status.state = 'Z';
      }
      return {};
    }
    std::expected<bool, int> wait_for_exit(std::chrono::milliseconds timeout) override {
      if (system.on_wait) system.on_wait();
      const auto it = system.processes.find(pid);
      if (it == system.processes.end()) return true;
      Process& process = it->second;
      process.waited += timeout;
      if (process.ends_on_sigterm && process.ends_after.count() > 0 && process.waited >= process.ends_after) {
        process.status.state = 'Z';
      }
      return process.status.ended();
    }
    FakeProcesses& system;
    pid_t pid;
    std::uint64_t start_ticks;
  };
};

}  // namespace quorlane::testing
