// VyxMesh and AsyncVyxMesh methods over the node's islands: publishing this node's island
// records, matching islands by gang criteria, and reserving, releasing and claiming them.
// mesh.cpp lists them in VyxMesh's table, mesh_async.cpp the async_ forms in AsyncVyxMesh's:
// awaitables, but for the match, which only reads the folds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python::islands {

PyObject* publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyObject* async_publish_topology(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_match(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_reserve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char* const kPublishDoc;
extern const char* const kMatchDoc;
extern const char* const kReserveDoc;
extern const char* const kReleaseDoc;
extern const char* const kClaimDoc;
extern const char* const kAsyncPublishDoc;
extern const char* const kAsyncReserveDoc;
extern const char* const kAsyncReleaseDoc;
extern const char* const kAsyncClaimDoc;

}  // namespace vyx::python::islands
