// What the two DeriRA binding files share: the class types, the boxed values they hold, and
// the errors they raise. derira_query.cpp holds the query values (MeshQuery, QueryBuilder,
// Predicate, LineageEntry); derira_run.cpp the chain reader, the runners, their options and the
// result rows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string_view>

#include "mesh/capability/predicate.h"
#include "python/binding.h"
#include "query/error.h"
#include "query/in_memory_store.h"
#include "query/planner.h"

namespace vyx::python::derira_py {

PyTypeObject* mesh_query_type();
PyTypeObject* query_builder_type();
PyTypeObject* predicate_type();
PyTypeObject* lineage_entry_type();
PyTypeObject* in_memory_chain_reader_type();
PyTypeObject* mesh_query_runner_type();
PyTypeObject* async_mesh_query_runner_type();
PyTypeObject* execute_options_type();
PyTypeObject* cache_policy_type();
PyTypeObject* result_row_type();
PyTypeObject* joined_row_type();
PyTypeObject* window_boundary_type();
PyTypeObject* aggregate_result_type();
PyTypeObject* group_key_type();

// DeriRaError with `message` and no kind attribute (a refused argument).
void raise_derira(std::string_view message);
// DeriRaError with the engine error's text and its `kind` attribute.
void raise_mesh_error(const query::MeshError& e);

// `secs` (finite, >= 0) rounded to the nearest nanosecond; none from 2^64 s on.
std::optional<query::Duration> duration_from_secs(double secs);

// A ConversionError for an argument that is not an instance of the class `name`.
ConversionError not_instance(PyObject* arg, std::string_view name);

}  // namespace vyx::python::derira_py
