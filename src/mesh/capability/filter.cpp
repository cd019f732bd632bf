/*
 * Judges a node by its tags: CapabilityFilter gives yes or no, CapabilityRequirement turns that
 * verdict into a score, PreparedScope reads scope tags given as text, and RequiredCapability tests
 * a single requirement. The filter reads the raw tags first and turns to the typed views for VRAM,
 * context length and modalities. Scoring runs the filter before anything else, so 0 means rejected
 * and a passing node starts from 1. Scope matching is separate: it gathers flags over the scope
 * tags and then reads them according to the kind asked for.
 */
#include "mesh/capability/filter.h"

#include <algorithm>
#include <limits>

#include "mesh/capability/tag_codec.h"
#include "mesh/capability/views.h"

namespace vyx::mesh::capability {

namespace {

// The first hardware KeyValue tag with this key (either separator) the scan meets, read as
// a u32; no tag, or a value that does not read, is 0.
std::uint32_t first_hardware_u32(const TagSet& tags, std::string_view key) {
  for (const Tag& t : tags) {
    if (t.is_key_value() && t.axis() == TaxonomyAxis::Hardware && t.key() == key) {
      return static_cast<std::uint32_t>(
          tag_codec::parse_decimal(t.value(), std::numeric_limits<std::uint32_t>::max())
              .value_or(0));
    }
  }
  return 0;
}

// One served id is enough, unlike require_tags, where every entry must be present. The empty list
// has to be answered first, because any_of over no ids is false and would reject each node.
bool any_served(const TagSet& tags, const std::vector<std::string>& ids, std::string_view prefix,
                std::string_view field) {
  if (ids.empty()) return true;
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return CapabilitySet::has_indexed_software_value(tags, prefix, field, id);
  });
}

}  // namespace

bool CapabilityFilter::matches(const CapabilitySet& set) const {
  const TagSet& tags = set.tags;
  for (const std::string& text : require_tags) {
    auto wanted = Tag::parse(text);
    // A required text that does not parse rejects the set; skipping it would widen the match.
    if (!wanted) return false;
    const bool found = std::any_of(tags.begin(), tags.end(),
                                   [&](const Tag& t) { return t.semantic_eq(*wanted); });
    if (!found) return false;
  }
  if (!any_served(tags, require_models, "model.", "id")) return false;
  if (!any_served(tags, require_tools, "tool.", "tool_id")) return false;
  // A missing memory_gb tag counts as 0 GB, so it fails a minimum of 1 or more and passes a
  // minimum of 0.
  if (min_memory_gb && first_hardware_u32(tags, "memory_gb") < *min_memory_gb) return false;
  if (require_gpu && !tags.contains(Tag::flag(TaxonomyAxis::Hardware, "gpu"))) return false;
  if (gpu_vendor && !tags.contains(Tag::key_value(TaxonomyAxis::Hardware, "gpu.vendor",
                                                  std::string(to_text(*gpu_vendor))))) {
    return false;
  }

  CapabilityViews views(set);
  // Either source may satisfy the minimum: the first gpu.vram_gb tag or, if that falls short, the
  // GPU of the hardware view. With a minimum of 24, a tag of 16 and a view of 24 pass.
  if (min_vram_gb && first_hardware_u32(tags, "gpu.vram_gb") < *min_vram_gb) {
    const auto& gpu = views.hardware().gpu;
    if ((gpu ? gpu->vram_gb : 0) < *min_vram_gb) return false;
  }
  if (min_context_length) {
    const auto& models = views.models();
    // any_of over no models is false, so a set without models fails even a minimum of 0.
    const bool ok = std::any_of(models.begin(), models.end(), [&](const ModelCapability& m) {
      return m.context_length >= *min_context_length;
    });
    if (!ok) return false;
  }
  if (!require_modalities.empty()) {
    const auto& models = views.models();
    if (models.empty()) return false;
    // Different models may cover different modalities; no single model has to support them all.
    for (Modality wanted : require_modalities) {
      const bool ok = std::any_of(models.begin(), models.end(), [&](const ModelCapability& m) {
        return std::find(m.modalities.begin(), m.modalities.end(), wanted) != m.modalities.end();
      });
      if (!ok) return false;
    }
  }
  return true;
}

// A weight is the most its term can add, since each share is at most 1. With prefer_more_memory
// 0.5 and 128 GB the term is 0.5 * 128 / 256 = 0.25, giving 1.25 if no other weight is set.
float CapabilityRequirement::score(const CapabilitySet& set) const {
  if (!filter.matches(set)) return 0.0f;
  CapabilityViews views(set);
  float s = 1.0f;
  if (prefer_more_memory > 0) {
    const float memory = static_cast<float>(views.hardware().memory_gb);
    s += prefer_more_memory * std::min(memory / 256.0f, 1.0f);
  }
  if (prefer_more_vram > 0) {
    const auto& gpu = views.hardware().gpu;
    const float vram = static_cast<float>(gpu ? gpu->vram_gb : 0);
    s += prefer_more_vram * std::min(vram / 80.0f, 1.0f);
  }
  if (prefer_faster_inference > 0) {
    const auto& models = views.models();
    if (!models.empty()) {
      std::uint32_t fastest = 0;
      for (const ModelCapability& m : models) fastest = std::max(fastest, m.tokens_per_sec);
      s += prefer_faster_inference * std::min(static_cast<float>(fastest) / 1000.0f, 1.0f);
    }
  }
  if (prefer_loaded_models > 0) {
    const auto& models = views.models();
    // Guards the division, as the model count is the divisor. Three loaded models out of four with
    // weight 2 add 1.5.
    if (!models.empty()) {
      const auto loaded = std::count_if(models.begin(), models.end(),
                                        [](const ModelCapability& m) { return m.loaded; });
      s += prefer_loaded_models * (static_cast<float>(loaded) / static_cast<float>(models.size()));
    }
  }
  return s;
}

std::string_view ScopeFilter::kind_word(Kind kind) noexcept {
  switch (kind) {
    case Kind::Any: return "any";
    case Kind::GlobalOnly: return "global_only";
    case Kind::SameSubnet: return "same_subnet";
    case Kind::Tenant: return "tenant";
    case Kind::Tenants: return "tenants";
    case Kind::Region: return "region";
    case Kind::Regions: return "regions";
  }
  return "any";
}

// names_ holds views into filter.names, so changing that list later would leave them dangling. The
// single-name kinds leave the set empty and compare with the front name.
PreparedScope::PreparedScope(const ScopeFilter& filter) : filter_(&filter) {
  if (filter.kind == ScopeFilter::Kind::Tenants || filter.kind == ScopeFilter::Kind::Regions) {
    for (const std::string& n : filter.names) names_.insert(n);
  }
}

bool PreparedScope::matches(std::span<const std::string> tag_texts) const {
  using K = ScopeFilter::Kind;
  const ScopeFilter& f = *filter_;
  if (f.kind == K::SameSubnet) return false;
  constexpr std::string_view kTenant = "scope:tenant:";
  constexpr std::string_view kRegion = "scope:region:";
  const auto name_matches = [&](std::string_view name) {
    if (f.kind == K::Tenants || f.kind == K::Regions) return names_.contains(name);
    return !f.names.empty() && f.names.front() == name;
  };
  bool has_tenant = false, has_region = false, tenant_hit = false, region_hit = false;
  for (const std::string& tag : tag_texts) {
    const std::string_view t = tag;
    if (!t.starts_with("scope:")) continue;
    // Overrides every kind, Any included, and any hit found earlier in the list.
    if (t == "scope:subnet-local") return false;
    // The size test drops a bare prefix with no name; such a tag counts as no scope, so on its own
    // it leaves the node visible like an untagged one.
    if (t.starts_with(kTenant) && t.size() > kTenant.size()) {
      has_tenant = true;
      if ((f.kind == K::Tenant || f.kind == K::Tenants) && name_matches(t.substr(kTenant.size()))) {
        tenant_hit = true;
      }
    } else if (t.starts_with(kRegion) && t.size() > kRegion.size()) {
      has_region = true;
      if ((f.kind == K::Region || f.kind == K::Regions) && name_matches(t.substr(kRegion.size()))) {
        region_hit = true;
      }
    }
  }
  switch (f.kind) {
    case K::Any: return true;
    case K::GlobalOnly: return !has_tenant && !has_region;
    // The node's own tenant tags decide if it has any, whatever its regions. When asking for
    // tenant a, tenant:a with region:x passes, tenant:b fails, and region:x alone fails too. The
    // region kinds mirror this.
    case K::Tenant:
    case K::Tenants: return has_tenant ? tenant_hit : !has_region;
    case K::Region:
    case K::Regions: return has_region ? region_hit : !has_tenant;
    case K::SameSubnet: return false;
  }
  return false;
}

// With no tags, the tag, axis and key forms are false, while a predicate may still hold through
// metadata or negation.
bool RequiredCapability::evaluate(std::span<const Tag> tags, const Metadata& metadata) const {
  if (const auto* tag = std::get_if<Tag>(&value_)) {
    return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.semantic_eq(*tag); });
  }
  if (const auto* p = std::get_if<Predicate>(&value_)) return p->evaluate(tags, metadata);
  if (const auto* axis = std::get_if<TaxonomyAxis>(&value_)) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const Tag& t) { return t.is_axis_tag() && t.axis() == *axis; });
  }
  const TagKey& key = std::get<TagKey>(value_);
  return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) {
    return t.is_axis_tag() && t.axis() == key.axis && t.key() == key.key;
  });
}

}  // namespace vyx::mesh::capability
