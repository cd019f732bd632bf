#pragma once

// The capability model behind the channel layer's capability interface: a set seen as a
// channel::CapabilitySetView, and a CapabilityFilter as a channel's publish or subscribe
// requirement (ChannelConfig::publish_caps, subscribe_caps).

#include <memory>
#include <string>
#include <vector>

#include "mesh/capability/capability_set.h"
#include "mesh/capability/filter.h"
#include "mesh/channel/capability_view.h"

namespace vyx::mesh::capability {

// One node's capability set as the channel checks and subnet assignment see it. Holds the set
// by reference: the set must outlive the view and must not change while a check uses it.
class ChannelCapabilityView final : public channel::CapabilitySetView {
 public:
  explicit ChannelCapabilityView(const CapabilitySet& set) noexcept : set_(&set) {}

  const CapabilitySet& set() const noexcept { return *set_; }
  std::vector<std::string> tag_texts() const override { return set_->tag_texts(); }

 private:
  const CapabilitySet* set_;
};

// A capability filter as a channel requirement. Immutable once built, so configurations share
// one instance between threads. (Inside the class, the bare name CapabilityFilter is the
// channel base; the model's filter is spelled in full.)
class ChannelCapabilityFilter final : public channel::CapabilityFilter {
 public:
  explicit ChannelCapabilityFilter(capability::CapabilityFilter filter) : filter_(std::move(filter)) {}

  const capability::CapabilityFilter& filter() const noexcept { return filter_; }

  // A ChannelCapabilityView is judged by its set as it is. Any other view is judged by the set
  // its tag texts parse to (Tag::parse; a text that is no tag is left out): views carry no
  // metadata, and no filter rule consults any. The empty view passes only a filter that asks
  // for nothing.
  bool matches(const channel::CapabilitySetView& caps) const override;

 private:
  capability::CapabilityFilter filter_;
};

// The shared form ChannelConfig holds.
std::shared_ptr<const channel::CapabilityFilter> channel_filter(CapabilityFilter filter);

}  // namespace vyx::mesh::capability
