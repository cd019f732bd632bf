/*
 * Exercises the capability index: the tags derived from a payload, the comparison of two payloads,
 * the upkeep of the lookup maps, and the resolution of filters to candidate keys. Tests that need
 * stored entries apply announcements to a fresh CapabilityFoldHandle at the fixed instant t0. They
 * then read the entries and the index together inside read_indexed, because the index is only
 * correct relative to the entries beside it. Filters and derived tags are checked as tables, with
 * each row giving an input and its full expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using test::at;

const MonoTime t0 = std::chrono::steady_clock::now();

CapabilityMembership payload(std::vector<std::string> tags, std::optional<HardwareSummary> hw = {}) {
  CapabilityMembership m;
  m.tags = std::move(tags);
  m.hardware = std::move(hw);
  return m;
}

TEST(CapabilityIndex, SyntheticTags) {
  struct Case {
    std::vector<std::string> tags;
    std::optional<HardwareSummary> hw;
    std::vector<std::string> expected;
  };
  // The second row holds near misses that must yield nothing: another root, no index segment, a
  // key other than id, no value, and two segments where one index belongs. The third row shows
  // that a colon separates a value as well as an equals sign, and that an empty index segment is
  // accepted. For hardware, a GPU count of 0 gives no tag, and the vendor tag needs both a GPU and
  // a vendor.
  const Case cases[] = {
      {{"software.model.0.id=llama-3", "software.tool.search.tool_id=web"}, {},
       {"model:llama-3", "tool:web"}},
      {{"hardware.model.0.id=x", "software.model.id=x", "software.model.0.name=x",
        "software.model.0.id", "software.model.a.b.id=x"},
       {}, {}},
      {{"software.model.0.id:x", "software.model..id=y"}, {}, {"model:x", "model:y"}},
      {{}, HardwareSummary{"nvidia", 2, {}, 48}, {"gpu:present", "gpu:vendor:nvidia"}},
      {{}, HardwareSummary{{}, 1, {}, 8}, {"gpu:present"}},
      {{}, HardwareSummary{{}, 0, 64, {}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_synthetic_index_tags(payload(c.tags, c.hw)), c.expected) << c.tags.size();
  }
}

TEST(CapabilityIndex, PayloadEquivalence) {
  CapabilityEntry a{payload({"x", "y"}, HardwareSummary{{}, 1, {}, 8})};
  // Applies one change to a copy of a, so each expectation judges that change alone. An empty
  // index is enough because the comparison only gets the two entries.
  auto differs = [&](auto change) {
    CapabilityEntry b = a;
    change(b.payload);
    return !CapabilityIndexInner{}.index_payload_equivalent(a, b);
  };
  // The same tags in another order already count as a difference.
  EXPECT_TRUE(differs([](auto& p) { p.tags = {"y", "x"}; }));
  EXPECT_TRUE(differs([](auto& p) { p.hardware.reset(); }));
  EXPECT_TRUE(differs([](auto& p) { p.hardware->gpu_count = 2; }));
  EXPECT_TRUE(differs([](auto& p) { p.region = "eu"; }));
  EXPECT_TRUE(differs([](auto& p) { p.node_state = NodeState::Busy; }));
  // None of these five fields has a map among the four that expect_index_matches_entries compares,
  // so changing all of them at once still leaves the payloads equivalent.
  EXPECT_FALSE(differs([](auto& p) {
    p.metadata["k"] = "v";
    p.reflex_addr = capability::ReflexAddress::v4({1, 2, 3, 4}, 5);
    p.allowed_nodes = {1};
    p.membership_id = 4;
    p.owner = OwnerProjection{};
  }));
}

// The index after insertions, replacements, retractions and expiry: every map holds exactly
// the live keys that yield its values, and no empty set remains.
void expect_index_matches_entries(const CapabilityFoldHandle& fold) {
  fold.read_indexed([](const auto& state, const CapabilityIndexInner& index) {
    // Replaying on_insert over the live entries gives the reference. A key left behind by a
    // removal, or one missed by an insertion, makes a map differ from its rebuilt twin.
    CapabilityIndexInner rebuilt;
    for (const auto& [key, entry] : state.entries) rebuilt.on_insert(key, entry);
    EXPECT_EQ(index.by_tag, rebuilt.by_tag);
    EXPECT_EQ(index.by_synthetic_tag, rebuilt.by_synthetic_tag);
    EXPECT_EQ(index.by_region, rebuilt.by_region);
    EXPECT_EQ(index.by_node_state, rebuilt.by_node_state);
    // The initializer list needs pointers of one type, so the loop takes these three maps;
    // by_node_state is covered by the equality alone.
    for (const auto* map : {&index.by_tag, &index.by_synthetic_tag, &index.by_region}) {
      for (const auto& [v, keys] : *map) EXPECT_FALSE(keys.empty()) << v;
    }
  });
}

TEST(CapabilityIndex, InvariantsAfterReplaceRemoveAndExpiry) {
  auto fold = CapabilityFoldHandle::create();
  auto m = [](std::uint64_t node, std::uint64_t gen, std::vector<std::string> tags,
              std::optional<std::string> region = {}, std::optional<std::uint32_t> ttl = {}) {
    auto a = test::membership(node, gen, std::move(tags), ttl);
    a.payload.region = std::move(region);
    return a;
  };
  // The repeated tag must not leave a trace when this entry is replaced. The three entries overlap
  // on purpose: a is shared by nodes 1 and 2, b by nodes 2 and 3, so each later step removes one
  // holder while another may remain.
  ASSERT_TRUE(fold->apply(m(1, 1, {"a", "a", "software.model.0.id=x"}, "eu"), at(t0)));
  ASSERT_TRUE(fold->apply(m(2, 1, {"a", "b"}, {}, 5), at(t0)));
  ASSERT_TRUE(fold->apply(m(3, 1, {"b"}, "us"), at(t0)));
  expect_index_matches_entries(*fold);
  EXPECT_EQ(fold->apply(m(1, 2, {"c"}, "eu"), at(t0)), ApplyOutcome::Replaced);
  expect_index_matches_entries(*fold);
  fold->remove_publisher(3);
  expect_index_matches_entries(*fold);
  // A ttl of 5 has already run out at exactly t0 + 5s. Node 2 was the last holder of both a and b,
  // so their sets must vanish here; node 1 survives with tag c.
  EXPECT_EQ(fold->sweep_expired(t0 + 5s).removed, 1u);
  expect_index_matches_entries(*fold);
  fold->read_indexed([](const auto&, const CapabilityIndexInner& index) {
    EXPECT_FALSE(index.by_tag.contains("a"));
    EXPECT_FALSE(index.by_tag.contains("b"));
    EXPECT_FALSE(index.by_synthetic_tag.contains("model:x"));
    EXPECT_FALSE(index.by_region.contains("us"));
  });
}

// Reduces keys to node ids, which makes the expected sets independent of key order and of the
// other key parts.
std::set<std::uint64_t> nodes_of(const CapabilityKeySet& keys) {
  std::set<std::uint64_t> out;
  for (const auto& k : keys) out.insert(k.node_id);
  return out;
}

TEST(CapabilityIndex, CandidateResolution) {
  auto fold = CapabilityFoldHandle::create();
  auto add = [&](std::uint64_t node, std::vector<std::string> tags,
                 std::optional<HardwareSummary> hw = {}, std::optional<std::string> region = {},
                 NodeState state = NodeState::Idle, std::uint64_t membership = 0) {
    auto a = test::membership(node, 1, std::move(tags));
    a.payload.hardware = std::move(hw);
    a.payload.region = std::move(region);
    a.payload.node_state = state;
    a.payload.membership_id = membership;
    // A failed ASSERT returns from this lambda only, so the test would carry on with that node
    // absent.
    ASSERT_EQ(fold->apply(a, at(t0)), ApplyOutcome::Inserted);
  };
  add(1, {"a", "b", "software.model.0.id=x"}, HardwareSummary{"nvidia", 1, {}, 24}, "eu");
  add(2, {"a", "software.model.0.id=y"}, {}, "eu", NodeState::Busy);
  add(3, {"b"}, HardwareSummary{{}, 1, {}, 8}, "us");
  add(4, {"c"}, {}, {}, NodeState::Idle, 7);
  struct Case {
    const char* name;
    CapabilityIndexFilter filter;
    std::set<std::uint64_t> nodes;
  };
  // Builds a filter from the conditions a row sets, leaving the others at their defaults.
  auto f = [](auto set) {
    CapabilityIndexFilter x;
    set(x);
    return x;
  };
  // Required tags must all be present, while any_tags needs one. Inside a group one tag is enough,
  // but every group must be met: model:x or model:y gives nodes 1 and 2, gpu:present gives 1 and
  // 3, so both groups leave node 1. An empty group is no condition, whereas an unknown tag matches
  // nobody. Membership 0 is a real condition that excludes node 4.
  const Case cases[] = {
      {"no conditions", {}, {1, 2, 3, 4}},
      {"nobody's tag", f([](auto& x) { x.require_tags = {"zz"}; }), {}},
      {"one of two absent", f([](auto& x) { x.require_tags = {"a", "zz"}; }), {}},
      {"both tags", f([](auto& x) { x.require_tags = {"a", "b"}; }), {1}},
      {"both tags reversed", f([](auto& x) { x.require_tags = {"b", "a"}; }), {1}},
      {"any of", f([](auto& x) { x.any_tags = {"c", "b"}; }), {1, 3, 4}},
      {"one group", f([](auto& x) { x.tag_groups = {{"model:x", "model:y"}}; }), {1, 2}},
      {"two groups", f([](auto& x) { x.tag_groups = {{"model:x", "model:y"}, {"gpu:present"}}; }), {1}},
      {"group nobody has", f([](auto& x) { x.tag_groups = {{"model:q"}}; }), {}},
      {"only an empty group", f([](auto& x) { x.tag_groups = {{}}; }), {1, 2, 3, 4}},
      {"region alone", f([](auto& x) { x.region = "eu"; }), {1, 2}},
      {"region and idle", f([](auto& x) { x.region = "eu"; x.node_state = NodeState::Idle; }), {1}},
      {"busy", f([](auto& x) { x.node_state = NodeState::Busy; }), {2}},
      {"reserved: nobody", f([](auto& x) { x.node_state = NodeState::Reserved; }), {}},
      {"membership 0", f([](auto& x) { x.membership_id = 0; }), {1, 2, 3}},
      {"membership 7 with tag", f([](auto& x) { x.membership_id = 7; x.require_tags = {"c"}; }), {4}},
      {"tag and group", f([](auto& x) { x.require_tags = {"a"}; x.tag_groups = {{"gpu:present"}}; }), {1}},
  };
  for (const auto& c : cases) {
    fold->read_indexed([&](const auto& state, const auto& index) {
      EXPECT_EQ(nodes_of(resolve_candidate_keys(state.entries, index, c.filter).keys()), c.nodes)
          << c.name;
    });
  }
  // All four nodes match, so the size of 2 comes from the limit; which two are returned is left
  // open.
  auto limited = f([](auto& x) { x.limit = 2; });
  EXPECT_EQ(composite_query(*fold, limited).size(), 2u);
}

TEST(CapabilityIndex, ReflexAddressOfANode) {
  auto fold = CapabilityFoldHandle::create();
  auto a = test::membership(1, 1, {"x"});
  ASSERT_TRUE(fold->apply(a, at(t0)));
  // Another membership_id adds a second entry for node 1 at the same generation. Only that one
  // carries an address, so the lookup has to go beyond the first entry.
  a.payload.membership_id = 2;
  a.payload.reflex_addr = capability::ReflexAddress::v4({10, 0, 0, 1}, 9000);
  ASSERT_TRUE(fold->apply(a, at(t0)));
  EXPECT_EQ(reflex_addr_for(*fold, 1), a.payload.reflex_addr);
  EXPECT_EQ(reflex_addr_for(*fold, 2), std::nullopt);
}

}  // namespace
