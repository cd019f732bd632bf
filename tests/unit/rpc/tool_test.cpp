/*
 * Checks the exact JSON text of a tool descriptor, the changes reported between two keyed tool
 * lists, and how a registry's snapshots and change signal follow an upsert.
 */
#include <gtest/gtest.h>

#include "mesh/rpc/tool.h"

namespace vyx::mesh::rpc {
namespace {

ToolDescriptor tool(std::string id, std::string version, std::uint32_t nodes) {
  ToolDescriptor t;
  t.tool_id = std::move(id);
  t.name = "n";
  t.version = std::move(version);
  t.node_count = nodes;
  return t;
}

TEST(ToolDescriptor, JsonMembersInKeyOrderWithNullsAndWithoutAbsentPricing) {
  ToolDescriptor t = tool("t1", "1.0", 2);
  // The schema is held as text, so it comes out as the quoted string "{}", not as a nested object.
  t.input_schema = "{}";
  t.requires_ = {"gpu"};
  t.tags = {"a", "b"};
  EXPECT_EQ(to_json_text(t),
            R"({"description":null,"estimated_time_ms":0,"input_schema":"{}","name":"n","node_count":2,)"
            R"("output_schema":null,"requires":["gpu"],"stateless":false,"streaming":false,"tags":["a","b"],)"
            R"("tool_id":"t1","version":"1.0"})");
  t.pricing_terms = "p";
  // The needle runs into the next key, so it checks the member's place as well as its presence.
  EXPECT_NE(to_json_text(t).find(R"("pricing_terms":"p","requires")"), std::string::npos);
}

TEST(ToolListDiff, AddedThenRemovedThenCountChanges) {
  const auto prev = key_tools({tool("a", "1", 1), tool("b", "1", 1), tool("c", "1", 1)});
  // A new version counts as another tool: a going from 1 to 2 gives an addition and a removal.
  // Tool b keeps its version while its nodes go from 1 to 3, which gives one count change; c gives
  // nothing.
  const auto next = key_tools({tool("a", "2", 1), tool("b", "1", 3), tool("c", "1", 1), tool("d", "1", 1)});
  auto changes = diff_tool_lists(prev, next);
  std::vector<std::string> seen;
  for (const auto& c : changes) {
    seen.push_back(std::string(kind_text(c.kind)) + ":" + c.tool.tool_id + "@" + c.tool.version +
                   (c.kind == ToolListChange::Kind::NodeCountChanged ? "<-" + std::to_string(c.prev_node_count) : ""));
  }
  // In "b@1<-1" the first 1 is the version, the last the earlier node count.
  EXPECT_EQ(seen, (std::vector<std::string>{"added:a@2", "added:d@1", "removed:a@1", "node_count_changed:b@1<-1"}));
  EXPECT_TRUE(diff_tool_lists(prev, prev).empty());
}

TEST(ToolRegistry, SnapshotsAreSharedUntilAChange) {
  auto signal = std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch<std::uint64_t>(0).first);
  auto reg = ToolMetadataRegistry::with_change_signal(signal);
  auto [a, n] = reg.snapshot();
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(reg.snapshot().first, a);
  reg.upsert(tool("x", "1", 1));
  // One upsert moves the signal from 0 to 1, the number the next snapshot also carries.
  EXPECT_EQ(signal->borrow(), 1u);
  auto [b, m] = reg.snapshot();
  EXPECT_NE(b, a);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(reg.snapshot().first, b);
}

}  // namespace
}  // namespace vyx::mesh::rpc
