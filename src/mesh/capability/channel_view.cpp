/*
 * Lets a channel judge any capability view with the model's filter, using the view's own set where
 * there is one and a set rebuilt from tag texts otherwise.
 */
#include "mesh/capability/channel_view.h"

namespace vyx::mesh::capability {

bool ChannelCapabilityFilter::matches(const channel::CapabilitySetView& caps) const {
  // The pointer form of dynamic_cast yields null for other view types, which then take the slower
  // path below.
  if (const auto* own = dynamic_cast<const ChannelCapabilityView*>(&caps)) {
    return filter_.matches(own->set());
  }
  CapabilitySet set;
  for (const std::string& text : caps.tag_texts()) {
    if (auto tag = Tag::parse(text)) set.tags.insert(std::move(*tag));
  }
  return filter_.matches(set);
}

std::shared_ptr<const channel::CapabilityFilter> channel_filter(CapabilityFilter filter) {
  return std::make_shared<const ChannelCapabilityFilter>(std::move(filter));
}

}  // namespace vyx::mesh::capability
