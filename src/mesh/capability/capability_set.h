#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json_record.h"
#include "mesh/capability/facts.h"
#include "mesh/capability/tag.h"

namespace vyx::mesh::capability {

// Membership by Tag equality; iteration order is arbitrary and differs between processes.
using TagSet = boost::unordered_flat_set<Tag, TagHash>;
// Ordered by key bytes; looked up by string_view.
using Metadata = std::map<std::string, std::string, std::less<>>;

// What a node announces about itself: tags plus a metadata map. Structured facts live only
// as tags (and tool schemas as metadata); CapabilityViews decodes them back on demand. A plain
// value: copies are deep, nothing is cached, and it is shared between threads only as an
// immutable value.
//
// The builders change the set and return it, so that they chain on a named set and on a
// temporary alike: CapabilitySet{}.add_tag("software.os=linux").with_metadata("region", "eu").
struct CapabilitySet {
  TagSet tags;
  Metadata metadata;

  // A user tag (Tag::parse_user): the empty text and reserved prefixes are silently ignored.
  CapabilitySet& add_tag(std::string_view text) &;
  CapabilitySet&& add_tag(std::string_view text) && { return std::move(add_tag(text)); }
  // Removes the strictly equal tag (hardware.x:1 does not remove hardware.x=1); texts that
  // parse_user refuses change nothing, so reserved tags cannot be removed this way.
  CapabilitySet& remove_tag(std::string_view text) &;
  CapabilitySet&& remove_tag(std::string_view text) && { return std::move(remove_tag(text)); }

  CapabilitySet& with_hardware(HardwareCapabilities hardware) &;
  CapabilitySet&& with_hardware(HardwareCapabilities hardware) && {
    return std::move(with_hardware(std::move(hardware)));
  }
  CapabilitySet& with_software(SoftwareCapabilities software) &;
  CapabilitySet&& with_software(SoftwareCapabilities software) && {
    return std::move(with_software(std::move(software)));
  }
  CapabilitySet& with_limits(const CapabilityLimits& limits) &;
  CapabilitySet&& with_limits(const CapabilityLimits& limits) && {
    return std::move(with_limits(limits));
  }
  // Inserts or replaces one metadata entry.
  CapabilitySet& with_metadata(std::string key, std::string value) &;
  CapabilitySet&& with_metadata(std::string key, std::string value) && {
    return std::move(with_metadata(std::move(key), std::move(value)));
  }
  // Adds the reserved tag scope:subnet-local, which add_tag would refuse.
  CapabilitySet& with_subnet_local_scope() &;
  CapabilitySet&& with_subnet_local_scope() && { return std::move(with_subnet_local_scope()); }
  // Appends to the decoded model list and re-encodes it from position 0.
  CapabilitySet& add_model(ModelCapability model) &;
  CapabilitySet&& add_model(ModelCapability model) && {
    return std::move(add_model(std::move(model)));
  }
  // Appends to the decoded tool list (schemas included) and stores it with set_tools.
  CapabilitySet& add_tool(ToolCapability tool) &;
  CapabilitySet&& add_tool(ToolCapability tool) && { return std::move(add_tool(std::move(tool))); }
  CapabilitySet& add_tools(std::vector<ToolCapability> tools) &;
  CapabilitySet&& add_tools(std::vector<ToolCapability> tools) && {
    return std::move(add_tools(std::move(tools)));
  }

  // Each setter replaces exactly the tags of its own key scheme (tag_codec.h); metadata is
  // left alone except for the tool schema entries that set_tools owns.
  void set_hardware(HardwareCapabilities hardware);
  void set_software(SoftwareCapabilities software);
  void set_limits(const CapabilityLimits& limits);
  void set_tools(std::vector<ToolCapability> tools);

  // The compact form: 0x01, varint tag count, each tag's text as a varint-length string (in
  // iteration order, so equal sets may differ in bytes), then the metadata count and entries
  // in key order.
  Bytes to_bytes_compact() const;
  // The compact form when the first byte is 0x01, the JSON form (followed by nothing but
  // JSON whitespace) when it is '{'; nothing for anything else or any fault.
  static std::optional<CapabilitySet> from_bytes(ByteView bytes);

  // {"tags":[...sorted by text...],"metadata":{...by key...}}: equal sets give equal text,
  // which is why signed announcements embed this form.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // One JSON document holding the object form.
  static core::json::Result<CapabilitySet> from_json(std::string_view text);

  // Every tag's canonical text, in iteration order.
  std::vector<std::string> tag_texts() const;

  // Whether some software-axis KeyValue tag has exactly `wanted` as its value and a key made of
  // `prefix`, one segment without '.', '.', and exactly `field`: a served model
  // ("model.", "id") or an offered tool ("tool.", "tool_id") found without decoding the lists.
  static bool has_indexed_software_value(const TagSet& tags, std::string_view prefix,
                                         std::string_view field, std::string_view wanted);

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// The JSON form as a member of a larger document: an object ("tags" and "metadata" optional,
// other members skipped, a repeated one refused) or the array [tags, metadata].
core::json::Result<CapabilitySet> read_capability_set(core::json::Value v);
// The value of "tags": an array of strings, each read with Tag::parse (reserved prefixes are
// accepted; the empty text fails with the tag error's message). Equal tags collapse.
core::json::Result<TagSet> read_tag_set(core::json::Value v);
// The value of "metadata": an object of strings; a repeated key keeps the later value.
core::json::Result<Metadata> read_metadata(core::json::Value v);

}  // namespace vyx::mesh::capability

namespace vyx::core::json {
template <>
struct FromJson<mesh::capability::CapabilitySet> {
  static Result<mesh::capability::CapabilitySet> read(Value v) {
    return mesh::capability::read_capability_set(v);
  }
};
}  // namespace vyx::core::json
