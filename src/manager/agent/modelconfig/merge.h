#pragma once

#include "manager/agent/types.h"

namespace quorlane::agent::modelconfig {

// A copy of `base` with `overlay` merged in: members that are objects on both sides merge
// recursively; every other overlay member (arrays and scalars included) replaces the base's.
json::Object deep_merge(const json::Object& base, const json::Object& overlay);

}  // namespace quorlane::agent::modelconfig
