// What the other mesh classes of the module (the asyncio handle, the RPC handles) take from a
// VyxMesh: a second shared reference to its node and the runtime it runs on. Neither borrows
// the handle: the node lives as long as its longest holder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string_view>

#include "python/binding.h"

namespace vyx::rt {
class GuardedRuntime;
}
namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::mesh::channel {
class ChannelConfigRegistry;
}
namespace vyx::mesh::node::streams {
struct StreamStats;
}

namespace vyx::python {

// What a class that takes a VyxMesh raises (RuntimeError) once the mesh has been shut down.
inline constexpr std::string_view kMeshShutDown = "MeshNode has been shut down";

// True when `o` is a VyxMesh (or of a subclass).
bool is_vyx_mesh(PyObject* o) noexcept;

// The node of a VyxMesh; nullptr after its shutdown (or when `o` is no VyxMesh). Sets no
// Python error.
std::shared_ptr<mesh::node::MeshNode> mesh_node_of(PyObject* o);

// The runtime the VyxMesh's node loops run on; nullptr after its shutdown. Sets no Python error.
std::shared_ptr<rt::GuardedRuntime> mesh_runtime_of(PyObject* o);

// The runtime the VyxMesh was built with, also after its node was shut down (work that needs
// no node, such as storing a directory, still runs on it); nullptr for anything but a VyxMesh.
std::shared_ptr<rt::GuardedRuntime> mesh_own_runtime_of(PyObject* o);

// The channel-configuration registry the VyxMesh installed on its node (the capability gateway
// builds its SDK mesh handle over it); nullptr for anything but a VyxMesh.
std::shared_ptr<mesh::channel::ChannelConfigRegistry> mesh_channel_registry_of(PyObject* o);

// A new VyxStreamStats holding `stats`, for the other mesh classes; with the interpreter lock.
Ref mesh_stream_stats(const mesh::node::streams::StreamStats& stats);

}  // namespace vyx::python
