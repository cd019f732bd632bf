// The id of a consumer grant's audience lease.
#pragma once

#include "mesh/org/ids.h"

namespace vyx::mesh::org {

using LeaseId = Bytes32;

}  // namespace vyx::mesh::org
