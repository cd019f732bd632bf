/*
 * Checks the limits a handshake guard sets on admissions, on answered sessions not yet heard from
 * and on answers kept for repeats. Time is passed in as `t0` plus an offset, so refill and expiry
 * are tested exactly and without sleeping. The order of calls matters within a test, since each
 * call spends or displaces what later ones count on.
 */
#include <gtest/gtest.h>

#include "mesh/node/internal/intake/handshake_guard.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using intake::AnsweredRouted;
using intake::HandshakeGuard;
using intake::HandshakeGuardSettings;
using transport::SocketAddress;

// Makes all its tries at the single instant `at`, so nothing refills between them and the result
// is what the buckets held at that moment.
int admitted(HandshakeGuard& g, const SocketAddress& from, int tries, HandshakeGuard::Clock::time_point at) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += g.admit(from, at) ? 1 : 0;
  return n;
}

TEST(HandshakeGuard, OneHostIsLimitedWhateverItsPortsAndOthersStillGetIn) {
  HandshakeGuardSettings s;
  // Far above the 123 tries made in this test, so that only the host limits can refuse.
  s.node_rate = 1000;
  s.node_burst = 1000;
  s.host_rate = 10;
  s.host_burst = 5;
  HandshakeGuard g(s);
  const auto t0 = HandshakeGuard::Clock::now();
  int flood = 0;
  // If the port were part of the key, each of these 100 tries would find a full bucket of its own
  // and pass.
  for (std::uint16_t port = 1000; port < 1100; ++port) flood += g.admit(SocketAddress::v4(0x7f000001, port), t0) ? 1 : 0;
  EXPECT_EQ(flood, 5);
  EXPECT_EQ(admitted(g, SocketAddress::v4(0x7f000002, 9), 3, t0), 3);
  // The bucket fills at its rate, up to its burst.
  EXPECT_EQ(admitted(g, SocketAddress::v4(0x7f000001, 1), 10, t0 + 300ms), 3);
  // The 3 regained by 300 ms are spent; the next 9.7 s at 10 a second would bring 97, cut to the
  // burst of 5.
  EXPECT_EQ(admitted(g, SocketAddress::v4(0x7f000001, 1), 10, t0 + 10s), 5);
}

TEST(HandshakeGuard, TheNodeLimitBoundsManyHostsAndAHostOverItsOwnSpendsNone) {
  HandshakeGuardSettings s;
  s.node_rate = 100;
  s.node_burst = 20;
  s.host_rate = 1;
  s.host_burst = 1;
  s.hosts = 8;  // more hosts than tracked: the node's bucket still holds
  HandshakeGuard g(s);
  const auto t0 = HandshakeGuard::Clock::now();
  // A host past its bucket takes nothing from the node's.
  EXPECT_EQ(admitted(g, SocketAddress::v4(0x0a000001, 1), 50, t0), 1);
  int many = 0;
  // Each address is new and has its own token, so a refusal here comes from the node's bucket.
  for (std::uint32_t h = 0; h < 200; ++h) many += g.admit(SocketAddress::v4(0x0b000000 + h, 1), t0) ? 1 : 0;
  // The burst of 20 less the one admission above; had the 49 refused tries been charged too, none
  // would be left.
  EXPECT_EQ(many, 19);
  EXPECT_LE(g.host_count(), 8u);
  // 100 ms at 100 a second gives the emptied node bucket 10 more.
  EXPECT_EQ(admitted(g, SocketAddress::v4(0x0c000001, 1), 1, t0 + 100ms), 1);
}

TEST(HandshakeGuard, PastItsSizeTheOldestUnheardAreUndoneAndHeardOnesKept) {
  HandshakeGuardSettings s;
  s.unheard = 3;
  HandshakeGuard g(s);
  auto heard = [](const AnsweredRouted& a) { return a.node_id % 2 == 0; };
  std::vector<std::uint64_t> undone;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    for (const auto& a : g.answered(AnsweredRouted{id, id * 10, 0, {}, false}, heard)) {
      EXPECT_EQ(a.session_id, a.node_id * 10);
      undone.push_back(a.node_id);
    }
  }
  // With room for 3, entry 4 pushes out 1, 6 pushes out 3 and 8 pushes out 5; the heard 2 and 4
  // leave without being returned.
  EXPECT_EQ(undone, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(g.unheard_count(), 3u);
}

}  // namespace
// An answer is given again only for the very same first message, while it is kept; past the
// list's size the oldest goes first.
TEST(HandshakeGuard, AnAnswerIsKeptForTheSameFirstMessageOnlyAndForAWhile) {
  HandshakeGuardSettings s;
  s.unheard = 2;
  HandshakeGuard g(s);
  const auto t0 = HandshakeGuard::Clock::now();
  const auto hop = SocketAddress::v4(0x0a000001, 7000), elsewhere = SocketAddress::v4(0x0a000002, 7000);
  const Bytes first(56, 1), other(56, 2), answer{7, 7};
  g.keep_answer(1, first, hop, intake::KeptAnswer{10, 100, answer}, t0);
  // Each of these three lookups changes just one part of what was kept: the bytes, the number,
  // then the address.
  EXPECT_FALSE(g.kept_answer(1, other, hop, t0 + 1s));
  EXPECT_FALSE(g.kept_answer(2, first, hop, t0 + 1s));
  EXPECT_FALSE(g.kept_answer(1, first, elsewhere, t0 + 1s));
  const auto kept = g.kept_answer(1, first, hop, t0 + 1s);
  // Must stop the test on failure, as the next lines dereference `kept`.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->node_id, 10u);
  EXPECT_EQ(kept->session_id, 100u);
  EXPECT_EQ(kept->frame, answer);
  EXPECT_FALSE(g.kept_answer(1, first, hop, t0 + HandshakeGuard::kAnswerKept + 1s));
  g.keep_answer(2, other, hop, intake::KeptAnswer{20, 200, answer}, t0 + 1s);
  g.keep_answer(3, other, hop, intake::KeptAnswer{30, 300, answer}, t0 + 2s);
  EXPECT_FALSE(g.kept_answer(1, first, hop, t0 + 3s));
  EXPECT_TRUE(g.kept_answer(2, other, hop, t0 + 3s));
  EXPECT_TRUE(g.kept_answer(3, other, hop, t0 + 3s));
}

TEST(HandshakeGuard, ReplayedCopiesGetNoMoreAnswersThanAnInitiatorsOwnResends) {
  HandshakeGuard g;
  const auto t0 = HandshakeGuard::Clock::now();
  const auto hop = SocketAddress::v4(0x0a000001, 7000);
  const Bytes first(56, 1), answer{7, 7};
  g.keep_answer(1, first, hop, intake::KeptAnswer{10, 100, answer}, t0);
  int answered = 0;
  // Makes 500 lookups, one every 10 ms, all for one kept answer.
  for (auto t = t0; t < t0 + 5s; t += 10ms) answered += g.kept_answer(1, first, hop, t) ? 1 : 0;
  EXPECT_EQ(answered, HandshakeGuard::kAnswersAgain);
  // An initiator's own resends, 0.5 s, 1.5 s and 3.5 s in, each get the answer.
  HandshakeGuard h;
  // Needs a fresh guard, because the loop above used up the repeats `g` allows.
  h.keep_answer(1, first, hop, intake::KeptAnswer{10, 100, answer}, t0);
  for (const auto at : {500ms, 1500ms, 3500ms}) EXPECT_TRUE(h.kept_answer(1, first, hop, t0 + at)) << at.count();
}

}  // namespace vyx::mesh::node
