// What the consent binding files share: the class types, the one conversion by which every
// consent method accepts a capability argument, and the one mapping of pin-store failures to
// PinsError. consent.cpp holds CapabilityId, ConsentPolicy and the module functions; pins.cpp
// the pin stores, the watcher and PinChange.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "python/binding.h"
#include "sdk/consent/capability_id.h"
#include "sdk/pins/error.h"

namespace vyx::python::consent_py {

PyTypeObject* capability_id_type();
PyTypeObject* consent_policy_type();
PyTypeObject* pin_store_type();
PyTypeObject* async_pin_store_type();
PyTypeObject* async_pin_watcher_type();
PyTypeObject* pin_change_type();
extern PyMethodDef credential_requires_consent_def;
extern PyMethodDef default_pin_store_path_def;

// A CapabilityId (copied) or a "provider/capability" str (parsed); otherwise TypeError
// "consent: cap_id must be a str or a CapabilityId", or ValueError "consent: " + the parse
// error. nullopt with the exception set.
std::optional<sdk::consent::CapabilityId> extract_cap_id(PyObject* o);

// PinsError "pins: " + the error's text, set as the pending exception.
void pins_err(const sdk::pins::PinStoreError& e);

}  // namespace vyx::python::consent_py
