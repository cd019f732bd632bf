#include "mesh/capability/tag_codec.h"

#include <limits>
#include <map>

namespace vyx::mesh::capability::tag_codec {

Tag axis_value(std::string key, std::string value) {
  return Tag::key_value(TaxonomyAxis::Hardware, std::move(key), std::move(value));
}

Tag software_value(std::string key, std::string value) {
  return Tag::key_value(TaxonomyAxis::Software, std::move(key), std::move(value));
}

Tag limits_value(std::string_view name, std::string value) {
  std::string key = "limits.";
  key += name;
  return axis_value(std::move(key), std::move(value));
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

void add_number(std::vector<Tag>& out, const char* key, std::uint64_t v) {
  if (v != 0) out.push_back(axis_value(key, std::to_string(v)));
}

bool valid_pair_name(std::string_view name) noexcept {
  return !name.empty() && name.find_first_of(".:=") == std::string_view::npos;
}

void add_pairs(std::vector<Tag>& out, std::string_view family,
               const std::vector<NamedVersion>& pairs) {
  for (const auto& [name, version] : pairs) {
    if (!valid_pair_name(name)) continue;
    std::string key(family);
    key += name;
    out.push_back(software_value(std::move(key), version));
  }
}

template <class Seq, class F>
std::string join(const Seq& items, F&& text) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += text(item);
  }
  return out;
}

std::string indexed_key(std::string_view family, std::size_t i, std::string_view field) {
  std::string key(family);
  key += std::to_string(i);
  key += '.';
  key += field;
  return key;
}

template <class T>
T narrow_or_zero(std::string_view value) noexcept {
  return static_cast<T>(parse_decimal(value, std::numeric_limits<T>::max()).value_or(0));
}

}  // namespace

std::vector<Tag> hardware_tags(const HardwareCapabilities& hw) {
  std::vector<Tag> out;
  add_number(out, "cpu_cores", hw.cpu_cores);
  add_number(out, "cpu_threads", hw.cpu_threads);
  add_number(out, "memory_gb", hw.memory_gb);
  if (hw.gpu) {
    const GpuInfo& gpu = *hw.gpu;
    out.push_back(Tag::flag(TaxonomyAxis::Hardware, "gpu"));
    if (gpu.vendor != GpuVendor::Unknown) {
      out.push_back(axis_value("gpu.vendor", std::string(to_text(gpu.vendor))));
    }
    if (!gpu.model.empty()) out.push_back(axis_value("gpu.model", gpu.model));
    add_number(out, "gpu.vram_gb", gpu.vram_gb);
    add_number(out, "gpu.compute_units", gpu.compute_units);
    add_number(out, "gpu.tensor_cores", gpu.tensor_cores);
    add_number(out, "gpu.fp16_tflops_x10", gpu.fp16_tflops_x10);
  }
  add_number(out, "storage_gb", hw.storage_gb);
  add_number(out, "network_gbps", hw.network_gbps);
  return out;
}

std::vector<Tag> software_tags(const SoftwareCapabilities& sw) {
  std::vector<Tag> out;
  if (!sw.os.empty()) out.push_back(software_value("os", sw.os));
  if (!sw.os_version.empty()) out.push_back(software_value("os_version", sw.os_version));
  add_pairs(out, "runtime.", sw.runtimes);
  add_pairs(out, "framework.", sw.frameworks);
  if (sw.cuda_version) out.push_back(software_value("cuda_version", *sw.cuda_version));
  add_pairs(out, "driver.", sw.drivers);
  return out;
}

std::vector<Tag> limits_tags(const CapabilityLimits& l) {
  std::vector<Tag> out;
  const std::pair<const char*, std::uint32_t> fields[] = {
      {"max_concurrent_requests", l.max_concurrent_requests},
      {"max_tokens_per_request", l.max_tokens_per_request},
      {"rate_limit_rpm", l.rate_limit_rpm},
      {"max_batch_size", l.max_batch_size},
      {"max_input_bytes", l.max_input_bytes},
      {"max_output_bytes", l.max_output_bytes},
  };
  for (const auto& [name, v] : fields) {
    if (v != 0) out.push_back(limits_value(name, std::to_string(v)));
  }
  return out;
}

std::vector<Tag> model_tags(std::span<const ModelCapability> models) {
  std::vector<Tag> out;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelCapability& m = models[i];
    auto put = [&](std::string_view field, std::string value) {
      out.push_back(software_value(indexed_key("model.", i, field), std::move(value)));
    };
    if (!m.model_id.empty()) put("id", m.model_id);
    if (!m.family.empty()) put("family", m.family);
    if (m.parameters_b_x10 != 0) put("parameters_b_x10", std::to_string(m.parameters_b_x10));
    if (m.context_length != 0) put("context_length", std::to_string(m.context_length));
    if (m.quantization) put("quantization", *m.quantization);
    if (!m.modalities.empty()) {
      put("modalities", join(m.modalities, [](Modality x) { return to_text(x); }));
    }
    if (m.tokens_per_sec != 0) put("tokens_per_sec", std::to_string(m.tokens_per_sec));
    if (m.loaded) put("loaded", "true");
  }
  return out;
}

std::vector<Tag> tool_tags(std::span<const ToolCapability> tools) {
  std::vector<Tag> out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolCapability& t = tools[i];
    auto put = [&](std::string_view field, std::string value) {
      out.push_back(software_value(indexed_key("tool.", i, field), std::move(value)));
    };
    if (!t.tool_id.empty()) put("tool_id", t.tool_id);
    if (!t.name.empty()) put("name", t.name);
    if (!t.version.empty()) put("version", t.version);
    if (!t.requires_.empty()) {
      put("requires", join(t.requires_, [](const std::string& s) -> const std::string& {
            return s;
          }));
    }
    if (t.estimated_time_ms != 0) put("estimated_time_ms", std::to_string(t.estimated_time_ms));
    put("stateless", t.stateless ? "true" : "false");
  }
  return out;
}

HardwareCapabilities hardware_from_tags(std::span<const Tag> sorted) {
  HardwareCapabilities hw;
  auto gpu = [&hw]() -> GpuInfo& {
    if (!hw.gpu) hw.gpu.emplace();
    return *hw.gpu;
  };
  for (const Tag& t : sorted) {
    if (!t.is_axis_tag() || t.axis() != TaxonomyAxis::Hardware) continue;
    const std::string_view key = t.key();
    const std::string_view value = t.value();
    if (key == "cpu_cores") {
      hw.cpu_cores = narrow_or_zero<std::uint16_t>(value);
    } else if (key == "cpu_threads") {
      hw.cpu_threads = narrow_or_zero<std::uint16_t>(value);
    } else if (key == "memory_gb") {
      hw.memory_gb = narrow_or_zero<std::uint32_t>(value);
    } else if (key == "storage_gb") {
      hw.storage_gb = narrow_or_zero<std::uint64_t>(value);
    } else if (key == "network_gbps") {
      hw.network_gbps = narrow_or_zero<std::uint32_t>(value);
    } else if (key == "gpu") {
      gpu();
    } else if (key.starts_with("gpu.")) {
      GpuInfo& g = gpu();
      const std::string_view field = key.substr(4);
      if (field == "vendor") {
        g.vendor = gpu_vendor_from_text(value);
      } else if (field == "model") {
        g.model = value;
      } else if (field == "vram_gb") {
        g.vram_gb = narrow_or_zero<std::uint32_t>(value);
      } else if (field == "compute_units") {
        g.compute_units = narrow_or_zero<std::uint16_t>(value);
      } else if (field == "tensor_cores") {
        g.tensor_cores = narrow_or_zero<std::uint16_t>(value);
      } else if (field == "fp16_tflops_x10") {
        g.fp16_tflops_x10 = narrow_or_zero<std::uint32_t>(value);
      }
    }
  }
  return hw;
}

namespace {

// The indexed entries of one family ("model." or "tool."), by numeric index, each with the
// field tags that address it in sorted order. `apply(entry, field, value)` sets one field.
template <class Entry, class Apply>
std::map<std::uint32_t, Entry> decode_indexed(std::span<const Tag> sorted,
                                              std::string_view family, Apply&& apply) {
  std::map<std::uint32_t, Entry> entries;
  for (const Tag& t : sorted) {
    if (!t.is_axis_tag() || t.axis() != TaxonomyAxis::Software) continue;
    std::string_view key = t.key();
    if (!key.starts_with(family)) continue;
    key.remove_prefix(family.size());
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) continue;
    const auto index = parse_decimal(key.substr(0, dot), std::numeric_limits<std::uint32_t>::max());
    if (!index) continue;
    apply(entries[static_cast<std::uint32_t>(*index)], key.substr(dot + 1), t.value());
  }
  return entries;
}

std::optional<std::uint32_t> u32_field(std::string_view value) noexcept {
  auto v = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::vector<std::string_view> split_commas(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                      : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

struct ModelEntry {
  std::optional<std::string> model_id, family, quantization;
  std::optional<std::uint32_t> parameters_b_x10, context_length, tokens_per_sec;
  std::optional<std::vector<Modality>> modalities;
  std::optional<bool> loaded;
};

struct ToolEntry {
  std::optional<std::string> tool_id, name, version;
  std::optional<std::vector<std::string>> requires_;
  std::optional<std::uint32_t> estimated_time_ms;
  std::optional<bool> stateless;
};

}  // namespace

std::vector<ModelCapability> models_from_tags(std::span<const Tag> sorted) {
  auto entries = decode_indexed<ModelEntry>(
      sorted, "model.", [](ModelEntry& e, std::string_view field, std::string_view value) {
        if (field == "id") {
          e.model_id = std::string(value);
        } else if (field == "family") {
          e.family = std::string(value);
        } else if (field == "parameters_b_x10") {
          e.parameters_b_x10 = u32_field(value);
        } else if (field == "context_length") {
          e.context_length = u32_field(value);
        } else if (field == "quantization") {
          e.quantization = std::string(value);
        } else if (field == "modalities") {
          std::vector<Modality> list;
          for (std::string_view piece : split_commas(value)) {
            list.push_back(modality_from_text(piece).value_or(Modality::Text));
          }
          e.modalities = std::move(list);
        } else if (field == "tokens_per_sec") {
          e.tokens_per_sec = u32_field(value);
        } else if (field == "loaded") {
          e.loaded = value == "true";
        }
      });
  std::vector<ModelCapability> out;
  out.reserve(entries.size());
  for (auto& [index, e] : entries) {
    ModelCapability m;
    m.model_id = std::move(e.model_id).value_or("");
    m.family = std::move(e.family).value_or("");
    m.parameters_b_x10 = e.parameters_b_x10.value_or(0);
    m.context_length = e.context_length.value_or(0);
    m.quantization = std::move(e.quantization);
    m.modalities = std::move(e.modalities).value_or(std::vector<Modality>{});
    m.tokens_per_sec = e.tokens_per_sec.value_or(0);
    m.loaded = e.loaded.value_or(false);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ToolCapability> tools_from_tags(std::span<const Tag> sorted) {
  auto entries = decode_indexed<ToolEntry>(
      sorted, "tool.", [](ToolEntry& e, std::string_view field, std::string_view value) {
        if (field == "tool_id") {
          e.tool_id = std::string(value);
        } else if (field == "name") {
          e.name = std::string(value);
        } else if (field == "version") {
          e.version = std::string(value);
        } else if (field == "requires") {
          if (value.empty()) {
            e.requires_.reset();
          } else {
            std::vector<std::string> list;
            for (std::string_view piece : split_commas(value)) list.emplace_back(piece);
            e.requires_ = std::move(list);
          }
        } else if (field == "estimated_time_ms") {
          e.estimated_time_ms = u32_field(value);
        } else if (field == "stateless") {
          e.stateless = value == "true";
        }
      });
  std::vector<ToolCapability> out;
  out.reserve(entries.size());
  for (auto& [index, e] : entries) {
    ToolCapability t;
    t.tool_id = std::move(e.tool_id).value_or("");
    t.name = std::move(e.name).value_or("");
    t.version = std::move(e.version).value_or("1.0.0");
    t.requires_ = std::move(e.requires_).value_or(std::vector<std::string>{});
    t.estimated_time_ms = e.estimated_time_ms.value_or(0);
    t.stateless = e.stateless.value_or(true);
    out.push_back(std::move(t));
  }
  return out;
}

std::string input_schema_key(std::string_view tool_id) {
  std::string key = "tool::";
  key += tool_id;
  key += "::input_schema";
  return key;
}

std::string output_schema_key(std::string_view tool_id) {
  std::string key = "tool::";
  key += tool_id;
  key += "::output_schema";
  return key;
}

}  // namespace vyx::mesh::capability::tag_codec
