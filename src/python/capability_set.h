// A node's capability set from the Python dictionary that describes it: "hardware",
// "software", "models", "tools", "tags" and "limits". Each structured part becomes its tags
// through the set's own setters; "tags" are parsed and inserted as they are (reserved
// prefixes such as "dorozivod:" included).
//
// Reading rules: a missing key and None are the same; unlisted keys are ignored; dictionaries
// must be dicts and lists of dictionaries or pairs must be lists. The first failure ends the
// conversion with the Python exception set and nothing returned. Call with the interpreter
// lock held; the dictionary is only read.
#pragma once

#include <optional>

#include "mesh/capability/capability_set.h"
#include "python/binding.h"

namespace vyx::python::capabilities {

std::optional<mesh::capability::CapabilitySet> capability_set_from_py(PyObject* caps);

}  // namespace vyx::python::capabilities
