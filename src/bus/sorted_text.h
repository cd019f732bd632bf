#pragma once

#include <string>

#include "bus/consumer/payload_view.h"

namespace vyx::bus {

// The text the bus stores for a JSON value, written straight from its checked text: compact,
// the members of every object in ascending byte order of their names, a repeated member's last
// value kept, strings with the minimal escapes and numbers in the tree writer's forms. It equals
// write_sorted_json (shard/manager.h) of the same text read into a tree, without the tree: the
// cost is the output, eight bytes per object or array of the value, and the member list of each
// object on the way down.
std::string write_sorted_json(PayloadValue value);

}  // namespace vyx::bus
