/*
 * Turns nested Python dictionaries into one CapabilitySet, section by section. The entry point at
 * the end fetches each section and passes it to a reader that fills a plain struct through the
 * small typed helpers at the top; the finished struct is then moved into the set. A bad value sets
 * the Python exception and makes the helper report failure, and the callers hand that straight up,
 * so a half-filled struct is dropped before it reaches the set. Objects taken from the
 * dictionaries are borrowed and text is copied before it is stored, so the result holds no Python
 * references.
 */
#include "python/capability_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "mesh/capability/facts.h"
#include "mesh/capability/tag.h"

namespace vyx::python::capabilities {

namespace {

namespace cap = mesh::capability;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Works byte by byte without a locale: 'N' (78) becomes 'n' (110), while bytes above 127 in
    // UTF-8 text fail one of the two comparisons whether char is signed or not, so multi-byte
    // characters pass through whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value under `key`, borrowed; nullptr when it is absent or None.
PyObject* value_of(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  return v == Py_None ? nullptr : v;
}

// A scalar (str, bool, or an int of T's range) under `key`; `out` is left as it is when absent.
template <class T>
bool read(PyObject* dict, const char* key, T& out) {
  PyObject* v = value_of(dict, key);
  if (v == nullptr) return true;
  auto c = to_value<T>(v);
  if (!c) {
    raise_noted(c.error(), key);
    return false;
  }
  // For T = std::string_view the result still points into the Python string, so it is valid only
  // while that object lives; read_text below makes the copy that may be stored.
  out = T(*c);
  return true;
}
template <class T>
bool read(PyObject* dict, const char* key, std::optional<T>& out) {
  T v{};
  // The inner read succeeds both for a found value and for an absent one, so presence is looked up
  // separately. Without it a missing "compute_units" would come back as a present 0 instead of an
  // empty optional.
  PyObject* present = value_of(dict, key);
  if (!read(dict, key, v)) return false;
  if (present != nullptr) out = std::move(v);
  return true;
}
bool read_text(PyObject* dict, const char* key, std::string& out) {
  std::string_view v;
  PyObject* present = value_of(dict, key);
  if (!read(dict, key, v)) return false;
  if (present != nullptr) out = std::string(v);
  return true;
}
bool read_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
  std::string v;
  PyObject* present = value_of(dict, key);
  if (!read_text(dict, key, v)) return false;
  if (present != nullptr) out = std::move(v);
  return true;
}

// A 16-bit count read from an unsigned 32-bit int, larger values clamped.
bool read_u16_clamped(PyObject* dict, const char* key, std::optional<std::uint16_t>& out) {
  std::optional<std::uint32_t> v;
  if (!read(dict, key, v)) return false;
  // 70000 is stored as 65535. A value that does not fit 32 bits, such as 5000000000, is not
  // clamped: the read above has already refused it.
  if (v) out = static_cast<std::uint16_t>(std::min<std::uint32_t>(*v, std::numeric_limits<std::uint16_t>::max()));
  return true;
}

// The dict or list under `key`: nullptr (no error) when absent, nullptr with TypeError when it
// is something else; `ok` tells the two apart.
PyObject* sub(PyObject* dict, const char* key, bool want_list, bool& ok) {
  ok = true;
  PyObject* v = value_of(dict, key);
  // ok is still true here. Callers with a nullptr in hand return or test ok, because nullptr alone
  // does not say whether the key was absent or had the wrong type.
  if (v == nullptr) return nullptr;
  if (want_list ? PyList_Check(v) : PyDict_Check(v)) return v;
  raise(PyExc_TypeError, fmt::format("field \"{}\" must be a {}", key, want_list ? "list" : "dict"));
  ok = false;
  return nullptr;
}

bool read_texts(PyObject* dict, const char* key, std::vector<std::string>& out) {
  PyObject* v = value_of(dict, key);
  if (v == nullptr) return true;
  auto c = to_str_sequence(v);
  if (!c) {
    raise_noted(c.error(), key);
    return false;
  }
  // Appends to what out already holds and keeps order and duplicates; any filtering is left to the
  // caller.
  for (auto t : c->texts) out.emplace_back(t);
  return true;
}

// Pairs of a list: each a sequence of str; the first two are name and version, a shorter one
// is skipped.
bool read_pairs(PyObject* dict, const char* key, std::vector<cap::NamedVersion>& out) {
  bool ok = true;
  PyObject* list = sub(dict, key, true, ok);
  if (list == nullptr) return ok;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto c = to_str_sequence(PyList_GET_ITEM(list, i));
    if (!c) {
      raise_noted(c.error(), key);
      return false;
    }
    // ["python", "3.12"] gives one entry, ["python"] gives none and raises nothing, and in
    // ["python", "3.12", "x"] the third text is ignored.
    if (c->texts.size() >= 2) out.emplace_back(std::string(c->texts[0]), std::string(c->texts[1]));
  }
  return true;
}

cap::GpuVendor parse_gpu_vendor(std::string_view text) { return cap::gpu_vendor_from_text(ascii_lower(text)); }

cap::AcceleratorKind parse_accelerator_kind(std::string_view text) {
  const std::string k = ascii_lower(text);
  if (k == "tpu") return cap::AcceleratorKind::Tpu;
  if (k == "npu") return cap::AcceleratorKind::Npu;
  if (k == "fpga") return cap::AcceleratorKind::Fpga;
  if (k == "asic") return cap::AcceleratorKind::Asic;
  if (k == "dsp") return cap::AcceleratorKind::Dsp;
  // Not an error, unlike an unknown modality below: an unrecognised or missing kind still yields
  // an accelerator, so its model, memory and speed are kept.
  return cap::AcceleratorKind::Other;
}

std::optional<cap::Modality> parse_modality(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  // The three spellings are matched after lowering, so "Tool_Use" is accepted too. Other names go
  // to the shared parser, and only a name it does not know raises ValueError.
  if (lowered == "tool-use" || lowered == "tool_use" || lowered == "tooluse") return cap::Modality::ToolUse;
  if (auto m = cap::modality_from_text(lowered)) return m;
  raise(PyExc_ValueError,
        "Invalid modality: " + lowered + ". Use one of: text, image, audio, video, code, embedding, tool-use");
  return std::nullopt;
}

// Items of the list under `key`, each a dict, handed to `each`; "<key> items must be dicts".
template <class F>
bool each_dict(PyObject* dict, const char* key, F&& each) {
  bool ok = true;
  PyObject* list = sub(dict, key, true, ok);
  if (list == nullptr) return ok;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError, fmt::format("{} items must be dicts", key));
      return false;
    }
    if (!each(item)) return false;
  }
  return true;
}

bool gpu_info_from_dict(PyObject* d, cap::GpuInfo& g) {
  std::string vendor;
  std::optional<std::uint16_t> units, cores;
  if (!read_text(d, "vendor", vendor) || !read_text(d, "model", g.model) || !read(d, "vram_gb", g.vram_gb) ||
      !read_u16_clamped(d, "compute_units", units) || !read_u16_clamped(d, "tensor_cores", cores) ||
      !read(d, "fp16_tflops_x10", g.fp16_tflops_x10)) {
    return false;
  }
  g.vendor = parse_gpu_vendor(vendor);
  g.compute_units = units.value_or(0);
  g.tensor_cores = cores.value_or(0);
  return true;
}

bool hardware_from_dict(PyObject* d, cap::HardwareCapabilities& h) {
  std::optional<std::uint16_t> cores, threads;
  if (!read_u16_clamped(d, "cpu_cores", cores) || !read_u16_clamped(d, "cpu_threads", threads)) return false;
  if (cores) {
    h.cpu_cores = *cores;
    // Threads default to the core count: cpu_cores 8 alone gives 8 threads, and 8 with cpu_threads
    // 16 gives 16. Thread counts are applied only together with a core count; without one both
    // fields keep their defaults.
    h.cpu_threads = threads.value_or(*cores);
  }
  if (!read(d, "memory_gb", h.memory_gb)) return false;
  bool ok = true;
  if (PyObject* gpu = sub(d, "gpu", false, ok)) {
    cap::GpuInfo g;
    if (!gpu_info_from_dict(gpu, g)) return false;
    h.gpu = std::move(g);
  }
  // Must follow the block above, which is skipped both for an absent "gpu" and for one that is not
  // a dict; only ok separates the two, and going on after the second would leave an exception
  // pending behind a success.
  if (!ok) return false;
  if (!each_dict(d, "additional_gpus", [&](PyObject* item) {
        cap::GpuInfo g;
        if (!gpu_info_from_dict(item, g)) return false;
        h.additional_gpus.push_back(std::move(g));
        return true;
      })) {
    return false;
  }
  if (!read(d, "storage_gb", h.storage_gb) || !read(d, "network_gbps", h.network_gbps)) return false;
  return each_dict(d, "accelerators", [&](PyObject* item) {
    cap::AcceleratorInfo a;
    std::string kind;
    std::optional<std::uint16_t> tops;
    if (!read_text(item, "kind", kind) || !read_text(item, "model", a.model) || !read(item, "memory_gb", a.memory_gb) ||
        !read_u16_clamped(item, "tops_x10", tops)) {
      return false;
    }
    a.kind = parse_accelerator_kind(kind);
    a.tops_x10 = tops.value_or(0);
    h.add_accelerator(std::move(a));
    return true;
  });
}

bool software_from_dict(PyObject* d, cap::SoftwareCapabilities& s) {
  return read_text(d, "os", s.os) && read_text(d, "os_version", s.os_version) && read_pairs(d, "runtimes", s.runtimes) &&
         read_pairs(d, "frameworks", s.frameworks) && read_text(d, "cuda_version", s.cuda_version) &&
         read_pairs(d, "drivers", s.drivers);
}

bool model_from_dict(PyObject* d, cap::ModelCapability& m) {
  // Text is put in first, so a model has it whether or not it is listed. With ["image", "text"]
  // the result is Text, Image: the duplicate check below skips the second Text.
  m.modalities = {cap::Modality::Text};
  if (!read_text(d, "model_id", m.model_id) || !read_text(d, "family", m.family) ||
      !read(d, "parameters_b_x10", m.parameters_b_x10) || !read(d, "context_length", m.context_length) ||
      !read_text(d, "quantization", m.quantization)) {
    return false;
  }
  std::vector<std::string> modalities;
  if (!read_texts(d, "modalities", modalities)) return false;
  for (const auto& text : modalities) {
    auto mod = parse_modality(text);
    if (!mod) return false;
    if (std::find(m.modalities.begin(), m.modalities.end(), *mod) == m.modalities.end()) m.modalities.push_back(*mod);
  }
  return read(d, "tokens_per_sec", m.tokens_per_sec) && read(d, "loaded", m.loaded);
}

bool tool_from_dict(PyObject* d, cap::ToolCapability& t) {
  return read_text(d, "tool_id", t.tool_id) && read_text(d, "name", t.name) && read_text(d, "version", t.version) &&
         read_text(d, "input_schema", t.input_schema) && read_text(d, "output_schema", t.output_schema) &&
         read_texts(d, "requires", t.requires_) && read(d, "estimated_time_ms", t.estimated_time_ms) &&
         read(d, "stateless", t.stateless);
}

bool limits_from_dict(PyObject* d, cap::CapabilityLimits& l) {
  return read(d, "max_concurrent_requests", l.max_concurrent_requests) &&
         read(d, "max_tokens_per_request", l.max_tokens_per_request) && read(d, "rate_limit_rpm", l.rate_limit_rpm) &&
         read(d, "max_batch_size", l.max_batch_size) && read(d, "max_input_bytes", l.max_input_bytes) &&
         read(d, "max_output_bytes", l.max_output_bytes);
}

}  // namespace

std::optional<cap::CapabilitySet> capability_set_from_py(PyObject* caps) {
  cap::CapabilitySet set;
  bool ok = true;
  if (PyObject* d = sub(caps, "hardware", false, ok)) {
    // Filled apart from the set and handed over only once the whole section was read, so the
    // setter sees complete data.
    cap::HardwareCapabilities h;
    if (!hardware_from_dict(d, h)) return std::nullopt;
    set.with_hardware(std::move(h));
  }
  if (!ok) return std::nullopt;
  if (PyObject* d = sub(caps, "software", false, ok)) {
    cap::SoftwareCapabilities s;
    if (!software_from_dict(d, s)) return std::nullopt;
    set.with_software(std::move(s));
  }
  if (!ok) return std::nullopt;
  if (!each_dict(caps, "models", [&](PyObject* item) {
        cap::ModelCapability m;
        if (!model_from_dict(item, m)) return false;
        set.add_model(std::move(m));
        return true;
      })) {
    return std::nullopt;
  }
  if (!each_dict(caps, "tools", [&](PyObject* item) {
        cap::ToolCapability t;
        if (!tool_from_dict(item, t)) return false;
        set.add_tool(std::move(t));
        return true;
      })) {
    return std::nullopt;
  }
  std::vector<std::string> tags;
  if (!read_texts(caps, "tags", tags)) return std::nullopt;
  for (const auto& text : tags) {
    if (auto tag = cap::Tag::parse(text)) set.tags.insert(std::move(*tag));  // the empty text is dropped
  }
  if (PyObject* d = sub(caps, "limits", false, ok)) {
    cap::CapabilityLimits l;
    if (!limits_from_dict(d, l)) return std::nullopt;
    set.with_limits(l);
  }
  // Repeats the check made after the hardware and software sections: a "limits" value that is not
  // a dict skipped the block above with TypeError set, and returning the set now would hide it.
  if (!ok) return std::nullopt;
  return set;
}

}  // namespace vyx::python::capabilities
