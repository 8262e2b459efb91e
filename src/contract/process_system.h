#pragma once
// What the system tells about other processes, and the signals sent to them. One production
// implementation reads /proc; tests substitute their own.
//
// Every failure is the errno value of the call that failed. ESRCH or ENOENT mean there is no
// such process, EPERM or EACCES that the system refused; ENODATA means the process exists but
// the fact asked for cannot be had (a zombie or a kernel thread has no executable).

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorlane::contract::process {

struct ProcessStatus {
  std::uint32_t effective_uid = 0;
  std::int64_t start_seconds = 0;        // since the Unix epoch
  std::uint32_t start_microseconds = 0;  // within that second
  // The state letter of /proc/<pid>/stat: 'R', 'S', 'D', ... and 'Z' for a process that has
  // ended and waits for its parent to reap it.
  char state = 'R';
  // The kernel's PF_EXITING: the process is on its way out (its memory, and with it the link
  // to its executable, may already be gone while its state letter still says running).
  bool exiting = false;
  // The start as the kernel counts it: clock ticks since the system booted (field 22 of
  // /proc/<pid>/stat), which other programs record to know a process again.
  std::uint64_t start_ticks = 0;

  bool ended() const noexcept { return exiting || state == 'Z' || state == 'X' || state == 'x'; }
};

// One end of a TCP connection: the address in its 16-byte IPv6 form (an IPv4 address as
// ::ffff:a.b.c.d) and the port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// A file as the system knows it whatever its path: the device it is on and its inode there.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One process, pinned when it was opened: a signal sent through the handle reaches that
// process or fails with ESRCH, never a later process that was given the same pid.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::expected<void, int> send_signal(int signo) = 0;
  // Waits up to `timeout` for the process to end: true once it has (unreaped or not), false
  // while it still runs.
  virtual std::expected<bool, int> wait_for_exit(std::chrono::milliseconds timeout) = 0;

  // What `ProcessSystem` tells of the process's pid, read through the process's folder of the
  // system opened right after the handle. Those facts are the pinned process's where `alive`
  // says it still runs after they were read (until then, a pid given to a later process between
  // the two openings would have shown that one's). A system that cannot tell answers ENOSYS.
  virtual std::expected<ProcessStatus, int> status() const { return std::unexpected(ENOSYS); }
  virtual std::expected<std::string, int> executable() const { return std::unexpected(ENOSYS); }
  virtual std::expected<std::vector<std::string>, int> command_line() const {
    return std::unexpected(ENOSYS);
  }
  virtual std::expected<std::vector<std::string>, int> environment() const {
    return std::unexpected(ENOSYS);
  }
  virtual std::expected<FileIdentity, int> file_identity(const std::string&) const {
    return std::unexpected(ENOSYS);
  }
  // Whether the process has not ended yet (an ended one, reaped or not, is not alive).
  virtual std::expected<bool, int> alive() const { return std::unexpected(ENOSYS); }
};

class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;

  // Owner and start instant of the process `pid`. A pid that names a thread other than its
  // process's first one is no process (ESRCH).
  virtual std::expected<ProcessStatus, int> status(pid_t pid) const = 0;
  // The path of the file the process executes, as the system reports it.
  virtual std::expected<std::string, int> executable(pid_t pid) const = 0;
  virtual std::expected<std::unique_ptr<ProcessHandle>, int> open(pid_t pid) const = 0;
  // The id of this start of the system (/proc/sys/kernel/random/boot_id, a UUID in its text
  // form): a pid and start ticks recorded under another id name no process of this start.
  virtual std::expected<std::string, int> boot_id() const = 0;

  virtual std::expected<std::string, int> current_directory() const = 0;
  // The absolute path with every symbolic link resolved (realpath).
  virtual std::expected<std::string, int> canonical_path(const std::string& path) const = 0;

  // The inode of the TCP socket of this network namespace whose own end is `local` and whose
  // peer is `remote`; ENOENT when there is none.
  virtual std::expected<std::uint64_t, int> tcp_socket_inode(const TcpEndpoint& local,
                                                             const TcpEndpoint& remote) const = 0;
  // Is the socket `inode` among the open files of the process `pid`?
  virtual std::expected<bool, int> holds_socket(pid_t pid, std::uint64_t inode) const = 0;

  // What a look at the other processes of the system reads. A system that cannot tell answers
  // ENOSYS.
  //
  // The pids of every process of the system, in no particular order.
  virtual std::expected<std::vector<pid_t>, int> pids() const { return std::unexpected(ENOSYS); }
  // The arguments the process `pid` was started with, the program's own first (/proc/<pid>/cmdline).
  virtual std::expected<std::vector<std::string>, int> command_line(pid_t) const {
    return std::unexpected(ENOSYS);
  }
  // Its environment as it was given at its start, each variable "NAME=value" (/proc/<pid>/environ).
  virtual std::expected<std::vector<std::string>, int> environment(pid_t) const {
    return std::unexpected(ENOSYS);
  }
  // The folder it works in.
  virtual std::expected<std::string, int> working_directory(pid_t) const {
    return std::unexpected(ENOSYS);
  }
  // The file `path` names as the process `pid` opens it: an absolute path from the process's own
  // root folder, a relative one from its working folder, every link on the way and the file's own
  // followed.
  virtual std::expected<FileIdentity, int> file_identity(pid_t, const std::string&) const {
    return std::unexpected(ENOSYS);
  }
  // Now, in the clock ticks of a process's start (`ProcessStatus::start_ticks`): the time since
  // boot with the time the system was suspended (the clock the kernel counts starts in), so that
  // a process started after this moment never reads as started before it, nor one started before
  // a suspend as started after it.
  virtual std::expected<std::uint64_t, int> ticks_now() const { return std::unexpected(ENOSYS); }
};

// The implementation over /proc, pidfd_open, pidfd_send_signal and poll.
const ProcessSystem& process_system();

}  // namespace quorlane::contract::process
