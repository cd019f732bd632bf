/*
 * Tests who receives a publish on a channel. Plain members all get it, while each queue group
 * sends it to one member, chosen by a cursor that moves on with every dispatch. A peer has at most
 * one membership per channel, so adding it in another mode moves it. Groups and channels vanish
 * when their last member leaves, and the final test checks these rules under concurrent changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mesh/channel/roster.h"

namespace vyx::mesh::channel {
namespace {

ChannelId id(const std::string& s) { return ChannelId(*ChannelName::create(s)); }
// Used where the order of recipients is not part of what is checked.
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}
bool has_duplicates(const std::vector<std::uint64_t>& v) {
  const auto s = sorted(v);
  return std::adjacent_find(s.begin(), s.end()) != s.end();
}
bool contains(const std::vector<std::uint64_t>& v, std::uint64_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

TEST(SubscriberRoster, PlainMembersAndEmptyChannels) {
  SubscriberRoster roster;
  const ChannelId ch = id("news");
  EXPECT_TRUE(roster.dispatch_recipients(ch).empty());
  roster.add_with_mode(ch, 1, SubscribeMode::plain());
  roster.add_with_mode(ch, 1, SubscribeMode::plain());
  roster.add_with_mode(ch, 2, SubscribeMode::plain());
  EXPECT_EQ(sorted(roster.dispatch_recipients(ch)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(roster.is_subscribed(1, ch));
  // Peer 1 was added twice but counts once, so one remove below is enough and the second changes
  // nothing.
  EXPECT_EQ(roster.channels_for_peer_count(1), 1u);
  roster.remove(ch, 1);
  roster.remove(ch, 1);
  roster.remove(ch, 2);
  EXPECT_FALSE(roster.has_channel(ch));
  EXPECT_FALSE(roster.is_subscribed(1, ch));
  EXPECT_EQ(roster.channels_for_peer_count(1), 0u);
}

TEST(SubscriberRoster, QueueGroupRoundRobinAndRotationAfterLeave) {
  SubscriberRoster roster;
  const ChannelId ch = id("jobs");
  for (std::uint64_t p : {10, 20, 30}) roster.add_with_mode(ch, p, SubscribeMode::group("g"));
  std::vector<std::uint64_t> picks;
  for (int i = 0; i < 7; ++i) picks.push_back(roster.dispatch_recipients(ch).at(0));
  // The cursor runs from 0 to 6 over three members, and its value modulo 3 picks the member.
  EXPECT_EQ(picks, (std::vector<std::uint64_t>{10, 20, 30, 10, 20, 30, 10}));

  // 20 leaves: the last member takes its place, [10, 30], and the cursor (now 7) keeps counting.
  roster.remove(ch, 20);
  picks.clear();
  for (int i = 0; i < 4; ++i) picks.push_back(roster.dispatch_recipients(ch).at(0));
  // Cursor 7 modulo 2 is 1, which picks 30, then 8 picks 10, and so on.
  EXPECT_EQ(picks, (std::vector<std::uint64_t>{30, 10, 30, 10}));
}

TEST(SubscriberRoster, ModeChangesKeepOneMembershipPerChannel) {
  SubscriberRoster roster;
  const ChannelId ch = id("jobs");
  roster.add_with_mode(ch, 1, SubscribeMode::plain());
  roster.add_with_mode(ch, 1, SubscribeMode::group("g"));
  // Joining the group took peer 1 out of the plain members; otherwise it would be listed twice.
  EXPECT_EQ(roster.dispatch_recipients(ch), std::vector<std::uint64_t>{1});
  roster.add_with_mode(ch, 2, SubscribeMode::group("g"));
  // 1 moves to "h": "g" keeps only 2, "h" holds 1; every publish reaches both groups once.
  roster.add_with_mode(ch, 1, SubscribeMode::group("h"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sorted(roster.dispatch_recipients(ch)), (std::vector<std::uint64_t>{1, 2}));
  // 2 leaves "g", which empties and disappears; a new join starts a fresh group at cursor 0.
  roster.add_with_mode(ch, 2, SubscribeMode::plain());
  roster.add_with_mode(ch, 3, SubscribeMode::group("g"));
  roster.add_with_mode(ch, 4, SubscribeMode::group("g"));
  const auto first = roster.dispatch_recipients(ch);
  // The old "g" had been dispatched five times. Had its cursor survived, 5 modulo 2 would pick
  // index 1, which is peer 4. A new group starts at index 0, which is peer 3.
  EXPECT_TRUE(contains(first, 3));
  EXPECT_FALSE(contains(first, 4));
  EXPECT_EQ(roster.channels_for_peer_count(1), 1u);
}

TEST(SubscriberRoster, LargeResultsStayFreeOfDuplicates) {
  // Past 32 recipients the duplicate test switches from a scan to a hash set.
  SubscriberRoster roster;
  const ChannelId ch = id("big");
  for (std::uint64_t p = 0; p < 40; ++p) roster.add_with_mode(ch, p, SubscribeMode::plain());
  // The remainder by 5 spreads 40 peers over five groups of eight, so each publish reaches 40
  // plain members plus 5 picks, 45 in all.
  for (std::uint64_t p = 40; p < 80; ++p) roster.add_with_mode(ch, p, SubscribeMode::group("g" + std::to_string(p % 5)));
  for (int i = 0; i < 10; ++i) {
    const auto r = roster.dispatch_recipients(ch);
    EXPECT_EQ(r.size(), 45u);
    EXPECT_FALSE(has_duplicates(r));
  }
}

TEST(SubscriberRoster, RemovePeer) {
  SubscriberRoster roster;
  EXPECT_TRUE(roster.remove_peer(5).empty());
  const ChannelId a = id("a"), b = id("b"), c = id("c");
  roster.add_with_mode(a, 5, SubscribeMode::plain());
  roster.add_with_mode(b, 5, SubscribeMode::group("g"));
  roster.add_with_mode(c, 5, SubscribeMode::plain());
  roster.add_with_mode(c, 6, SubscribeMode::plain());
  auto gone = roster.remove_peer(5);
  // The returned list covers plain and group memberships alike. Channel c outlives the call
  // because peer 6 is still in it.
  EXPECT_EQ(gone.size(), 3u);
  EXPECT_FALSE(roster.has_channel(a));
  EXPECT_FALSE(roster.has_channel(b));
  EXPECT_TRUE(roster.has_channel(c));
  EXPECT_EQ(roster.dispatch_recipients(c), std::vector<std::uint64_t>{6});
  EXPECT_FALSE(roster.is_subscribed(5, c));
  EXPECT_EQ(roster.channels_for_peer_count(5), 0u);
}

TEST(SubscriberRoster, ConcurrentChurnKeepsInvariants) {
  SubscriberRoster roster;
  const ChannelId ch = id("churn");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread has seven peers of its own, 0 to 6, 10 to 16 and so on, so no two threads
        // change the same peer, though they all share the channel and its groups.
        const std::uint64_t peer = static_cast<std::uint64_t>(t * 10 + i % 7);
        // The value cycles through all four results as i grows; 3 changes nothing and leaves just
        // the dispatch.
        const int op = (i * 7 + t) % 4;
        if (op == 0) roster.add_with_mode(ch, peer, SubscribeMode::plain());
        if (op == 1) roster.add_with_mode(ch, peer, SubscribeMode::group(i % 2 ? "x" : "y"));
        if (op == 2) roster.remove(ch, peer);
        const auto r = roster.dispatch_recipients(ch);
        // Records the failure without leaving the lambda, so the thread finishes its rounds.
        if (has_duplicates(r)) ADD_FAILURE() << "duplicate recipient";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    // Removing all 28 possible peers must empty the channel whatever state the threads left, and
    // peers already gone do no harm.
    for (int k = 0; k < 7; ++k) roster.remove(ch, static_cast<std::uint64_t>(t * 10 + k));
  }
  EXPECT_FALSE(roster.has_channel(ch));
}

}  // namespace
}  // namespace vyx::mesh::channel
