#pragma once
// The build information the manager reports in its handshake and diagnostics.

#include "contract/protocol_records.h"

namespace quorlane::manager::metadata {

// version, commit, build date, target ("linux/amd64" on x86-64), deployment and protocol.
contract::protocol::ManagerInfoResult info();

}  // namespace quorlane::manager::metadata
