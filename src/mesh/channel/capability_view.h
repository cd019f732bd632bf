#pragma once

#include <string>
#include <vector>

namespace vyx::mesh::channel {

// The capability set of a node as the caller knows it, seen through the two things channel
// checks and subnet assignment need from it. The capability model implements this over its
// own set type; a node the caller knows nothing about is an empty view.
class CapabilitySetView {
 public:
  virtual ~CapabilitySetView() = default;
  // Every tag in its canonical text form (axis.key=value, reserved prefixes verbatim).
  virtual std::vector<std::string> tag_texts() const = 0;
};

// A view with no tags: the capability set of a node the caller knows nothing about.
class EmptyCapabilitySet final : public CapabilitySetView {
 public:
  std::vector<std::string> tag_texts() const override { return {}; }
};

// A hard requirement on a capability set, implemented by the capability model's filters.
// Filters are immutable once built; configurations share them.
class CapabilityFilter {
 public:
  virtual ~CapabilityFilter() = default;
  virtual bool matches(const CapabilitySetView& caps) const = 0;
};

}  // namespace vyx::mesh::channel
