#include <gtest/gtest.h>

#include <thread>

#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;

class ManyNodes : public testing::NodeTest {};

// Fifty started nodes on loopback, each sending one datagram to the next, then stopped and
// dropped: the process keeps no thread and no descriptor of theirs.
TEST_F(ManyNodes, FiftyNodesStartAndStopLeavingNoThreadOrDescriptor) {
  constexpr int kNodes = 50;
  // One node first, so that the runtime's own threads and descriptors (its reactor and timer
  // descriptors come with the first socket and timer) are all there before the count.
  {
    auto warm = make();
    ASSERT_EQ(start_arc(*warm), StartOutcome::kStarted);
    shutdown(*warm);
  }
  const std::size_t threads = testing::thread_count();
  // The count once it holds still: a descriptor an earlier test left closing goes first.
  std::size_t fds = testing::fd_count();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(25ms);
    const std::size_t now = testing::fd_count();
    if (now == fds) break;
    fds = now;
  }
  {
    std::vector<std::shared_ptr<MeshNode>> nodes;
    for (int i = 0; i < kNodes; ++i) {
      nodes.push_back(make());
      ASSERT_TRUE(nodes.back());
      ASSERT_EQ(start_arc(*nodes.back()), StartOutcome::kStarted);
    }
    // Each node holds at least its socket (the count is a floor: a descriptor of the warm node's
    // runtime may close meanwhile).
    EXPECT_GE(testing::fd_count(), fds + kNodes);
    const std::array<std::uint8_t, 1> ping{0};
    for (int i = 0; i < kNodes; ++i) {
      const auto& to = nodes[(i + 1) % kNodes]->local_address();
      ASSERT_TRUE(node_access::transport(*nodes[i]).socket().try_send_to(ping, to));
    }
    // At least one: a loopback port is shared with every other program on the machine, and a
    // node elsewhere may still be sending to the one that held this port before.
    for (const auto& n : nodes) {
      EXPECT_TRUE(testing::eventually([&] { return n->stats().datagrams_received >= 1; }))
          << n->stats().datagrams_received << " datagrams at " << n->local_address().to_string();
    }
    for (const auto& n : nodes) shutdown(*n);
  }
  // At most as many as before: a descriptor an earlier test left closing may go meanwhile.
  EXPECT_TRUE(testing::eventually([&] { return testing::fd_count() <= fds; }, 3000ms))
      << testing::fd_count() << " descriptors, " << fds << " before";
  EXPECT_EQ(testing::thread_count(), threads);
}

}  // namespace
}  // namespace vyx::mesh::node
