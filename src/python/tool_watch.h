// AsyncToolWatchIter: the asynchronous iterator VyxMesh.watch_tools returns over a node's tool
// watch. Each step resolves to the JSON text of one change; the end (the watch stopped, or the
// iterator was closed) raises StopAsyncIteration. Releasing the watch ends the watcher task at
// its next change.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "mesh/node/tool_watch.h"
#include "python/binding.h"

namespace vyx::python {

PyTypeObject* async_tool_watch_iter_type();

// A new iterator over `watch` (with the interpreter lock held).
Ref make_tool_watch_iter(mesh::node::discovery::ToolWatch watch);

// {"descriptor":{...},"prev_node_count":N,"type":"..."}: compact, keys in ascending order at
// every level, "prev_node_count" only for a node count change.
std::string tool_change_json(const mesh::rpc::ToolListChange& change);

}  // namespace vyx::python
