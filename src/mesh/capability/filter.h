#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/facts.h"
#include "mesh/capability/predicate.h"
#include "mesh/capability/tag.h"

// Whether a node qualifies, and which qualifying node is best, judged from its capability
// set alone. Everything here is pure and keeps no state between calls.
namespace vyx::mesh::capability {

// Hard requirements; empty lists and absent options ask for nothing, so the default filter
// matches every set. matches() tests the fields in declaration order and stops at the first
// that fails.
struct CapabilityFilter {
  std::vector<std::string> require_tags;    // every text (Tag::parse) present, separator aside
  std::vector<std::string> require_models;  // at least one model id served
  std::vector<std::string> require_tools;   // at least one tool id offered
  std::optional<std::uint32_t> min_memory_gb;
  bool require_gpu = false;                 // exactly the Flag hardware.gpu
  std::optional<GpuVendor> gpu_vendor;      // exactly hardware.gpu.vendor=<text> with '='
  std::optional<std::uint32_t> min_vram_gb;
  std::optional<std::uint32_t> min_context_length;  // some model's context window
  std::vector<Modality> require_modalities;  // each supported by some model

  bool matches(const CapabilitySet& set) const;

  CapabilityFilter& require_modality(Modality m) & {
    require_modalities.push_back(m);
    return *this;
  }
  CapabilityFilter&& require_modality(Modality m) && { return std::move(require_modality(m)); }

  friend bool operator==(const CapabilityFilter&, const CapabilityFilter&) = default;
};

// A filter plus preference weights. A weight counts only when it is greater than 0.
struct CapabilityRequirement {
  CapabilityFilter filter;
  float prefer_more_memory = 0;       // memory_gb / 256, capped at 1
  float prefer_more_vram = 0;         // the primary GPU's vram_gb / 80, capped at 1
  float prefer_faster_inference = 0;  // the fastest model's tokens_per_sec / 1000, capped at 1
  float prefer_loaded_models = 0;     // the share of loaded models

  // 0 when the filter fails, otherwise 1 plus the weighted terms (32-bit arithmetic).
  float score(const CapabilitySet& set) const;
};

// The scope a discovery asks for.
struct ScopeFilter {
  enum class Kind : std::uint8_t { Any, GlobalOnly, SameSubnet, Tenant, Tenants, Region, Regions };
  Kind kind = Kind::Any;
  // Tenant and Region: one name; Tenants and Regions: the list; other kinds: empty.
  std::vector<std::string> names;

  static ScopeFilter any() { return {Kind::Any, {}}; }
  static ScopeFilter global_only() { return {Kind::GlobalOnly, {}}; }
  static ScopeFilter same_subnet() { return {Kind::SameSubnet, {}}; }
  static ScopeFilter tenant(std::string name) { return {Kind::Tenant, {std::move(name)}}; }
  static ScopeFilter tenants(std::vector<std::string> names) { return {Kind::Tenants, std::move(names)}; }
  static ScopeFilter region(std::string name) { return {Kind::Region, {std::move(name)}}; }
  static ScopeFilter regions(std::vector<std::string> names) { return {Kind::Regions, std::move(names)}; }

  // "any", "global_only", "same_subnet", "tenant", "tenants", "region", "regions".
  static std::string_view kind_word(Kind kind) noexcept;
};

// A scope filter prepared once and matched against many candidates' reserved scope tags.
// The filter must outlive the prepared scope.
class PreparedScope {
 public:
  explicit PreparedScope(const ScopeFilter& filter);

  // Untagged candidates are visible under every kind but same_subnet (which callers decide by
  // comparing subnet ids: this never admits it); a candidate tagged scope:subnet-local is
  // never visible here. scope:tenant:<name> and scope:region:<name> with a non-empty name are
  // the scope tags; other tags are ignored.
  bool matches(std::span<const std::string> tag_texts) const;

 private:
  const ScopeFilter* filter_;
  std::unordered_set<std::string_view> names_;  // Tenants and Regions only
};

// One requirement of a placement intent, tested against a node's tag list.
class RequiredCapability {
 public:
  using Value = std::variant<Tag, Predicate, TaxonomyAxis, TagKey>;

  explicit RequiredCapability(Tag tag) : value_(std::move(tag)) {}
  explicit RequiredCapability(Predicate predicate) : value_(std::move(predicate)) {}
  explicit RequiredCapability(TaxonomyAxis axis) : value_(axis) {}
  explicit RequiredCapability(TagKey key) : value_(std::move(key)) {}

  const Value& value() const noexcept { return value_; }

  // Tag: some tag is semantic_eq to it. Predicate: its planned evaluation. Axis: some Flag or
  // KeyValue tag on that axis. Key: some Flag or KeyValue tag with that axis and key.
  bool evaluate(std::span<const Tag> tags, const Metadata& metadata) const;

 private:
  Value value_;
};

}  // namespace vyx::mesh::capability
