// The subnet binding area (subnet.cpp): the envelope by which every subnet provisioning or
// configuration failure reaches Python, and the subnet administration functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "mesh/subnet/auth_error.h"
#include "python/binding.h"

namespace vyx::python::subnet_py {

// SubnetProvisionError with `message` unchanged, set as the pending exception; its `kind`
// attribute is the text after the first "subnet:" up to white space, ':' or the end (no
// attribute when there is no "subnet:" or that text is empty).
void subnet_py_err(std::string_view message);
// The same for a core provisioning error ("subnet:" and its kind word).
void subnet_err_to_py(mesh::subnet::SubnetProvisionError e);

extern PyMethodDef apply_subnet_control_fact_def, declare_subnet_boundaries_def,
    install_subnet_gateway_credentials_def;

}  // namespace vyx::python::subnet_py
