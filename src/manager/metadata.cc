#include "manager/metadata.h"

namespace quorlane::manager::metadata {

contract::protocol::ManagerInfoResult info() {
  return {QUORLANE_MANAGER_VERSION, QUORLANE_MANAGER_COMMIT,     QUORLANE_MANAGER_BUILD_DATE,
          QUORLANE_MANAGER_TARGET,  QUORLANE_MANAGER_DEPLOYMENT, QUORLANE_MANAGER_PROTOCOL};
}

}  // namespace quorlane::manager::metadata
