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
// /proc/<pid>/stat). After a change of auth.json the service is stopped, as `codex app-server
// daemon stop` stops it (SIGTERM, then waiting for its end), so that the next full screen starts
// one that reads the file as it is. A service asked to stop serves a full screen started before
// it has ended, with what it read.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/fs.h"
#include "contract/process_system.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

struct CodexServiceStop {
  CodexService service = CodexService::none;
  std::string record;  // the record's path; empty with none
  friend bool operator==(const CodexServiceStop&, const CodexServiceStop&) = default;
};

// `<home>/app-server-daemon/daemon.pid`.
std::filesystem::path codex_service_record(const std::filesystem::path& home);

// The longest a stop waits for the service to end.
inline constexpr std::chrono::milliseconds kCodexServiceWait{5000};

// Stops the service of the Codex home `home`, judged by its record (read through `os`: a regular
// file of the effective user's, no link followed, at most 64 KiB) against the process it names:
// the record's boot id is this boot's, the process started at the record's ticks when the record
// has them, and it executes a file under `<home>/packages/`. Then SIGTERM goes through a handle
// pinned to that process, and its end is waited for up to `wait`.
//
// none: no record, or its process is gone (another boot, another start, ended); stopped: it
// ended; running: the record cannot be read or tells too little, the process is not shown to be
// the service, the signal failed, or it had not ended within `wait` (nothing is sent in the first
// three cases).
CodexServiceStop stop_codex_service(const std::filesystem::path& home, fs::Os& os,
                                    const contract::process::ProcessSystem& processes,
                                    std::chrono::milliseconds wait);

}  // namespace quorlane::agent
