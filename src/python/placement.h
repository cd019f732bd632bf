// VyxMesh and AsyncVyxMesh methods over the node's capability fold: the bucketed aggregation
// and the capacity ranking (where spare capacity is, from the local view, without network
// traffic) and Python predicates registered as placement filters in the process-wide registry.
// mesh.cpp and mesh_async.cpp list them in their classes' tables (the test hook in
// _vyx._testing's, testing.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python::placement {

PyObject* aggregate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* capacity_ranking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* register_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* unregister_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* has_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Test hook (the function `placement_score` of _vyx._testing; `module` is not read): the score a
// registered filter gives a node, asked on a thread of its own that is no Python thread (as
// placement does).
PyObject* test_score(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char* const kAggregateDoc;
extern const char* const kCapacityRankingDoc;
extern const char* const kRegisterDoc;
extern const char* const kUnregisterDoc;
extern const char* const kHasDoc;
extern const char* const kTestScoreDoc;

}  // namespace vyx::python::placement
