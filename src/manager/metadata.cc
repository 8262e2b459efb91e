/*
 * Gathers the build information from the version constant and the build's macros, by position in
 * the result's field order.
 */
#include "manager/metadata.h"

#include "common/version.h"

namespace quorlane::manager::metadata {

contract::protocol::ManagerInfoResult info() {
  return {std::string(version::kVersion), QUORLANE_MANAGER_COMMIT,     QUORLANE_MANAGER_BUILD_DATE,
          QUORLANE_MANAGER_TARGET,  QUORLANE_MANAGER_DEPLOYMENT, QUORLANE_MANAGER_PROTOCOL};
}

}  // namespace quorlane::manager::metadata
