/*
 * Turns tool descriptors into JSON, compares two tool listings and keeps a node's own tools.
 * key_tools builds the sorted maps that diff_tool_lists compares. The registry guards its map with
 * a mutex and hands out a shared list that is built on demand; upsert and a successful remove drop
 * that list and bump the change signal through changed_locked.
 */
#include "mesh/rpc/tool.h"

#include "core/json_writer.h"

#include <boost/json.hpp>

namespace vyx::mesh::rpc {

namespace {

boost::json::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::string(*s);
}

boost::json::array texts(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// boost::json::object keeps insertion order, so a new member has to be added at its alphabetical
// place. A failed write yields an empty string.
std::string to_json_text(const ToolDescriptor& t) {
  // Inserted in key order: the text lists the members alphabetically.
  boost::json::object o;
  o["description"] = optional_text(t.description);
  o["estimated_time_ms"] = t.estimated_time_ms;
  o["input_schema"] = optional_text(t.input_schema);
  o["name"] = t.name;
  o["node_count"] = t.node_count;
  o["output_schema"] = optional_text(t.output_schema);
  if (t.pricing_terms) o["pricing_terms"] = *t.pricing_terms;
  o["requires"] = texts(t.requires_);
  o["stateless"] = t.stateless;
  o["streaming"] = t.streaming;
  o["tags"] = texts(t.tags);
  o["tool_id"] = t.tool_id;
  o["version"] = t.version;
  return core::json::write_compact(o).value_or(std::string());
}

std::string_view kind_text(ToolListChange::Kind k) noexcept {
  switch (k) {
    case ToolListChange::Kind::Added: return "added";
    case ToolListChange::Kind::Removed: return "removed";
    case ToolListChange::Kind::NodeCountChanged: return "node_count_changed";
  }
  // Reached only by a value outside the enumeration.
  return "added";
}

// emplace keeps the first descriptor when two share an id and version; later ones are ignored.
ToolListing key_tools(const std::vector<ToolDescriptor>& tools) {
  ToolListing out;
  for (const auto& t : tools) out.emplace(std::pair{t.tool_id, t.version}, t);
  return out;
}

// Only keys and node counts are compared, so a changed description alone yields nothing. If (a, 1)
// goes from 2 nodes to 3 while (a, 2) appears, the result is Added (a, 2), then NodeCountChanged
// (a, 1) with a previous count of 2.
std::vector<ToolListChange> diff_tool_lists(const ToolListing& previous, const ToolListing& next) {
  std::vector<ToolListChange> out;
  for (const auto& [key, tool] : next) {
    if (!previous.contains(key)) out.push_back({ToolListChange::Kind::Added, tool, 0});
  }
  for (const auto& [key, tool] : previous) {
    if (!next.contains(key)) out.push_back({ToolListChange::Kind::Removed, tool, 0});
  }
  for (const auto& [key, tool] : next) {
    auto it = previous.find(key);
    if (it != previous.end() && it->second.node_count != tool.node_count) {
      out.push_back({ToolListChange::Kind::NodeCountChanged, tool, it->second.node_count});
    }
  }
  return out;
}

// The mutex sits on the heap because std::mutex cannot be moved. A moved-from registry has a null
// mu_ and must not be used again.
ToolMetadataRegistry::ToolMetadataRegistry(std::shared_ptr<rt::WatchSender<std::uint64_t>> signal)
    : mu_(std::make_unique<std::mutex>()), signal_(std::move(signal)) {}
ToolMetadataRegistry::ToolMetadataRegistry(ToolMetadataRegistry&&) noexcept = default;

ToolMetadataRegistry ToolMetadataRegistry::with_change_signal(std::shared_ptr<rt::WatchSender<std::uint64_t>> signal) {
  return ToolMetadataRegistry(std::move(signal));
}

std::pair<ToolMetadataRegistry::Snapshot, std::size_t> ToolMetadataRegistry::snapshot() {
  std::lock_guard lock(*mu_);
  // Built at most once between changes. A caller holding an earlier snapshot keeps its list
  // intact, since a change only drops the registry's reference.
  if (!cached_) {
    auto list = std::make_shared<std::vector<ToolDescriptor>>();
    list->reserve(tools_.size());
    for (const auto& [id, tool] : tools_) list->push_back(tool);
    cached_ = std::move(list);
  }
  return {cached_, cached_->size()};
}

// Call with mu_ held. As the signal moves under that lock, a watcher it wakes cannot take a
// snapshot of the old list.
void ToolMetadataRegistry::changed_locked() {
  cached_.reset();
  if (signal_) signal_->send_modify([](std::uint64_t& v) { ++v; });
}

void ToolMetadataRegistry::upsert(ToolDescriptor tool) {
  std::lock_guard lock(*mu_);
  // Copied before tool is moved from in the next statement.
  std::string id = tool.tool_id;
  tools_.insert_or_assign(std::move(id), std::move(tool));
  changed_locked();
}

bool ToolMetadataRegistry::remove(const std::string& tool_id) {
  std::lock_guard lock(*mu_);
  // An unknown id leaves both the cached list and the signal untouched.
  if (tools_.erase(tool_id) == 0) return false;
  changed_locked();
  return true;
}

}  // namespace vyx::mesh::rpc
