/*
 * Tests two in-memory guards of admission: a replay guard that remembers a caller's proof under
 * its call id until a deadline, and a limiter that counts a peer's failures against a refilling
 * bucket. Both take the current instant as an argument, so the tests move time by hand, even
 * backwards, and no test sleeps. Outcomes depend on the order of calls, since each step builds on
 * the entries, counts or tokens left by those before it. Small caps let a few calls reach a limit,
 * and the reported outcome shows which limit was met.
 */
#include "mesh/org/admission_replay.h"

#include <gtest/gtest.h>

#include "unit/org/org_keys.h"

namespace vyx::mesh::org::admission_replay_test {
namespace {

using namespace testing;
using std::chrono::seconds;
using R = ReplayOutcome;

// A fake monotonic clock: instants counted from an arbitrary origin.
MonoInstant at(long s) { return MonoInstant{} + seconds(1000 + s); }

// The low 16 bits of `n` go into the id, low byte first: 0x0102 gives bytes 0xC0, 0x02, 0x01. Ids
// therefore stay distinct for `n` up to 65535 and repeat beyond that.
identity::EntityId caller_n(std::uint32_t n) {
  Bytes32 b{};
  b[0] = 0xC0;
  b[1] = static_cast<std::uint8_t>(n);
  b[2] = static_cast<std::uint8_t>(n >> 8);
  return identity::EntityId(b);
}
OrgId org_n(std::uint8_t n) { return OrgId(bytes_of(n)); }
// Copies all eight bytes of `n` in the host's byte order, so distinct numbers give distinct keys;
// the other 24 bytes stay zero.
Bytes32 key_n(std::uint64_t n) {
  Bytes32 k{};
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}

// Passed both as the caller's org and as the provider, it marks a caller of the owner's own org,
// which the external limits don't touch.
const OrgId kProvider = org_n(1);

TEST(AdmissionReplayConfig, RulesAreCheckedInOrderWithTheirMessages) {
  struct Case {
    AdmissionReplayConfig config;
    const char* message;
  };
  // Fields run: total, per caller, owner's reserve, per external org. Each row passes the rules of
  // the rows above it and breaks the next, so reordering the checks in `create` changes a message:
  // the first row breaks several rules and must report the total.
  const Case cases[] = {
      {{0, 0, 0, 0}, "replay max_entries must be > 0"},
      {{10, 0, 0, 0}, "replay max_entries_per_caller must be > 0"},
      {{10, 10, 0, 0}, "replay max_entries_per_caller (10) must be < max_entries (10)"},
      {{10, 5, 0, 0}, "replay max_entries_per_external_org must be > 0"},
      {{10, 5, 10, 1},
       "replay owner_reserved_entries (10) must be < max_entries (10); a reserve at or above the global cap leaves "
       "external callers nothing"},
      {{10, 5, 4, 7},
       "replay max_entries_per_external_org (7) must be <= the external pool (6 = max_entries - "
       "owner_reserved_entries)"},
  };
  for (const Case& c : cases) {
    auto r = AdmissionReplayGuard::create(c.config);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(message(r.error()), c.message);
  }
  // The boundary is accepted: 10 entries less 4 reserved leave an external pool of 6, which one
  // org may fill.
  EXPECT_TRUE(AdmissionReplayGuard::create({10, 5, 4, 6}).has_value());
  EXPECT_TRUE(AdmissionReplayGuard::create(AdmissionReplayConfig{}).has_value());

  // Fields here are tracked peers, burst and refill per second. The limiter reuses the guard's
  // messages, with a zero burst or refill reported as the per-caller one. The first config has
  // both no peers and no burst, which shows the burst is checked first.
  EXPECT_EQ(message(AdmissionFailureLimiter::try_new({0, 0, 8}).error()), "replay max_entries_per_caller must be > 0");
  EXPECT_EQ(message(AdmissionFailureLimiter::try_new({0, 64, 8}).error()), "replay max_entries must be > 0");
  EXPECT_EQ(message(AdmissionFailureLimiter::try_new({1, 64, 0}).error()), "replay max_entries_per_caller must be > 0");
  EXPECT_TRUE(AdmissionFailureLimiter::try_new({1, 1, 1}).has_value());
}

TEST(AdmissionReplayGuard, AProofIsAdmittedOnceAndACallIdHoldsOneProof) {
  auto guard = AdmissionReplayGuard::create({8, 4, 2, 2}).value();
  const auto c = caller_n(1);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 7, key_n(1), at(10), at(0)), R::Admitted);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 7, key_n(1), at(10), at(9)), R::Replay);
  // A live call id with another key is a collision, not a replay. The refusal stores nothing: were
  // key 2 kept here, its admission at 10 below would come back as a replay.
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 7, key_n(2), at(20), at(9)), R::CallIdCollision);
  // Another caller's call 7 is its own.
  EXPECT_EQ(guard->admit(caller_n(2), kProvider, kProvider, 7, key_n(1), at(10), at(0)), R::Admitted);
  // At its deadline the entry is expired and is replaced in place.
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 7, key_n(2), at(20), at(10)), R::Admitted);
  // The replacement took over its predecessor's place, so caller 1 counts once. Caller 2's entry
  // reached its deadline at 10 but still counts, because nothing has reclaimed it.
  EXPECT_EQ(guard->live_total(), 2u);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 7, key_n(2), at(20), at(11)), R::Replay);
}

TEST(AdmissionReplayGuard, PerCallerLimitReclaimsOnlyThatCallersExpiredEntries) {
  auto guard = AdmissionReplayGuard::create({8, 2, 2, 2}).value();
  const auto c = caller_n(1);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 1, key_n(1), at(5), at(0)), R::Admitted);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 2, key_n(2), at(50), at(0)), R::Admitted);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 3, key_n(3), at(50), at(1)), R::PerCallerReplayCapacity);
  EXPECT_EQ(guard->admit(caller_n(2), kProvider, kProvider, 3, key_n(3), at(50), at(1)), R::Admitted);
  // Call 1 expires at 5: its place is reclaimed for call 3.
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 3, key_n(3), at(50), at(5)), R::Admitted);
  // Calls 2 and 3 of the first caller and call 3 of the second; the expired call 1 is gone from
  // the count.
  EXPECT_EQ(guard->live_total(), 3u);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 4, key_n(4), at(50), at(6)), R::PerCallerReplayCapacity);
}

TEST(AdmissionReplayGuard, ExternalOrgsHaveTheirShareAndThePoolSparesTheOwnersReserve) {
  // 6 entries in all, 2 reserved for the provider's own org: an external pool of 4, 2 per org.
  auto guard = AdmissionReplayGuard::create({6, 5, 2, 2}).value();
  const OrgId ext_a = org_n(2), ext_b = org_n(3), ext_c = org_n(4);
  std::uint64_t call = 0;
  // Every attempt, refused or not, takes a fresh call id and key, so no outcome here can be a
  // replay or a collision and just the capacity limits speak.
  auto admit = [&](const identity::EntityId& who, const OrgId& org, long deadline, long now = 0) {
    ++call;
    return guard->admit(who, org, kProvider, call, key_n(call), at(deadline), at(now));
  };
  EXPECT_EQ(admit(caller_n(1), ext_a, 10), R::Admitted);
  EXPECT_EQ(admit(caller_n(2), ext_a, 100), R::Admitted);
  EXPECT_EQ(admit(caller_n(3), ext_a, 100), R::PerOrganizationReplayCapacity);
  EXPECT_EQ(admit(caller_n(4), ext_b, 100), R::Admitted);
  EXPECT_EQ(admit(caller_n(4), ext_b, 100), R::Admitted);
  // ext_c holds nothing itself, but ext_a and ext_b hold 2 each and fill the pool of 4. The total
  // is 4 of 6, so the pool alone refuses.
  EXPECT_EQ(admit(caller_n(5), ext_c, 100), R::ExternalPoolReplayCapacity);
  // The owner's callers still have room: the reserve and what is left.
  EXPECT_EQ(admit(caller_n(6), kProvider, 100), R::Admitted);
  EXPECT_EQ(admit(caller_n(6), kProvider, 100), R::Admitted);
  EXPECT_EQ(admit(caller_n(6), kProvider, 100), R::ReplayCapacity);
  // Once ext_a's first entry expires, reclamation makes room for ext_a again.
  EXPECT_EQ(admit(caller_n(3), ext_a, 100, 10), R::Admitted);
  EXPECT_EQ(guard->live_total(), 6u);
  // The org's share (2 of 2), the pool (4 of 4) and the total (6 of 6) are all full now; the
  // narrowest limit is the one reported.
  EXPECT_EQ(admit(caller_n(3), ext_a, 100, 10), R::PerOrganizationReplayCapacity);
}

TEST(AdmissionReplayGuard, ReplacingAnExpiredEntryMovesItsCounts) {
  // An expired call of an external org, replaced by the same call acting for the owner org,
  // frees the external org's share.
  auto guard = AdmissionReplayGuard::create({6, 5, 2, 1}).value();
  const OrgId ext = org_n(2);
  const auto c = caller_n(1);
  EXPECT_EQ(guard->admit(c, ext, kProvider, 1, key_n(1), at(5), at(0)), R::Admitted);
  EXPECT_EQ(guard->admit(c, kProvider, kProvider, 1, key_n(2), at(50), at(5)), R::Admitted);
  // The external share is 1, so this passes only if the replacement gave back the org's count; a
  // stale count would refuse it with nothing expired left to reclaim.
  EXPECT_EQ(guard->admit(caller_n(2), ext, kProvider, 2, key_n(3), at(50), at(6)), R::Admitted);
  EXPECT_EQ(guard->live_total(), 2u);
}

TEST(AdmissionReplayGuard, FullGuardReclaimsExpiredEntriesOfEveryCaller) {
  auto guard = AdmissionReplayGuard::create({4, 3, 0, 4}).value();
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(guard->admit(caller_n(i), kProvider, kProvider, 1, key_n(i), at(i < 2 ? 5 : 50), at(0)), R::Admitted);
  }
  EXPECT_EQ(guard->admit(caller_n(9), kProvider, kProvider, 1, key_n(9), at(50), at(4)), R::ReplayCapacity);
  // The two entries with deadline 5 are both reclaimed for this one admission, which leaves
  // callers 2, 3 and 9.
  EXPECT_EQ(guard->admit(caller_n(9), kProvider, kProvider, 1, key_n(9), at(50), at(5)), R::Admitted);
  EXPECT_EQ(guard->live_total(), 3u);
  // Full again: refusals while everything lives; then the entry replaced in place (deadline 51)
  // is found by the reclamation at 51.
  EXPECT_EQ(guard->admit(caller_n(8), kProvider, kProvider, 1, key_n(8), at(60), at(5)), R::Admitted);
  // The guard is full, yet a known proof is still reported as a replay: the lookup of the call
  // comes before the capacity check.
  EXPECT_EQ(guard->admit(caller_n(8), kProvider, kProvider, 1, key_n(8), at(60), at(6)), R::Replay);
  EXPECT_EQ(guard->admit(caller_n(7), kProvider, kProvider, 1, key_n(7), at(60), at(49)), R::ReplayCapacity);
  EXPECT_EQ(guard->admit(caller_n(2), kProvider, kProvider, 1, key_n(20), at(51), at(50)), R::Admitted);
  // Callers 3 and 9 expired at 50 and are reclaimed. Caller 2's replacement lives until 51 and
  // must survive, although its call's first deadline was 50 too.
  EXPECT_EQ(guard->admit(caller_n(7), kProvider, kProvider, 1, key_n(7), at(60), at(50)), R::Admitted);
  // Three of four places are taken, so there is room and no reclamation runs: caller 2's entry,
  // expired at 51, stays. The next call, made with the clock back at 50, is refused because of it,
  // and the one at 51 reclaims it.
  EXPECT_EQ(guard->admit(caller_n(6), kProvider, kProvider, 1, key_n(6), at(60), at(51)), R::Admitted);
  EXPECT_EQ(guard->admit(caller_n(5), kProvider, kProvider, 1, key_n(5), at(60), at(50)), R::ReplayCapacity);
  EXPECT_EQ(guard->admit(caller_n(5), kProvider, kProvider, 1, key_n(5), at(60), at(51)), R::Admitted);
  EXPECT_EQ(guard->live_total(), 4u);
}

// Four peers, a burst of 3 and 2 tokens a second. A failure takes a token, asking takes none, and
// an attempt is allowed while a token is left.
TEST(AdmissionFailureLimiter, ABucketDrainsOnFailuresAndRefillsByWholeSeconds) {
  auto limiter = AdmissionFailureLimiter::try_new({4, 3, 2}).value();
  const std::uint64_t peer = 77;
  EXPECT_TRUE(limiter->may_attempt(peer, at(0)));
  EXPECT_EQ(limiter->tracked_peers(), 0u);  // asking does not track
  for (int i = 0; i < 3; ++i) limiter->on_failure(peer, at(0));
  EXPECT_FALSE(limiter->may_attempt(peer, at(0)));
  EXPECT_FALSE(limiter->may_attempt(peer, at(0) + std::chrono::milliseconds(999)));
  // A clock that goes backwards refills nothing.
  EXPECT_FALSE(limiter->may_attempt(peer, at(-5)));
  EXPECT_TRUE(limiter->may_attempt(peer, at(1)));
  limiter->on_failure(peer, at(1));
  limiter->on_failure(peer, at(1));
  // One second earned 2 tokens and two failures spent them. Had the question at -5 moved the
  // refill's start back, six seconds would have filled the bucket to 3 and left one.
  EXPECT_FALSE(limiter->may_attempt(peer, at(1)));
  // A long absence fills the bucket to its burst, not beyond.
  EXPECT_TRUE(limiter->may_attempt(peer, at(1'000'000)));
  for (int i = 0; i < 3; ++i) limiter->on_failure(peer, at(1'000'000));
  EXPECT_FALSE(limiter->may_attempt(peer, at(1'000'000)));

  auto with_defaults = AdmissionFailureLimiter::with_defaults();
  // The default burst is 64: after 63 failures one token remains, and the next failure takes it.
  for (int i = 0; i < 63; ++i) with_defaults->on_failure(peer, at(0));
  EXPECT_TRUE(with_defaults->may_attempt(peer, at(0)));
  with_defaults->on_failure(peer, at(0));
  EXPECT_FALSE(with_defaults->may_attempt(peer, at(0)));
}

TEST(AdmissionFailureLimiter, AFullTableEvictsTheLeastRecentlySeenPeer) {
  auto limiter = AdmissionFailureLimiter::try_new({2, 1, 1}).value();
  limiter->on_failure(1, at(0));
  limiter->on_failure(2, at(1));
  EXPECT_FALSE(limiter->may_attempt(1, at(0)));  // seen again at 0, still the oldest
  limiter->on_failure(3, at(2));
  EXPECT_EQ(limiter->tracked_peers(), 2u);
  // Asked at 0, the instant of its failure, so no refill can explain the answer; peers 2 and 3 are
  // likewise asked at their own failure instants, and still being refused shows they were kept.
  EXPECT_TRUE(limiter->may_attempt(1, at(0)));  // evicted: untracked again
  EXPECT_FALSE(limiter->may_attempt(2, at(1)));
  EXPECT_FALSE(limiter->may_attempt(3, at(2)));
}

}  // namespace
}  // namespace vyx::mesh::org::admission_replay_test
