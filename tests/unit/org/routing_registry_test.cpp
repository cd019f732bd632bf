/*
 * Exercises a NodeOrgRoutingRegistry against a scripted source and checks the outcomes it returns,
 * the cells it publishes, its queue, counters and wake flag. A typical test registers slots, gives
 * FakeSource facts for them, activates an incarnation and calls apply, during which the registry
 * takes a snapshot, asks for a pin and settles through that pin. The fake's hooks run inside those
 * calls, so a race is replayed on one thread in a fixed order. The last two tests run a
 * RoutingSupervisor on a real runtime instead and poll until the registry has caught up.
 */
#include "mesh/org/routing_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"

namespace vyx::mesh::org::routing_registry_test {
namespace {

using namespace std::chrono_literals;
using Kind = ApplyOutcome::Kind;

Bytes32 bytes(std::uint8_t b) {
  Bytes32 raw{};
  raw.fill(b);
  return raw;
}
// Puts n big-endian into the first two bytes, so byte-wise order of the ids matches numeric order.
// cap(500) starts 0x01 0xf4; with the low byte alone it would collide with cap(244).
CapabilityAuthorityId cap(std::uint16_t n) {
  Bytes32 raw{};
  raw[0] = static_cast<std::uint8_t>(n >> 8);
  raw[1] = static_cast<std::uint8_t>(n);
  return CapabilityAuthorityId(raw);
}
identity::EntityId entity(std::uint8_t b) { return identity::EntityId(bytes(b)); }

// Every owner_slot shares this scope, so two such slots differ only in their capability.
const CapabilityAudienceScope kOwner = CapabilityAudienceScope::owner(OrgId(bytes(1)), bytes(0xa1));
SlotKey owner_slot(std::uint16_t c) { return {kOwner, cap(c)}; }

PrivateCapabilityProvider provider(std::uint8_t who, std::uint64_t expires_at, std::uint64_t version = 1) {
  return {entity(who), OrgId(bytes(1)), expires_at, version};
}

// The tag tells a test which set of facts a published cell was built from.
struct TestStamp final : ScopedDiscoveryAuthorityStamp {
  explicit TestStamp(int t) : tag(t) {}
  int tag;
};
struct TestEligibility final : DirectEligibility {};

// Fill direct before handing the view to FakeSource: the set has no lock, and eligibility may then
// be called from another thread.
class TestView final : public SessionEligibility {
 public:
  std::set<identity::EntityId> direct;
  std::shared_ptr<const DirectEligibility> eligibility(const identity::EntityId& e) const override {
    // Each hit makes a new object, so compare the result with nullptr and not with an earlier
    // result.
    return direct.contains(e) ? std::make_shared<TestEligibility>() : nullptr;
  }
};

// A source whose facts, token, epoch and session view a test sets, with hooks that move it at
// the moments a race would.
class FakeSource final : public SlotSource {
 public:
  // Cleared as it is taken, so it fires for one pin attempt and the retry after it runs
  // undisturbed.
  std::function<void()> before_pin;  // runs inside pin_if_current, before the token is compared
  std::function<void()> on_settle;   // runs inside settle_if_current, before the check

  // Raising version_ makes every token handed out earlier stale, so a build that began before this
  // call cannot get its pin.
  void set(const SlotKey& key, SlotProviders p) {
    std::lock_guard l(mu_);
    facts_[key] = std::move(p);
    ++version_;
  }
  void move() {
    std::lock_guard l(mu_);
    ++version_;
  }
  // Leaves version_ alone: a token already handed out still matches, and the next pin carries the
  // new epoch. That lets a test change the epoch without forcing a refused pin.
  void set_epoch(SourceEpoch e) {
    std::lock_guard l(mu_);
    epoch_ = e;
  }
  void set_liveness(SourceLiveness l) { liveness_ = l; }
  void refuse_settles(int n) { settle_refusals_ = n; }
  // Moves the view, its generation and the live counter to the same number, so an observation
  // taken afterwards counts as current.
  void set_view(std::shared_ptr<TestView> view, std::uint64_t generation) {
    std::lock_guard l(mu_);
    view_ = std::move(view);
    view_generation_ = generation;
    current_->store(generation);
  }
  // Moves only the live counter. Observations already handed out share that counter, so their
  // recorded generation falls behind it, as if sessions had changed during a build.
  void bump_session_generation() { current_->fetch_add(1); }
  std::vector<std::vector<SlotKey>> snapshots() const {
    std::lock_guard l(mu_);
    return snapshots_;
  }

  // Copies the token and the facts under one lock, so they belong to the same version. A key
  // without facts is left out and later reads as an empty SlotProviders. The requested keys are
  // recorded first, so tests can check batch sizes and order.
  std::unique_ptr<SourceSnapshot> snapshot(std::span<const SlotKey> keys) override {
    std::lock_guard l(mu_);
    snapshots_.emplace_back(keys.begin(), keys.end());
    auto s = std::make_unique<Snapshot>();
    s->token_ = {version_};
    for (const auto& k : keys) {
      auto it = facts_.find(k);
      if (it != facts_.end()) s->facts_[k] = it->second;
    }
    return s;
  }
  std::unique_ptr<SourceCommitPin> pin_if_current(std::span<const SlotKey>, const SourceToken& token) override {
    // The hook has to run before mu_ is taken, because hooks call set or move, which lock the same
    // non-recursive mutex.
    if (auto hook = std::exchange(before_pin, nullptr)) hook();
    std::lock_guard l(mu_);
    // Any set or move since the snapshot refuses the pin, even one for a key that is not in the
    // batch, because the version covers the whole source.
    if (token != SourceToken{version_}) return nullptr;
    return std::make_unique<Pin>(*this, epoch_);
  }
  // The node's source takes its authority generation's lock here, which a live pin holds.
  SourceLiveness liveness() override {
    // Records the call instead of blocking on it, so a wrong order shows up as a failed
    // expectation and not as a hung test. The flag stays set once raised.
    if (pins_.load() > 0) liveness_while_pinned_ = true;
    return liveness_;
  }
  bool liveness_asked_while_pinned() const { return liveness_while_pinned_; }
  // Hands out the counter itself beside the generation of the view, which lets the receiver notice
  // later that the two have parted.
  SessionObservation session_view() override {
    std::lock_guard l(mu_);
    return {view_, view_generation_, current_};
  }

 private:
  class Snapshot final : public SourceSnapshot {
   public:
    SourceToken token() const override { return token_; }
    SlotProviders providers(const SlotKey& key) const override {
      auto it = facts_.find(key);
      return it == facts_.end() ? SlotProviders{} : it->second;
    }
    SourceToken token_;
    std::map<SlotKey, SlotProviders> facts_;
  };
  // Counts itself in pins_ for as long as it lives, which is how liveness knows that a pin is
  // held. It keeps a plain reference, so the source must outlive it. The epoch is fixed at
  // creation.
  class Pin final : public SourceCommitPin {
   public:
    Pin(FakeSource& s, SourceEpoch e) : s_(s), e_(e) { ++s_.pins_; }
    ~Pin() override { --s_.pins_; }
    SourceEpoch epoch() const override { return e_; }
    std::optional<ApplyOutcome> settle_if_current(const std::function<ApplyOutcome()>& action) override {
      if (auto hook = std::exchange(s_.on_settle, nullptr)) hook();
      // Each refusal uses up one count and returns nullopt without running the action, so
      // refuse_settles(1) fails one settle and lets the next through.
      if (s_.settle_refusals_ > 0) {
        --s_.settle_refusals_;
        return std::nullopt;
      }
      return action();
    }

   private:
    FakeSource& s_;
    SourceEpoch e_;
  };

  // Guards the facts, version, epoch, view, its generation and the snapshot log. Liveness, the
  // refusal count and the pin fields are atomics because they are used without this lock.
  mutable std::mutex mu_;
  std::map<SlotKey, SlotProviders> facts_;
  std::uint64_t version_ = 1;
  SourceEpoch epoch_{1, 1, 0, 0};
  std::atomic<SourceLiveness> liveness_{SourceLiveness::Live};
  std::atomic<int> settle_refusals_{0};
  std::atomic<int> pins_{0};
  std::atomic<bool> liveness_while_pinned_{false};
  std::shared_ptr<TestView> view_;
  std::uint64_t view_generation_ = 0;
  // The pointer is not reassigned after construction, so bump_session_generation can follow it
  // without taking mu_.
  std::shared_ptr<std::atomic<std::uint64_t>> current_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::vector<SlotKey>> snapshots_;
};

// The expiry given here belongs to the slot as a whole and comes on top of the expiry each
// provider carries.
SlotProviders facts(std::vector<PrivateCapabilityProvider> ps, std::uint64_t expires_at = kNoExpiry, int tag = 0,
                    std::uint64_t grant_generation = 0, bool grants_exhausted = false) {
  return {std::make_shared<TestStamp>(tag),
          std::make_shared<const std::vector<PrivateCapabilityProvider>>(std::move(ps)), expires_at, grant_generation,
          grants_exhausted};
}

// The cast is unchecked, so use this only for slots whose facts were made by facts(). A slot left
// without facts has no TestStamp behind it.
int stamp_tag(const SlotBaseFacts& b) { return static_cast<const TestStamp&>(*b.stamp).tag; }

ApplyRequest all() { return {DirtyCapabilities::all(), 0, false}; }
// Names no dirty capability and asks for no full pass, so apply works on keys that are already
// queued, whether by registration, a failed try or an invalidation.
ApplyRequest woken() { return {DirtyCapabilities::clean(), 0, true}; }
ApplyRequest dirty(std::initializer_list<std::uint16_t> ids) {
  DirtyCapabilities::IdSet s;
  for (auto id : ids) s.insert(cap(id));
  return {DirtyCapabilities::some(s), 0, false};
}

// Holds its own references to the three collaborators it passes to create, so a test can move the
// source and read the wake and the counters while the registry uses them.
struct Fixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<RoutingWake> wake = std::make_shared<RoutingWake>();
  std::shared_ptr<RoutingRegistryStats> stats = std::make_shared<RoutingRegistryStats>();
  std::shared_ptr<NodeOrgRoutingRegistry> reg = NodeOrgRoutingRegistry::create(source, wake, stats);

  // Active incarnation 1, its first full pass settled.
  void settle_first_pass() {
    reg->activate_incarnation(1);
    // One call serves at most 64 slots, so the pass is repeated while more is queued. The wake
    // flag is drained at the end, so that later checks see only wakes the test itself causes.
    auto out = reg->apply(1, all());
    while (out.kind == Kind::MoreQueued) out = reg->apply(1, all());
    ASSERT_EQ(out.kind, Kind::Settled);
    (void)wake->take_pending();
  }
};

TEST(OrgRoutingRegistry, EmptyRegistrySettlesAFullPassThroughTheEmptyCommit) {
  Fixture f;
  f.reg->activate_incarnation(1);
  EXPECT_FALSE(f.wake->pending());  // nothing queued, nobody woken
  EXPECT_EQ(f.reg->apply(1, all()).kind, Kind::Settled);
  EXPECT_FALSE(f.reg->full_pass());
  // The nested braces mean one snapshot call with no keys, not an absence of calls: the empty
  // commit still goes through the source.
  EXPECT_EQ(f.source->snapshots(), std::vector<std::vector<SlotKey>>{{}});
}

TEST(OrgRoutingRegistry, StaleIncarnationIsRefusedAndChangesNoCell) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  f.source->set(owner_slot(1), facts({provider(7, 500)}));
  f.settle_first_pass();
  const auto before = cells->base();
  ASSERT_NE(before, nullptr);

  f.reg->deactivate_incarnation(2);  // not the active one: nothing changes
  EXPECT_EQ(f.reg->active_incarnation(), 1u);
  // Incarnation 1 is active, so a request for 2 is refused before any cell is touched, counted as
  // stale, and answered with a wake.
  EXPECT_EQ(f.reg->apply(2, all()), ApplyOutcome::retry());
  EXPECT_EQ(f.stats->stale_apply.load(), 1u);
  EXPECT_EQ(cells->base(), before);
  EXPECT_TRUE(f.wake->take_pending());

  f.reg->deactivate_incarnation(1);
  // No incarnation is active any more, so even the number that was valid a moment ago is refused.
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::retry());
  EXPECT_EQ(cells->base(), before);  // published cells stay as they are
}

TEST(OrgRoutingRegistry, PublishesBaseFactsAndAPoolWithEligibility) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  auto view = std::make_shared<TestView>();
  view->direct.insert(entity(8));
  f.source->set_view(view, 5);
  f.source->set(owner_slot(1), facts({provider(7, 900), provider(8, 800)}, 1'000, 42, 3));
  f.source->set_epoch({9, 2, 4, 0});
  f.settle_first_pass();

  const auto base = cells->base();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(stamp_tag(*base), 42);
  // The minimum is taken over the slot's own 1'000 and the providers' 900 and 800.
  EXPECT_EQ(base->expires_at, 800u);  // the earliest provider
  EXPECT_EQ(base->grant_generation, 3u);
  EXPECT_EQ(base->incarnation, 1u);
  EXPECT_EQ(base->epoch, (SourceEpoch{9, 2, 4, 0}));
  const auto pool = cells->pool();
  ASSERT_NE(pool, nullptr);
  // Compares pointers: the pool refers to the very facts published in the cell, not to an equal
  // copy.
  EXPECT_EQ(pool->base, base);
  EXPECT_EQ(pool->session_generation, 5u);
  ASSERT_EQ(pool->entries->size(), 2u);
  // Entries keep the order of the providers. Entity 7 is not in the view's direct set and gets
  // null; entity 8 is and gets an object.
  EXPECT_EQ(pool->entries->at(0).eligibility, nullptr);
  EXPECT_NE(pool->entries->at(1).eligibility, nullptr);
  EXPECT_EQ(f.stats->published.load(), 1u);
  EXPECT_EQ(f.stats->pools_published.load(), 1u);
  EXPECT_EQ(f.reg->next_deadline(), 800u);
}

TEST(OrgRoutingRegistry, SourceMovingBetweenSnapshotAndPinSendsTheSlotBackToBeBuiltAgain) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  f.source->set(owner_slot(1), facts({provider(7, kNoExpiry)}, kNoExpiry, 1));
  f.settle_first_pass();
  ASSERT_EQ(stamp_tag(*cells->base()), 1);

  // The ingest changes the slot's providers while the registry builds from its snapshot.
  f.source->before_pin = [&] { f.source->set(owner_slot(1), facts({provider(9, kNoExpiry)}, kNoExpiry, 2)); };
  // The snapshot carries version 2 and the hook's set raises it to 3, so the pin is refused and
  // nothing built in this call is published.
  EXPECT_EQ(f.reg->apply(1, dirty({1})), ApplyOutcome::retry());
  EXPECT_EQ(cells->base(), nullptr);  // the dirty mark withdrew the old facts
  EXPECT_EQ(f.reg->pending_keys(), std::vector<SlotKey>{owner_slot(1)});
  EXPECT_EQ(f.stats->superseded.load(), 1u);
  EXPECT_TRUE(f.wake->take_pending());

  // The hook has been used up, so this build sees version 3 from snapshot to pin and publishes tag
  // 2.
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::settled());
  ASSERT_NE(cells->base(), nullptr);
  EXPECT_EQ(stamp_tag(*cells->base()), 2);
  EXPECT_EQ(cells->base()->providers->at(0).provider, entity(9));
  EXPECT_TRUE(f.reg->pending_keys().empty());

  // A closed source is not worth another try: the built key is dropped.
  f.source->set_liveness(SourceLiveness::Closed);
  f.source->before_pin = [&] { f.source->move(); };
  EXPECT_EQ(f.reg->apply(1, dirty({1})), ApplyOutcome::retry());
  EXPECT_TRUE(f.reg->pending_keys().empty());
  EXPECT_FALSE(f.wake->take_pending());
}

TEST(OrgRoutingRegistry, SlotRedefinedDuringTheBuildIsNotPublishedAndRetries) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  f.reg->activate_incarnation(1);
  // Registering the same key again does not touch the source's version, so the pin is granted.
  // Only the registry's own check of the slot can catch this change.
  f.source->before_pin = [&] { f.reg->register_slot(owner_slot(1)); };
  // Settle alone would report Settled here; the superseded slot makes it Retry.
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::retry());
  EXPECT_EQ(cells->base(), nullptr);
  EXPECT_EQ(f.reg->pending_keys(), std::vector<SlotKey>{owner_slot(1)});
  EXPECT_EQ(f.stats->superseded.load(), 1u);
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::settled());
  // The facts carry the generation that results from the hook's second registration, and the
  // handle from the first registration still shows them.
  EXPECT_EQ(cells->base()->generation, 1u);
}

TEST(OrgRoutingRegistry, SessionViewMovingDuringTheBuildDefersThePool) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  f.source->set_view(std::make_shared<TestView>(), 3);
  f.source->set(owner_slot(1), facts({provider(7, kNoExpiry)}));
  f.reg->activate_incarnation(1);
  f.source->before_pin = [&] { f.source->bump_session_generation(); };
  // The live counter goes from 3 to 4 while the observed view stays at 3. Base facts do not depend
  // on sessions and are published; only the pool is held back and its key stays queued.
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::more_queued());
  EXPECT_NE(cells->base(), nullptr);
  EXPECT_EQ(cells->pool(), nullptr);
  EXPECT_EQ(f.stats->pools_deferred.load(), 1u);
  EXPECT_EQ(f.reg->pending_keys(), std::vector<SlotKey>{owner_slot(1)});

  f.source->set_view(std::make_shared<TestView>(), 4);
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::settled());
  ASSERT_NE(cells->pool(), nullptr);
  EXPECT_EQ(cells->pool()->session_generation, 4u);

  // An exhausted session generation is never fresh.
  f.source->set_view(std::make_shared<TestView>(), std::numeric_limits<std::uint64_t>::max());
  // View and counter are equal here, so this outcome comes from the value itself and not from a
  // mismatch.
  EXPECT_EQ(f.reg->apply(1, dirty({1})), ApplyOutcome::more_queued());
  EXPECT_EQ(cells->pool(), nullptr);
}

TEST(OrgRoutingRegistry, LongQueueIsServedInRotatingBatchesOf64) {
  Fixture f;
  for (std::uint16_t i = 0; i < 150; ++i) f.reg->register_slot(owner_slot(i));
  f.reg->activate_incarnation(1);
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::more_queued());
  EXPECT_TRUE(f.reg->full_pass());
  // Asking for all again during a pass continues it. If it started over, the first 64 slots would
  // be served twice and the third call could not settle.
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::more_queued());
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::settled());
  EXPECT_FALSE(f.reg->full_pass());

  const auto snaps = f.source->snapshots();
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].size(), 64u);
  EXPECT_EQ(snaps[1].size(), 64u);
  EXPECT_EQ(snaps[2].size(), 22u);
  std::vector<SlotKey> order;
  for (const auto& s : snaps) order.insert(order.end(), s.begin(), s.end());
  // The joined batches give 0 to 149 in order, so no slot was skipped or served twice: 64 + 64 +
  // 22 = 150.
  for (std::uint16_t i = 0; i < 150; ++i) EXPECT_EQ(order[i], owner_slot(i)) << i;
  EXPECT_EQ(f.stats->published.load(), 150u);
  EXPECT_GE(f.stats->sweeps.load(), 1u);
}

TEST(OrgRoutingRegistry, FullPassRebuildsFactsPublishedAtAnEarlierSourceEpoch) {
  Fixture f;
  // One more than a batch, so the pass needs two commits and the epoch can change between them.
  for (std::uint16_t i = 0; i < 65; ++i) f.reg->register_slot(owner_slot(i));
  const auto first = f.reg->cells(owner_slot(0));
  f.reg->activate_incarnation(1);
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::more_queued());  // 64 published at epoch E1
  EXPECT_EQ(first->base()->epoch, (SourceEpoch{1, 1, 0, 0}));

  // The source moves on between two batches of one full pass: the last batch commits at E2, and
  // its settle sends everything published at E1 back to be built again.
  f.source->set_epoch({2, 1, 0, 0});
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::more_queued());
  EXPECT_EQ(first->base(), nullptr);
  EXPECT_EQ(f.reg->pending_keys().size(), 64u);
  EXPECT_EQ(f.stats->sweeps.load(), 2u);
  // The 64 keys sent back fit exactly one batch, and with the epoch now steady the pass ends here.
  EXPECT_EQ(f.reg->apply(1, all()), ApplyOutcome::settled());
  EXPECT_EQ(first->base()->epoch, (SourceEpoch{2, 1, 0, 0}));
  EXPECT_FALSE(f.reg->full_pass());

  // A new incarnation withdraws and queues every slot.
  f.reg->activate_incarnation(2);
  EXPECT_EQ(first->base(), nullptr);
  EXPECT_EQ(f.reg->pending_keys().size(), 65u);
  EXPECT_TRUE(f.wake->take_pending());
}

TEST(OrgRoutingRegistry, RefusedSettleKeepsWhatWasPublishedAndQueuesTheKeys) {
  Fixture f;
  const auto cells = f.reg->register_slot(owner_slot(1));
  f.reg->activate_incarnation(1);
  f.source->refuse_settles(1);
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::retry());
  // The facts are published before the settle is tried, so a refusal does not take them back. The
  // key is queued all the same and gets built again.
  EXPECT_NE(cells->base(), nullptr);
  EXPECT_EQ(f.stats->settle_refused.load(), 1u);
  EXPECT_EQ(f.reg->pending_keys(), std::vector<SlotKey>{owner_slot(1)});
  EXPECT_TRUE(f.wake->take_pending());

  // The empty commit's refused settle wakes only a live source.
  Fixture g;
  g.reg->activate_incarnation(1);
  g.source->refuse_settles(1);
  g.source->set_liveness(SourceLiveness::Poisoned);
  EXPECT_EQ(g.reg->apply(1, woken()), ApplyOutcome::retry());
  EXPECT_EQ(g.stats->settle_refused.load(), 1u);
  EXPECT_FALSE(g.wake->take_pending());
}

// A refused settle asks the source whether it is live only once its pin is gone: the node's
// source answers under the lock the pin holds, and asking before would wait on itself.
TEST(OrgRoutingRegistry, ARefusedSettleReleasesThePinBeforeAskingForLiveness) {
  // With a slot the refusal happens in the full commit, without one in the empty commit; both have
  // to let go of the pin first.
  for (bool with_slot : {true, false}) {
    Fixture f;
    if (with_slot) f.reg->register_slot(owner_slot(1));
    f.reg->activate_incarnation(1);
    f.source->refuse_settles(1);
    EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::retry());
    EXPECT_EQ(f.stats->settle_refused.load(), 1u);
    EXPECT_FALSE(f.source->liveness_asked_while_pinned()) << (with_slot ? "full commit" : "empty commit");
    // In the empty commit the wake depends on the source being live, so a wake here also shows
    // that liveness was really asked and the check above had something to catch.
    EXPECT_TRUE(f.wake->take_pending());
  }
}

TEST(OrgRoutingRegistry, DirtyCapabilitiesRebuildOnlyTheSlotsThatDependOnThem) {
  Fixture f;
  const auto a = f.reg->register_slot(owner_slot(1));
  const CapabilityAuthorityId deps[] = {cap(77)};
  // Slot 2 depends on 77 in addition to its own capability 2, which is why both dirty marks below
  // reach it.
  f.reg->register_slot(owner_slot(2), deps);
  f.settle_first_pass();
  const auto a_before = a->base();
  const auto published = f.stats->published.load();

  EXPECT_EQ(f.reg->apply(1, dirty({77})), ApplyOutcome::settled());
  EXPECT_EQ(a->base(), a_before);
  EXPECT_EQ(f.stats->published.load(), published + 1);
  EXPECT_EQ(f.stats->withdrawn.load(), 1u);
  EXPECT_EQ(f.reg->apply(1, dirty({1, 2})), ApplyOutcome::settled());
  // Comparing addresses is sound because a_before keeps the old facts alive, so their memory
  // cannot be reused for the new ones.
  EXPECT_NE(a->base(), a_before);
  EXPECT_EQ(f.reg->apply(1, dirty({500})), ApplyOutcome::settled());  // nothing depends on it
}

TEST(OrgRoutingRegistry, ExpiryDeadlinesAndRetirement) {
  Fixture f;
  const auto a = f.reg->register_slot(owner_slot(1));
  const auto b = f.reg->register_slot(owner_slot(2));
  const auto c = f.reg->register_slot(owner_slot(3));
  // Three kinds of deadline: slot 1 takes min(600, 700) = 600 from its provider, slot 2 has no
  // providers and takes 650 from the slot, slot 3 has none.
  f.source->set(owner_slot(1), facts({provider(7, 600)}, 700));
  f.source->set(owner_slot(2), facts({}, 650));
  f.source->set(owner_slot(3), facts({provider(7, kNoExpiry)}));
  f.settle_first_pass();
  EXPECT_EQ(a->base()->expires_at, 600u);
  EXPECT_EQ(c->base()->expires_at, kNoExpiry);
  EXPECT_EQ(f.reg->next_deadline(), 600u);

  EXPECT_EQ(f.reg->retire_expired(599), 0u);
  EXPECT_EQ(f.reg->retire_expired(600), 1u);  // expiry equal to now retires
  EXPECT_EQ(a->base(), nullptr);
  EXPECT_EQ(f.reg->pending_keys(), std::vector<SlotKey>{owner_slot(1)});
  EXPECT_FALSE(f.wake->pending());  // the supervisor wakes itself on a positive count
  // The retired slot no longer counts, so the deadline moves on to slot 2.
  EXPECT_EQ(f.reg->next_deadline(), 650u);
  EXPECT_EQ(f.reg->retire_expired(1'000), 1u);
  EXPECT_EQ(f.reg->next_deadline(), std::nullopt);  // only facts without expiry are left
  EXPECT_NE(c->base(), nullptr);
}

TEST(OrgRoutingRegistry, SessionAuthorityAndTerminalInvalidation) {
  Fixture f;
  const auto a = f.reg->register_slot(owner_slot(1));
  const auto b = f.reg->register_slot(owner_slot(2));
  f.source->set_view(std::make_shared<TestView>(), 3);
  f.source->set(owner_slot(1), facts({provider(7, kNoExpiry)}));
  f.source->set(owner_slot(2), facts({provider(8, kNoExpiry)}));
  f.source->set_epoch({1, 5, 0, 0});
  f.settle_first_pass();
  ASSERT_NE(a->pool(), nullptr);

  f.reg->invalidate_session_older_than(3);  // built from generation 3: not older
  EXPECT_FALSE(f.wake->pending());
  // The maximum is above every generation in use, so all pools go. Base facts stay, since they
  // were not built from the session view.
  f.reg->invalidate_session_older_than(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a->pool(), nullptr);
  EXPECT_EQ(b->pool(), nullptr);
  EXPECT_NE(a->base(), nullptr);
  EXPECT_NE(b->base(), nullptr);
  EXPECT_EQ(f.stats->pools_withdrawn_session.load(), 2u);
  EXPECT_EQ(f.reg->pending_keys().size(), 2u);
  EXPECT_TRUE(f.wake->take_pending());

  // The source still offers generation 3 with a matching counter, so the pools come back: the
  // invalidation hits what was published then and does not bar later builds.
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::settled());
  const auto withdrawn = f.stats->withdrawn.load();
  // Compared with the second number of the epoch, 5 here. The test is strictly older, so 5 keeps
  // the facts and 6 withdraws both slots.
  f.reg->invalidate_authority_older_than(5);
  EXPECT_NE(a->base(), nullptr);
  f.reg->invalidate_authority_older_than(6);
  EXPECT_EQ(a->base(), nullptr);
  EXPECT_EQ(a->pool(), nullptr);
  EXPECT_EQ(f.stats->withdrawn.load(), withdrawn + 2);
  EXPECT_TRUE(f.wake->take_pending());

  f.source->set_epoch({1, 6, 0, 0});
  EXPECT_EQ(f.reg->apply(1, woken()), ApplyOutcome::settled());
  // Unlike the invalidations above, this withdraws without queueing or waking, so nothing is built
  // again.
  f.reg->retire_terminal();
  EXPECT_EQ(a->base(), nullptr);
  EXPECT_EQ(b->base(), nullptr);
  EXPECT_TRUE(f.reg->pending_keys().empty());
  EXPECT_FALSE(f.reg->full_pass());
  EXPECT_FALSE(f.wake->take_pending());
}

TEST(OrgRoutingRegistry, ConsumerGrantMovement) {
  const Bytes32 grant = bytes(0x61);
  const Bytes32 audience = bytes(0x62);
  const auto scope = CapabilityAudienceScope::grant(grant, audience);
  struct Case {
    const char* name;
    std::uint64_t built_generation;
    bool built_exhausted;
    std::uint64_t new_generation;
    bool exhausted;
    bool withdrawn;
  };
  // Facts are withdrawn when they were built at an older generation, or when grants are now
  // exhausted and were not at build time. Facts built with grants exhausted stay, even from
  // generation 1 against 9.
  const Case cases[] = {
      {"older generation", 4, false, 5, false, true},
      {"equal generation", 5, false, 5, false, false},
      {"equal generation, exhausted", 5, false, 5, true, true},
      {"built with grants exhausted", 1, true, 9, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const SlotKey key{scope, cap(1)};
    const SlotKey other{CapabilityAudienceScope::grant(grant, bytes(0x63)), cap(1)};
    const auto cells = f.reg->register_slot(key);
    const auto other_cells = f.reg->register_slot(other);
    f.source->set(key, facts({}, kNoExpiry, 0, c.built_generation, c.built_exhausted));
    // Generation 0 is older than every new generation in the table, so only the different audience
    // can keep this slot published.
    f.source->set(other, facts({}, kNoExpiry, 0, 0));
    f.settle_first_pass();

    f.reg->note_consumer_grant_movement(grant, audience, c.new_generation, c.exhausted);
    EXPECT_EQ(cells->base() == nullptr, c.withdrawn) << c.name;
    EXPECT_NE(other_cells->base(), nullptr) << c.name;  // another audience of the same grant
    EXPECT_EQ(f.stats->withdrawn.load(), c.withdrawn ? 1u : 0u) << c.name;
    EXPECT_EQ(f.wake->take_pending(), c.withdrawn) << c.name;
  }
}

// The supervisor drives a real registry: the first incarnation publishes every slot, a dirty
// mark published as a revision rebuilds the slot whose source facts changed.
TEST(OrgRoutingRegistry, SupervisorKeepsTheRegistryCurrent) {
  auto runtime = std::move(rt::Runtime::create().value());
  // Declared after the runtime and so destroyed before it, since its tasks run there.
  rt::TaskGroup group(runtime.handle());
  Fixture f;
  auto discovery = std::make_shared<ScopedDiscovery>();
  auto health = new_routing_health();
  const auto a = f.reg->register_slot(owner_slot(1));
  const auto b = f.reg->register_slot(owner_slot(2));
  f.source->set(owner_slot(1), facts({provider(7, kNoExpiry)}, kNoExpiry, 1));
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  auto task = group.spawn(RoutingSupervisor::run(
      RoutingSupervisor(discovery, health, std::make_shared<RoutingSupervisorStats>()), std::move(rx), f.reg, f.wake,
      group.signal()));

  // Polls for about five seconds at most and evaluates the predicate once more at the end, so a
  // late success still counts.
  auto eventually = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 5'000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(eventually([&] { return health->load() == RoutingHealth::ready(1); }));
  ASSERT_NE(a->base(), nullptr);
  ASSERT_NE(b->base(), nullptr);
  EXPECT_EQ(stamp_tag(*a->base()), 1);

  // The facts must change before the mark. In the other order the rebuild could finish from the
  // old facts, with no further mark to start another.
  f.source->set(owner_slot(1), facts({provider(8, kNoExpiry)}, kNoExpiry, 2));
  // Marking and reading the revision happen in one visit to the state, so the number sent is the
  // one that covers this mark.
  const auto rev = discovery->with_state([](ScopedDiscoveryState& s) {
    s.mark_and_bump({cap(1)});
    return s.revision();
  });
  tx.send(rev);
  ASSERT_TRUE(eventually([&] {
    // Read once into a local: the cell is empty between withdrawal and rebuild, and a second read
    // could return something else.
    const auto base = a->base();
    return base && stamp_tag(*base) == 2;
  }));

  group.stop();
  EXPECT_TRUE(group.join_blocking(2s));
  EXPECT_EQ(health->load(), RoutingHealth::stopped());
  EXPECT_EQ(f.reg->active_incarnation(), std::nullopt);
}

// Invalidations and source movement from another thread while the supervisor runs: once the
// churn stops, every slot is published again and nothing stays queued.
TEST(OrgRoutingRegistry, ConvergesAfterConcurrentChurn) {
  auto runtime = std::move(rt::Runtime::create().value());
  rt::TaskGroup group(runtime.handle());
  Fixture f;
  auto discovery = std::make_shared<ScopedDiscovery>();
  auto health = new_routing_health();
  std::vector<std::shared_ptr<const SlotCells>> cells;
  for (std::uint16_t i = 0; i < 200; ++i) {
    cells.push_back(f.reg->register_slot(owner_slot(i)));
    f.source->set(owner_slot(i), facts({provider(static_cast<std::uint8_t>(i), kNoExpiry)}));
  }
  f.source->set_view(std::make_shared<TestView>(), 1);
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  auto task = group.spawn(RoutingSupervisor::run(
      RoutingSupervisor(discovery, health, std::make_shared<RoutingSupervisorStats>()), std::move(rx), f.reg, f.wake,
      group.signal()));

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    // Readers never block and always see a pool together with the base facts it was built on.
    while (reading.load()) {
      for (const auto& c : cells) {
        if (auto pool = c->pool()) {
          EXPECT_NE(pool->base, nullptr);
        }
      }
    }
  });
  for (std::uint64_t round = 1; round <= 300; ++round) {
    switch (round % 4) {
      case 0: f.source->move(); break;
      // The view still has the previous round's generation here. In round 5 it is 4, so every pool
      // built so far is older and is withdrawn.
      case 1: f.reg->invalidate_session_older_than(round); break;
      // The fake's epoch keeps 1 as its second number, so each call withdraws all published facts.
      // Rebuilt facts carry 1 again and are still accepted, or the test could not converge.
      case 2: f.reg->invalidate_authority_older_than(2); break;
      case 3: f.reg->mark_if_movement(); break;
    }
    // Moving the view every round also makes a pool build that is under way stale, so it is
    // deferred and tried again.
    f.source->set_view(std::make_shared<TestView>(), round);
    std::this_thread::yield();
  }
  // Both conditions are needed: an empty queue alone would also hold while a batch is being built
  // and its cells are still empty.
  auto converged = [&] {
    if (!f.reg->pending_keys().empty()) return false;
    for (const auto& c : cells) {
      if (!c->base() || !c->pool()) return false;
    }
    return true;
  };
  bool ok = false;
  // The loop condition stores each result in ok, so after a timeout it holds the last failed
  // check.
  for (int i = 0; i < 5'000 && !(ok = converged()); ++i) std::this_thread::sleep_for(1ms);
  // The reader has to be joined on every path, because destroying a joinable std::thread ends the
  // process. That is why the code between its start and this point uses no ASSERT, which would
  // return early.
  reading = false;
  reader.join();
  EXPECT_TRUE(ok);
  group.stop();
  EXPECT_TRUE(group.join_blocking(2s));
}

}  // namespace
}  // namespace vyx::mesh::org::routing_registry_test
