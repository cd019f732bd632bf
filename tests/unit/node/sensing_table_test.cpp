// The interest table's rows, branches and floors, the beat gate and the observation cells:
// plain data structures driven with explicit monotonic times.
#include <gtest/gtest.h>

#include "mesh/node/internal/sensing/continuity.h"
#include "mesh/node/internal/sensing/delivery.h"
#include "mesh/node/internal/sensing/incarnation.h"
#include "mesh/node/internal/sensing/observations.h"
#include "mesh/node/internal/sensing/table.h"

namespace vyx::mesh::node::sensing {
namespace {

using namespace std::chrono_literals;

// The real clock is read once, and the tests reach other times by adding to this value. Nothing
// sleeps, so a boundary can be checked to the nanosecond.
const MonoTime t0 = std::chrono::steady_clock::now();
constexpr std::array<std::uint8_t, 32> kScope{};

WireDuration secs(std::uint64_t s) { return {s, 0}; }

// The interest number becomes the first byte of the digest, so key(1) and key(1, 2) are two
// interests at one provider. The tests use such pairs to show which operations go by provider and
// which by interest.
ProviderInterestKey key(std::uint64_t provider, std::uint8_t interest = 1) {
  Digest256 d{};
  d[0] = interest;
  return {{"gpu"}, d, provider};
}

// The 60 s default lease outlasts the times used in the tests that leave it out, so a branch there
// goes away only through the call under test.
RegisterResult reg(InterestTable& t, const ProviderInterestKey& k, DownstreamId d, std::uint64_t interval_s,
                   std::uint64_t lease_s = 60, MonoTime now = t0) {
  return t.register_branch(k, d, secs(interval_s), secs(lease_s), kScope, now);
}

// The expected result of a registration that succeeds. Its last field is left empty because it
// carries a floor, which is reported with BelowFloor.
RegisterResult registered(RowAction a) { return {RegisterResult::Kind::Registered, a, {}}; }

// The action tells the caller what to do upstream. It is an update only when the shortest interval
// changes: 5 s sets it, 9 s leaves it alone, and moving that branch from 9 s to 2 s lowers it.
TEST(InterestTable, RowsFollowTheShortestLiveBranch) {
  InterestTable t;
  const auto k = key(7);
  const auto a = DownstreamId::peer(1), b = DownstreamId::peer(2);
  EXPECT_EQ(reg(t, k, a, 5), registered(RowAction::update(secs(5))));
  EXPECT_EQ(reg(t, k, b, 9), registered(RowAction::unchanged()));
  EXPECT_EQ(reg(t, k, b, 2), registered(RowAction::update(secs(2)))) << "a refresh moves the aggregate";
  EXPECT_EQ(t.rows_of(b), 1u) << "a refresh is not another row";
  // The last registration already handed out its update, so peeking finds nothing left to tell the
  // provider.
  EXPECT_EQ(t.peek_action_for(k, t0), RowAction::unchanged());

  // Lease: live one nanosecond before its end, gone at it.
  InterestTable e;
  reg(e, k, a, 1, 10);
  const MonoTime end = t0 + 10s;
  EXPECT_EQ(e.downstreams(k, end - 1ns).size(), 1u);
  // Reads leave out ended branches by the time they are given, before expire has removed anything.
  // A caller therefore gets no dead branch just because the clean-up is late.
  EXPECT_TRUE(e.downstreams(k, end).empty());
  const auto gone = e.expire(end);
  ASSERT_EQ(gone.size(), 1u);
  // The row lost its last branch, so the action is a release and not an update. The per-downstream
  // count falls with it; otherwise expired rows would go on using up the row limit.
  EXPECT_EQ(gone[0].second, RowAction::release());
  EXPECT_EQ(e.size(), 0u);
  EXPECT_EQ(e.rows_of(a), 0u);
  // A lease no clock can hold does not overflow.
  EXPECT_EQ(e.register_branch(k, a, secs(1), WireDuration{~0ULL, 0}, kScope, t0).kind, RegisterResult::Kind::Registered);
  // If the end of the lease wrapped around when added to the clock, it would lie in the past and
  // this call would drop the branch.
  EXPECT_TRUE(e.expire(t0 + 1000h).empty());
}

TEST(InterestTable, RowLimitsAndFloors) {
  InterestTable t(2);
  const auto d = DownstreamId::peer(1);
  reg(t, key(1), d, 1);
  reg(t, key(2), d, 1);
  // The limit holds back a new row, while the refresh on the next line goes through although peer
  // 1 is at its limit. The refused key leaves no empty row behind, so the size stays 2.
  EXPECT_EQ(reg(t, key(3), d, 1).kind, RegisterResult::Kind::TooManyRows);
  EXPECT_EQ(reg(t, key(1), d, 4).kind, RegisterResult::Kind::Registered) << "refreshing an existing branch";
  EXPECT_EQ(t.size(), 2u);

  // A refusal at 2 s: branches wanting 1 s go, one wanting exactly 2 s stays and leads.
  InterestTable f;
  const auto k = key(9);
  reg(f, k, DownstreamId::peer(1), 1);
  reg(f, k, DownstreamId::peer(2), 2);
  reg(f, k, DownstreamId::leader(), 1);
  // The refusal sets a floor of 2 s. Peer 1 and the leader want 1 s and are removed, peer 2 stays,
  // and the shortest interval rises from 1 s to 2 s. The caller needs the removed list to know
  // whom to tell.
  auto [removed, action] = f.on_refusal(k, secs(2), t0);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(action, RowAction::update(secs(2)));
  EXPECT_EQ(f.rows_of(DownstreamId::leader()), 0u);
  // The floor outlives the refusal: a later request for 1 s is turned down from the table, and the
  // answer names 2 s so that the consumer can ask again with an interval that works.
  EXPECT_EQ(reg(f, k, DownstreamId::peer(3), 1), (RegisterResult{RegisterResult::Kind::BelowFloor, {}, secs(2)}));
  EXPECT_EQ(reg(f, k, DownstreamId::peer(3), 2).kind, RegisterResult::Kind::Registered) << "equal to the floor";
  // Floors are dropped by provider alone, not by key. Afterwards the same 1 s request is accepted,
  // because what the provider once refused no longer counts.
  f.invalidate_provider_floors(9);
  EXPECT_EQ(reg(f, k, DownstreamId::peer(4), 1).kind, RegisterResult::Kind::Registered);
  EXPECT_EQ(f.on_refusal(key(5), secs(1), t0), (std::pair<std::vector<DownstreamId>, RowAction>{{}, RowAction::unchanged()}));
}

TEST(InterestTable, RemovingBranchesByInterestAndByPeer) {
  InterestTable t;
  // The first two share an interest at different providers, and the third is another interest at
  // provider 1. Removal by interest must hit the first two, removal by peer all three.
  const auto p1 = key(1), p2 = key(2), other = key(1, 2);
  for (const auto& k : {p1, p2, other}) reg(t, k, DownstreamId::peer(5), 3);
  reg(t, p1, DownstreamId::leader(), 4);

  // Every provider of the interest, whatever the capability; the other interest stays.
  auto all = t.deregister(p1.interest, std::nullopt, DownstreamId::peer(5), t0);
  EXPECT_EQ(all.size(), 2u);
  // The peer's 3 s branch led this row. With it gone the leader's 4 s takes over, while the row of
  // p2 had no other branch and disappears.
  EXPECT_EQ(t.aggregate(p1, t0), secs(4)) << "the leader's branch is left";
  EXPECT_FALSE(t.row(p2));
  EXPECT_TRUE(t.row(other));

  reg(t, p2, DownstreamId::peer(5), 3);
  // With a provider given, only that provider's row is looked at. The peer's branch at provider 2
  // has the same interest and must survive the call.
  auto one = t.deregister(p2.interest, 1, DownstreamId::peer(5), t0);
  EXPECT_TRUE(one.empty()) << "provider 1 has no branch of that peer any more";
  EXPECT_TRUE(t.row(p2));

  reg(t, p1, DownstreamId::peer(5), 3);
  // Takes the bare node id, as when a peer disconnects, and clears its branches across interests:
  // p1, p2 and the other interest. The leader's branch on p1 is not the peer's and stays.
  const auto left = t.remove_downstream(5, t0);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(t.downstreams(p1, t0), std::vector<DownstreamId>{DownstreamId::leader()});
  EXPECT_EQ(t.rows_of(DownstreamId::peer(5)), 0u);

  reg(t, p1, DownstreamId::local(), 8);
  reg(t, p1, DownstreamId::local_alternate(), 6);
  // Only the two local kinds count here, so the result is the shorter of 8 s and 6 s. The leader's
  // 4 s branch on the same row is shorter still but does not belong to a local consumer.
  EXPECT_EQ(t.local_consumer_interval(p1, t0), secs(6));
  EXPECT_EQ(t.remove_branch(p1).size(), 3u);
  EXPECT_EQ(t.rows_of(DownstreamId::leader()), 0u);
  EXPECT_TRUE(t.remove_branch(p1).empty());
}

// The gate remembers the last admitted beat. A different transcript at the same sequence number is
// equivocation and closes that incarnation, while an older number is a plain duplicate whatever
// its transcript. A higher incarnation opens the gate again, and gaps such as 1 to 5 are fine.
// State carries from row to row, so their order matters.
TEST(BeatGate, AdmitsEachBeatOnceAndClosesOnEquivocation) {
  IncarnationSeqGate g;
  const Digest256 i{}, x{1}, y{2};
  struct Beat {
    std::uint64_t inc, seq;
    Digest256 transcript;
    Admission expected;
  };
  const Beat beats[] = {
      {1, 1, x, Admission::Admitted},     {1, 2, x, Admission::Admitted},    {1, 2, x, Admission::Duplicate},
      {1, 1, y, Admission::Duplicate},    {1, 2, y, Admission::Equivocation}, {1, 3, x, Admission::Closed},
      {2, 1, x, Admission::Admitted},     {2, 5, y, Admission::Admitted},    {1, 9, x, Admission::Closed},
      {2, 4, x, Admission::Duplicate},
  };
  for (const Beat& b : beats) EXPECT_EQ(g.admit(7, i, b.inc, b.seq, b.transcript), b.expected) << b.inc << "/" << b.seq;
  // Stale without a close in the way.
  g.admit(8, i, 2, 5, x);
  // The older incarnation was not closed here, so the refusal is StaleIncarnation. In the table
  // above the same kind of beat reports Closed, since the close is remembered after a newer
  // incarnation has arrived.
  EXPECT_EQ(g.admit(8, i, 1, 9, x), Admission::StaleIncarnation);
  EXPECT_EQ(g.entry(8, i)->seq, 5u) << "a refused beat changes nothing but the touch";
}

TEST(BeatGate, ShrinkingKeepsClosedThenRecentEntries) {
  IncarnationSeqGate g;
  const Digest256 i{};
  g.admit(0, i, 1, 1, Digest256{1});
  g.admit(0, i, 1, 1, Digest256{2});  // closed, and the least recently touched entry
  // Starts at 1 because origin 0 is already in, so the gate ends up exactly full without
  // shrinking. The one extra origin further down triggers the shrink.
  for (std::uint64_t o = 1; o < IncarnationSeqGate::kCapacity; ++o) g.admit(o, i, 1, 1, Digest256{});
  ASSERT_EQ(g.size(), IncarnationSeqGate::kCapacity);
  g.admit(1, i, 1, 2, Digest256{});  // touched again: among the newest
  g.admit(IncarnationSeqGate::kCapacity, i, 1, 1, Digest256{});
  EXPECT_EQ(g.size(), IncarnationSeqGate::kShrinkTo);
  // Origin 0 has the oldest touch and is kept because it is closed. Without its entry the gate
  // would take the next beat of that incarnation as a first one and admit it.
  EXPECT_TRUE(g.entry(0, i) && g.entry(0, i)->closed);
  EXPECT_TRUE(g.entry(1, i));
  EXPECT_TRUE(g.entry(IncarnationSeqGate::kCapacity, i));
  EXPECT_FALSE(g.entry(2, i)) << "the oldest open entries go";
}

// Incarnation, epoch and the primary flag decide continuity, so they are the parameters. A beat
// with primary set to false stands for one that was re-sent.
BeatRecord beat(std::uint64_t inc, std::uint64_t epoch, bool primary, ReadinessState status = ReadinessState::Ready) {
  return {secs(1), std::nullopt, inc, epoch, 1, status, primary};
}

// The deadline is the last reset plus three times the longer of the cell's own interval and the
// last beat's. With 1 s and 2 s that is 6 s after the beat. A later beat of 1 s replaces the 2 s,
// so the next span is 3 s again.
TEST(ObservationCell, ContinuityAndDeadlines) {
  ObservationCell cell(t0, secs(1), 3);
  EXPECT_EQ(cell.deadline, t0 + 3s);
  EXPECT_EQ(cell.on_admitted_beat(t0, beat(1, 1, false)).first, Continuity::Unconfirmed) << "re-sent first beat";
  // The beat said Ready, but an unconfirmed cell does not pass that on. Consumers see Ready only
  // after a beat on the primary stream.
  EXPECT_EQ(cell.consumer_view().status, ReadinessState::Unavailable);
  EXPECT_EQ(cell.on_admitted_beat(t0 + 1s, {secs(2), std::nullopt, 1, 1, 2, ReadinessState::Ready, true}).first,
            Continuity::Continuous);
  EXPECT_EQ(cell.deadline, t0 + 1s + 6s) << "the longer of the two intervals";
  EXPECT_EQ(cell.consumer_view().status, ReadinessState::Ready);

  // Another epoch off the primary stream: unconfirmed, due afresh from now.
  const ConsumerView ready = cell.consumer_view();
  EXPECT_EQ(cell.on_admitted_beat(t0 + 2s, beat(1, 2, false)).first, Continuity::Unconfirmed);
  EXPECT_EQ(cell.deadline, t0 + 2s + 3s);
  EXPECT_NE(cell.consumer_view(), ready);
  EXPECT_EQ(cell.consumer_view().status, ReadinessState::Unavailable);

  // Interval changes keep the deadline at the last reset plus the span.
  cell.update_interval(secs(3));
  EXPECT_EQ(cell.deadline, t0 + 2s + 9s);
  cell.update_interval(secs(1));
  EXPECT_EQ(cell.deadline, t0 + 2s + 3s);

  // Another incarnation while continuous breaks it; the deadline stays.
  cell.on_admitted_beat(t0 + 3s, beat(1, 2, true));
  // The primary beat at 3 s made the cell continuous again and set this to t0 + 6 s. Breaking the
  // cell must not extend it, and neither must the longer interval set afterwards.
  const MonoTime due = cell.deadline;
  EXPECT_EQ(cell.on_admitted_beat(t0 + 4s, beat(2, 2, false)).first, Continuity::Broken);
  EXPECT_EQ(cell.cause, ContinuityCause::IncarnationChanged);
  EXPECT_EQ(cell.deadline, due);
  cell.update_interval(secs(10));
  EXPECT_EQ(cell.deadline, due) << "a broken cell keeps its deadline";

  ObservationCell huge(t0, WireDuration{~0ULL, 0}, 3);
  // The span is too large for the clock, so the deadline stops at the latest time there is instead
  // of wrapping into the past.
  EXPECT_EQ(huge.deadline, MonoTime::max());
}

// The transcript byte is derived from the sequence number. Sending the same number again thus
// repeats the same transcript, and the gate sees a duplicate, not an equivocation.
SemanticAttestation record(const ProviderInterestKey& k, std::uint64_t seq, ReadinessState status = ReadinessState::Ready) {
  SemanticAttestation r;
  r.capability = k.capability;
  r.interest_digest = k.interest;
  r.origin = k.provider;
  r.incarnation = 1;
  r.epoch = 1;
  r.interval = secs(1);
  r.seq = seq;
  r.status = status;
  r.transcript_digest[0] = static_cast<std::uint8_t>(seq);
  return r;
}

// Per-branch pacing: at most one forward per branch interval while the status holds, a status
// change at once, the held-back beat marked pending for the heartbeat flush.
TEST(SensingRelay, PacesEachBranchByItsInterval) {
  SensingRelay relay(3);
  const auto k = key(7);
  const auto fast = DownstreamId::peer(1), slow = DownstreamId::peer(2);
  // The beat must leave no trace in the gate: the same sequence number comes again once branches
  // exist and has to be admitted then.
  EXPECT_TRUE(relay.on_attestation(t0, record(k, 1), true).empty()) << "no key state: not even the gate";
  relay.register_downstream(k, fast, secs(1), secs(60), kScope, t0);
  relay.register_downstream(k, slow, secs(5), secs(60), kScope, t0);
  // Sending starts each branch's pause: the fast one may be served again at 1 s, the slow one at 5
  // s. The beat at 500 ms is therefore held back for both, and the one at 1 s reaches just the
  // fast one.
  EXPECT_EQ(relay.on_attestation(t0, record(k, 1), true).size(), 2u) << "the first beat reaches every branch";

  auto to = [](const std::vector<Delivery>& ds) {
    std::vector<DownstreamId> out;
    for (const auto& d : ds) out.push_back(d.downstream);
    return out;
  };
  EXPECT_TRUE(relay.on_attestation(t0 + 500ms, record(k, 2), true).empty());
  EXPECT_TRUE(relay.slot(k, fast)->pending && relay.slot(k, slow)->pending);
  const auto second = relay.on_attestation(t0 + 1s, record(k, 3), true);
  EXPECT_EQ(to(second), std::vector<DownstreamId>{fast});
  EXPECT_TRUE(second[0].continuous);
  EXPECT_FALSE(relay.slot(k, fast)->pending);
  EXPECT_TRUE(relay.slot(k, slow)->pending);
  // At 1200 ms neither branch is due yet. Waiting would leave the slow consumer with a wrong Ready
  // until 5 s, so a change of status overrides the pacing.
  const auto changed = relay.on_attestation(t0 + 1200ms, record(k, 4, ReadinessState::NotReady), true);
  EXPECT_EQ(changed.size(), 2u) << "a status change goes through at once";
  EXPECT_TRUE(relay.on_attestation(t0 + 1300ms, record(k, 4), true).empty()) << "the gate refuses a repeat";

  // A branch new to the relay is served at once from the last admitted beat.
  auto [outcome, first] = relay.register_downstream(k, DownstreamId::peer(3), secs(2), secs(60), kScope, t0 + 2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->record.seq, 4u);
  // This delivery replays a stored beat, so it is not marked continuous. It still counts for
  // pacing: registered at 2 s with an interval of 2 s, the branch is next served at 4 s.
  // Registering again gets no second replay.
  EXPECT_FALSE(first->continuous);
  EXPECT_EQ(relay.slot(k, DownstreamId::peer(3))->next_allowed, t0 + 4s);
  EXPECT_FALSE(relay.register_downstream(k, DownstreamId::peer(3), secs(2), secs(60), kScope, t0 + 2s).second);

  relay.disrupt_provider(7, ContinuityCause::IncarnationChanged);
  EXPECT_EQ(relay.table().row(k)->continuity, Continuity::Broken);
  relay.disrupt_provider(7, ContinuityCause::EpochChanged);
  EXPECT_EQ(relay.key_state(k)->cell.cause, ContinuityCause::IncarnationChanged) << "already broken keeps its cause";
  EXPECT_EQ(relay.branch_providers(), std::vector<std::uint64_t>{7});
  // Peer 3 registered at 2 s with a 60 s lease, so its branch ends at 62 s, after the other two at
  // 60 s. This is the first moment at which all the slots are dead. The key state remains until
  // reclaim_branch.
  relay.gc_dead_slots(t0 + 62s);
  EXPECT_EQ(relay.slot_count(), 0u) << "every branch has expired";
  relay.reclaim_branch(k);
  EXPECT_FALSE(relay.key_state(k));
}

TEST(SensingRelay, UpstreamDamper) {
  UpstreamDamper damper;
  const Digest256 i{1}, j{2};
  EXPECT_TRUE(sensing_upstream_damper_admits(damper, 5, i, 100ms, t0));
  EXPECT_FALSE(sensing_upstream_damper_admits(damper, 5, i, 100ms, t0 + 99ms));
  EXPECT_TRUE(sensing_upstream_damper_admits(damper, 5, j, 100ms, t0 + 99ms)) << "another interest";
  EXPECT_TRUE(sensing_upstream_damper_admits(damper, 6, i, 100ms, t0 + 99ms)) << "another peer";
  // The refused call at 99 ms did not restart the wait, which runs from the last admitted one.
  // Otherwise a peer that keeps asking would be held off forever.
  EXPECT_TRUE(sensing_upstream_damper_admits(damper, 5, i, 100ms, t0 + 100ms));

  // Above 4096 entries, those at least 100 ms old go; younger ones stay.
  UpstreamDamper big;
  for (std::uint64_t p = 0; p < 10; ++p) sensing_upstream_damper_admits(big, p, i, 100ms, t0);
  for (std::uint64_t p = 10; p < kDamperPruneAbove; ++p) sensing_upstream_damper_admits(big, p, i, 100ms, t0 + 50ms);
  EXPECT_EQ(big.size(), kDamperPruneAbove);
  // This entry takes the map above the threshold. The ten entries from t0 are now exactly 100 ms
  // old and go, the others are 50 ms old and stay, and the new one is added.
  sensing_upstream_damper_admits(big, 99'999, i, 100ms, t0 + 100ms);
  EXPECT_EQ(big.size(), kDamperPruneAbove + 1 - 10);
}

// The incarnation is fixed at 1, so a test that uses these changes continuity through the epoch or
// the primary flag.
ReadinessAttestation attestation(const ProviderInterestKey& k, std::uint64_t epoch, ReadinessState status) {
  ReadinessAttestation a;
  a.body.capability = k.capability;
  a.body.interest_digest = k.interest;
  a.body.origin = k.provider;
  a.body.incarnation = 1;
  a.body.epoch = epoch;
  a.body.status = status;
  a.body.interval = secs(1);
  return a;
}

TEST(SensingObservations, OriginsConsumerViewsAndReclaiming) {
  SensingObservations o;
  struct Step {
    std::uint64_t inc, epoch;
    OriginVerdict verdict;
  };
  // Incarnation is compared before epoch: {2, 0} is newer than {1, 2} although its epoch is lower,
  // and {1, 9} is stale in spite of its high epoch.
  for (const Step& s : {Step{1, 1, OriginVerdict::First}, Step{1, 1, OriginVerdict::Same},
                        Step{1, 2, OriginVerdict::EpochAdvanced}, Step{2, 0, OriginVerdict::IncarnationAdvanced},
                        Step{1, 9, OriginVerdict::Stale}}) {
    EXPECT_EQ(o.note_origin(7, s.inc, s.epoch), s.verdict) << s.inc << "/" << s.epoch;
  }
  EXPECT_EQ(o.origins[7], (std::pair<std::uint64_t, std::uint64_t>{2, 0})) << "a stale pair is not recorded";

  // A consumer that saw Ready sees Unavailable once a re-sent beat brings a new epoch.
  const auto k = key(7), other = key(7, 2);
  // The result says whether the consumer's view changed. The first Ready does, the same beat again
  // does not, and the re-sent one with epoch 2 does because the view falls back to Unavailable.
  EXPECT_TRUE(o.feed_consumer_cell(k, attestation(k, 1, ReadinessState::Ready), true, secs(1), 3, t0));
  EXPECT_EQ(o.consumer_cells.at(k).consumer_view().status, ReadinessState::Ready);
  EXPECT_FALSE(o.feed_consumer_cell(k, attestation(k, 1, ReadinessState::Ready), true, secs(1), 3, t0 + 1s));
  EXPECT_TRUE(o.feed_consumer_cell(k, attestation(k, 2, ReadinessState::Ready), false, secs(1), 3, t0 + 2s));
  EXPECT_EQ(o.consumer_cells.at(k).consumer_view().status, ReadinessState::Unavailable);

  // The origin record stays while another key of the provider still has an attestation.
  o.latest[k] = attestation(k, 2, ReadinessState::Ready);
  o.held[other] = {attestation(other, 2, ReadinessState::Unavailable), t0};
  o.reclaim_status(k);
  EXPECT_FALSE(o.consumer_cells.contains(k));
  // Both keys belong to provider 7, and the attestation held for the other key still needs the
  // origin record. Dropping it now would make that provider's next beat look like a first one.
  EXPECT_TRUE(o.origins.contains(7));
  o.reclaim_branch(other);
  EXPECT_FALSE(o.origins.contains(7));
}

TEST(SensingObservations, ALocalConsumerLeavingDropsItsCellAndWakesWaiters) {
  TableCell table;
  ObservationsCell obs;
  // The watched value is a counter, so waiters learn that something changed and then read the
  // observations themselves.
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  const auto k = key(3);
  table.table.register_branch(k, DownstreamId::local(), secs(1), secs(10), kScope, t0);
  obs.observations.feed_consumer_cell(k, attestation(k, 1, ReadinessState::Ready), true, secs(1), 3, t0);
  reconcile_local_consumer_cell(table, obs, tx, k, t0);
  EXPECT_EQ(tx.borrow(), 0u) << "the interval did not change the view";
  // The lease ends exactly now, and the table's expire has not run. The reconcile goes by the time
  // it is given, finds no live local branch, drops the cell and raises the counter once. A repeat
  // finds no cell and wakes nobody.
  reconcile_local_consumer_cell(table, obs, tx, k, t0 + 10s);
  EXPECT_FALSE(obs.observations.consumer_cells.contains(k)) << "the local branch has expired";
  EXPECT_EQ(tx.borrow(), 1u);
  reconcile_local_consumer_cell(table, obs, tx, k, t0 + 10s);
  EXPECT_EQ(tx.borrow(), 1u) << "nothing left to change";
}

}  // namespace
}  // namespace vyx::mesh::node::sensing
