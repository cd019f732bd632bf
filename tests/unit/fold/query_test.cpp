/*
 * Tests the queries built on the capability fold: finding nodes by a full filter, looking up one
 * local tag, caching synthesized capability sets, and deciding which nodes a caller may execute
 * on. Entries are applied to a fresh fold at the fixed instant t0. For execution, the caller's
 * subnets and groups come from a credentials object and not from the tags it announces. The last
 * test covers the book that turns signed subnet grants into such credentials.
 */
#include <gtest/gtest.h>

#include "core/hex.h"
#include "mesh/fold/capability_bridge.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using namespace vyx::mesh::fold::capability_bridge;
using test::at;

const MonoTime t0 = std::chrono::steady_clock::now();

// The generation is fixed at 1, so a node can be added twice only under different memberships.
void add(CapabilityFoldHandle& fold, std::uint64_t node, std::vector<std::string> tags,
         std::optional<HardwareSummary> hw = {}, std::uint64_t membership = 0) {
  auto a = test::membership(node, 1, std::move(tags));
  a.payload.hardware = std::move(hw);
  a.payload.membership_id = membership;
  ASSERT_EQ(fold.apply(a, at(t0)), ApplyOutcome::Inserted);
}

TEST(FindNodes, WholeFilterApplies) {
  auto fold = CapabilityFoldHandle::create();
  // Node 1 serves model a with text only and a 4k context; node 2 serves b with vision.
  add(*fold, 1, {"software.model.0.id=a", "software.model.0.context_length=4096",
                 "software.model.0.modalities=text", "x"},
      HardwareSummary{"nvidia", 1, 16, 24});
  add(*fold, 2, {"software.model.0.id=b", "software.model.0.context_length=32768",
                 "software.model.0.modalities=text,image"});
  add(*fold, 3, {"x"}, HardwareSummary{{}, 0, {}, {}});
  // Gives node 3 a second entry with the same tag; a query must still list the node once.
  add(*fold, 3, {"x"}, {}, 1);
  auto f = [](auto set) {
    capability::CapabilityFilter x;
    set(x);
    return x;
  };
  struct Case {
    const char* name;
    capability::CapabilityFilter filter;
    std::vector<std::uint64_t> nodes;
  };
  // Listed models are alternatives, while separate conditions must all hold. The memory bound is
  // inclusive, since node 1 has exactly 16. Node 3 has a summary without a memory value and node 2
  // has no summary, and both fail that condition instead of passing as unknown.
  const Case cases[] = {
      {"empty filter", {}, {1, 2, 3}},
      {"models a or b", f([](auto& x) { x.require_models = {"a", "b"}; }), {1, 2}},
      {"tag and vendor", f([](auto& x) { x.require_tags = {"x"}; x.gpu_vendor = capability::GpuVendor::Nvidia; }), {1}},
      {"memory without summary value", f([](auto& x) { x.min_memory_gb = 16; }), {1}},
      {"vram without summary", f([](auto& x) { x.min_vram_gb = 1; }), {1}},
      {"several entries listed once", f([](auto& x) { x.require_tags = {"x"}; }), {1, 3}},
      {"context length", f([](auto& x) { x.min_context_length = 8192; }), {2}},
      {"modality", f([](auto& x) { x.require_modalities = {capability::Modality::Image}; }), {2}},
      {"modality nobody has", f([](auto& x) { x.require_modalities = {capability::Modality::Audio}; }), {}},
  };
  for (const auto& c : cases) {
    // The models are decoded the same way a full filter match decodes them.
    EXPECT_EQ(find_nodes_matching(*fold, c.filter), c.nodes) << c.name;
  }
  // One of the nine rows is answered without being counted as a query, which leaves 8.
  EXPECT_EQ(fold->counters().queries.load(), std::size(cases) - 1);
  EXPECT_TRUE(find_nodes_matching(*CapabilityFoldHandle::create(), {}).empty());
}

TEST(LocalCapability, ExactTagText) {
  auto fold = CapabilityFoldHandle::create();
  add(*fold, 1, {"vrpc:echo"});
  EXPECT_TRUE(has_local_capability(*fold, 1, "vrpc:echo"));
  // The tag must match in full; a prefix is not enough.
  EXPECT_FALSE(has_local_capability(*fold, 1, "vrpc:ech"));
  EXPECT_FALSE(has_local_capability(*fold, 2, "vrpc:echo"));
}

TEST(CapabilitySetCache, RebuildsAfterAnyChangeAndEvictsLeastRecent) {
  auto fold = CapabilityFoldHandle::create();
  CapabilitySetCache cache = CapabilitySetCache::with_capacity();
  // A node without entries gives an empty set, not a null pointer, and that answer is cached as
  // well.
  auto empty = cache.get_or_synthesize(*fold, 1);
  EXPECT_TRUE(empty->tags.empty());
  EXPECT_EQ(cache.get_or_synthesize(*fold, 1), empty);  // cached
  add(*fold, 1, {"a", "a", "software.os=linux"});
  auto built = cache.get_or_synthesize(*fold, 1);
  // The insertion must invalidate the cached empty set. The repeated tag collapses, so three
  // announced tags become two.
  EXPECT_NE(built, empty);
  EXPECT_EQ(built->tags.size(), 2u);
  // These 255 nodes and node 1 fill the cache to its 256 places.
  for (std::uint64_t n = 100; n < 100 + 255; ++n) cache.get_or_synthesize(*fold, n);
  EXPECT_EQ(cache.size(), 256u);
  cache.get_or_synthesize(*fold, 1);    // 1 becomes the most recent; 100 is the least
  cache.get_or_synthesize(*fold, 999);  // the 257th node evicts 100
  EXPECT_EQ(cache.size(), 256u);
  // Getting the same object back shows that node 1 was kept. Without the access before node 999 it
  // would have been the least recently used and the one evicted.
  EXPECT_EQ(cache.get_or_synthesize(*fold, 1), built);
}

// Repeats one byte through the whole id, so 0xaa reads as 32 letters a in hex, the text that the
// caller announces as a subnet tag below.
capability::SubnetId subnet_id(std::uint8_t b) {
  capability::SubnetId s;
  s.bytes.fill(b);
  return s;
}

struct FixedCredentials final : CallerCredentials {
  std::map<std::uint64_t, VerifiedCallerAxes> axes;
  // An unknown caller gets empty axes, which means nothing has been verified for it.
  VerifiedCallerAxes verified_axes(std::uint64_t caller) const override {
    auto it = axes.find(caller);
    return it == axes.end() ? VerifiedCallerAxes{} : it->second;
  }
};

TEST(MayExecute, AudienceFromVerifiedCredentialsOnly) {
  auto fold = CapabilityFoldHandle::create();
  constexpr std::uint64_t kCaller = 50;
  auto candidate = [&](std::uint64_t node, std::vector<std::string> tags, auto restrict) {
    auto a = test::membership(node, 1, std::move(tags));
    restrict(a.payload);
    ASSERT_EQ(fold->apply(a, at(t0)), ApplyOutcome::Inserted);
  };
  candidate(1, {"vrpc:x"}, [](auto&) {});
  candidate(2, {"vrpc:y"}, [](auto& p) { p.allowed_nodes = {kCaller}; });
  candidate(3, {"vrpc:x"}, [](auto& p) { p.allowed_nodes = {kCaller}; });
  candidate(4, {"vrpc:x"}, [](auto& p) { p.allowed_subnets = {subnet_id(0xaa)}; });
  candidate(5, {"vrpc:x"}, [](auto& p) { p.allowed_groups = {capability::GroupId{{9}}}; });
  // The caller announces the audience tags itself; that must admit it nowhere.
  candidate(kCaller, {"subnet:" + std::string(32, 'a'), "group:09" + std::string(62, '0')},
            [](auto&) {});
  // Results come back in this order. Node 77 has no entry and must yield false.
  const std::uint64_t nodes[] = {1, 2, 3, 4, 5, 77};

  // Without credentials, node 1 is open to everyone and node 3 names the caller. Node 2 names the
  // caller too but lacks the requested tag. Nodes 4 and 5 stay closed although the caller
  // announces matching tags.
  FixedCredentials none;
  EXPECT_EQ(may_execute_batch(*fold, nodes, "vrpc:x", kCaller, none),
            (std::vector<bool>{true, false, true, false, false, false}));

  FixedCredentials proven;
  proven.axes[kCaller] = {{subnet_id(0xaa)}, {capability::GroupId{{9}}}};
  EXPECT_EQ(may_execute_batch(*fold, nodes, "vrpc:x", kCaller, proven),
            (std::vector<bool>{true, false, true, true, true, false}));

  // Node 4, at index 3, admits subnet 0xaa, yet a caller with two verified subnets is refused
  // there even though 0xaa is one of them.
  FixedCredentials two_subnets;
  two_subnets.axes[kCaller] = {{subnet_id(0xaa), subnet_id(0xbb)}, {}};
  EXPECT_EQ(may_execute_batch(*fold, nodes, "vrpc:x", kCaller, two_subnets)[3], false);
}

TEST(MayExecute, SubnetGrantCredentials) {
  const test::Publisher authority(20), caller(21), stranger(22);
  mesh::subnet::SubnetGrant g;
  g.authority = authority.pk;
  g.scope = mesh::subnet::SubnetId::from_levels(3);
  g.subject = caller.pk;
  g.rights = mesh::subnet::SubnetRights::MEMBER;
  g.not_before = 1000;
  g.not_after = 2000;
  // These bytes must produce the key pair behind authority, or the grant would not verify against
  // authority.pk.
  g.sign(mesh::identity::EntityKeypair::from_bytes(std::array<std::uint8_t, 32>{
      20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
      20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20}));
  SubnetGrantCredentials book({{authority.pk, g.scope, subnet_id(0xaa), {authority.pk}}});
  EXPECT_EQ(book.present(stranger.id(), g, 1500).error(), CredentialRefusal::WrongSubject);
  // The end of the window is exclusive: 2000 is refused here, while 1999 still counts below.
  EXPECT_EQ(book.present(caller.id(), g, 2000).error(), CredentialRefusal::OutsideWindow);
  auto forged = g;
  // Changing any signed field after signing breaks the signature.
  forged.serial = 9;
  EXPECT_EQ(book.present(caller.id(), forged, 1500).error(), CredentialRefusal::BadSignature);
  auto unbound = g;
  // This also changes a signed grant, yet the answer is Unbound, so the scope is looked up before
  // the signature is checked.
  unbound.scope = mesh::subnet::SubnetId::from_levels(4);
  EXPECT_EQ(book.present(caller.id(), unbound, 1500).error(), CredentialRefusal::Unbound);
  ASSERT_TRUE(book.present(caller.id(), g, 1500).has_value());
  EXPECT_EQ(book.verified_axes_at(caller.node_id(), 1999).subnets.size(), 1u);
  // The window is tested again at each lookup, so an accepted grant lapses without any further
  // call.
  EXPECT_TRUE(book.verified_axes_at(caller.node_id(), 2000).subnets.empty());
  EXPECT_TRUE(book.verified_axes_at(stranger.node_id(), 1500).subnets.empty());
}

}  // namespace
