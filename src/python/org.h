// What the organisation binding files share: the raising of org errors in the "org:" vocabulary
// and the credential set an OrgClient bind consumes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "sdk/org/client.h"
#include "sdk/org/credentials.h"

namespace vyx::python::org_py {

// "org:credentials:<code>: org credentials: <detail>" as OrgCredentialsError; returns nullptr.
PyObject* raise_credentials_error(const sdk::org::OrgCredentialError& e);
// An org client failure as its exception: credentials and discovery as their subclasses, an
// admission denial as "org:admission_denied:<reason>" alone, an rpc failure as the base
// OrgError "org:rpc:<code>: rpc: <text>". Returns nullptr.
PyObject* raise_org_error(const sdk::org::OrgSdkError& e);

// True when `o` is an OrgCredentials.
bool is_org_credentials(PyObject* o) noexcept;
// Takes the set out of an OrgCredentials, leaving it consumed; nullopt when a bind took it
// already.
std::optional<sdk::org::OrgCredentials> take_org_credentials(PyObject* o);

}  // namespace vyx::python::org_py
