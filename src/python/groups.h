// The group area of _vyx (groups.cpp): ReplicaGroup, ForkGroup and StandbyGroup over a
// DaemonRuntime, raising GroupError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vyx::python::groups {

PyTypeObject* replica_group_type();
PyTypeObject* fork_group_type();
PyTypeObject* standby_group_type();

}  // namespace vyx::python::groups
