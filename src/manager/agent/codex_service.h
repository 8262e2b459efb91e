#pragma once
// Codex's background service. Codex's full screen starts `codex app-server --listen unix://
// --managed-daemon` from a copy of Codex under `<home>/packages/` and leaves it running; the
// service reads auth.json once, when it starts, and every later full screen is served with what
// it read. Its record, `<home>/app-server-daemon/daemon.pid`, is JSON:
//
//   {"pid":15803,"processStartTime":"Wed Dec 16 11:27:31 2026",
//    "processIdentity":{"bootId":"9cef01d4-…","startTicks":690097},
//    "executableIdentity":{"digest":[…],"path_digest":[…]}}
//
// with the boot's id and the process's start in clock ticks since boot (field 22 of
// /proc/<pid>/stat). After a change of auth.json, and after a clean-up whatever auth.json holds,
// the service is stopped as `codex app-server daemon stop` stops it (SIGTERM, then waiting for its
// end), so that the next full screen starts one that reads the file as it is. A service asked to
// stop serves a full screen started before it has ended, with what it read.
//
// Asked to stop, the service first sends what it has to send: without a name server that
// answers, it waits on a name lookup (the resolver's time-out, 5 s by default) and ends 5 to 7 s
// after SIGTERM; finishing a turn that retries a provider's errors, 13.5 s. Codex's own stop waits
// 5 s and then says "stopped" whether it has ended or not. Hence the signal is sent under the
// operation lock (`signal_codex_service`) and the end awaited after it (`await_codex_services`).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.h"
#include "contract/process_system.h"
#include "manager/agent/lock.h"
#include "manager/agent/process_end.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// `<home>/app-server-daemon/daemon.pid`.
std::filesystem::path codex_service_record(const std::filesystem::path& home);

// The command that stops the service of `home` in a shell: Codex's own, with CODEX_HOME naming the
// home (quoted for the shell) unless it is `default_home`, the home Codex takes without CODEX_HOME
// (empty when that is not known: every command then names its home).
std::string codex_service_command(const std::string& home, const std::string& default_home,
                                  fs::Os& os);

// The longest the stops wait for the services' ends, and never past the operation's deadline: as
// long as the end of any process a write or clean-up signals is awaited.
inline constexpr std::chrono::milliseconds kCodexServiceWait = kProcessEndWait;

// A stop asked of the service of one home: what is known of it so far, and, once the signal was
// delivered, the handle pinned to its process, whose end is then awaited.
struct CodexServiceSignal {
  CodexServiceStop stop;
  std::unique_ptr<contract::process::ProcessHandle> process;
};

// Asks the service of the Codex home `home` to stop, judged by its record (read through `os`: a
// regular file of the effective user's, no link followed, at most 64 KiB) against the process it
// names: the record's boot id is this boot's, the process started at the record's ticks when the
// record has them, and it executes a file under `<home>/packages/`. Then SIGTERM goes through a
// handle pinned to that process, which the result keeps. `command` is what the result names.
//
// none: no record, or its process is gone (another boot, another start, ended); stopping, with the
// handle: the signal was delivered; running: the record cannot be read or tells too little, the
// process is not shown to be the service, or the signal was refused (nothing is sent but in the
// last case).
CodexServiceSignal signal_codex_service(const std::string& home, std::string command, fs::Os& os,
                                        const contract::process::ProcessSystem& processes);

// Waits for the end of each service signalled, all until `until` (`end_wait_until`: at most
// `kCodexServiceWait` from the wait's start, never past the deadline): stopped once it has ended,
// stopping while it has not. The stops of the services found, in order; none where nothing ran.
std::vector<CodexServiceStop> await_codex_services(std::vector<CodexServiceSignal> signalled,
                                                   std::chrono::steady_clock::time_point until);

}  // namespace quorlane::agent
