/*
 * Builds the tool catalogue by scanning the fold and turns later scans into a stream of changes.
 * `list_tools` keeps no state: it rebuilds everything from the entries on each call. `watch_tools`
 * takes one such listing as the baseline and hands it to `watch_task`, which lists again on each
 * wake, sends what differs from the previous listing, then makes the new one the base of the next
 * comparison. The subscription to fold changes has to exist before the baseline is taken.
 */
#include "mesh/node/internal/discovery/tools.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/rt/channel.h"
#include "core/rt/time.h"
#include "mesh/capability/tag.h"
#include "mesh/capability/tag_codec.h"
#include "mesh/fold/capacity.h"
#include "mesh/fold/change_watch.h"

namespace vyx::mesh::node::discovery {

namespace {

std::optional<std::string> meta(const capability::Metadata& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are dropped: " a, ,b," splits into " a", " ", "b" and "", and yields "a" and "b".
std::vector<std::string> split_tags(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Metadata keys are built from the tool id, so for the id "echo" the description is read from
// "tool::echo::description". `node_count` is not set here, since one entry cannot know it;
// `list_tools` fills it in.
rpc::ToolDescriptor describe(const capability::ToolCapability& t, const capability::Metadata& m) {
  const std::string prefix = "tool::" + t.tool_id + "::";
  rpc::ToolDescriptor d;
  d.tool_id = t.tool_id;
  d.name = t.name;
  d.version = t.version;
  d.requires_ = t.requires_;
  d.estimated_time_ms = t.estimated_time_ms;
  d.stateless = t.stateless;
  // A schema carried by the capability itself wins; the metadata is only the fallback.
  d.input_schema = t.input_schema ? t.input_schema : meta(m, prefix + "input_schema");
  d.output_schema = t.output_schema ? t.output_schema : meta(m, prefix + "output_schema");
  d.description = meta(m, prefix + "description");
  // Only the exact text "1" counts: a missing key or "true" both give false.
  d.streaming = meta(m, prefix + "streaming") == std::optional<std::string>("1");
  d.tags = split_tags(meta(m, prefix + "tags"));
  d.pricing_terms = meta(m, prefix + "pricing_terms");
  return d;
}

// The tools an entry announces in the MCP tool adapter's form (rpc::kBridgeTag): each tag that
// has the bridge's compatibility tier in the metadata. Only the id and what the "tool::"
// metadata holds are announced: the name is the id, the version empty.
template <class Add>
void bridged_tools(const std::vector<std::string>& tags, const capability::Metadata& m, Add add) {
  if (std::find(tags.begin(), tags.end(), rpc::kBridgeTag) == tags.end()) return;
  for (const auto& id : tags) {
    if (id == rpc::kBridgeTag || meta(m, "tool::" + id + "::compat_tier") != rpc::kBridgeCompatTier) continue;
    capability::ToolCapability tool;
    tool.tool_id = id;
    tool.name = id;
    tool.version.clear();
    tool.stateless = false;
    add(tool);
  }
}

// Returns true when the wait ended for a reason to recompute: a fold change or a tick.
rt::awaitable<bool> next_wake(rt::WatchReceiver<std::uint64_t>& versions, std::optional<Duration> period) {
  if (!period) co_return (co_await versions.changed()).has_value();
  auto r = co_await rt::timeout(*period, versions.changed());
  co_return !r || r->has_value();  // a tick, or a change; a closed watch ends the task
}

rt::awaitable<void> watch_task(std::shared_ptr<const void> owner, std::shared_ptr<fold::CapabilityFoldHandle> fold,
                               std::optional<fold::TagMatcher> matcher, std::optional<Duration> period,
                               rt::WatchReceiver<std::uint64_t> versions, rt::Sender<rpc::ToolListChange> tx,
                               rpc::ToolListing previous, rt::StopSignal stop) {
  (void)owner;
  while (!stop.stop_requested()) {
    // Two layers: an empty `woke` means the stop came first, a false one that the versions watch
    // closed.
    const auto woke = co_await stop.until_stopped(next_wake(versions, period));
    if (!woke || !*woke) break;
    // Checked before listing, so a departed receiver does not cost another full scan.
    if (tx.is_closed()) break;
    rpc::ToolListing current = rpc::key_tools(list_tools(*fold, matcher));
    bool gone = false;
    for (auto& change : rpc::diff_tool_lists(previous, current)) {
      if (!(co_await tx.send(std::move(change)))) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    // Moved forward only once every difference was sent; changes made to the fold during the sends
    // show up in the next comparison.
    previous = std::move(current);
  }
  tx.close();
}

}  // namespace

std::vector<rpc::ToolDescriptor> list_tools(const fold::CapabilityFoldHandle& fold,
                                            const std::optional<fold::TagMatcher>& matcher) {
  std::optional<fold::CompiledMatcher> compiled;
  if (matcher) {
    auto c = fold::CompiledMatcher::compile(*matcher);
    if (!c) return {};
    compiled = std::move(*c);
  }
  // The node ids are a set because one node may have several entries with the same tool: two from
  // node 7 and one from node 9 count as 2.
  std::map<std::pair<std::string, std::string>, std::pair<rpc::ToolDescriptor, std::set<std::uint64_t>>> catalogue;
  fold.read([&](const auto& s) {
    for (const auto& [key, entry] : s.entries) {
      const auto& m = entry.payload;
      // The matcher sees the raw tag texts, including those that fail to parse below.
      if (compiled && !compiled->matches_any(m.tags)) continue;
      std::vector<capability::Tag> tags;
      for (const auto& text : m.tags) {
        if (auto t = capability::Tag::parse(text)) tags.push_back(std::move(*t));
      }
      std::sort(tags.begin(), tags.end());
      auto add = [&](const capability::ToolCapability& tool) {
        auto& slot = catalogue[{tool.tool_id, tool.version}];
        // Entries sharing an id and version share a slot, and the last one visited supplies the
        // descriptor.
        slot.first = describe(tool, m.metadata);
        slot.second.insert(key.node_id);
      };
      for (const auto& tool : capability::tag_codec::tools_from_tags(tags)) add(tool);
      bridged_tools(m.tags, m.metadata, add);
    }
  });
  std::vector<rpc::ToolDescriptor> out;
  out.reserve(catalogue.size());
  for (auto& [k, v] : catalogue) {
    v.first.node_count = static_cast<std::uint32_t>(v.second.size());
    out.push_back(std::move(v.first));
  }
  return out;  // the map's order: tool id, then version, byte by byte
}

ToolWatch watch_tools(const rt::Handle& runtime, std::shared_ptr<const void> owner,
                      std::shared_ptr<fold::CapabilityFoldHandle> fold, std::optional<fold::TagMatcher> matcher,
                      std::optional<Duration> interval) {
  std::optional<Duration> period;
  // A negative interval also means no timer.
  if (interval && interval->count() > 0) period = interval;
  auto [tx, rx] = rt::channel<rpc::ToolListChange>(rpc::kToolWatchCapacity);
  // Subscribed before the baseline is read: a change landing between the two still wakes the task,
  // whereas the opposite order could miss it. If the baseline already holds that change, the
  // comparison finds nothing to send.
  auto versions = fold::subscribe_changes(*fold);
  auto baseline = rpc::key_tools(list_tools(*fold, matcher));
  auto group = std::make_shared<rt::TaskGroup>(runtime);
  group->spawn(watch_task(std::move(owner), std::move(fold), std::move(matcher), period, std::move(versions),
                          std::move(tx), std::move(baseline), group->signal()));
  return ToolWatch{rpc::ToolListWatch(std::move(rx)), std::move(group)};
}

}  // namespace vyx::mesh::node::discovery
