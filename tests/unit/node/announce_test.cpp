// The node's own announcement: the local service registry, composition, the rate-limited
// announce cycle with its deferred send and lock bound, the heat and chain sinks, corrective
// claims and the collection pass, seen from real nodes on loopback and the packets a peer
// link reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "core/rt/block_on.h"
#include "mesh/capability/announcement.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "support/node_access.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using announce::AnnounceOutcome;
using announce::LocalServiceVisibility;
using capability::CapabilityAnnouncement;
using capability::CapabilitySet;

// The announce part's record of a node, and the record held through the node.
const announce::AnnounceUses& uses_of(const MeshNode& n) { return node_access::announce_uses(n); }
std::shared_ptr<const announce::AnnounceUses> held_uses(const MeshNode& n) { return node_access::announce_uses(n).held(); }

MeshNodeConfig quiet_config() {
  auto c = testing::loopback_config();
  c.capability_reannounce_interval = kForever;
  c.capability_announce_debounce = kForever;
  c.capability_gc_interval = kForever;
  return c;
}

bool has_tag(const CapabilitySet& set, std::string_view text) {
  for (const auto& t : set.tags) {
    if (t.to_string() == text) return true;
  }
  return false;
}

std::vector<std::string> tags_with_prefix(const CapabilitySet& set, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& t : set.tags) {
    if (t.to_string().starts_with(prefix)) out.push_back(t.to_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Announce : public testing::NodeTest {
 protected:
  announce::AnnounceResult announce(const std::shared_ptr<MeshNode>& n, CapabilitySet set) {
    return rt::block_on(runtime, n->announce_capabilities(std::move(set)));
  }
  announce::AnnounceResult announce_stored(const std::shared_ptr<MeshNode>& n) {
    return rt::block_on(runtime, n->announce_from_baseline(300s));
  }
  std::shared_ptr<const announce::LocalCapabilityEmission> emission(MeshNode& n) {
    return node_access::announce(n).current_emission();
  }
  // The announcements the link read within `limit`, in arrival order.
  std::vector<CapabilityAnnouncement> received(testing::PeerLink& link, std::chrono::milliseconds limit = 300ms) {
    std::vector<CapabilityAnnouncement> out;
    while (auto r = link.receive(limit)) {
      if (r->header.subprotocol_id != announce::kCapabilitySubprotocol) continue;
      for (const auto& e : r->events) {
        auto a = CapabilityAnnouncement::from_bytes(e);
        EXPECT_TRUE(a.has_value());
        if (a) out.push_back(std::move(*a));
      }
    }
    return out;
  }
  std::optional<CapabilitySet> in_own_fold(MeshNode& n) {
    return fold::capability_bridge::synthesize_capability_set_if_known(*node_access::announce(n).capability_fold(), n.node_id());
  }
};

TEST_F(Announce, TheRegistrySignalsEffectiveChangesAndCountsWithdrawals) {
  auto changed = std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch<std::uint64_t>(0).first);
  announce::LocalServiceRegistry r(changed);
  auto signals = [&] { return changed->borrow(); };

  r.insert("a", 1, LocalServiceVisibility::Granted);
  EXPECT_EQ(signals(), 1u);
  EXPECT_EQ(r.withdrawal_generation(), 0u);  // a new service never withdraws anything
  r.insert("a", 2, LocalServiceVisibility::Granted);
  EXPECT_EQ(signals(), 1u);  // same visibility, new id: silent
  r.remove_if("a", 1);       // the old id no longer serves it
  EXPECT_TRUE(r.is_private("a"));
  r.insert("a", 2, LocalServiceVisibility::OwnerScoped);
  EXPECT_EQ(r.withdrawal_generation(), 1u);
  r.insert("a", 2, LocalServiceVisibility::Public);
  EXPECT_EQ(r.withdrawal_generation(), 1u);  // more visible: no withdrawal, but a change
  EXPECT_EQ(signals(), 3u);
  EXPECT_FALSE(r.is_private("a"));
  EXPECT_FALSE(r.is_private("never"));
  r.remove_if("a", 2);
  EXPECT_EQ(r.withdrawal_generation(), 2u);
  EXPECT_EQ(signals(), 4u);
  r.remove_if("a", 2);
  EXPECT_EQ(signals(), 4u);
  EXPECT_TRUE(r.public_snapshot().empty());
  EXPECT_TRUE(r.owner_scoped_snapshot().empty());
  EXPECT_TRUE(r.granted_snapshot().empty());
}

TEST_F(Announce, TheFirstAnnouncementIsSignedSentAtOnceAndFoldedWithTheComposedTags) {
  auto n = make(quiet_config());
  const std::uint64_t v0 = node_access::announce(*n).announce_version();  // versions start at the seed
  testing::PeerLink peer(runtime, *n, 0x1234);
  EXPECT_TRUE(announce_stored(n).has_value());
  auto got = received(peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].version, v0 + 1);
  EXPECT_TRUE(got[0].verify());
  EXPECT_EQ(got[0].hop_count, 0);
  EXPECT_EQ(got[0].ttl_secs, 300u);

  auto second = make(quiet_config());
  CapabilitySet set;
  set.add_tag("gpu-node");
  set.tags.insert(*capability::Tag::parse("nat:open"));  // replaced by the node's class
  auto r = rt::block_on(runtime, announce::announce_loop(held_uses(*second), announce::AnnounceRequest{
                                                                     5'000'000'000s, set, {}, true, false}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, AnnounceOutcome::Sent);  // no peers at all
  const auto& ann = emission(*second)->announcement;
  EXPECT_EQ(ann.ttl_secs, 4294967295u);
  EXPECT_TRUE(has_tag(ann.capabilities, "gpu-node"));
  EXPECT_TRUE(has_tag(ann.capabilities, "vyx.reliable.stream_ack_ranges@1"));
  EXPECT_EQ(tags_with_prefix(ann.capabilities, "nat:"), std::vector<std::string>{"nat:unknown"});
  // The stored set is what the host gave, without the composed tags.
  const auto stored = node_access::announce(*second).baseline();
  EXPECT_TRUE(has_tag(stored, "gpu-node"));
  EXPECT_FALSE(has_tag(stored, "vyx.reliable.stream_ack_ranges@1"));
  ASSERT_TRUE(in_own_fold(*second));
  EXPECT_TRUE(has_tag(*in_own_fold(*second), "gpu-node"));
}

TEST_F(Announce, PrivateServicesReachOnlyTheOwnFoldAndToolsBecomeTagsAndMetadata) {
  auto config = quiet_config();
  config.stream_ack_ranges = false;
  auto n = make(std::move(config));
  testing::PeerLink peer(runtime, *n, 0x77);
  auto& services = *node_access::announce(*n).local_services();
  services.insert("pub", 1, LocalServiceVisibility::Public);
  services.insert("secret", 2, LocalServiceVisibility::OwnerScoped);
  services.insert("shared", 3, LocalServiceVisibility::Granted);
  rpc::ToolDescriptor tool;
  tool.tool_id = "t1";
  tool.name = "search";
  tool.version = "2.0.0";
  tool.description = "finds";
  tool.streaming = true;
  tool.tags = {"a", "b"};
  node_access::rpc(*n).tool_metadata()->upsert(tool);
  rpc::ToolDescriptor bare;
  bare.tool_id = "t2";
  bare.name = "bare";
  bare.version = "1.0.0";
  node_access::rpc(*n).tool_metadata()->upsert(bare);

  CapabilitySet set;
  set.add_tag("vrpc:secret");  // the host's own copy of a private tag is not announced either
  ASSERT_TRUE(announce(n, set).has_value());
  auto got = received(peer);
  ASSERT_EQ(got.size(), 1u);
  const auto& pub = got[0].capabilities;
  EXPECT_TRUE(has_tag(pub, "vrpc:pub"));
  EXPECT_FALSE(has_tag(pub, "vrpc:secret"));
  EXPECT_FALSE(has_tag(pub, "vrpc:shared"));
  EXPECT_FALSE(has_tag(pub, "vyx.reliable.stream_ack_ranges@1"));
  EXPECT_TRUE(has_tag(pub, "ai-tool:t1"));
  EXPECT_TRUE(has_tag(pub, "ai-tool:t2"));
  EXPECT_EQ(pub.metadata.at("tool::t1::description"), "finds");
  EXPECT_EQ(pub.metadata.at("tool::t1::streaming"), "1");
  EXPECT_EQ(pub.metadata.at("tool::t1::tags"), "a,b");
  for (const auto& [k, v] : pub.metadata) EXPECT_FALSE(k.starts_with("tool::t2::")) << k;
  EXPECT_TRUE(emission(*n)->envelopes.empty());  // no authority: no envelopes

  auto own = in_own_fold(*n);
  ASSERT_TRUE(own);
  EXPECT_TRUE(has_tag(*own, "vrpc:secret"));
  EXPECT_TRUE(has_tag(*own, "vrpc:shared"));
  EXPECT_TRUE(has_tag(*own, "vrpc:pub"));
}

TEST_F(Announce, SelfIndexingFoldsEveryLocalServiceWithoutSending) {
  auto n = make(quiet_config());
  const std::uint64_t v0 = node_access::announce(*n).announce_version();  // versions start at the seed
  testing::PeerLink peer(runtime, *n, 0x78);
  node_access::announce(*n).local_services()->insert("hidden", 1, LocalServiceVisibility::OwnerScoped);
  announce::index_self_with_local_services(uses_of(*n));
  auto own = in_own_fold(*n);
  ASSERT_TRUE(own);
  EXPECT_TRUE(has_tag(*own, "vrpc:hidden"));
  EXPECT_TRUE(received(peer, 100ms).empty());
  EXPECT_FALSE(emission(*n));
  // The version it took is not handed out again.
  ASSERT_TRUE(announce_stored(n).has_value());
  EXPECT_EQ(emission(*n)->announcement.version, v0 + 2);
}

// Mended: an announcement no peer accepts was built, sent and reported Sent. Past one packet it
// travels in pieces; past what pieces carry it is refused.
TEST_F(Announce, AnAnnouncementTooLargeToCarryIsRefusedAndNothingChanges) {
  auto n = make(quiet_config());
  testing::PeerLink peer(runtime, *n, 0x79);
  CapabilitySet small;
  small.add_tag("small");
  ASSERT_TRUE(announce(n, small).has_value());
  ASSERT_EQ(received(peer).size(), 1u);

  CapabilitySet big;
  big.with_metadata("blob", std::string(1024 * 1024 + 1, 'x'));
  auto r = announce(n, big);
  ASSERT_FALSE(r.has_value());
  const std::string text = bus::message(to_adapter_error(r.error()));
  EXPECT_NE(text.find("at most 1048576 can be carried"), std::string::npos) << text;
  EXPECT_EQ(r.error().code, NodeErrc::kInvalidArgument);
  EXPECT_TRUE(received(peer, 100ms).empty());
  EXPECT_TRUE(has_tag(node_access::announce(*n).baseline(), "small"));
  EXPECT_TRUE(has_tag(emission(*n)->announcement.capabilities, "small"));
}

TEST_F(Announce, InsideTheIntervalAnAttemptDefersOnceAndWithdrawalsOrForceSendAtOnce) {
  auto n = make(quiet_config());
  const std::uint64_t v0 = node_access::announce(*n).announce_version();  // versions start at the seed
  auto clock = std::make_shared<transport::ManualClock>();
  node_access::announce(*n).set_clock(clock);
  node_access::lifecycle(*n).self()->offer(n);
  testing::PeerLink peer(runtime, *n, 0x80);
  auto state = [&] { return node_access::announce(*n).rate().snapshot(); };

  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Sent);
  clock->advance(1s);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  EXPECT_TRUE(state().deferred_pending);
  EXPECT_EQ(state().deferred_seq, 1u);
  EXPECT_EQ(emission(*n)->announcement.version, v0 + 2);  // composed and published all the same
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  EXPECT_EQ(state().deferred_seq, 1u);  // still the one pending send
  EXPECT_EQ(received(peer).size(), 1u);

  // A withdrawal since the last broadcast sends at once.
  node_access::announce(*n).local_services()->insert("s", 1, LocalServiceVisibility::Public);
  node_access::announce(*n).local_services()->remove_if("s", 1);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Sent);
  // A public registration does not.
  node_access::announce(*n).local_services()->insert("t", 2, LocalServiceVisibility::Public);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  auto forced = announce::AnnounceRequest{};
  forced.force = true;
  EXPECT_EQ(*rt::block_on(runtime, announce::announce_loop(held_uses(*n), forced)), AnnounceOutcome::Sent);
  EXPECT_EQ(received(peer).size(), 2u);
  EXPECT_TRUE(state().deferred_pending);  // the pending send still runs later
}

TEST_F(Announce, TheDeferredSendCarriesTheEmissionCurrentWhenItRuns) {
  auto config = quiet_config();
  config.capability_announce_min_interval = 300ms;
  auto n = make(std::move(config));
  const std::uint64_t v0 = node_access::announce(*n).announce_version();  // versions start at the seed
  node_access::lifecycle(*n).self()->offer(n);
  testing::PeerLink peer(runtime, *n, 0x81);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Sent);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  auto got = received(peer, 800ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].version, v0 + 1);
  EXPECT_EQ(got[1].version, v0 + 3);
  EXPECT_FALSE(node_access::announce(*n).rate().snapshot().deferred_pending);
}

TEST_F(Announce, WithoutASelfReferenceNothingIsScheduled) {
  auto n = make(quiet_config());
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Sent);
  EXPECT_EQ(*announce_stored(n), AnnounceOutcome::Deferred);
  const auto rate = node_access::announce(*n).rate().snapshot();
  EXPECT_FALSE(rate.deferred_pending);
  EXPECT_EQ(rate.deferred_seq, 0u);
}

TEST_F(Announce, AHeldAnnounceLockRefusesAfterItsDeadlineAndStoresNothing) {
  auto n = make(quiet_config());
  node_access::announce(*n).set_announce_lock_deadline(200ms);
  CapabilitySet before;
  before.add_tag("before");
  ASSERT_TRUE(announce(n, before).has_value());
  auto held = node_access::announce(*n).lock_announce();
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  CapabilitySet after;
  after.add_tag("after");
  auto r = announce(n, after);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bus::message(to_adapter_error(r.error())),
            "connection error: announce: the announce lock was not obtainable within 200ms; refusing rather than "
            "blocking an exported call indefinitely");
  EXPECT_EQ(r.error().code, NodeErrc::kTimeout);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  held->unlock();
  EXPECT_TRUE(has_tag(node_access::announce(*n).baseline(), "before"));
  // Released within the deadline, the lock is taken.
  auto again = std::async(std::launch::async, [&] { return node_access::announce(*n).lock_announce().has_value(); });
  EXPECT_TRUE(again.get());
}

TEST_F(Announce, ARemovedServiceStopsEveryLaterSendOfTheOldRecord) {
  auto n = make(quiet_config());
  testing::PeerLink peer(runtime, *n, 0x82);
  node_access::announce(*n).local_services()->insert("gone", 1, LocalServiceVisibility::Public);
  ASSERT_TRUE(announce_stored(n).has_value());
  ASSERT_EQ(received(peer).size(), 1u);
  node_access::announce(*n).local_services()->remove_if("gone", 1);
  EXPECT_FALSE(announce::announcement_bytes_for_send_probed(uses_of(*n), {}, 0));
  rt::block_on(runtime, announce::push_local_announcement(held_uses(*n), peer.id()));
  EXPECT_TRUE(received(peer, 100ms).empty());
}

TEST_F(Announce, APushBeforeAnyAnnouncementSendsNothing) {
  auto n = make(quiet_config());
  testing::PeerLink peer(runtime, *n, 0x83);
  rt::block_on(runtime, announce::push_local_announcement(held_uses(*n), peer.id()));
  EXPECT_TRUE(received(peer, 100ms).empty());
}

TEST(AnnounceTags, CausalAndHeatReplacementTouchOnlyTheirOwnChainOrKey) {
  auto set_of = [](std::initializer_list<const char*> texts) {
    capability::TagSet s;
    for (const char* t : texts) s.insert(*capability::Tag::parse(t));
    return s;
  };
  auto texts = [](const capability::TagSet& s) {
    std::vector<std::string> v;
    for (const auto& t : s) v.push_back(t.to_string());
    std::sort(v.begin(), v.end());
    return v;
  };
  auto tags = set_of({"causal:000000000000001f:7", "causal:000000000000001f", "causal:000000000000001f[x]",
                      "causal:000000000000001f0:7", "causal:0000000000000020:7", "x-causal:000000000000001f:7"});
  announce::replace_causal_tags(tags, 31, std::nullopt);
  EXPECT_EQ(texts(tags), (std::vector<std::string>{"causal:000000000000001f0:7", "causal:0000000000000020:7",
                                                   "x-causal:000000000000001f:7"}));

  auto heat = set_of({"heat:00000000000000ff=0.50", "heat:00000000000000ff", "heat:blob:00000000000000ff=1",
                      "heat:00000000000000fe=0.10"});
  announce::replace_heat_tags(heat, 255, *capability::Tag::parse("heat:00000000000000ff=0.75"));
  EXPECT_EQ(texts(heat), (std::vector<std::string>{"heat:00000000000000fe=0.10", "heat:00000000000000ff",
                                                   "heat:00000000000000ff=0.75", "heat:blob:00000000000000ff=1"}));
}

TEST_F(Announce, HeatAndChainSinksEditTheirTagsAndAnnounce) {
  auto n = make(quiet_config());
  auto run = [&](rt::awaitable<announce::SinkResult> op) { return rt::block_on(runtime, std::move(op)); };
  auto announced = [&](std::string_view prefix) { return tags_with_prefix(emission(*n)->announcement.capabilities, prefix); };

  ASSERT_TRUE(run(announce::announce_heat(held_uses(*n), 255, 0.5)).has_value());
  EXPECT_EQ(announced("heat:"), std::vector<std::string>{"heat:00000000000000ff=0.50"});
  ASSERT_TRUE(run(announce::announce_heat(held_uses(*n), 255, 1.7)).has_value());
  EXPECT_EQ(announced("heat:"), std::vector<std::string>{"heat:00000000000000ff=1.00"});
  ASSERT_TRUE(run(announce::announce_heat(held_uses(*n), 1, -3)).has_value());
  EXPECT_EQ(announced("heat:"), (std::vector<std::string>{"heat:0000000000000001=0.00", "heat:00000000000000ff=1.00"}));

  const auto version = emission(*n)->announcement.version;
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = run(announce::announce_heat(held_uses(*n), 7, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(bus::message(to_adapter_error(r.error())), "fatal error: heat rate must be finite");
    EXPECT_EQ(r.error().code, NodeErrc::kRefused);
  }
  EXPECT_EQ(emission(*n)->announcement.version, version);  // nothing announced
  ASSERT_TRUE(run(announce::announce_heat_batch(held_uses(*n), {})).has_value());
  EXPECT_EQ(emission(*n)->announcement.version, version);
  std::vector<announce::HeatEntry> batch;
  for (std::uint64_t k = 100; k < 200; ++k) batch.push_back({k, 0.25});
  batch.push_back({1, std::nullopt});
  batch.push_back({255, std::nan("")});  // skipped: its tag stays
  ASSERT_TRUE(run(announce::announce_heat_batch(held_uses(*n), batch)).has_value());
  EXPECT_EQ(emission(*n)->announcement.version, version + 1);  // one announcement for the batch
  EXPECT_EQ(announced("heat:").size(), 101u);
  ASSERT_TRUE(run(announce::withdraw_heat(held_uses(*n), 255)).has_value());
  EXPECT_EQ(announced("heat:").size(), 100u);

  ASSERT_TRUE(run(announce::announce_chain(held_uses(*n), 31, 7)).has_value());
  ASSERT_TRUE(run(announce::announce_chain(held_uses(*n), 31, 9)).has_value());
  ASSERT_TRUE(run(announce::announce_chain(held_uses(*n), 32, 3)).has_value());
  EXPECT_EQ(announced("causal:"),
            (std::vector<std::string>{"causal:000000000000001f:9", "causal:0000000000000020:3"}));
  ASSERT_TRUE(run(announce::withdraw_chain(held_uses(*n), 31)).has_value());
  EXPECT_EQ(announced("causal:"), std::vector<std::string>{"causal:0000000000000020:3"});
}

// Mended: a host announcement replaced the stored set and dropped the sinks' tags.
TEST_F(Announce, AHostAnnouncementKeepsTheSinkTags) {
  auto n = make(quiet_config());
  ASSERT_TRUE(rt::block_on(runtime, announce::announce_chain(held_uses(*n), 31, 7)).has_value());
  ASSERT_TRUE(rt::block_on(runtime, announce::announce_heat(held_uses(*n), 31, 0.5)).has_value());
  CapabilitySet host;
  host.add_tag("fresh");
  ASSERT_TRUE(announce(n, host).has_value());
  const auto& caps = emission(*n)->announcement.capabilities;
  EXPECT_TRUE(has_tag(caps, "fresh"));
  EXPECT_TRUE(has_tag(caps, "causal:000000000000001f:7"));
  EXPECT_TRUE(has_tag(caps, "heat:000000000000001f=0.50"));
  // The host's stored set holds only what the host gave.
  EXPECT_TRUE(tags_with_prefix(node_access::announce(*n).baseline(), "causal:").empty());
}

// Mended: an owner's announcement waiting for the announce lock while the owner emptied its
// part (the tool publisher when its last publication stops) stored the emptied part's tools
// again, and every later re-announcement carried them.
TEST_F(Announce, APartDecidedBeforeItsOwnerEmptiedItIsNeitherStoredNorAnnounced) {
  auto n = make(quiet_config());
  CapabilitySet host;
  host.add_tag("host-tag");
  ASSERT_TRUE(announce(n, host).has_value());
  auto held = node_access::announce(*n).lock_announce();
  ASSERT_TRUE(held);
  CapabilitySet stopped;
  stopped.add_tag("stopped-tool");
  auto announcing = n->announce_capabilities(stopped, CapabilityOwner::kToolPublisher);
  auto late = std::async(std::launch::async, [&] { return rt::block_on(runtime, std::move(announcing)); });
  n->forget_capabilities(CapabilityOwner::kToolPublisher);
  held->unlock();
  ASSERT_TRUE(late.get().has_value());
  EXPECT_TRUE(has_tag(node_access::announce(*n).baseline(), "host-tag"));
  EXPECT_FALSE(has_tag(node_access::announce(*n).baseline(), "stopped-tool"));
  EXPECT_FALSE(has_tag(emission(*n)->announcement.capabilities, "stopped-tool"));
  // The owner's next part is taken as ever.
  CapabilitySet next;
  next.add_tag("next-tool");
  ASSERT_TRUE(rt::block_on(runtime, n->announce_capabilities(next, CapabilityOwner::kToolPublisher)).has_value());
  EXPECT_TRUE(has_tag(node_access::announce(*n).baseline(), "next-tool"));
  EXPECT_TRUE(has_tag(emission(*n)->announcement.capabilities, "host-tag"));
}

// Mended: concurrent sink edits each copied the stored set and the last store won.
TEST_F(Announce, ConcurrentSinkEditsAreAllKept) {
  auto n = make(quiet_config());
  std::vector<rt::JoinHandle<announce::SinkResult>> running;
  for (std::uint64_t chain = 1; chain <= 24; ++chain) running.push_back(runtime.spawn(announce::announce_chain(held_uses(*n), chain, chain)));
  for (auto& h : running) {
    auto r = rt::block_on(runtime, h.wait());
    ASSERT_TRUE(r.has_value());
  }
  ASSERT_TRUE(announce_stored(n).has_value());
  EXPECT_EQ(tags_with_prefix(emission(*n)->announcement.capabilities, "causal:").size(), 24u);
}

TEST_F(Announce, CorrectiveClaimsAreOnePerPeerAndEightPerWindow) {
  auto n = make(quiet_config());
  auto clock = std::make_shared<transport::ManualClock>();
  node_access::announce(*n).set_clock(clock);
  for (std::uint64_t p = 1; p <= 8; ++p) EXPECT_TRUE(announce::claim_corrective_announce(uses_of(*n), p)) << p;
  EXPECT_FALSE(announce::claim_corrective_announce(uses_of(*n), 9));
  EXPECT_FALSE(announce::claim_corrective_announce(uses_of(*n), 1));
  clock->advance(10s);
  EXPECT_TRUE(announce::claim_corrective_announce(uses_of(*n), 10));
  EXPECT_FALSE(announce::claim_corrective_announce(uses_of(*n), 1));  // still held
  // A failed corrective announcement releases its claim and budget.
  node_access::announce(*n).set_announce_lock_deadline(50ms);
  auto held = node_access::announce(*n).lock_announce();
  ASSERT_TRUE(held);
  EXPECT_FALSE(rt::block_on(runtime, announce::reannounce_for_authorization(held_uses(*n), 10)).has_value());
  held->unlock();
  EXPECT_TRUE(announce::claim_corrective_announce(uses_of(*n), 10));
}

// The standing claims answer a claim kept out once per claim and peer that brought it, with the
// claim stored for the fold's entry only; two nodes each holding the island would otherwise
// answer each other without end.
TEST(StandingClaims, EachClaimIsAnsweredOncePerPeerWithTheClaimThatStands) {
  constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4;
  announce::StandingClaims claims;
  const Bytes first{1}, renewal{2}, other{3};
  EXPECT_FALSE(claims.answer(7, A, 5, C, C, 1));
  claims.store(7, A, 5, first);
  struct Case {
    std::uint64_t publisher, generation, sender, claimant, claim_generation;
    std::optional<Bytes> answer;
  };
  const Case cases[] = {
      {A, 5, C, C, 1, first},         // C's claim
      {A, 5, C, C, 1, std::nullopt},  // the same claim again
      {A, 5, C, C, 2, first},         // C's next claim
      {A, 5, B, C, 2, first},         // C's claim, handed on by B
      {A, 5, C, D, 1, first},         // D's claim, handed on by C
      {A, 4, C, C, 3, std::nullopt},  // the fold's entry is another generation
      {B, 5, C, C, 3, std::nullopt},  // or another publisher's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claims.answer(7, c.publisher, c.generation, c.sender, c.claimant, c.claim_generation), c.answer)
        << c.sender << " " << c.claimant << " " << c.claim_generation;
  }
  // A renewal keeps what was answered; another holder's claim starts afresh.
  claims.store(7, A, 6, renewal);
  EXPECT_FALSE(claims.answer(7, A, 6, C, C, 2));
  EXPECT_EQ(claims.answer(7, A, 6, C, C, 3), renewal);
  claims.store(7, D, 1, other);
  EXPECT_EQ(claims.answer(7, D, 1, C, C, 3), other);
  claims.forget(7);
  EXPECT_FALSE(claims.answer(7, D, 1, C, C, 4));
  // The table asks to be pruned as it grows, and keeps what still stands.
  bool prune = false;
  for (std::uint64_t island = 100; island < 164; ++island) prune = claims.store(island, A, 1, first);
  EXPECT_TRUE(prune);
  claims.prune([](std::uint64_t island, std::uint64_t, std::uint64_t) { return island % 2 == 0; });
  EXPECT_EQ(claims.size(), 32u);
  EXPECT_EQ(claims.answer(100, A, 1, C, C, 1), first);
  EXPECT_FALSE(claims.answer(101, A, 1, C, C, 1));
}

// Reservations held for their publisher's identity go to the replay once it arrives, the latest
// of each (publisher, island) alone, within their hold time, and within the table's bounds.
TEST(HeldReservations, ReleaseHandsOnWhatThePublisherLeftWithinTheBounds) {
  using announce::HeldReservations;
  constexpr std::uint64_t A = 1, B = 2, X = 9;
  HeldReservations held;
  std::vector<std::pair<std::uint64_t, Bytes>> replayed;
  const auto t0 = HeldReservations::Clock::time_point{} + 1h;
  // Held before a replay is installed, and released with none: nothing goes anywhere.
  held.hold(A, 7, X, Bytes{0}, t0);
  held.release(A, t0);
  EXPECT_EQ(held.size(), 0u);
  held.set_replay([&](std::uint64_t sender, ByteView frame) { replayed.emplace_back(sender, Bytes(frame.begin(), frame.end())); });
  held.hold(A, 7, X, Bytes{1}, t0);
  held.hold(A, 7, B, Bytes{2}, t0 + 1s);  // A's newer one on island 7 takes the place of the first
  held.hold(A, 8, X, Bytes{3}, t0 + 2s);
  held.hold(B, 7, X, Bytes{4}, t0 + 2s);
  held.hold(A, 9, X, Bytes(announce::kMaxHeldReservationBytes + 1, 5), t0 + 2s);  // no reservation
  EXPECT_EQ(held.size(), 3u);
  held.release(A, t0 + announce::kReservationHoldTime);
  const std::vector<std::pair<std::uint64_t, Bytes>> a_frames{{B, Bytes{2}}, {X, Bytes{3}}};
  EXPECT_EQ(replayed, a_frames);
  EXPECT_EQ(held.size(), 1u);
  // B's, past its hold time when B's identity arrives, is dropped.
  replayed.clear();
  held.release(B, t0 + 2s + announce::kReservationHoldTime);
  EXPECT_TRUE(replayed.empty());
  EXPECT_EQ(held.size(), 0u);
  // A full table drops its oldest.
  for (std::uint64_t island = 0; island <= announce::kMaxHeldReservations; ++island) {
    held.hold(A, island, X, Bytes{static_cast<std::uint8_t>(island)}, t0 + 1min);
  }
  EXPECT_EQ(held.size(), announce::kMaxHeldReservations);
  held.release(A, t0 + 1min);
  ASSERT_EQ(replayed.size(), announce::kMaxHeldReservations);
  EXPECT_EQ(replayed.front().second, Bytes{1});
}

TEST_F(Announce, TheCollectionPassForgetsAnnouncementsAfterSixHundredSeconds) {
  auto clock = std::make_shared<transport::ManualClock>();
  auto seen = std::make_shared<announce::AnnounceSeen>();
  auto graph = std::make_shared<fold::ProximityGraph>(fold::proximity_id(1), fold::ProximityConfig{});
  announce::GcInputs in{1s, clock, seen, graph, std::make_shared<std::atomic<std::uint64_t>>(0)};
  const announce::AnnounceKey old_key{1, 1, true}, young_key{1, 2, false}, future_key{1, 3, true};
  seen->write(old_key, [&](auto& m) { m[old_key] = {clock->now(), 0}; });
  clock->advance(1s);
  seen->write(young_key, [&](auto& m) { m[young_key] = {clock->now(), 2}; });
  seen->write(future_key, [&](auto& m) { m[future_key] = {clock->now() + 1h, 0}; });
  clock->advance(599s);
  announce::capability_gc_pass(in);
  EXPECT_FALSE(seen->contains(old_key));
  EXPECT_TRUE(seen->contains(young_key));
  clock->advance(1s);
  announce::capability_gc_pass(in);
  EXPECT_FALSE(seen->contains(young_key));
  EXPECT_TRUE(seen->contains(future_key));
  EXPECT_EQ(in.cycles->load(), 2u);
}

TEST_F(Announce, TheReannounceLoopAnnouncesOnePeriodAfterStartAndThenEveryPeriod) {
  auto config = quiet_config();
  config.capability_reannounce_interval = 400ms;
  config.capability_announce_min_interval = 0ms;
  auto n = make(std::move(config));
  const std::uint64_t v0 = node_access::announce(*n).announce_version();  // versions start at the seed
  testing::PeerLink peer(runtime, *n, 0x90);
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  EXPECT_FALSE(peer.receive(300ms));  // nothing at start
  auto first = peer.receive(300ms);
  ASSERT_TRUE(first);
  auto second = peer.receive(600ms);
  ASSERT_TRUE(second);
  auto a = CapabilityAnnouncement::from_bytes(second->events.at(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, v0 + 2);
  EXPECT_EQ(a->ttl_secs, 1u);  // 2 x max(400 ms, 0) is below a second: 1 s
  shutdown(*n);
}

// Changes within the debounce become one announcement; its broadcast goes once more a second
// later (the same version: a peer that has it takes it for a duplicate). A re-announcement of
// what the node offered already goes once.
TEST_F(Announce, ChangesWithinTheDebounceBecomeOneAnnouncementWhoseBroadcastIsRepeatedOnce) {
  auto config = quiet_config();
  config.capability_announce_debounce = 100ms;
  config.capability_announce_min_interval = 0ms;
  auto n = make(std::move(config));
  testing::PeerLink peer(runtime, *n, 0x91);
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  // What reaches the peer within 1.5 s (a pingwave, which ends a read, goes with the change).
  auto within = [&] {
    std::vector<CapabilityAnnouncement> all;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& a : received(peer, 100ms)) all.push_back(std::move(a));
    }
    return all;
  };
  for (int i = 0; i < 3; ++i) {
    node_access::announce(*n).local_services()->insert("s" + std::to_string(i), 1, LocalServiceVisibility::Public);
  }
  auto got = within();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tags_with_prefix(got[0].capabilities, "vrpc:").size(), 3u);
  EXPECT_EQ(got[0].version, got[1].version);

  ASSERT_TRUE(announce_stored(n));
  EXPECT_EQ(within().size(), 1u);
  shutdown(*n);
}

}  // namespace
}  // namespace vyx::mesh::node
