/*
 * Drives the membership and event subprotocols between two paired nodes with hand-built packets,
 * then checks the outcome at both ends: the ack at the requester, the roster and the polled events
 * at the receiver.
 */
#include <gtest/gtest.h>

#include "mesh/channel/membership.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/protocols.h"
#include "mesh/node/membership_requests.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::loopback_config;

class Protocols : public testing::IntakeTest {};

// Two started nodes on loopback: a subscription request travels to its node, is decided and
// answered there, and the answer completes the requester's waiter; events reach the bus.
TEST_F(Protocols, ASubscriptionIsAnsweredAcrossRealNodesAndEventsReachTheBus) {
  auto config = loopback_config();
  config.permissive_channels = true;
  auto a = make();
  auto b = make(config);
  pair(*a, *b);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  auto [tx, rx] = rt::oneshot<channels::MembershipAck>();
  // Registered before the request is sent, so that even the fastest ack finds its waiter; the key
  // 5 must equal the 5 carried in the Subscribe below.
  node_access::channels(*a).membership_ack_waiters()->write(
      5, [&](auto& m) { m.emplace(5, std::pair{b->node_id(), std::move(tx)}); });
  channel::Subscribe s{*channel::ChannelName::create("news"), 5, std::nullopt, std::nullopt};
  send(*a, *b, packet(*a, *b, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, {*channel::encode(s)}));
  auto got = rt::block_on(runtime, rt::timeout(2s, rx.recv()));
  // The outer check fails on the 2 s timeout, the inner one when the channel yields no ack.
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->admitted);
  EXPECT_TRUE(node_access::channels(*b).roster()->is_subscribed(a->node_id(), channel::ChannelId(s.channel)));

  send(*a, *b, packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{1}, Bytes{2}}, 6));
  std::vector<core::StoredEvent> events;
  ASSERT_TRUE(eventually([&] {
    // Polls add up across tries, since the two events may come in separate ones; the shard is
    // looked up with the same 6 the packet was sent with.
    for (auto& e : poll(*b, node_access::inbound(*b).shard_for(6), 10).events) events.push_back(std::move(e));
    return events.size() == 2;
  }));
  EXPECT_EQ(events[1].raw, (Bytes{2}));
  shutdown(*a);
  shutdown(*b);
}

}  // namespace
}  // namespace vyx::mesh::node
