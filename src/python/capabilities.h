// Capability criteria from Python dictionaries: a capability filter (which nodes qualify), a
// requirement (a filter plus preference weights) and a scope (which part of the mesh to look
// in). Used by the discovery methods of both mesh classes and by the channel capability
// filters of register_channel.
//
// Reading rules: a missing key and None are the same; unlisted keys are ignored; the first
// failure ends the conversion with the Python exception set and nothing returned. Call with
// the interpreter lock held; the dictionaries are only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mesh/capability/filter.h"
#include "python/binding.h"

namespace vyx::python::capabilities {

// ASCII letters A to Z lowered, nothing else changed: how vendor, kind and modality names match.
std::string ascii_lower(std::string_view text);

// What a node offers: "hardware" (dict), "software" (dict), "models" (list of dicts), "tools"
// (list of dicts), "tags" (sequence of str, reserved prefixes accepted, the empty text
// dropped) and "limits" (dict), applied in that order. Unknown GPU vendors and accelerator
// kinds are code 0; 16-bit counts above 65535 are clamped.
std::optional<mesh::capability::CapabilitySet> capability_set_from_py(PyObject* dict);

// Keys, read in this order: "require_tags", "require_models", "require_tools" (sequences of
// str), "min_memory_gb" (u32), "require_gpu" (bool; False changes nothing), "gpu_vendor" (str,
// ASCII case-insensitive; unknown vendors are vendor 0; requires a GPU), "min_vram_gb" (u32;
// requires a GPU), "min_context_length" (u32), "require_modalities" (sequence of str).
std::optional<mesh::capability::CapabilityFilter> capability_filter_from_py(PyObject* dict);

// "filter" (a filter dict; TypeError 'field "filter" must be a dict' otherwise) and the
// weights "prefer_more_memory", "prefer_more_vram", "prefer_faster_inference",
// "prefer_loaded_models": numbers, clamped to [0.0, 1.0]; NaN and infinities are refused.
std::optional<mesh::capability::CapabilityRequirement> capability_requirement_from_py(PyObject* dict);

// "kind" (absent: "any") and the key of its kind. A scope that cannot be honoured is refused
// with ValueError, never read as "any".
std::optional<mesh::capability::ScopeFilter> scope_filter_from_py(PyObject* dict);

}  // namespace vyx::python::capabilities
