// The capability documents of the mesh functions (mesh_records.h).
#include "ffi/mesh_records.h"

#include <algorithm>
#include <cmath>

#include "mesh/capability/tag.h"

namespace vyx::ffi::mesh {

namespace {

using capability::AcceleratorKind;
using capability::GpuVendor;
using capability::Modality;

// Upper bound for the 32-bit fields. Fields later stored in 16 bits are read with this bound too
// and then capped: 70000 is stored as 65535, while 5000000000 fails the record.
constexpr std::uint64_t kU32 = UINT32_MAX;

// An optional 32-bit number narrowed to 16 bits by capping.
std::uint16_t cap16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, UINT16_MAX)); }

// A list whose elements one reader takes; absent gives an empty list, null fails.
template <class Reader>
auto read_list(const Field& f, Reader reader) -> Read<std::vector<typename decltype(reader(std::declval<Value>()))::value_type>> {
  using T = typename decltype(reader(std::declval<Value>()))::value_type;
  // The element type is taken from the reader's own result, so any function from Value to Read<T>
  // fits. The first failing element fails the list, and elements read before it are discarded.
  std::vector<T> out;
  if (!f) return out;
  if (!f->is_array()) return std::unexpected(Bad{});
  for (auto e : f->elements()) {
    auto r = reader(e);
    if (!r) return std::unexpected(Bad{});
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- the records of the announcement ----

Read<capability::GpuInfo> read_gpu(Value v) {
  // The order of these names fixes both the positions of the array form and the indexes used
  // below. The same holds for every key table in these readers, so a name can't be moved without
  // changing the format.
  static constexpr std::string_view kKeys[] = {"vendor", "model", "vram_gb", "compute_units", "tensor_cores",
                                               "fp16_tflops_x10"};
  // With a minimum of 6 and six keys, the array form must be complete. The object form has no such
  // rule and may omit any key.
  auto f = record_fields(v, kKeys, 6);
  if (!f) return bad<capability::GpuInfo>();
  auto vendor = opt_text((*f)[0]);
  auto model = text_or((*f)[1], "");
  auto vram = uint_or((*f)[2], kU32, 0);
  auto units = opt_uint((*f)[3], kU32);
  auto tensor = opt_uint((*f)[4], kU32);
  auto fp16 = opt_uint((*f)[5], kU32);
  if (!vendor || !model || !vram || !units || !tensor || !fp16) return bad<capability::GpuInfo>();
  capability::GpuInfo g;
  // A null or absent vendor becomes Unknown, whereas a null model fails the record because text_or
  // accepts only absence or a string.
  g.vendor = *vendor ? parse_gpu_vendor(**vendor) : GpuVendor::Unknown;
  g.model = std::string(*model);
  g.vram_gb = static_cast<std::uint32_t>(*vram);
  g.fp16_tflops_x10 = static_cast<std::uint32_t>(fp16->value_or(0));
  // Only the two core counts are stored in 16 bits and capped; vram_gb and fp16_tflops_x10 keep
  // their full 32 bits.
  g.compute_units = cap16(units->value_or(0));
  g.tensor_cores = cap16(tensor->value_or(0));
  return g;
}

// Matches without regard to ASCII case, and never fails: unfamiliar text, including the "" used
// for an absent kind, becomes Other.
AcceleratorKind accelerator_kind(std::string_view text) {
  const auto k = ascii_lower(text);
  if (k == "tpu") return AcceleratorKind::Tpu;
  if (k == "npu") return AcceleratorKind::Npu;
  if (k == "fpga") return AcceleratorKind::Fpga;
  if (k == "asic") return AcceleratorKind::Asic;
  if (k == "dsp") return AcceleratorKind::Dsp;
  return AcceleratorKind::Other;
}

Read<capability::AcceleratorInfo> read_accelerator(Value v) {
  static constexpr std::string_view kKeys[] = {"kind", "model", "memory_gb", "tops_x10"};
  auto f = record_fields(v, kKeys, 4);
  if (!f) return bad<capability::AcceleratorInfo>();
  auto kind = text_or((*f)[0], "");
  auto model = text_or((*f)[1], "");
  auto memory = opt_uint((*f)[2], kU32);
  auto tops = opt_uint((*f)[3], kU32);
  if (!kind || !model || !memory || !tops) return bad<capability::AcceleratorInfo>();
  capability::AcceleratorInfo a;
  a.kind = accelerator_kind(*kind);
  a.model = std::string(*model);
  a.memory_gb = static_cast<std::uint32_t>(memory->value_or(0));
  // tops_x10 is capped to 16 bits, so 100000 is stored as 65535, but memory_gb on the line before
  // is not.
  a.tops_x10 = cap16(tops->value_or(0));
  return a;
}

Read<capability::HardwareCapabilities> read_hardware(Value v) {
  static constexpr std::string_view kKeys[] = {"cpu_cores", "cpu_threads", "memory_gb", "gpu", "additional_gpus",
                                               "storage_gb", "network_gbps", "accelerators"};
  // Seven of the eight keys suffice in the array form, so a sender may leave off the trailing
  // accelerators. Absent then means an empty list.
  auto f = record_fields(v, kKeys, 7);
  if (!f) return bad<capability::HardwareCapabilities>();
  auto cores = opt_uint((*f)[0], kU32);
  auto threads = opt_uint((*f)[1], kU32);
  auto memory = opt_uint((*f)[2], kU32);
  std::optional<capability::GpuInfo> gpu;
  // The main gpu may be null, meaning none. The lists of further GPUs and accelerators go through
  // read_list, where null fails.
  if ((*f)[3] && !(*f)[3]->is_null()) {
    auto g = read_gpu(*(*f)[3]);
    if (!g) return bad<capability::HardwareCapabilities>();
    gpu = std::move(*g);
  }
  auto more = read_list((*f)[4], read_gpu);
  auto storage = opt_uint((*f)[5], UINT64_MAX);
  auto network = opt_uint((*f)[6], kU32);
  auto accelerators = read_list((*f)[7], read_accelerator);
  if (!cores || !threads || !memory || !more || !storage || !network || !accelerators) {
    return bad<capability::HardwareCapabilities>();
  }
  capability::HardwareCapabilities h;
  // Threads default to the core count: 8 cores without threads gives 8 threads. Threads are stored
  // only together with cores, so a thread count on its own is checked and then dropped, and both
  // fields keep the defaults of the struct.
  if (*cores) {
    h.cpu_cores = cap16(**cores);
    h.cpu_threads = *threads ? cap16(**threads) : h.cpu_cores;
  }
  h.memory_gb = static_cast<std::uint32_t>(memory->value_or(0));
  h.gpu = std::move(gpu);
  h.additional_gpus = std::move(*more);
  h.accelerators = std::move(*accelerators);
  h.storage_gb = storage->value_or(0);
  h.network_gbps = static_cast<std::uint32_t>(network->value_or(0));
  return h;
}

// Name and version pairs: inner lists of fewer than two strings give nothing, strings after
// the second are ignored.
Read<std::vector<capability::NamedVersion>> read_pairs(const Field& f) {
  // The two levels treat mistakes differently: an inner value that isn't a list of strings fails
  // the whole field, while a list that is merely too short is dropped below.
  auto lists = read_list(f, [](Value e) { return text_list(e); });
  if (!lists) return std::unexpected(Bad{});
  std::vector<capability::NamedVersion> out;
  for (auto& l : *lists) {
    // The size test also protects the access to the second string. For example ["a","1","x"] gives
    // the pair a and 1, and ["a"] gives nothing.
    if (l.size() >= 2) out.emplace_back(std::move(l[0]), std::move(l[1]));
  }
  return out;
}

// An absent or null os or os_version becomes an empty string, but cuda_version is assigned only
// when text was given, which keeps "not stated" distinct from "". In the array form drivers, the
// last key, may be left off.
Read<capability::SoftwareCapabilities> read_software(Value v) {
  static constexpr std::string_view kKeys[] = {"os", "os_version", "runtimes", "frameworks", "cuda_version",
                                               "drivers"};
  auto f = record_fields(v, kKeys, 5);
  if (!f) return bad<capability::SoftwareCapabilities>();
  auto os = opt_text((*f)[0]);
  auto os_version = opt_text((*f)[1]);
  auto runtimes = read_pairs((*f)[2]);
  auto frameworks = read_pairs((*f)[3]);
  auto cuda = opt_text((*f)[4]);
  auto drivers = read_pairs((*f)[5]);
  if (!os || !os_version || !runtimes || !frameworks || !cuda || !drivers) return bad<capability::SoftwareCapabilities>();
  capability::SoftwareCapabilities s;
  s.os = std::string(os->value_or(""));
  s.os_version = std::string(os_version->value_or(""));
  s.runtimes = std::move(*runtimes);
  s.frameworks = std::move(*frameworks);
  if (*cuda) s.cuda_version = std::string(**cuda);
  s.drivers = std::move(*drivers);
  return s;
}

// Every model lists text first, then each named modality once.
Read<capability::ModelCapability> read_model(Value v) {
  static constexpr std::string_view kKeys[] = {"model_id",     "family",     "parameters_b_x10", "context_length",
                                               "quantization", "modalities", "tokens_per_sec",   "loaded"};
  auto f = record_fields(v, kKeys, 8);
  if (!f) return bad<capability::ModelCapability>();
  auto id = text_or((*f)[0], "");
  auto family = text_or((*f)[1], "");
  auto params = opt_uint((*f)[2], kU32);
  auto context = opt_uint((*f)[3], kU32);
  auto quantization = opt_text((*f)[4]);
  auto modalities = text_list((*f)[5]);
  auto speed = opt_uint((*f)[6], kU32);
  auto loaded = opt_bool((*f)[7]);
  if (!id || !family || !params || !context || !quantization || !modalities || !speed || !loaded) {
    return bad<capability::ModelCapability>();
  }
  capability::ModelCapability m;
  m.model_id = std::string(*id);
  m.family = std::string(*family);
  m.parameters_b_x10 = static_cast<std::uint32_t>(params->value_or(0));
  m.context_length = static_cast<std::uint32_t>(context->value_or(0));
  if (*quantization) m.quantization = std::string(**quantization);
  // Text goes in before the names are read, so it comes first even if the document lists it later
  // or not at all.
  m.modalities.push_back(Modality::Text);
  for (const auto& name : *modalities) {
    auto mod = parse_modality_cap(name);
    // An unknown modality fails the model, unlike an unknown accelerator kind, which is kept as
    // Other.
    if (!mod) return bad<capability::ModelCapability>();
    // The comparison is made on the parsed value and not on the spelling, so
    // ["tool-use","ToolUse"] adds ToolUse once, giving Text and ToolUse.
    if (std::ranges::find(m.modalities, *mod) == m.modalities.end()) m.modalities.push_back(*mod);
  }
  m.tokens_per_sec = static_cast<std::uint32_t>(speed->value_or(0));
  m.loaded = loaded->value_or(false);
  return m;
}

// Reads the tool's id and name as plain strings that refuse null, and its version and schemas as
// optional text that leaves the struct's defaults in place when absent. The schemas are carried as
// strings and aren't parsed here.
Read<capability::ToolCapability> read_tool(Value v) {
  static constexpr std::string_view kKeys[] = {"tool_id",  "name",              "version",  "input_schema",
                                               "output_schema", "requires", "estimated_time_ms", "stateless"};
  auto f = record_fields(v, kKeys, 8);
  if (!f) return bad<capability::ToolCapability>();
  auto id = text_or((*f)[0], "");
  auto name = text_or((*f)[1], "");
  auto version = opt_text((*f)[2]);
  auto input = opt_text((*f)[3]);
  auto output = opt_text((*f)[4]);
  auto requires_ = text_list((*f)[5]);
  auto time = opt_uint((*f)[6], kU32);
  auto stateless = opt_bool((*f)[7]);
  if (!id || !name || !version || !input || !output || !requires_ || !time || !stateless) {
    return bad<capability::ToolCapability>();
  }
  capability::ToolCapability t;
  t.tool_id = std::string(*id);
  t.name = std::string(*name);
  if (*version) t.version = std::string(**version);
  if (*input) t.input_schema = std::string(**input);
  if (*output) t.output_schema = std::string(**output);
  // The member has a trailing underscore because requires is a C++ keyword; the JSON key has none.
  t.requires_ = std::move(*requires_);
  t.estimated_time_ms = static_cast<std::uint32_t>(time->value_or(0));
  // A tool that says nothing about state counts as stateless, whereas an unstated loaded flag on a
  // model counts as false.
  t.stateless = stateless->value_or(true);
  return t;
}

Read<capability::CapabilityLimits> read_limits(Value v) {
  static constexpr std::string_view kKeys[] = {"max_concurrent_requests", "max_tokens_per_request",
                                               "rate_limit_rpm",          "max_batch_size",
                                               "max_input_bytes",         "max_output_bytes"};
  auto f = record_fields(v, kKeys, 6);
  if (!f) return bad<capability::CapabilityLimits>();
  std::uint32_t values[6];
  for (int i = 0; i < 6; ++i) {
    auto n = opt_uint((*f)[i], kU32);
    if (!n) return bad<capability::CapabilityLimits>();
    values[i] = static_cast<std::uint32_t>(n->value_or(0));
  }
  // The values are passed by position, so the key table above must follow the member order of
  // CapabilityLimits. A limit that is absent or null arrives here as 0.
  return capability::CapabilityLimits{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// A record that may be null (no record) where it stands.
template <class Reader>
auto optional_record(const Field& f, Reader reader) -> Read<std::optional<typename decltype(reader(std::declval<Value>()))::value_type>> {
  using T = typename decltype(reader(std::declval<Value>()))::value_type;
  // Null and absent both mean no record, which differs from read_list, where null fails. A record
  // that is present but malformed still fails, so it can't be mistaken for a missing one.
  if (!f || f->is_null()) return std::optional<T>{};
  auto r = reader(*f);
  if (!r) return std::unexpected(Bad{});
  return std::optional<T>(std::move(*r));
}

// One announced tag: the two named scope tags are put in as they are, the subnet-local scope
// by its own setter, every other text as a user tag (reserved prefixes and "" are dropped).
void put_tag(capability::CapabilitySet& set, const std::string& text) {
  if (text == "scope:subnet-local") {
    set.with_subnet_local_scope();
    return;
  }
  // The prefix must match exactly, in lower case. Once it does, the function returns on every
  // path, so a scope tag with an empty name or one that doesn't parse is dropped silently and
  // never reaches add_tag as a user tag.
  for (std::string_view prefix : {"scope:tenant:", "scope:region:"}) {
    if (!text.starts_with(prefix)) continue;
    if (text.size() == prefix.size()) return;
    if (auto tag = capability::Tag::parse(text)) set.tags.insert(std::move(*tag));
    return;
  }
  set.add_tag(text);
}

}  // namespace

capability::GpuVendor parse_gpu_vendor(std::string_view text) {
  // The text is lowered first, so the spelling of a vendor's name may vary in ASCII case.
  return capability::gpu_vendor_from_text(ascii_lower(text));
}

// Empty text and unknown names both give nothing, and callers turn that into a failed read. The
// two spellings of tool use are settled here, after lowering, so "Tool-Use" and "TOOLUSE" give the
// same value.
std::optional<capability::Modality> parse_modality_cap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto name = ascii_lower(text);
  if (name == "tool-use" || name == "tooluse") return Modality::ToolUse;
  return capability::modality_from_text(name);
}

// Reads the filter's shape but leaves modality names as text; to_filter resolves them in a second
// step. A caller running the two apart can thus tell a malformed record from an unknown modality
// name.
Read<FilterJson> read_filter(Value v) {
  static constexpr std::string_view kKeys[] = {"require_tags", "require_models",  "require_tools",
                                               "min_memory_gb", "require_gpu",     "gpu_vendor",
                                               "min_vram_gb",   "min_context_length", "require_modalities"};
  // The array form may stop after eight values, leaving require_modalities absent and therefore
  // empty.
  auto f = record_fields(v, kKeys, 8);
  if (!f) return bad<FilterJson>();
  auto tags = text_list((*f)[0]);
  auto models = text_list((*f)[1]);
  auto tools = text_list((*f)[2]);
  auto memory = opt_uint((*f)[3], kU32);
  auto gpu = opt_bool((*f)[4]);
  auto vendor = opt_text((*f)[5]);
  auto vram = opt_uint((*f)[6], kU32);
  auto context = opt_uint((*f)[7], kU32);
  auto modalities = text_list((*f)[8]);
  if (!tags || !models || !tools || !memory || !gpu || !vendor || !vram || !context || !modalities) {
    return bad<FilterJson>();
  }
  FilterJson out;
  auto& c = out.filter;
  c.require_tags = std::move(*tags);
  c.require_models = std::move(*models);
  c.require_tools = std::move(*tools);
  // The numeric minimums stay unset when absent or null, so a given 0 remains distinct from no
  // condition.
  if (*memory) c.min_memory_gb = static_cast<std::uint32_t>(**memory);
  c.require_gpu = gpu->value_or(false);
  // Naming a vendor or a minimum of video memory implies that a GPU is required, and this
  // overrides an explicit false: {"require_gpu":false,"min_vram_gb":8} ends with require_gpu true.
  // The assignment from the document must therefore come before these two blocks.
  if (*vendor) {
    c.gpu_vendor = parse_gpu_vendor(**vendor);
    c.require_gpu = true;
  }
  if (*vram) {
    c.min_vram_gb = static_cast<std::uint32_t>(**vram);
    c.require_gpu = true;
  }
  if (*context) c.min_context_length = static_cast<std::uint32_t>(**context);
  out.modalities = std::move(*modalities);
  return out;
}

// Takes the record by value and consumes it. Names are resolved in order and repeats are kept; the
// first unknown name fails the conversion.
Read<capability::CapabilityFilter> to_filter(FilterJson f) {
  for (const auto& name : f.modalities) {
    auto m = parse_modality_cap(name);
    if (!m) return std::unexpected(Bad{});
    f.filter.require_modalities.push_back(*m);
  }
  // The explicit move is needed because filter is a member of the parameter, and a returned member
  // would otherwise be copied.
  return std::move(f.filter);
}

Read<RequirementJson> read_requirement(Value v) {
  static constexpr std::string_view kKeys[] = {"filter", "prefer_more_memory", "prefer_more_vram",
                                               "prefer_faster_inference", "prefer_loaded_models"};
  auto f = record_fields(v, kKeys, 0);
  if (!f) return bad<RequirementJson>();
  RequirementJson r;
  // Without a filter key the default filter stands. With no minimum length, {} and [] are valid
  // requirements as well.
  if (const Field& filter = (*f)[0]) {
    auto read = read_filter(*filter);  // null fails: it is no filter record
    if (!read) return bad<RequirementJson>();
    r.filter = std::move(*read);
  }
  // The four weights sit right after the filter in the key table, so weight i is field 1 + i. An
  // absent weight keeps its starting value, while null fails because it isn't a number.
  for (int i = 0; i < 4; ++i) {
    const Field& w = (*f)[1 + i];
    if (!w) continue;
    if (!w->is_number()) return bad<RequirementJson>();
    const float x = static_cast<float>(w->as_f64());
    // Weights end up between 0 and 1: 1.5 becomes 1, -0.2 becomes 0. The NaN test has to be
    // separate, because NaN compares false with both bounds and std::clamp would hand it back
    // unchanged.
    r.weights[i] = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  }
  return r;
}

Read<capability::CapabilityRequirement> to_requirement(RequirementJson r) {
  auto filter = to_filter(std::move(r.filter));
  if (!filter) return std::unexpected(Bad{});
  capability::CapabilityRequirement out;
  out.filter = std::move(*filter);
  // These indexes follow the order in which read_requirement stored the weights, so the two
  // functions must change together.
  out.prefer_more_memory = r.weights[0];
  out.prefer_more_vram = r.weights[1];
  out.prefer_faster_inference = r.weights[2];
  out.prefer_loaded_models = r.weights[3];
  return out;
}

// Checks types only. Whether the kind is known, and whether the names it needs are there, is
// decided by to_scope, so a record can be read successfully here and still give no scope.
Read<ScopeJson> read_scope(Value v) {
  static constexpr std::string_view kKeys[] = {"kind", "tenant", "tenants", "region", "regions"};
  auto f = record_fields(v, kKeys, 1);
  if (!f) return bad<ScopeJson>();
  auto kind = required((*f)[0]);
  if (!kind || !kind->is_string()) return bad<ScopeJson>();
  auto tenant = opt_text((*f)[1]);
  auto region = opt_text((*f)[3]);
  if (!tenant || !region) return bad<ScopeJson>();
  ScopeJson s;
  s.kind = std::string(kind->as_string());
  if (*tenant) s.tenant = std::string(**tenant);
  if (*region) s.region = std::string(**region);
  // The numbers are the positions of tenants and regions in the key table. Null is skipped here
  // because text_list would refuse it; the target then stays unset, as with an absent list.
  for (auto [field, out] : {std::pair{2, &s.tenants}, std::pair{4, &s.regions}}) {
    const Field& list = (*f)[field];
    if (!list || list->is_null()) continue;
    auto names = text_list(list);
    if (!names) return bad<ScopeJson>();
    *out = std::move(*names);
  }
  return s;
}

std::optional<capability::ScopeFilter> to_scope(ScopeJson s) {
  using capability::ScopeFilter;
  // Removes empty names and gives nothing if none remain: ["","a"] becomes ["a"], and [""] yields
  // no scope. The list is moved out, which is fine because the record was taken by value.
  auto names = [](std::optional<std::vector<std::string>>& list) -> std::optional<std::vector<std::string>> {
    if (!list) return std::nullopt;
    std::erase_if(*list, [](const std::string& n) { return n.empty(); });
    if (list->empty()) return std::nullopt;
    return std::move(*list);
  };
  // Kinds are compared exactly, with two spellings accepted for the compound ones. A known kind
  // whose name or list is missing or empty matches no return and ends at the final nullopt, just
  // like an unknown kind. It is never widened to the any scope.
  if (s.kind == "any") return ScopeFilter::any();
  if (s.kind == "global_only" || s.kind == "globalOnly") return ScopeFilter::global_only();
  if (s.kind == "same_subnet" || s.kind == "sameSubnet") return ScopeFilter::same_subnet();
  if (s.kind == "tenant" && s.tenant && !s.tenant->empty()) return ScopeFilter::tenant(std::move(*s.tenant));
  if (s.kind == "region" && s.region && !s.region->empty()) return ScopeFilter::region(std::move(*s.region));
  if (s.kind == "tenants") {
    if (auto n = names(s.tenants)) return ScopeFilter::tenants(std::move(*n));
  }
  if (s.kind == "regions") {
    if (auto n = names(s.regions)) return ScopeFilter::regions(std::move(*n));
  }
  return std::nullopt;
}

// Reads all six parts before creating the set, so one malformed part fails the document and no
// partial set is returned. Hardware, software and limits may be null; models, tools and tags may
// be absent but not null. An empty object gives a set to which nothing was added.
Read<capability::CapabilitySet> read_capability_set(Value v) {
  static constexpr std::string_view kKeys[] = {"hardware", "software", "models", "tools", "tags", "limits"};
  auto f = record_fields(v, kKeys, 0);
  if (!f) return bad<capability::CapabilitySet>();
  auto hardware = optional_record((*f)[0], read_hardware);
  auto software = optional_record((*f)[1], read_software);
  auto models = read_list((*f)[2], read_model);
  auto tools = read_list((*f)[3], read_tool);
  auto tags = text_list((*f)[4]);
  auto limits = optional_record((*f)[5], read_limits);
  if (!hardware || !software || !models || !tools || !tags || !limits) return bad<capability::CapabilitySet>();
  capability::CapabilitySet set;
  if (*hardware) set.set_hardware(std::move(**hardware));
  if (*software) set.set_software(std::move(**software));
  for (auto& m : *models) set.add_model(std::move(m));
  for (auto& t : *tools) set.add_tool(std::move(t));
  // Tags are the one lenient part: the list must hold strings, but a tag that put_tag can't use is
  // left out without failing the document.
  for (const auto& t : *tags) put_tag(set, t);
  if (*limits) set.set_limits(**limits);
  return set;
}

}  // namespace vyx::ffi::mesh
