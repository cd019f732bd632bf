// The subnet binding area (subnet.cpp): the envelope by which every subnet provisioning or
// configuration failure reaches Python, and the subnet administration functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "mesh/subnet/auth_error.h"
#include "python/binding.h"

namespace vyx::python::subnet_py {

// SubnetProvisionError with `message` unchanged, set as the pending exception; its `kind`
// attribute is the kind word of `kind` ("unknown_export_name"), none when there is no kind.
void subnet_py_err(std::string_view message, std::optional<mesh::subnet::SubnetProvisionError> kind);
// The same for a core provisioning error: "subnet:" and its kind word, with that kind.
void subnet_err_to_py(mesh::subnet::SubnetProvisionError e);

extern PyMethodDef apply_subnet_control_fact_def, declare_subnet_boundaries_def,
    install_subnet_gateway_credentials_def;

}  // namespace vyx::python::subnet_py
