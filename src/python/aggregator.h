// The aggregator client classes (aggregator.cpp), registered by module initialisation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python::aggregator {

PyTypeObject* registry_client_type();
PyTypeObject* async_registry_client_type();
PyTypeObject* fold_query_client_type();
PyTypeObject* async_fold_query_client_type();

}  // namespace vyx::python::aggregator
