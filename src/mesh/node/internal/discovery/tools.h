// The mesh's tool catalogue as the node's capability fold knows it: one descriptor per
// (tool id, version) with the number of distinct nodes announcing it, and a watch that
// recomputes the catalogue on every fold change (and optionally on a timer) and sends the
// differences.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/rt/task_group.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/capacity_query.h"
#include "mesh/node/config.h"
#include "mesh/node/tool_watch.h"
#include "mesh/rpc/tool.h"

namespace vyx::mesh::node::discovery {

// Sorted by tool id, then version (byte order). A matcher keeps only the entries one of whose
// tags it matches; a matcher that cannot be compiled matches nothing.
std::vector<rpc::ToolDescriptor> list_tools(const fold::CapabilityFoldHandle& fold,
                                            const std::optional<fold::TagMatcher>& matcher);

// `owner` is kept alive for as long as the watch runs (the node). An interval that is absent or
// zero means no timer.
ToolWatch watch_tools(const rt::Handle& runtime, std::shared_ptr<const void> owner,
                      std::shared_ptr<fold::CapabilityFoldHandle> fold, std::optional<fold::TagMatcher> matcher,
                      std::optional<Duration> interval);

}  // namespace vyx::mesh::node::discovery
