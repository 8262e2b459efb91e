#pragma once
// The lineage of the test process itself, as the desktop that runs the manager.

#include <unistd.h>

#include "contract/process.h"
#include "manager/types.h"

namespace quorlane::testing {

inline manager::CurrentLineage own_lineage() {
  auto self = contract::process::inspect(::getpid());
  manager::CurrentLineage l;
  l.desktop_session_id = "5e8f6c1a-0d7e-4c2b-9a41-1f2d3c4b5a69";
  l.installation_id = "inst-1";
  l.deployment_id = "halverine-production";
  l.management_protocol_version = "4";
  l.process_started_at = self->started_at;
  l.process_executable = self->executable;
  l.pid = ::getpid();
  l.package_generation = 2;
  return l;
}

}  // namespace quorlane::testing
