#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/rt/runtime.h"
#include "mesh/fold/change_watch.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace vyx;
using namespace vyx::mesh::fold;
using test::at;

const MonoTime t0 = std::chrono::steady_clock::now();

TEST(FoldApply, GenerationRulesAndCounters) {
  auto fold = CapabilityFoldHandle::create();
  auto gen0 = fold->apply(test::membership(9, 0, {"a"}), at(t0));
  ASSERT_FALSE(gen0.has_value());
  EXPECT_EQ(gen0.error().message(), "invalid generation 0 from publisher 9");
  EXPECT_EQ(fold->counters().rejected.load(), 1u);
  EXPECT_EQ(fold->change_counter(), 0u);

  auto watcher = subscribe_changes(*fold);
  EXPECT_EQ(fold->apply(test::membership(9, 5, {"a"}), at(t0)), ApplyOutcome::Inserted);
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.borrow_and_update(), 1u);
  EXPECT_EQ(fold->apply(test::membership(9, 5, {"a"}), at(t0)), ApplyOutcome::Rejected);
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_EQ(fold->apply(test::membership(9, 5, {"b"}), at(t0)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->change_counter(), 1u);
  EXPECT_EQ(fold->apply(test::membership(9, 6, {"b"}), at(t0)), ApplyOutcome::Replaced);
  EXPECT_EQ(fold->apply(test::membership(9, 4, {"c"}), at(t0)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->change_counter(), 2u);

  const FoldStats s = fold->stats();
  EXPECT_EQ(s.label, "fold:cap:");
  EXPECT_EQ(s.kind_id, 1);
  EXPECT_EQ(s.live_entries, 1u);
  EXPECT_EQ(s.inserted, 1u);
  EXPECT_EQ(s.replaced, 1u);
  EXPECT_EQ(s.rejected, 4u);
  EXPECT_EQ(s.applied, s.inserted + s.replaced + s.rejected);
  EXPECT_FALSE(s.audit_sink_installed);
}

TEST(FoldApply, StaleEntryStillDecidesUntilSwept) {
  auto fold = CapabilityFoldHandle::create();
  ASSERT_EQ(fold->apply(test::membership(1, 5, {"a"}, 1), at(t0)), ApplyOutcome::Inserted);
  EXPECT_EQ(fold->apply(test::membership(1, 5, {"a"}), at(t0 + 10s)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->sweep_expired(t0 + 10s).removed, 1u);
  EXPECT_EQ(fold->apply(test::membership(1, 2, {"a"}), at(t0 + 10s)), ApplyOutcome::Inserted);
}

TEST(FoldApply, RemovePublisherDropsAllItsEntriesWithOneSignal) {
  auto fold = CapabilityFoldHandle::create();
  for (std::uint64_t id = 0; id < 3; ++id) {
    auto m = test::membership(4, 1, {"x"});
    m.payload.membership_id = id;
    ASSERT_EQ(fold->apply(m, at(t0)), ApplyOutcome::Inserted);
  }
  ASSERT_EQ(fold->apply(test::membership(5, 1, {"x"}), at(t0)), ApplyOutcome::Inserted);
  const auto before = fold->change_counter();
  fold->remove_publisher(77);
  EXPECT_EQ(fold->change_counter(), before);
  fold->remove_publisher(4);
  EXPECT_EQ(fold->change_counter(), before + 1);
  EXPECT_EQ(fold->counters().removed.load(), 3u);
  EXPECT_EQ(fold->counters().live_entries.load(), 1u);
  fold->read_indexed([](const auto& state, const auto& index) {
    EXPECT_FALSE(state.by_publisher.contains(4));
    EXPECT_EQ(index.by_tag.at("x").size(), 1u);
  });
}

TEST(FoldAudit, SinkReceivesEventsOnlyWhenInstalled) {
  auto fold = ReservationFoldHandle::create();
  fold->emit_audit({5, "ownership-retracted", "node:0x1", {}});
  std::vector<std::string> seen;
  fold->set_audit_sink([&](AuditEvent e) { seen.push_back(e.subject); });
  EXPECT_TRUE(fold->stats().audit_sink_installed);
  fold->emit_audit({5, "ownership-retracted", "node:0x2", {}});
  EXPECT_EQ(seen, std::vector<std::string>{"node:0x2"});
}

TEST(FoldExpiry, SweepsInBatchesWithOneSignal) {
  auto fold = IslandFoldHandle::create();
  for (std::uint64_t i = 0; i < 2500; ++i) {
    ASSERT_EQ(fold->apply(test::island(1, 1, i), at(t0)), ApplyOutcome::Inserted);
  }
  const auto before = fold->change_counter();
  EXPECT_EQ(fold->sweep_expired(t0 + 29s).removed, 0u);
  EXPECT_EQ(fold->change_counter(), before);
  const SweepReport r = fold->sweep_expired(t0 + 30s);  // exactly at expiry
  EXPECT_EQ(r.removed, 2500u);
  EXPECT_EQ(r.batches, 3u);  // 1024, 1024, 452
  EXPECT_EQ(fold->change_counter(), before + 1);
  EXPECT_EQ(fold->counters().expired.load(), 2500u);
  EXPECT_EQ(fold->counters().live_entries.load(), 0u);
  fold->read([](const auto& state) { EXPECT_TRUE(state.by_publisher.empty()); });
}

TEST(FoldExpiry, TtlZeroAndDefaults) {
  auto cap = CapabilityFoldHandle::create();
  ASSERT_EQ(cap->apply(test::membership(1, 1, {"a"}, 0), at(t0)), ApplyOutcome::Inserted);
  ASSERT_EQ(cap->apply(test::membership(2, 1, {"a"}), at(t0)), ApplyOutcome::Inserted);
  EXPECT_EQ(cap->sweep_expired(t0).removed, 1u);
  EXPECT_EQ(cap->sweep_expired(t0 + 59s).removed, 0u);
  EXPECT_EQ(cap->sweep_expired(t0 + 60s).removed, 1u);
  cap->read_indexed([](const auto& state, const auto& index) {
    EXPECT_TRUE(state.entries.empty());
    EXPECT_TRUE(index.by_tag.empty());
    EXPECT_TRUE(index.by_node_state.empty());
  });
}

// Apply and sweep racing: a key replaced with a later expiry between the scan and the removal
// stays; the fold and its index end consistent.
TEST(FoldExpiry, ConcurrentApplyKeepsStateAndIndexConsistent) {
  auto fold = CapabilityFoldHandle::create();
  constexpr std::uint64_t kNodes = 2000;
  for (std::uint64_t n = 1; n <= kNodes; ++n) {
    ASSERT_EQ(fold->apply(test::membership(n, 1, {"t", "n" + std::to_string(n % 7)}), at(t0)),
              ApplyOutcome::Inserted);
  }
  std::atomic<bool> go{false};
  std::size_t reinserted = 0;  // a writer that comes after the sweep inserts anew
  std::thread writer([&] {
    while (!go) {}
    for (std::uint64_t n = 1; n <= kNodes; n += 2) {
      auto r = fold->apply(test::membership(n, 2, {"t", "fresh"}), at(t0 + 100s));
      if (r == ApplyOutcome::Inserted) ++reinserted;
    }
  });
  go = true;
  std::size_t removed = 0;
  for (int i = 0; i < 50; ++i) removed += fold->sweep_expired(t0 + 60s).removed;
  writer.join();
  removed += fold->sweep_expired(t0 + 60s).removed;
  fold->read_indexed([&](const auto& state, const auto& index) {
    EXPECT_EQ(state.entries.size() + removed, kNodes + reinserted);
    EXPECT_EQ(state.entries.size(), kNodes / 2);
    std::size_t indexed = 0;
    for (const auto& [s, keys] : index.by_node_state) indexed += keys.size();
    EXPECT_EQ(indexed, state.entries.size());
    EXPECT_EQ(index.by_tag.at("t").size(), state.entries.size());
    for (const auto& [key, entry] : state.entries) {
      EXPECT_GT(entry.expires_at, t0 + 60s);
      EXPECT_TRUE(state.by_publisher.at(entry.publisher).contains(key));
    }
  });
  EXPECT_EQ(fold->counters().live_entries.load(), kNodes + reinserted - removed);
}

TEST(FoldExpiry, BackgroundTaskSweepsAndStopsWithTheFold) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  auto fold = IslandFoldHandle::create(&runtime->handle(), 10ms);
  auto a = test::island(1, 1, 7);
  a.header.ttl_secs = 0;
  ASSERT_EQ(fold->apply(a), ApplyOutcome::Inserted);
  for (int i = 0; i < 200 && fold->counters().live_entries.load() != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fold->counters().expired.load(), 1u);
  std::weak_ptr<IslandFoldHandle> weak = fold;
  fold.reset();
  EXPECT_TRUE(weak.expired());
}

// Between entries' expiries the task sleeps; an entry that comes meanwhile with an earlier
// expiry still goes at its own tick, and the sleep ends at the tick of the earliest one.
TEST(FoldExpiry, TheTaskSleepsToTheEarliestExpiryAndAnEarlierArrivalCutsTheSleepShort) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  auto fold = IslandFoldHandle::create(&runtime->handle(), 10ms);
  auto until = [&](std::uint64_t expired, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fold->counters().expired.load() < expired && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    return fold->counters().expired.load() >= expired;
  };
  auto lasting = test::island(1, 1, 7);
  lasting.header.ttl_secs = 1;
  const auto applied = std::chrono::steady_clock::now();
  ASSERT_EQ(fold->apply(lasting), ApplyOutcome::Inserted);
  std::this_thread::sleep_for(50ms);
  auto at_once = test::island(2, 1, 8);
  at_once.header.ttl_secs = 0;
  ASSERT_EQ(fold->apply(at_once), ApplyOutcome::Inserted);
  EXPECT_TRUE(until(1, 500ms)) << "the later entry that expires first";
  EXPECT_EQ(fold->counters().live_entries.load(), 1u);
  EXPECT_TRUE(until(2, 3000ms));
  const auto gone = std::chrono::steady_clock::now() - applied;
  EXPECT_GE(gone, 1s);
  EXPECT_LT(gone, 1500ms) << "swept at the tick after its expiry";
}

TEST(IslandFold, MergeRules) {
  auto fold = IslandFoldHandle::create();
  EXPECT_EQ(fold->apply(test::island(1, 1, 7, 0.5F, 2), at(t0)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(test::island(1, 1, 7, std::numeric_limits<float>::quiet_NaN()), at(t0)),
            ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(test::island(1, 1, 7, std::numeric_limits<float>::infinity()), at(t0)),
            ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(test::island(1, 1, 7, -1.0F), at(t0)), ApplyOutcome::Inserted);
  EXPECT_EQ(fold->apply(test::island(2, 9, 7), at(t0)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(test::island(1, 1, 7), at(t0)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(test::island(1, 2, 7, 0.0F), at(t0)), ApplyOutcome::Replaced);
  fold->sweep_expired(t0 + 30s);
  EXPECT_EQ(fold->apply(test::island(2, 1, 7), at(t0 + 30s)), ApplyOutcome::Inserted);
}

TEST(ReservationFold, MergeTable) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, C = 30, until = 5'000;
  struct Step {
    const char* name;
    std::uint64_t publisher;
    std::uint64_t generation;
    S state;
    std::uint64_t unix_us;
    ApplyOutcome outcome;
    std::optional<std::uint64_t> holder;
  };
  const Step steps[] = {
      {"A reserves", A, 1, S::reserved(A, until), 0, ApplyOutcome::Inserted, A},
      {"B before the lapse", B, 1, S::reserved(B, 9'000), until - 1, ApplyOutcome::Rejected, A},
      {"B released after lapse", B, 2, S::released(), until, ApplyOutcome::Rejected, A},
      {"B held after lapse", B, 3, S::held(B, 0), until, ApplyOutcome::Rejected, A},
      {"B for C after lapse", B, 4, S::reserved(C, 9'000), until, ApplyOutcome::Rejected, A},
      {"A same generation", A, 1, S::reserved(A, until), 0, ApplyOutcome::Rejected, A},
      {"A naming C", A, 2, S::reserved(C, until), 0, ApplyOutcome::Rejected, A},
      {"B at exactly until", B, 5, S::reserved(B, 9'000), until, ApplyOutcome::Replaced, B},
      {"B releases", B, 6, S::released(), 0, ApplyOutcome::Replaced, std::nullopt},
      {"B releases again", B, 7, S::released(), 0, ApplyOutcome::Rejected, std::nullopt},
      // The released island goes to the next publisher, but only in its own name.
      {"C takes it for A", C, 1, S::reserved(A, 9'000), 0, ApplyOutcome::Rejected, std::nullopt},
      {"C holds for A", C, 1, S::held(A, 0), 0, ApplyOutcome::Rejected, std::nullopt},
      {"C holds", C, 1, S::held(C, 0), 0, ApplyOutcome::Replaced, C},
      {"A over a hold", A, 9, S::reserved(A, 1), 1'000'000, ApplyOutcome::Rejected, C},
      {"C reserves over own hold", C, 2, S::reserved(C, 1), 0, ApplyOutcome::Rejected, C},
      {"C newer hold", C, 3, S::held(C, 1), 0, ApplyOutcome::Replaced, C},
      {"C releases", C, 4, S::released(), 0, ApplyOutcome::Replaced, std::nullopt},
  };
  auto fold = ReservationFoldHandle::create();
  // A second between steps, past every settle window; `unix_us` is the publisher's issue time.
  auto mono = t0;
  for (const Step& s : steps) {
    mono += 1s;
    auto ann = test::reservation(s.publisher, s.generation, 7, s.state);
    ann.header.issued_at_us = s.unix_us;
    auto r = fold->apply(std::move(ann), at(mono, s.unix_us));
    ASSERT_TRUE(r.has_value()) << s.name;
    EXPECT_EQ(*r, s.outcome) << s.name;
    EXPECT_EQ(reservation::holder_of(*fold, 7), s.holder) << s.name;
  }
  fold->read([&](const auto& state) {
    EXPECT_TRUE(state.by_publisher.contains(C));
    EXPECT_FALSE(state.by_publisher.contains(B));
    EXPECT_FALSE(state.by_publisher.contains(A));
  });
  // An island nobody holds yet is not taken in another node's name either.
  EXPECT_EQ(fold->apply(test::reservation(A, 1, 8, S::reserved(B, 9)), at(t0)),
            ApplyOutcome::Rejected);
  EXPECT_EQ(fold->counters().queries.load(), std::size(steps));
}

// Two claims on one island reaching two folds in opposite orders, the second inside the first's
// settle window: both folds must end with the same holder.
TEST(ReservationFold, RacingClaimsSettleAlikeInEitherOrder) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20;
  struct Claim {
    std::uint64_t publisher;
    S state;
    std::uint64_t issued;
    std::uint64_t start = 0;  // carried in the header's word; 0: not carried
  };
  struct Case {
    const char* name;
    Claim x, y;
    std::uint64_t winner;
  };
  const Case cases[] = {
      {"earlier issue wins", {A, S::reserved(A, 10'000), 200}, {B, S::reserved(B, 10'000), 100}, B},
      {"equal issue: lower publisher", {B, S::reserved(B, 10'000), 100}, {A, S::reserved(A, 10'000), 100}, A},
      {"a claim lapsed before the other was issued loses", {A, S::reserved(A, 150), 100}, {B, S::reserved(B, 9'000), 150}, B},
      {"a hold never lapses", {A, S::held(A, 0), 100}, {B, S::reserved(B, 9'000), 5'000}, A},
      {"carried starts order a renewal", {A, S::reserved(A, 10'000), 200, 50}, {B, S::reserved(B, 10'000), 100, 100}, A},
      {"one start not carried: issue times", {A, S::reserved(A, 10'000), 200, 50}, {B, S::reserved(B, 10'000), 100}, B},
  };
  for (const Case& c : cases) {
    auto ann = [](const Claim& cl) {
      auto a = test::reservation(cl.publisher, 1, 7, cl.state);
      a.header.issued_at_us = cl.issued;
      a.header.reserved_word = cl.start;
      return a;
    };
    for (bool x_first : {true, false}) {
      auto fold = ReservationFoldHandle::create();
      const Claim& first = x_first ? c.x : c.y;
      const Claim& second = x_first ? c.y : c.x;
      ASSERT_EQ(fold->apply(ann(first), at(t0, 0)), ApplyOutcome::Inserted) << c.name;
      ASSERT_TRUE(fold->apply(ann(second), at(t0 + kReservationSettleWindow - 1ms, 0)).has_value()) << c.name;
      EXPECT_EQ(reservation::holder_of(*fold, 7), c.winner) << c.name << (x_first ? " (x first)" : " (y first)");
    }
  }
}

// A node stopped past its claim's lifetime meets, once continued, its own lapsed entry still in
// the fold (the sweep has not run yet) and the claim that took the island over meanwhile: the
// entry decides nothing, and the holder's renewal on it is a claim of its own.
TEST(ReservationFold, AnEntryPastItsLifetimeDecidesNothingBeforeTheSweep) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, far = 1'000'000'000;
  auto ann = [](std::uint64_t pub, std::uint64_t gen, S state, std::uint64_t issued) {
    auto a = test::reservation(pub, gen, 7, state);
    a.header.issued_at_us = issued;
    return a;
  };
  const auto lapsed = t0 + ReservationFold::kDefaultTtl;
  {
    auto fold = ReservationFoldHandle::create();
    ASSERT_EQ(fold->apply(ann(A, 1, S::reserved(A, far), 100), at(t0)), ApplyOutcome::Inserted);
    EXPECT_EQ(fold->apply(ann(B, 1, S::reserved(B, far), 200), at(lapsed - 1ms)), ApplyOutcome::Rejected);
    EXPECT_EQ(fold->apply(ann(B, 1, S::reserved(B, far), 200), at(lapsed)), ApplyOutcome::Replaced);
    EXPECT_EQ(reservation::holder_of(*fold, 7), B);
  }
  {
    // A renews on its lapsed entry; B's claim, issued before the renewal, reaches the fold inside
    // the renewal's settle window and wins it, as over an empty fold.
    auto fold = ReservationFoldHandle::create();
    ASSERT_EQ(fold->apply(ann(A, 1, S::reserved(A, far), 100), at(t0)), ApplyOutcome::Inserted);
    ASSERT_EQ(fold->apply(ann(A, 2, S::reserved(A, far), 5'000), at(lapsed + 1s)), ApplyOutcome::Replaced);
    EXPECT_EQ(fold->apply(ann(B, 1, S::reserved(B, far), 4'000), at(lapsed + 1s + 10ms)), ApplyOutcome::Replaced);
    EXPECT_EQ(reservation::holder_of(*fold, 7), B);
  }
}

TEST(ReservationFold, AfterTheSettleWindowTheStandingClaimIsKeptUntilItLapses) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, until = 5'000;
  auto ann = [](std::uint64_t pub, std::uint64_t gen, S state, std::uint64_t issued) {
    auto a = test::reservation(pub, gen, 7, state);
    a.header.issued_at_us = issued;
    return a;
  };
  auto fold = ReservationFoldHandle::create();
  ASSERT_EQ(fold->apply(ann(A, 1, S::reserved(A, until), 200), at(t0)), ApplyOutcome::Inserted);
  // An earlier-issued competitor arriving late no longer unseats the holder.
  EXPECT_EQ(fold->apply(ann(B, 1, S::reserved(B, 9'000), 100), at(t0 + kReservationSettleWindow)),
            ApplyOutcome::Rejected);
  // The lapse is read from the competitor's issue time, not from this fold's clock.
  EXPECT_EQ(fold->apply(ann(B, 2, S::reserved(B, 9'000), until - 1), at(t0 + 1s, until + 1'000'000)),
            ApplyOutcome::Rejected);
  // A renewal one second on keeps the claim's start, so a competitor issued between the first
  // claim and the renewal is still kept out right after the renewal.
  ASSERT_EQ(fold->apply(ann(A, 2, S::reserved(A, until), 3'000), at(t0 + 2s)), ApplyOutcome::Replaced);
  EXPECT_EQ(fold->apply(ann(B, 3, S::reserved(B, 9'000), 1'000), at(t0 + 2s + 1ms)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(ann(B, 4, S::reserved(B, 9'000), until), at(t0 + 3s, 0)), ApplyOutcome::Replaced);
  EXPECT_EQ(reservation::holder_of(*fold, 7), B);
  // The takeover starts a claim of its own: A, issued later, is kept out inside B's window too.
  EXPECT_EQ(fold->apply(ann(A, 3, S::reserved(A, 20'000), until + 1), at(t0 + 3s + 1ms)), ApplyOutcome::Rejected);
}

// Two claims that met only after each settled alone: every fold keeps the same one, whichever
// it held first, when both carry where they began; a claim whose start is not carried keeps the
// old rule (kept out after the window until the standing one lapsed).
TEST(ReservationFold, ClaimsSettledApartMeetOnTheEarlierStart) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, far = 1'000'000'000;
  struct Claim {
    std::uint64_t publisher;
    S state;
    std::uint64_t issued;  // the renewal's issue time
    std::uint64_t start;   // carried in the header's word; 0: not carried
  };
  struct Case {
    const char* name;
    Claim x, y;
    std::optional<std::uint64_t> winner;  // none: whichever the fold held first stands
  };
  const Case cases[] = {
      {"earlier start wins, though renewed later", {A, S::reserved(A, far), 9'000, 100}, {B, S::reserved(B, far), 5'000, 200}, A},
      {"equal starts: lower publisher", {B, S::reserved(B, far), 5'000, 100}, {A, S::reserved(A, far), 6'000, 100}, A},
      {"a claim lapsed before the other was issued loses", {A, S::reserved(A, 4'000), 3'000, 100}, {B, S::reserved(B, far), 5'000, 200}, B},
      {"a hold never lapses", {A, S::held(A, 0), 3'000, 100}, {B, S::reserved(B, far), 5'000, 200}, A},
      {"one start not carried: the standing claim stays", {A, S::reserved(A, far), 9'000, 100}, {B, S::reserved(B, far), 5'000, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto ann = [](const Claim& cl, std::uint64_t gen) {
      auto a = test::reservation(cl.publisher, gen, 7, cl.state);
      a.header.issued_at_us = cl.issued;
      a.header.reserved_word = cl.start;
      return a;
    };
    for (bool x_first : {true, false}) {
      const char* order = x_first ? " (x first)" : " (y first)";
      auto fold = ReservationFoldHandle::create();
      const Claim& first = x_first ? c.x : c.y;
      const Claim& second = x_first ? c.y : c.x;
      ASSERT_EQ(fold->apply(ann(first, 1), at(t0, 0)), ApplyOutcome::Inserted) << c.name;
      ASSERT_TRUE(fold->apply(ann(second, 1), at(t0 + 1s, 0)).has_value()) << c.name;
      const std::uint64_t winner = c.winner ? *c.winner : first.publisher;
      EXPECT_EQ(reservation::holder_of(*fold, 7), winner) << c.name << order;
      // The loser's next renewal is kept out at once; the winner's renews its claim.
      const Claim& loser = winner == c.x.publisher ? c.y : c.x;
      const Claim& kept = winner == c.x.publisher ? c.x : c.y;
      EXPECT_EQ(fold->apply(ann(loser, 2), at(t0 + 2s, 0)), ApplyOutcome::Rejected) << c.name << order;
      EXPECT_EQ(fold->apply(ann(kept, 3), at(t0 + 3s, 0)), ApplyOutcome::Replaced) << c.name << order;
    }
  }
}

// A claim begun after the standing one, carried or not, is kept out after the window as before:
// a holder is never unseated by a newcomer, only by a claim that began first.
TEST(ReservationFold, AClaimBegunAfterTheStandingOneIsKeptOutAfterTheWindow) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, far = 1'000'000'000;
  auto ann = [](std::uint64_t pub, std::uint64_t gen, std::uint64_t issued, std::uint64_t start) {
    auto a = test::reservation(pub, gen, 7, S::reserved(pub, far));
    a.header.issued_at_us = issued;
    a.header.reserved_word = start;
    return a;
  };
  auto fold = ReservationFoldHandle::create();
  ASSERT_EQ(fold->apply(ann(B, 1, 1'000, 1'000), at(t0)), ApplyOutcome::Inserted);
  // B renews; A, a lower publisher, claims afresh after B's start, in and after B's window.
  ASSERT_EQ(fold->apply(ann(B, 2, 8'000, 1'000), at(t0 + 10s)), ApplyOutcome::Replaced);
  EXPECT_EQ(fold->apply(ann(A, 1, 5'000, 5'000), at(t0 + 10s + 1ms)), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply(ann(A, 2, 9'000, 9'000), at(t0 + 11s)), ApplyOutcome::Rejected);
  EXPECT_EQ(reservation::holder_of(*fold, 7), B);
}

// A conditional apply sees the key's entry under the fold's lock: refused, nothing changes and it
// counts as kept out; admitted, the kind's merge rule still decides.
TEST(ReservationFold, ApplyIfAdmitsByTheStandingEntryAndThenMerges) {
  using S = ReservationState;
  constexpr std::uint64_t A = 10, B = 20, far = 1'000'000'000;
  auto ann = [](std::uint64_t pub, std::uint64_t gen, S state, std::uint64_t issued) {
    auto a = test::reservation(pub, gen, 7, state);
    a.header.issued_at_us = issued;
    return a;
  };
  using Entry = FoldEntry<ReservationAnnouncement>;
  auto fold = ReservationFoldHandle::create();
  auto none = [](const Entry* e) { return e == nullptr; };
  auto held_by_b = [](const Entry* e) { return e != nullptr && e->publisher == B; };
  EXPECT_EQ(fold->apply_if(ann(A, 1, S::reserved(A, far), 200), at(t0), held_by_b), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->stats().live_entries, 0u);
  ASSERT_EQ(fold->apply_if(ann(B, 1, S::reserved(B, far), 200), at(t0), none), ApplyOutcome::Inserted);
  // Admitted, yet issued later than B's claim inside its window: the merge keeps it out.
  EXPECT_EQ(fold->apply_if(ann(A, 1, S::reserved(A, far), 300), at(t0 + 10ms), held_by_b), ApplyOutcome::Rejected);
  EXPECT_EQ(fold->apply_if(ann(A, 2, S::reserved(A, far), 100), at(t0 + 20ms), none), ApplyOutcome::Rejected);
  EXPECT_EQ(reservation::holder_of(*fold, 7), B);
  EXPECT_EQ(fold->apply_if(ann(A, 3, S::reserved(A, far), 100), at(t0 + 30ms), held_by_b), ApplyOutcome::Replaced);
  EXPECT_EQ(reservation::holder_of(*fold, 7), A);
  EXPECT_EQ(fold->stats().rejected, 3u);
}

}  // namespace
