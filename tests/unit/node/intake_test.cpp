#include <gtest/gtest.h>

#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::loopback_config;
using testing::Recorder;

class Intake : public testing::IntakeTest {};

TEST_F(Intake, TwoNodesConnectOnLoopbackAndAPayloadReachesItsHandler) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  Recorder got;
  ASSERT_TRUE(b->intake().table->set(intake::SUBPROTOCOL_FOLD, got.handler()));
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  // Each side knows the other as a direct peer with one session.
  const auto sa = a->peers().session_of(b->node_id());
  const auto sb = b->peers().session_of(a->node_id());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->session_id(), sb->session_id());

  const auto p = packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{1, 2, 3}, Bytes{4}});
  send(*a, *b, p);
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
  const auto r = got.seen().front();
  EXPECT_EQ(r.sender, a->node_id());
  EXPECT_EQ(r.session_id, sb->session_id());
  EXPECT_EQ(r.frames, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  EXPECT_FALSE(r.staged);
  shutdown(*a);
  shutdown(*b);
}

}  // namespace
}  // namespace vyx::mesh::node
