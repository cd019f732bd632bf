#pragma once

// The sharded map moved to the core; this name stays for the components that still use it here.
#include "core/sharded_map.h"

namespace vyx::mesh::identity {
using core::mix_hash;
using core::ShardedMap;
}  // namespace vyx::mesh::identity
