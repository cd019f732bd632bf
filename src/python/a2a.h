// Agent task hand-off from Python: VyxMesh.serve_a2a (this node as an executor whose tasks a
// Python coroutine function performs) and submit_task, task_status and cancel_task (handing a
// task to another node's executor and following it). mesh.cpp lists the methods in VyxMesh's
// table; A2aServeHandle is the handle serve_a2a returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/rpc.h"
#include "sdk/a2a/registry.h"
#include "sdk/mesh/veva.h"

namespace vyx::python::a2a {

// The SDK handle over a node behind a VyxMesh: a fresh, empty channel configuration registry of
// its own (the VyxMesh's channel configurations are not in it) and no identity.
sdk::Veva mesh_over(std::shared_ptr<mesh::node::MeshNode> node);

// The TaskExecutor that runs each accepted task by calling `callback(task_id, prompt,
// context_refs, tags)` and awaiting the coroutine it returns on the dispatcher loop. Every
// failure becomes the run's error text; a cancelled task cancels its coroutine there.
class PyTaskExecutor final : public sdk::a2a::TaskExecutor {
 public:
  explicit PyTaskExecutor(rpc::SharedRef callback) : callback_(std::move(callback)) {}
  rt::awaitable<Outcome> run(sdk::a2a::TaskBrief brief, sdk::a2a::CancelToken cancel) override;

 private:
  rpc::SharedRef callback_;
};

PyTypeObject* serve_handle_type();

PyObject* serve_a2a(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* submit_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* task_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* cancel_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char* const kServeDoc;
extern const char* const kSubmitDoc;
extern const char* const kStatusDoc;
extern const char* const kCancelDoc;

}  // namespace vyx::python::a2a
