/*
 * Decodes a capability set on demand. The hardware, model and tool views all start from the sorted
 * tag list, and each result stays in its optional, so later calls return a reference to the same
 * object.
 */
#include "mesh/capability/views.h"

#include <algorithm>

#include "mesh/capability/tag_codec.h"

namespace vyx::mesh::capability {

const std::vector<Tag>& CapabilityViews::sorted_tags() {
  if (!sorted_) {
    // A set holds no two equal tags, so the order does not depend on the sort algorithm.
    std::vector<Tag> tags(set_->tags.begin(), set_->tags.end());
    std::sort(tags.begin(), tags.end());
    sorted_ = std::move(tags);
  }
  return *sorted_;
}

const HardwareCapabilities& CapabilityViews::hardware() {
  if (!hardware_) hardware_ = tag_codec::hardware_from_tags(sorted_tags());
  return *hardware_;
}

const std::vector<ModelCapability>& CapabilityViews::models() {
  if (!models_) models_ = tag_codec::models_from_tags(sorted_tags());
  return *models_;
}

const std::vector<ToolCapability>& CapabilityViews::tools() {
  if (!tools_) {
    // Built in a local and stored only when complete, so an exception on the way leaves tools_
    // empty and the next call starts again.
    std::vector<ToolCapability> tools = tag_codec::tools_from_tags(sorted_tags());
    const Metadata& md = set_->metadata;
    for (ToolCapability& t : tools) {
      // A tool without a metadata entry keeps the schema the decoder gave it.
      if (auto it = md.find(tag_codec::input_schema_key(t.tool_id)); it != md.end()) {
        t.input_schema = it->second;
      }
      if (auto it = md.find(tag_codec::output_schema_key(t.tool_id)); it != md.end()) {
        t.output_schema = it->second;
      }
    }
    tools_ = std::move(tools);
  }
  return *tools_;
}

}  // namespace vyx::mesh::capability
