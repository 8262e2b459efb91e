/*
 * Decides from recorded fields alone whether a router's record may be taken over; no process is
 * looked at here. record_allows_migration is the combined rule: a record with an installation id
 * must come from this installation yet differ from the current lineage, and one without falls back
 * to supported_legacy_source.
 */
#include "manager/legacy.h"

namespace quorlane::manager::legacy {

Identity router_identity(const state::RouterState& record) {
  return Identity{record.pid, record.process_started_at, record.process_executable};
}

Identity manager_identity(const state::RouterState& record) {
  return Identity{record.manager_pid, record.manager_process_started_at,
                  record.manager_process_executable};
}

bool complete(const Identity& identity) {
  return identity.pid >= 1 && !identity.started_at.empty() && !identity.executable.empty();
}

bool generation_compatible(const CurrentLineage& lineage, const state::RouterState& record) {
  return record.deployment_id == lineage.deployment_id &&
         record.management_protocol_version == lineage.management_protocol_version &&
         record.package_generation > 0 && lineage.package_generation > 0 &&
         record.package_generation == lineage.package_generation;
}

bool supported_legacy_source(const state::RouterState& record) {
  return record.package_generation == 0 && record.installation_id.empty() &&
         (record.management_protocol_version == "1" || record.management_protocol_version == "3") &&
         complete(router_identity(record)) && complete(manager_identity(record));
}

bool record_allows_migration(const CurrentLineage& lineage, const state::RouterState& record) {
  if (record.owner != "desktop" || !complete(router_identity(record)) || record.binary_path.empty()) {
    return false;
  }
  if (!record.installation_id.empty()) {
    // Equal generation, deployment and protocol mean a current router, not a leftover. With the
    // lineage at generation 5, a record at 4 passes, and one at 5 passes only if its deployment or
    // protocol differs.
    return record.package_generation > 0 && record.installation_id == lineage.installation_id &&
           !generation_compatible(lineage, record);
  }
  return supported_legacy_source(record);
}

}  // namespace quorlane::manager::legacy
