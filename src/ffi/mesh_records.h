// The capability documents of the mesh functions and their conversion into the node's types:
// capability filters (discovery, channel configurations), requirements and scopes
// (discovery), and the announcement document with its typed records. Reading checks every
// type and range of a document first; conversion then recognises names (modalities), so a
// function can answer an earlier argument's fault before a later document's unknown name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/mesh_json.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/facts.h"
#include "mesh/capability/filter.h"

namespace vyx::ffi::mesh {

namespace capability = vyx::mesh::capability;

// A capability filter as read: every field but the modalities is final.
struct FilterJson {
  capability::CapabilityFilter filter;
  std::vector<std::string> modalities;
};
// {"require_tags", "require_models", "require_tools", "min_memory_gb", "require_gpu",
// "gpu_vendor", "min_vram_gb", "min_context_length", "require_modalities"}, or 8 or 9 values.
Read<FilterJson> read_filter(Value v);
// The node's filter; Bad at the first modality that is not recognised.
Read<capability::CapabilityFilter> to_filter(FilterJson f);

// {"filter", "prefer_more_memory", "prefer_more_vram", "prefer_faster_inference",
// "prefer_loaded_models"}, or up to 5 values; the weights clamped to 0..1.
struct RequirementJson {
  FilterJson filter;
  float weights[4] = {0, 0, 0, 0};
};
Read<RequirementJson> read_requirement(Value v);
Read<capability::CapabilityRequirement> to_requirement(RequirementJson r);

// {"kind", "tenant", "tenants", "region", "regions"}, or 1 to 5 values.
struct ScopeJson {
  std::string kind;
  std::optional<std::string> tenant, region;
  std::optional<std::vector<std::string>> tenants, regions;
};
Read<ScopeJson> read_scope(Value v);
// The node's scope; nothing for an unknown kind or a missing or empty name (list).
std::optional<capability::ScopeFilter> to_scope(ScopeJson s);

// The announcement document {"hardware", "software", "models", "tools", "tags", "limits"}
// (or 0 to 6 values) as the node's capability set; Bad for a document that breaks a reading
// rule or a model naming a modality that is not recognised.
Read<capability::CapabilitySet> read_capability_set(Value v);

// The vendor of a name compared in ASCII lower case; unknown for any other text.
capability::GpuVendor parse_gpu_vendor(std::string_view text);
// "text", "image", "audio", "video", "code", "embedding", "tool_use" (also "tool-use" and
// "tooluse"), compared in ASCII lower case.
std::optional<capability::Modality> parse_modality_cap(std::string_view text);

}  // namespace vyx::ffi::mesh
