#pragma once

#include <optional>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/facts.h"
#include "mesh/capability/tag.h"

namespace vyx::mesh::capability {

// Lazily decoded views over one capability set, for one evaluation (a filter match, a score,
// an index update, an append). Each view is computed at most once, on first request, and the
// decoders share the one sorted tag list. The set must outlive the views and must not change
// while they exist; one thread uses them.
class CapabilityViews {
 public:
  explicit CapabilityViews(const CapabilitySet& set) noexcept : set_(&set) {}

  const CapabilitySet& set() const noexcept { return *set_; }

  // Copies of the set's tags in the Tag total order (kind, axis, fields) — not the text order
  // of the JSON form.
  const std::vector<Tag>& sorted_tags();
  const HardwareCapabilities& hardware();
  const std::vector<ModelCapability>& models();
  // With each tool's schemas taken from the metadata.
  const std::vector<ToolCapability>& tools();

 private:
  const CapabilitySet* set_;
  std::optional<std::vector<Tag>> sorted_;
  std::optional<HardwareCapabilities> hardware_;
  std::optional<std::vector<ModelCapability>> models_;
  std::optional<std::vector<ToolCapability>> tools_;
};

}  // namespace vyx::mesh::capability
