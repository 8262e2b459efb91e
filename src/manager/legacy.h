#pragma once
// The identity rules that tell a router left behind by an earlier desktop generation from the
// router of this one. Pure functions of a state record and the running desktop's lineage.

#include "contract/process.h"
#include "manager/state.h"
#include "manager/types.h"

namespace quorlane::manager::legacy {

using contract::process::Identity;

// {pid, process_started_at, process_executable} of the record.
Identity router_identity(const state::RouterState& record);
// {manager_pid, manager_process_started_at, manager_process_executable} of the record.
Identity manager_identity(const state::RouterState& record);

// A pid of at least 1 and both texts non-empty.
bool complete(const Identity& identity);

// Same deployment and protocol as the lineage, and both package generations equal and above 0.
bool generation_compatible(const CurrentLineage& lineage, const state::RouterState& record);

// A record of the oldest supported desktops: generation 0, no installation id, protocol exactly
// "1" or "3", complete router and manager identities.
bool supported_legacy_source(const state::RouterState& record);

// Owner "desktop", a complete router identity, a binary path, and either this installation at
// another generation (or deployment, or protocol) or a supported legacy source.
bool record_allows_migration(const CurrentLineage& lineage, const state::RouterState& record);

}  // namespace quorlane::manager::legacy
