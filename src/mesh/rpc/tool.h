// Tools that nodes offer to the mesh: the shared description of one tool with its JSON form,
// the changes a watcher of the mesh's tool list receives, and the node's tool registry.
#pragma once

#include "core/rt/channel.h"
#include "core/rt/watch.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx::mesh::rpc {

struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requires_;  // "requires" on the wire
  std::uint32_t estimated_time_ms = 0;
  bool stateless = false;
  bool streaming = false;
  std::vector<std::string> tags;
  std::optional<std::string> pricing_terms;
  std::uint32_t node_count = 0;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// How a publication of the MCP tool adapter announces its tools: the publishing node's entry
// carries the tag "mcp-bridge", and each tool its id as a plain tag with the metadata entry
// "tool::<id>::compat_tier" = "mcp_bridge" beside its other "tool::<id>::" entries. Neither the
// tool's name, its version nor its schemas travel in the announcement (the publisher's describe
// service has them).
inline constexpr std::string_view kBridgeTag = "mcp-bridge";
inline constexpr std::string_view kBridgeCompatTier = "mcp_bridge";

// The JSON object as compact text, members in key order: "description" (null when absent),
// "estimated_time_ms", "input_schema", "name", "node_count", "output_schema", "pricing_terms"
// (left out when absent), "requires", "stateless", "streaming", "tags", "tool_id", "version".
std::string to_json_text(const ToolDescriptor& tool);

struct ToolListChange {
  enum class Kind : std::uint8_t { Added, Removed, NodeCountChanged };
  Kind kind;
  ToolDescriptor tool;  // Removed: the previous descriptor; otherwise the new one
  std::uint32_t prev_node_count = 0;  // NodeCountChanged
};
std::string_view kind_text(ToolListChange::Kind k) noexcept;  // "added", "removed", "node_count_changed"

// Listed tools keyed by (tool_id, version).
using ToolListing = std::map<std::pair<std::string, std::string>, ToolDescriptor>;
ToolListing key_tools(const std::vector<ToolDescriptor>& tools);

// What a watcher queues between two listings: every Added, then every Removed, then every
// NodeCountChanged. A new version is a removal and an addition, not a count change.
std::vector<ToolListChange> diff_tool_lists(const ToolListing& previous, const ToolListing& next);

inline constexpr std::size_t kToolWatchCapacity = 256;

// The reading end of a watched tool list: changes in queue order, then the end once the
// watcher stopped and what it queued was read.
class ToolListWatch {
 public:
  explicit ToolListWatch(rt::Receiver<ToolListChange> rx) : rx_(std::move(rx)) {}
  rt::awaitable<std::optional<ToolListChange>> next() { return rx_.recv(); }
  void close() { rx_.close(); }

 private:
  rt::Receiver<ToolListChange> rx_;
};

// One per node. Snapshots of an unchanged registry are the same shared list.
class ToolMetadataRegistry {
 public:
  using Snapshot = std::shared_ptr<const std::vector<ToolDescriptor>>;
  static ToolMetadataRegistry with_change_signal(std::shared_ptr<rt::WatchSender<std::uint64_t>> signal);

  std::pair<Snapshot, std::size_t> snapshot();
  // Registers or replaces a tool by id; the node's local-capability signal moves on.
  void upsert(ToolDescriptor tool);
  bool remove(const std::string& tool_id);

  ToolMetadataRegistry(ToolMetadataRegistry&&) noexcept;

 private:
  explicit ToolMetadataRegistry(std::shared_ptr<rt::WatchSender<std::uint64_t>> signal);
  void changed_locked();

  std::unique_ptr<std::mutex> mu_;
  std::map<std::string, ToolDescriptor> tools_;
  Snapshot cached_;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> signal_;
};

}  // namespace vyx::mesh::rpc
