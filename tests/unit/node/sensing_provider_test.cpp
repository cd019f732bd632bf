// The provider's emitter and the leader's candidate resolution as plain data: cadences and
// limits, sequence numbers that never go back, eviction of retired slots, what an evaluator's
// outcome makes of a beat, and which candidates each selector and result mode chooses.
#include <gtest/gtest.h>

#include "mesh/node/internal/sensing/emitter.h"
#include "mesh/node/internal/sensing/leader.h"

namespace vyx::mesh::node::sensing {
namespace {

using namespace std::chrono_literals;

// A fixed time an hour past the clock's epoch, with no real clock read. Deadlines compare exactly,
// and a test moves time only by passing a later value.
const MonoTime kStart = MonoTime{} + 1h;
// Splits milliseconds into whole seconds and a nanosecond rest: 1500 gives {1, 500'000'000}. The
// rest is at most 999'000'000, so the cast to 32 bits loses nothing.
constexpr WireDuration dur_ms(std::uint64_t n) { return {n / 1000, static_cast<std::uint32_t>((n % 1000) * 1'000'000)}; }

// The number goes into the selector, which is part of what the interest digest covers. Specs with
// one capability name but different numbers are therefore separate interests, and the cap test
// below relies on that to fill the emitter.
InterestSpec spec_named(std::string capability, std::uint64_t n = 0) {
  InterestSpec s{.capability = {std::move(capability)}};
  s.selector.v = ProviderSelector::Node{n};
  return s;
}

// Half of 60 ms is 30 ms, and half of 50 ms is 25 ms; both rise to the 50 ms minimum. The interval
// itself is checked against the same minimum first, so one nanosecond less than 50 ms is refused
// and not rounded up.
TEST(OriginEmitter, TheCadenceIsHalfTheIntervalButNeverBelowTheMinimum) {
  struct Case {
    const char* name;
    WireDuration interval;
    EmitterRegistration::Kind kind;
    WireDuration cadence;
  };
  const Case cases[] = {
      {"one nanosecond short", {0, 49'999'999}, EmitterRegistration::Kind::BelowMinimum, {}},
      {"the minimum itself", dur_ms(50), EmitterRegistration::Kind::Accepted, dur_ms(50)},
      {"60 ms", dur_ms(60), EmitterRegistration::Kind::Accepted, dur_ms(50)},
      {"1 s", dur_ms(1000), EmitterRegistration::Kind::Accepted, dur_ms(500)},
      {"3 s: an odd second halves to 1.5 s", dur_ms(3000), EmitterRegistration::Kind::Accepted, dur_ms(1500)},
  };
  for (const auto& c : cases) {
    // Each case gets its own emitter, so the size and the earliest due time below can come from
    // this one registration alone.
    OriginEmitter e(7, 1, {});  // zero: the 50 ms default
    const auto spec = spec_named(c.name);
    const auto r = e.register_interest(spec, c.interval, kStart);
    // Has to be an ASSERT: a refused registration leaves no slot, and the slot lookup further down
    // is dereferenced without a check.
    ASSERT_EQ(r.kind, c.kind) << c.name;
    if (r.kind == EmitterRegistration::Kind::BelowMinimum) {
      EXPECT_EQ(r.minimum, dur_ms(50)) << c.name;
      EXPECT_EQ(e.size(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(e.slot(spec.interest_digest())->stream->cadence, c.cadence) << c.name;
    EXPECT_EQ(e.earliest_due(), kStart) << c.name << ": the first beat is due at once";
  }
}

// One counter per digest serves normal beats and refusals alike: 0 for the first beat, 1 for the
// refusal, 2 for the beat at 100 ms, and 3 after the stream was retired and registered again. A
// receiver that drops old sequence numbers would otherwise ignore the restarted stream.
TEST(OriginEmitter, SequenceNumbersKeepCountingThroughRefusalsRetirementAndReregistration) {
  OriginEmitter e(7, 3, dur_ms(50));
  const auto spec = spec_named("gpu");
  const auto d = spec.interest_digest();
  ASSERT_EQ(e.register_interest(spec, dur_ms(200), kStart).kind, EmitterRegistration::Kind::Accepted);
  auto beats = e.take_due(kStart, 4);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].seq, 0u);
  // The epoch is whatever the caller hands to take_due, here 4 and later 5. Origin and incarnation
  // are fixed when the emitter is built.
  EXPECT_EQ(beats[0].epoch, 4u);
  EXPECT_EQ(beats[0].origin, 7u);
  EXPECT_EQ(beats[0].incarnation, 3u);
  EXPECT_TRUE(e.take_due(kStart + 99ms, 4).empty()) << "next due one cadence later";

  // The refusal quotes the 500 ms that was asked for, not the 200 ms of the running stream. It
  // uses up a sequence number but leaves the schedule alone, so the stream's next beat still falls
  // due at 100 ms.
  const auto refusal = e.refusal_beat(spec, dur_ms(500), 4);
  EXPECT_EQ(refusal.seq, 1u);
  EXPECT_EQ(refusal.status, ReadinessState::Unavailable);
  EXPECT_EQ(refusal.reason.kind, StatusReason::Kind::Refused);
  EXPECT_EQ(refusal.interval, dur_ms(500));
  EXPECT_EQ(e.take_due(kStart + 100ms, 4).at(0).seq, 2u);

  // A retirement decided before a registration does not undo it.
  const std::uint64_t cutoff = e.tick();
  // The cutoff was taken before this refresh, so the refresh leaves the slot newer than the cutoff
  // and the first retire_if_stale does nothing. The second call passes a tick read afterwards and
  // does retire the stream. Reading the tick after the registration in the first case would lose a
  // consumer that had just come back.
  ASSERT_EQ(e.register_interest(spec, dur_ms(200), kStart + 100ms).kind, EmitterRegistration::Kind::Accepted);
  e.retire_if_stale(d, cutoff);
  EXPECT_EQ(e.live(), 1u);
  e.retire_if_stale(d, e.tick());
  EXPECT_EQ(e.live(), 0u);
  // A retired slot has no due time, so an emitter without live streams reports none and there is
  // nothing to wake up for.
  EXPECT_FALSE(e.earliest_due());
  ASSERT_EQ(e.register_interest(spec, dur_ms(200), kStart + 1s).kind, EmitterRegistration::Kind::Accepted);
  EXPECT_EQ(e.take_due(kStart + 1s, 5).at(0).seq, 3u) << "a digest registered again goes on counting";
}

// The due time is the last emission plus the current cadence, but not earlier than now. The last
// beat went out at kStart, so a cadence of 500 ms gives 500 ms and one of 100 ms gives 100 ms.
// Counting from the refresh instead would let frequent refreshes push the beat back for good.
TEST(OriginEmitter, ARefreshWithAnotherCadenceMovesOnlyTheNextBeat) {
  OriginEmitter e(7, 1, dur_ms(50));
  const auto spec = spec_named("gpu");
  (void)e.register_interest(spec, dur_ms(1000), kStart);
  (void)e.take_due(kStart, 0);
  EXPECT_EQ(e.earliest_due(), kStart + 500ms);
  (void)e.register_interest(spec, dur_ms(1000), kStart + 100ms);
  EXPECT_EQ(e.earliest_due(), kStart + 500ms) << "the same cadence leaves the next beat";
  (void)e.register_interest(spec, dur_ms(200), kStart + 10ms);
  EXPECT_EQ(e.earliest_due(), kStart + 100ms) << "last emitted plus the new cadence";
  (void)e.register_interest(spec, dur_ms(100), kStart + 300ms);
  // The new cadence is 50 ms, which puts the next beat at kStart + 50 ms. That has already passed
  // at 300 ms, so the beat is due at once.
  EXPECT_EQ(e.earliest_due(), kStart + 300ms) << "never before now";
}

// Two limits apply: one on live streams, which refuses newcomers, and one on all slots, which
// evicts retired ones. The test fills the first, then pushes the second over its edge by one slot.
TEST(OriginEmitter, LiveStreamsAreCappedAndOnlyRetiredSlotsAreEvicted) {
  OriginEmitter e(7, 1, dur_ms(50));
  for (std::uint64_t i = 0; i < OriginEmitter::kMaxLive; ++i) {
    ASSERT_EQ(e.register_interest(spec_named("live", i), dur_ms(100), kStart).kind, EmitterRegistration::Kind::Accepted);
  }
  EXPECT_EQ(e.register_interest(spec_named("one more"), dur_ms(100), kStart).kind, EmitterRegistration::Kind::Full);
  // The digest of ("live", 5) already has a live stream, so the cap does not apply even though the
  // interval changes. If it did, a full emitter could not renew its own consumers.
  EXPECT_EQ(e.register_interest(spec_named("live", 5), dur_ms(400), kStart).kind, EmitterRegistration::Kind::Accepted)
      << "a refresh is never full";

  // Refusals of unknown digests leave retired slots behind, up to 8192 slots in all.
  std::uint64_t n = 0;
  while (e.size() < OriginEmitter::kEvictAbove) (void)e.refusal_beat(spec_named("retired", n++), dur_ms(50), 0);
  // Reaching kEvictAbove exactly evicts nothing. The next new slot crosses it and the emitter
  // shrinks to kEvictTo in one go, which leaves room for many more slots before the next eviction.
  EXPECT_EQ(e.size(), OriginEmitter::kEvictAbove);
  (void)e.refusal_beat(spec_named("retired", n++), dur_ms(50), 0);
  EXPECT_EQ(e.size(), OriginEmitter::kEvictTo);
  // The live streams were touched before any of the retired slots, so eviction by age alone would
  // have taken them first.
  EXPECT_EQ(e.live(), OriginEmitter::kMaxLive);
  EXPECT_FALSE(e.slot(spec_named("retired", 0).interest_digest())) << "the oldest touched go first";
  EXPECT_TRUE(e.slot(spec_named("retired", n - 1).interest_digest()));
}

// Only Ready carries a window and only NotReady carries a code. Declined, Unknown and Failed
// become Unavailable and differ in the reason, while a missing outcome reads exactly like Unknown.
TEST(OriginEmitter, AnEvaluatorsOutcomeDecidesTheBeatsStatusReasonAndWindow) {
  using K = ReadinessOutcome::Kind;
  using R = StatusReason::Kind;
  struct Case {
    const char* name;
    std::optional<ReadinessOutcome> outcome;
    ReadinessState status;
    StatusReason reason;
    std::optional<WireDuration> window;
  };
  const Case cases[] = {
      {"ready for 2 s", ReadinessOutcome{K::Ready, dur_ms(2000)}, ReadinessState::Ready, {R::Nominal, 0}, dur_ms(2000)},
      {"not ready, code 7", ReadinessOutcome{K::NotReady, {}, 7}, ReadinessState::NotReady, {R::Code, 7}, std::nullopt},
      {"declined", ReadinessOutcome{K::Declined}, ReadinessState::Unavailable, {R::Declined, 0}, std::nullopt},
      {"unknown", ReadinessOutcome{K::Unknown}, ReadinessState::Unavailable, {R::NoEvaluator, 0}, std::nullopt},
      {"failed", ReadinessOutcome{K::Failed}, ReadinessState::Unavailable, {R::Failed, 0}, std::nullopt},
      {"no outcome", std::nullopt, ReadinessState::Unavailable, {R::NoEvaluator, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const BeatStatus s = beat_status(c.outcome);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    EXPECT_EQ(s.window, c.window) << c.name;
  }
}

// ---- candidate resolution ----

const std::array<std::uint8_t, 32> kFleet{7};

// Tags are stored as assertions bound to kFleet, not as plain text, so they match only when the
// resolution runs under that same audience.
CandidateProvider provider_candidate(std::uint64_t node, std::chrono::milliseconds estimate, bool qualified = true,
                            std::vector<std::string> tags = {}) {
  CandidateProvider c{.route_estimate = estimate, .node = node, .qualified = qualified, .reachable = true};
  for (const auto& t : tags) c.tags.push_back(tag_assertion(t, kFleet));
  return c;
}

// Candidates 5 and 6 drop out, and the rest are ordered by route estimate, then node id: 2 and 3
// at 10 ms, 4 at 20 ms, 1 at 30 ms. The chosen ones come from the front of that order and the
// backups are the next in line.
TEST(CandidateResolution, EachSelectorAndModeChoosesTheNearestQualifiedCandidates) {
  const LeaderLimits limits{.default_fanout = 1, .backups = 1, .max_fanout = 3, .max_all = 3};
  // In snapshot order (node id ascending); 2 and 3 tie, 5 is not qualified, 6 unreachable.
  std::vector<CandidateProvider> snapshot = {
      provider_candidate(1, 30ms, true, {"region=eu"}), provider_candidate(2, 10ms, true, {"region=us"}), provider_candidate(3, 10ms),
      provider_candidate(4, 20ms, true, {"region=eu"}), provider_candidate(5, 1ms, false, {"region=eu"}), provider_candidate(6, 1ms)};
  // The helper marks its candidates as reachable, so node 6, at index 5, is changed here. With 1
  // ms it would otherwise come first for Any.
  snapshot[5].reachable = false;
  using Sel = ProviderSelector;
  using M = ResultMode::Kind;
  struct Case {
    const char* name;
    Sel selector;
    ResultMode mode;
    std::vector<std::uint64_t> chosen;
    std::vector<std::uint64_t> backups;
    std::optional<LeaderRefusal> refusal;
  };
  // FanOut is clamped into the limits: 0 becomes 1 and 5 becomes 3, which takes 2, 3 and 4 and
  // leaves 1 as backup. FanOutStrict and All are refused instead of cut, and the refusal holds the
  // wanted count and the limit, as in 5 and 3. All leaves no backups, and Node skips the
  // qualification check, so it returns node 5.
  const Case cases[] = {
      {"Node names its provider unchecked", {Sel::Node{5}}, {M::All, 0}, {5}, {}, {}},
      {"Any, Default: one, ties by node id", {Sel::Any{}}, {}, {2}, {3}, {}},
      {"Tags([]) is Any", {Sel::Tags{}}, {}, {2}, {3}, {}},
      {"Tags asserted for the audience", {Sel::Tags{{{"region", "eu"}}}}, {}, {4}, {1}, {}},
      {"Nodes keeps only listed ones", {Sel::Nodes{{1, 5, 6}}}, {}, {1}, {}, {}},
      {"FanOut(0) rises to the default", {Sel::Any{}}, {M::FanOut, 0}, {2}, {3}, {}},
      {"FanOut(5) falls to the maximum", {Sel::Any{}}, {M::FanOut, 5}, {2, 3, 4}, {1}, {}},
      {"FanOutStrict(2)", {Sel::Any{}}, {M::FanOutStrict, 2}, {2, 3}, {4}, {}},
      {"FanOutStrict(5) is refused", {Sel::Any{}}, {M::FanOutStrict, 5}, {}, {}, LeaderRefusal{LeaderRefusal::Kind::FanOutExceedsLimit, 5, 3}},
      {"All within max_all", {Sel::Tags{{{"region", "eu"}}}}, {M::All, 0}, {4, 1}, {}, {}},
      {"All above max_all is refused", {Sel::Any{}}, {M::All, 0}, {}, {}, LeaderRefusal{LeaderRefusal::Kind::AllExceedsLimit, 4, 3}},
  };
  for (const auto& c : cases) {
    const auto r = resolve_candidates(c.selector, c.mode, snapshot, kFleet, limits);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->chosen, c.chosen) << c.name;
    EXPECT_EQ(r->backups, c.backups) << c.name;
  }
  // A tag asserted under another audience does not match.
  const std::array<std::uint8_t, 32> other{9};
  // Matching nobody is a success with an empty list, not an error. Turning an empty result into a
  // refusal is left to the leader, as the NoProviderRegistered check further down shows.
  EXPECT_TRUE(resolve_candidates({Sel::Tags{{{"region", "eu"}}}}, {}, snapshot, other, limits)->chosen.empty());
}

// The tag form takes exactly one segment between "software.tool." and ".tool_id=". That segment
// may be empty but may not contain a dot, so "a.b" fails. A plain tag must equal the name in full,
// which is why "gpu-node" does not declare "gpu".
TEST(CandidateResolution, ACapabilityIsDeclaredByItsNameOrAToolIdTag) {
  struct Case {
    std::vector<std::string> tags;
    bool declares;
  };
  const Case cases[] = {
      {{"gpu"}, true},
      {{"software.tool.search.tool_id=gpu"}, true},
      {{"software.tool..tool_id=gpu"}, true},
      {{"software.tool.a.b.tool_id=gpu"}, false},
      {{"software.tool.search.tool_id=cpu"}, false},
      {{"hardware.tool.search.tool_id=gpu"}, false},
      {{"gpu-node", "region=eu"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(declares_capability(c.tags, "gpu"), c.declares) << (c.tags.empty() ? "" : c.tags[0]);
  }
}

// With a fan-out of 1 and no backups the first consumer is resolved to node 4, the nearer one. The
// second consumer's snapshot holds just node 8, yet it is attached to node 4: the resolution
// belongs to the interest and is shared by its consumers.
TEST(SensingLeader, ALaterConsumerJoinsTheResolvedProvidersAndAnotherScopeIsRefused) {
  SensingLeader leader({.default_fanout = 1, .backups = 0, .max_fanout = 2, .max_all = 4}, 3);
  InterestSpec spec{.capability = {"gpu"}};
  spec.audience = kFleet;
  const std::vector<CandidateProvider> first = {provider_candidate(4, 10ms), provider_candidate(8, 20ms)};
  auto a = leader.register_capability_interest(spec, 100, dur_ms(1000), dur_ms(5000), first, kFleet, kStart);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->providers, std::vector<std::uint64_t>{4});
  // The second consumer is not re-resolved, whatever the snapshot says now.
  auto b = leader.register_capability_interest(spec, 101, dur_ms(500), dur_ms(5000), {provider_candidate(8, 1ms)}, kFleet, kStart);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->registered, std::vector<std::uint64_t>{4});
  const ProviderInterestKey row{spec.capability, spec.interest_digest(), 4};
  // Both consumers are branches of one row, and the shorter interval leads: 500 ms out of 1000 and
  // 500.
  EXPECT_EQ(leader.relay().table().aggregate(row, kStart), dur_ms(500));
  EXPECT_EQ(leader.relay().table().downstreams(row, kStart).size(), 2u);

  const std::array<std::uint8_t, 32> other{9};
  // The spec still names kFleet while the audience passed in differs, so the registration is
  // refused although the interest already exists.
  EXPECT_EQ(leader.register_capability_interest(spec, 102, dur_ms(500), dur_ms(5000), first, other, kStart).error().kind,
            LeaderRefusal::Kind::ScopeConflict);
  // Nothing to resolve to: refused, and the new interest is not kept.
  InterestSpec lonely{.capability = {"tpu"}};
  EXPECT_EQ(leader.register_capability_interest(lonely, 100, dur_ms(500), dur_ms(5000), {}, kFleet, kStart).error().kind,
            LeaderRefusal::Kind::NoProviderRegistered);
  EXPECT_EQ(leader.interests().size(), 1u);
}

TEST(SensingLeader, AFrameIsCheckedForItsConsumerAndAudienceBeforeAnythingRegisters) {
  SensingLeader leader({}, 3);
  InterestSpec spec{.capability = {"gpu"}};
  spec.audience = kFleet;
  // Builds a provider registration first and copies its fields, so the digests and constraint
  // bytes agree with the spec. The audience goes into both the digested spec and the frame's own
  // field; setting one alone would make an inconsistent frame.
  auto frame_of = [&](std::uint64_t consumer, const std::array<std::uint8_t, 32>& audience) {
    InterestSpec scoped = spec;
    scoped.audience = audience;
    const auto p =
        std::get<ProviderRegistration>(SensingInterestFrame::provider_registration(scoped, 0, dur_ms(1000), dur_ms(5000)).v);
    return SensingInterestFrame{ConsumerRegistration{p.capability, p.constraints_bytes, p.constraints_digest,
                                                     p.duration_a, p.duration_b, p.selector, p.result_mode,
                                                     p.interest_digest, p.interval, p.lease, audience, consumer}};
  };
  const std::array<std::uint8_t, 32> other{9};
  struct Case {
    const char* name;
    SensingInterestFrame frame;
    std::array<std::uint8_t, 32> effective;
    LeaderRefusal::Kind kind;
    // For a consumer mismatch this is the consumer named in the frame. For an audience mismatch it
    // tells which comparison failed: 0 for the frame against the effective audience, 1 for the
    // effective audience against the root.
    std::uint64_t check;
    std::uint64_t scope_mismatch;
    std::uint64_t rejected;
  };
  // The sender is node 5 in each case. In the last row the frame and the effective audience agree,
  // so the first comparison passes and the one against the root fails. That counts as a scope
  // mismatch but not as a rejected frame.
  const Case cases[] = {
      {"another consumer than the sender", frame_of(77, kFleet), kFleet, LeaderRefusal::Kind::ConsumerMismatch, 77, 1, 1},
      {"not a consumer registration", SensingInterestFrame{Deregistration{}}, kFleet,
       LeaderRefusal::Kind::NotConsumerRegistration, 0, 0, 0},
      {"frame audience is not the effective one", frame_of(5, other), kFleet, LeaderRefusal::Kind::AudienceMismatch, 0, 1, 1},
      {"effective audience is not the root", frame_of(5, other), other, LeaderRefusal::Kind::AudienceMismatch, 1, 1, 0},
  };
  for (const auto& c : cases) {
    // The counters are new for each case, so the expected values are totals. The leader is shared,
    // which lets the check after the loop show that none of the four attempts left an interest
    // behind.
    SensingCounters counters;
    const auto r = leader.register_from_frame(c.frame, 5, c.effective, kFleet, counters, {provider_candidate(4, 1ms)}, kStart);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().a, c.check) << c.name;
    EXPECT_EQ(counters.scope_mismatch.load(), c.scope_mismatch) << c.name;
    EXPECT_EQ(counters.rejected_frame.load(), c.rejected) << c.name;
  }
  EXPECT_TRUE(leader.interests().empty());
  // The lease is capped at the leader's maximum.
  SensingCounters counters;
  auto frame = frame_of(5, kFleet);
  // Asks for an hour. The registration still succeeds and the stored branch holds the maximum, so
  // a consumer must not assume that it got the lease it asked for.
  std::get<ConsumerRegistration>(frame.v).lease = dur_ms(3'600'000);
  ASSERT_TRUE(leader.register_from_frame(frame, 5, kFleet, kFleet, counters, {provider_candidate(4, 1ms)}, kStart));
  const auto entry = leader.relay().table().downstream_entry({spec.capability, spec.interest_digest(), 4},
                                                              DownstreamId::peer(5));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lease, leader.limits().max_lease);
}

}  // namespace
}  // namespace vyx::mesh::node::sensing
