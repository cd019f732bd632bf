/*
 * Converts Python dicts into the mesh capability set, filter, requirement and scope filter, and
 * offers GPU vendor normalization as a Python function. The `*_from_py` entry points walk nested
 * dicts and lists through small typed readers, all of which fetch through one lookup that treats a
 * missing key and None alike. A reader that refuses a value raises a Python exception and returns
 * false or an empty optional, and each caller must then return at once so that this exception
 * reaches Python. Dict and list items are handled as borrowed pointers, while text is copied into
 * the results. Because the Python C API is used throughout, the calling thread must hold the GIL.
 */
#include "python/capabilities.h"

#include "python/areas.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/facts.h"
#include "mesh/capability/tag.h"
#include "mesh/node/scope_fields.h"

namespace vyx::python::capabilities {

// Works byte by byte and ignores the locale: 'N' (78) becomes 78 - 65 + 97 = 110, 'n'. Bytes
// outside A-Z, including those of multi-byte UTF-8 characters, pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline namespace capabilities_local {
namespace {

using mesh::capability::CapabilityFilter;
using mesh::capability::Modality;

// The value under `key`, borrowed; nullptr when it is absent or None.
PyObject* value_of(PyObject* dict, const char* key) {
  // The lookup adds no reference, so the pointer is good only while the dict keeps the entry.
  // Folding None into nullptr lets Python code pass None to ask for the default.
  PyObject* v = PyDict_GetItemString(dict, key);
  return v == Py_None ? nullptr : v;
}

// Three outcomes: an absent key returns true and leaves `out` as it was, a good value returns true
// and sets it, and a bad one raises with the key noted and returns false. `out` is written only
// after the conversion succeeds, so true alone doesn't mean that a value was found.
template <class T>
bool read(PyObject* dict, const char* key, std::optional<T>& out) {
  PyObject* v = value_of(dict, key);
  if (v == nullptr) return true;
  auto c = to_value<T>(v);
  if (!c) {
    raise_noted(c.error(), key);
    return false;
  }
  out = *c;
  return true;
}

bool read_texts(PyObject* dict, const char* key, std::vector<std::string>& out) {
  PyObject* v = value_of(dict, key);
  if (v == nullptr) return true;
  auto c = to_str_sequence(v);
  if (!c) {
    raise_noted(c.error(), key);
    return false;
  }
  // Appends copies after whatever `out` already holds, so the strings outlive both the conversion
  // result and the Python objects.
  for (auto t : c->texts) out.emplace_back(t);
  return true;
}

// Matching ignores ASCII case, so "Tool_Use" and "tooluse" both give ToolUse. Unknown text is an
// error here, unlike an unknown accelerator kind, and the message shows the lowercased text.
std::optional<Modality> parse_modality(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "tool-use" || lowered == "tool_use" || lowered == "tooluse") return Modality::ToolUse;
  if (auto m = mesh::capability::modality_from_text(lowered)) return m;
  raise(PyExc_ValueError,
        "Invalid modality: " + lowered + ". Use one of: text, image, audio, video, code, embedding, tool-use");
  return std::nullopt;
}

// A weight in [0.0, 1.0]: any number, clamped; NaN and infinities are refused.
bool read_weight(PyObject* dict, const char* key, float& out) {
  PyObject* v = value_of(dict, key);
  if (v == nullptr) {
    // A missing weight is written as 0.0, not left alone as the other readers do, so a default
    // held by `out` doesn't survive.
    out = 0.0f;
    return true;
  }
  const double d = PyFloat_AsDouble(v);
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal input. Only a pending
  // exception tells them apart; a real -1.0 goes on and is clamped to 0.0.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("capability requirement weight \"{}\" must be a number", key));
    return false;
  }
  // Must come before the clamp: std::max(0.0f, NaN) returns its first argument, so a NaN would
  // silently turn into 0.0, and an infinity would pass as 1.0 or 0.0.
  if (!std::isfinite(d)) {
    const char* shown = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    raise(PyExc_ValueError, fmt::format("capability requirement weight \"{}\" must be finite, got {}; finite values "
                                        "outside [0.0, 1.0] are clamped, but nan and inf have no meaningful clamp",
                                        key, shown));
    return false;
  }
  const float f = static_cast<float>(d);  // beyond the float range: an infinity, clamped below
  // For example 1.7 becomes 1.0, -0.3 becomes 0.0 and 0.4 is kept.
  out = std::min(1.0f, std::max(0.0f, f));
  return true;
}

// A dict (or subclass) under `key`: nullptr and no error when absent; TypeError 'field "key"
// must be a dict' otherwise.
bool read_dict(PyObject* dict, const char* key, PyObject*& out) {
  // On refusal `out` still holds the rejected object, so a caller must test the return value
  // before it looks at the pointer.
  out = value_of(dict, key);
  if (out == nullptr || PyDict_Check(out)) return true;
  raise(PyExc_TypeError, fmt::format("field \"{}\" must be a dict", key));
  return false;
}
// A list (or subclass; a tuple is refused) under `key`.
bool read_list(PyObject* dict, const char* key, PyObject*& out) {
  out = value_of(dict, key);
  if (out == nullptr || PyList_Check(out)) return true;
  raise(PyExc_TypeError, fmt::format("field \"{}\" must be a list", key));
  return false;
}
// The dict items of a list, or TypeError `refusal` at the first that is not one.
bool each_dict(PyObject* list, const char* refusal, std::vector<PyObject*>& out) {
  // `list` must already be known to be a list, since the GET macros don't check; callers get it
  // from read_list. The whole list is checked before the caller converts an item, so a bad last
  // entry is reported ahead of a bad field in the first. The collected pointers are borrowed from
  // the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError, refusal);
      return false;
    }
    out.push_back(item);
  }
  return true;
}

// The default is whatever `out` holds on entry, so a struct member keeps its initial value when
// the key is absent or None.
template <class T>
bool read_or(PyObject* dict, const char* key, T& out) {
  std::optional<T> v;
  if (!read(dict, key, v)) return false;
  if (v) out = *v;
  return true;
}
bool read_text(PyObject* dict, const char* key, std::string& out) {
  std::optional<std::string_view> v;
  if (!read(dict, key, v)) return false;
  if (v) out = std::string(*v);
  return true;
}
// Keeps absent apart from empty: a missing key leaves the optional as it was, while an empty str
// sets it to an empty string.
bool read_opt_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
  std::optional<std::string_view> v;
  if (!read(dict, key, v)) return false;
  if (v) out = std::string(*v);
  return true;
}
// A u32 value narrowed to 16 bits, above 65535 clamped.
bool read_u16_clamped(PyObject* dict, const char* key, std::uint16_t& out) {
  // Reading 32 bits first lets 70000 arrive whole and be stored as 65535; a bare cast to 16 bits
  // would wrap it to 4464. A value that doesn't convert to 32 bits is still an error.
  std::optional<std::uint32_t> v;
  if (!read(dict, key, v)) return false;
  if (v) out = static_cast<std::uint16_t>(std::min<std::uint32_t>(*v, 65535));
  return true;
}

bool read_gpu(PyObject* d, mesh::capability::GpuInfo& g) {
  std::optional<std::string_view> vendor;
  if (!read(d, "vendor", vendor)) return false;
  if (vendor) g.vendor = mesh::capability::gpu_vendor_from_text(ascii_lower(*vendor));
  // The && chain stops at the first failing field, so no later read runs while an exception is
  // pending. The same holds for the other chained readers below.
  return read_text(d, "model", g.model) && read_or(d, "vram_gb", g.vram_gb) &&
         read_u16_clamped(d, "compute_units", g.compute_units) && read_u16_clamped(d, "tensor_cores", g.tensor_cores) &&
         read_or(d, "fp16_tflops_x10", g.fp16_tflops_x10);
}

// Text that matches no known kind maps to Other instead of raising, so new kinds of hardware can
// still be described.
mesh::capability::AcceleratorKind accelerator_kind(std::string_view text) {
  using K = mesh::capability::AcceleratorKind;
  const std::string k = ascii_lower(text);
  if (k == "tpu") return K::Tpu;
  if (k == "npu") return K::Npu;
  if (k == "fpga") return K::Fpga;
  if (k == "asic") return K::Asic;
  if (k == "dsp") return K::Dsp;
  return K::Other;
}

bool read_hardware(PyObject* d, mesh::capability::HardwareCapabilities& h) {
  std::optional<std::uint32_t> cores, threads;
  if (!read(d, "cpu_cores", cores) || !read(d, "cpu_threads", threads)) return false;
  // Thread count is stored only together with a core count and falls back to it: cpu_cores 8
  // without cpu_threads gives 8 and 8. Both are clamped, so 70000 cores become 65535.
  if (cores) {
    h.cpu_cores = static_cast<std::uint16_t>(std::min<std::uint32_t>(*cores, 65535));
    h.cpu_threads = threads ? static_cast<std::uint16_t>(std::min<std::uint32_t>(*threads, 65535)) : h.cpu_cores;
  }
  if (!read_or(d, "memory_gb", h.memory_gb)) return false;
  PyObject* gpu = nullptr;
  if (!read_dict(d, "gpu", gpu)) return false;
  // Presence is what counts, not content: an empty dict still records a GPU, with the default
  // field values.
  if (gpu != nullptr) {
    mesh::capability::GpuInfo g;
    if (!read_gpu(gpu, g)) return false;
    h.gpu = std::move(g);
  }
  PyObject* more = nullptr;
  if (!read_list(d, "additional_gpus", more)) return false;
  if (more != nullptr) {
    std::vector<PyObject*> items;
    if (!each_dict(more, "additional_gpus items must be dicts", items)) return false;
    for (PyObject* item : items) {
      mesh::capability::GpuInfo g;
      if (!read_gpu(item, g)) return false;
      h.additional_gpus.push_back(std::move(g));
    }
  }
  if (!read_or(d, "storage_gb", h.storage_gb) || !read_or(d, "network_gbps", h.network_gbps)) return false;
  PyObject* accelerators = nullptr;
  if (!read_list(d, "accelerators", accelerators)) return false;
  if (accelerators != nullptr) {
    std::vector<PyObject*> items;
    if (!each_dict(accelerators, "accelerators items must be dicts", items)) return false;
    for (PyObject* item : items) {
      mesh::capability::AcceleratorInfo a;
      std::optional<std::string_view> kind;
      if (!read(item, "kind", kind)) return false;
      // Without a "kind" the struct's own default stays; Other is chosen here only for text that
      // was given but not recognized.
      if (kind) a.kind = accelerator_kind(*kind);
      if (!read_text(item, "model", a.model) || !read_or(item, "memory_gb", a.memory_gb) ||
          !read_u16_clamped(item, "tops_x10", a.tops_x10)) {
        return false;
      }
      h.add_accelerator(std::move(a));
    }
  }
  return true;
}

// (name, version) pairs: each item a sequence of str (not a str); items with fewer than two
// strings are skipped.
bool read_pairs(PyObject* d, const char* key, std::vector<mesh::capability::NamedVersion>& out) {
  PyObject* list = nullptr;
  if (!read_list(d, key, list)) return false;
  if (list == nullptr) return true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto texts = to_str_sequence(PyList_GET_ITEM(list, i));
    if (!texts) {
      raise_noted(texts.error(), key);
      return false;
    }
    // Strings past the second are ignored, so ["python", "3.11", "x"] gives the pair ("python",
    // "3.11"). Skipping isn't an error, but an item that isn't a sequence of str fails the whole
    // read.
    if (texts->texts.size() < 2) continue;
    out.emplace_back(std::string(texts->texts[0]), std::string(texts->texts[1]));
  }
  return true;
}

bool read_software(PyObject* d, mesh::capability::SoftwareCapabilities& s) {
  return read_text(d, "os", s.os) && read_text(d, "os_version", s.os_version) &&
         read_pairs(d, "runtimes", s.runtimes) && read_pairs(d, "frameworks", s.frameworks) &&
         read_opt_text(d, "cuda_version", s.cuda_version) && read_pairs(d, "drivers", s.drivers);
}

bool read_model(PyObject* d, mesh::capability::ModelCapability& m) {
  // Text is put in before the dict is read, so a model has it even when "modalities" is absent or
  // doesn't list it.
  m.modalities = {Modality::Text};
  if (!read_text(d, "model_id", m.model_id) || !read_text(d, "family", m.family) ||
      !read_or(d, "parameters_b_x10", m.parameters_b_x10) || !read_or(d, "context_length", m.context_length) ||
      !read_opt_text(d, "quantization", m.quantization)) {
    return false;
  }
  std::vector<std::string> modalities;
  if (!read_texts(d, "modalities", modalities)) return false;
  for (const auto& text : modalities) {
    auto parsed = parse_modality(text);
    if (!parsed) return false;
    // Keeps the list free of duplicates in order of first appearance: ["image", "text", "IMAGE"]
    // gives Text, Image, as Text is already there.
    if (std::find(m.modalities.begin(), m.modalities.end(), *parsed) == m.modalities.end()) {
      m.modalities.push_back(*parsed);
    }
  }
  return read_or(d, "tokens_per_sec", m.tokens_per_sec) && read_or(d, "loaded", m.loaded);
}

// The member is `requires_` because `requires` is a C++20 keyword; the dict key has no underscore.
bool read_tool(PyObject* d, mesh::capability::ToolCapability& t) {
  return read_text(d, "tool_id", t.tool_id) && read_text(d, "name", t.name) && read_text(d, "version", t.version) &&
         read_opt_text(d, "input_schema", t.input_schema) && read_opt_text(d, "output_schema", t.output_schema) &&
         read_texts(d, "requires", t.requires_) && read_or(d, "estimated_time_ms", t.estimated_time_ms) &&
         read_or(d, "stateless", t.stateless);
}

}  // namespace
}  // namespace capabilities_local

// All or nothing: the set is built locally, and the first bad field drops it and returns nullopt
// with the exception raised. Sections are read in a fixed order, which decides the error reported
// when several are bad. `dict` itself must already be a dict, since only the nested values are
// type-checked here.
std::optional<mesh::capability::CapabilitySet> capability_set_from_py(PyObject* dict) {
  mesh::capability::CapabilitySet set;
  PyObject* hardware = nullptr;
  if (!read_dict(dict, "hardware", hardware)) return std::nullopt;
  // An empty dict isn't the same as a missing one: it still attaches a hardware section made of
  // defaults. Software and limits follow the same rule.
  if (hardware != nullptr) {
    mesh::capability::HardwareCapabilities h;
    if (!read_hardware(hardware, h)) return std::nullopt;
    set.with_hardware(std::move(h));
  }
  PyObject* software = nullptr;
  if (!read_dict(dict, "software", software)) return std::nullopt;
  if (software != nullptr) {
    mesh::capability::SoftwareCapabilities s;
    if (!read_software(software, s)) return std::nullopt;
    set.with_software(std::move(s));
  }
  PyObject* models = nullptr;
  if (!read_list(dict, "models", models)) return std::nullopt;
  if (models != nullptr) {
    std::vector<PyObject*> items;
    if (!each_dict(models, "models items must be dicts", items)) return std::nullopt;
    for (PyObject* item : items) {
      mesh::capability::ModelCapability m;
      if (!read_model(item, m)) return std::nullopt;
      set.add_model(std::move(m));
    }
  }
  PyObject* tools = nullptr;
  if (!read_list(dict, "tools", tools)) return std::nullopt;
  if (tools != nullptr) {
    std::vector<PyObject*> items;
    if (!each_dict(tools, "tools items must be dicts", items)) return std::nullopt;
    for (PyObject* item : items) {
      mesh::capability::ToolCapability t;
      if (!read_tool(item, t)) return std::nullopt;
      set.add_tool(std::move(t));
    }
  }
  std::vector<std::string> tags;
  if (!read_texts(dict, "tags", tags)) return std::nullopt;
  for (const auto& text : tags) {
    // Text that doesn't parse as a tag is dropped without an error, whereas a "tags" value that
    // isn't a sequence of str fails the call.
    if (auto tag = mesh::capability::Tag::parse(text)) set.tags.insert(std::move(*tag));
  }
  PyObject* limits = nullptr;
  if (!read_dict(dict, "limits", limits)) return std::nullopt;
  if (limits != nullptr) {
    mesh::capability::CapabilityLimits l;
    if (!read_or(limits, "max_concurrent_requests", l.max_concurrent_requests) ||
        !read_or(limits, "max_tokens_per_request", l.max_tokens_per_request) ||
        !read_or(limits, "rate_limit_rpm", l.rate_limit_rpm) || !read_or(limits, "max_batch_size", l.max_batch_size) ||
        !read_or(limits, "max_input_bytes", l.max_input_bytes) ||
        !read_or(limits, "max_output_bytes", l.max_output_bytes)) {
      return std::nullopt;
    }
    set.with_limits(l);
  }
  return set;
}

std::optional<CapabilityFilter> capability_filter_from_py(PyObject* dict) {
  CapabilityFilter f;
  if (!read_texts(dict, "require_tags", f.require_tags)) return std::nullopt;
  if (!read_texts(dict, "require_models", f.require_models)) return std::nullopt;
  if (!read_texts(dict, "require_tools", f.require_tools)) return std::nullopt;
  if (!read(dict, "min_memory_gb", f.min_memory_gb)) return std::nullopt;
  std::optional<bool> gpu;
  if (!read(dict, "require_gpu", gpu)) return std::nullopt;
  // Only True has an effect, so an explicit False equals leaving the key out and can't cancel the
  // GPU requirement implied by the vendor or VRAM keys below.
  if (gpu.value_or(false)) f.require_gpu = true;
  std::optional<std::string_view> vendor;
  if (!read(dict, "gpu_vendor", vendor)) return std::nullopt;
  if (vendor) {
    f.gpu_vendor = mesh::capability::gpu_vendor_from_text(ascii_lower(*vendor));
    f.require_gpu = true;
  }
  if (!read(dict, "min_vram_gb", f.min_vram_gb)) return std::nullopt;
  // Tests whether the key was given, not its size, so a min_vram_gb of 0 also requires a GPU.
  if (f.min_vram_gb) f.require_gpu = true;
  if (!read(dict, "min_context_length", f.min_context_length)) return std::nullopt;
  std::vector<std::string> modalities;
  if (!read_texts(dict, "require_modalities", modalities)) return std::nullopt;
  for (const auto& text : modalities) {
    auto m = parse_modality(text);
    if (!m) return std::nullopt;
    f.require_modality(*m);
  }
  return f;
}

// Without a "filter" the default-constructed one stays in place, and each preference weight ends
// up in [0.0, 1.0], with 0.0 for those not given.
std::optional<mesh::capability::CapabilityRequirement> capability_requirement_from_py(PyObject* dict) {
  mesh::capability::CapabilityRequirement r;
  if (PyObject* filter = value_of(dict, "filter")) {
    if (!PyDict_Check(filter)) {
      raise(PyExc_TypeError, "field \"filter\" must be a dict");
      return std::nullopt;
    }
    auto f = capability_filter_from_py(filter);
    if (!f) return std::nullopt;
    r.filter = std::move(*f);
  }
  if (!read_weight(dict, "prefer_more_memory", r.prefer_more_memory)) return std::nullopt;
  if (!read_weight(dict, "prefer_more_vram", r.prefer_more_vram)) return std::nullopt;
  if (!read_weight(dict, "prefer_faster_inference", r.prefer_faster_inference)) return std::nullopt;
  if (!read_weight(dict, "prefer_loaded_models", r.prefer_loaded_models)) return std::nullopt;
  return r;
}

std::optional<mesh::capability::ScopeFilter> scope_filter_from_py(PyObject* dict) {
  mesh::node::discovery::ScopeFilterFields fields;
  std::optional<std::string_view> kind;
  if (!read(dict, "kind", kind)) return std::nullopt;
  if (kind) fields.kind = std::string(*kind);
  // Only the key of the kind asked for is read: the others are ignored whatever they hold.
  const std::string k = fields.kind.value_or("any");
  // `k` serves as both the kind and the name of the dict key to read, which is why the strings
  // must match exactly, case included. An unknown kind takes neither branch and is passed on by
  // itself, leaving its acceptance to scope_filter_from_fields.
  if (k == "tenant" || k == "region") {
    std::optional<std::string_view> name;
    if (!read(dict, k.c_str(), name)) return std::nullopt;
    // The conditional yields the chosen member itself, not a copy, so the assignment lands in
    // `fields`.
    if (name) (k == "tenant" ? fields.tenant : fields.region) = std::string(*name);
  } else if (k == "tenants" || k == "regions") {
    // Keeps a missing list apart from an empty one: when absent the field is never assigned, while
    // an empty sequence assigns an empty vector.
    if (value_of(dict, k.c_str()) != nullptr) {
      std::vector<std::string> names;
      if (!read_texts(dict, k.c_str(), names)) return std::nullopt;
      (k == "tenants" ? fields.tenants : fields.regions) = std::move(names);
    }
  }
  auto scope = mesh::node::discovery::scope_filter_from_fields(fields);
  if (!scope) {
    raise(PyExc_ValueError, scope.error());
    return std::nullopt;
  }
  return std::move(*scope);
}

}  // namespace vyx::python::capabilities

namespace vyx::python {

inline namespace capabilities_local {
namespace {

// Lowercases and parses the vendor just as the GPU and filter readers do, so the text returned is
// that of the code they would store for the same input. On failure it returns nullptr with the
// exception raised; otherwise release() hands the caller the new reference.
PyObject* normalize_gpu_vendor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"vendor"};
  static constexpr Signature sig{"normalize_gpu_vendor", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto vendor = to_str(a[0]);
  if (!vendor) {
    raise_named(vendor.error(), "vendor");
    return nullptr;
  }
  const auto code = mesh::capability::gpu_vendor_from_text(capabilities::ascii_lower(*vendor));
  return new_str(mesh::capability::to_text(code)).release();
}

}  // namespace
}  // namespace capabilities_local

// The flags must match the function's parameters: METH_FASTCALL with METH_KEYWORDS makes CPython
// pass an argument array, a count and a tuple of keyword names. The "--" line in the docstring
// lets CPython split off the signature for introspection, so its layout must be kept.
PyMethodDef normalize_gpu_vendor_def = {"normalize_gpu_vendor", fastcall_method(normalize_gpu_vendor),
                                        METH_FASTCALL | METH_KEYWORDS,
                                        "normalize_gpu_vendor(vendor)\n--\n\n"
                                        "Normalize a GPU vendor string to its canonical lowercase form."};

}  // namespace vyx::python
