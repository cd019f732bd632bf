// The MeshRpc methods that live outside rpc_mesh.cpp, as entries of its method table: the
// call methods (rpc_calls.cpp) and the serve methods (rpc_serve.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python::rpc {}  // namespace vyx::python::rpc

#define VYX_RPC_CALL_METHODS
#define VYX_RPC_SERVE_METHODS
