/*
 * Checks the two conversions a frontend makes before a call: a millisecond count into a
 * steady-clock deadline, and its options into the node's call record. The current time is passed
 * in, so results can be compared exactly without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "frontend/rpc_options.h"

namespace vyx::frontend {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RpcDeadline, CountsFromNowAndSaturatesAtTheClocksEnd) {
  const auto now = Clock::now();
  EXPECT_EQ(rpc_deadline_in(0, now), now);
  EXPECT_EQ(rpc_deadline_in(250, now), now + 250ms);
  // Every count is a deadline: one past the clock's range is its last instant, not a wrap.
  EXPECT_EQ(rpc_deadline_in(std::numeric_limits<std::uint64_t>::max(), now), Clock::time_point::max());
  // Whole milliseconds left before the clock's end, rounded down. If 10.4 ms were left, room would
  // be 10: a count of 10 already gives the clock's last instant, while 9 is still added exactly.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  EXPECT_EQ(rpc_deadline_in(static_cast<std::uint64_t>(room), now), Clock::time_point::max());
  EXPECT_EQ(rpc_deadline_in(static_cast<std::uint64_t>(room) - 1, now), now + std::chrono::milliseconds(room - 1));
}

TEST(RpcCallOptions, BecomeTheNodesCallRecordWithItsOtherDefaults) {
  RpcCallOptions o;
  // A fixed instant is enough, since the conversion copies the deadline and does not compare it
  // with the current time.
  o.deadline = Clock::time_point{} + 5s;
  o.stream_window_initial = 7;
  o.request_window_initial = 9;
  o.headers = {{"b", {1}}, {"a", {2}}, {"b", {3}}};
  o.cancel_token = 42;
  const auto c = rpc_call_options(o);
  EXPECT_EQ(c.deadline, o.deadline);
  EXPECT_EQ(c.stream_window_initial, 7u);
  EXPECT_EQ(c.request_window_initial, 9u);
  EXPECT_EQ(c.headers, o.headers);  // order and duplicates kept
  EXPECT_EQ(c.cancel, 42u);
  EXPECT_FALSE(c.trace);
  EXPECT_FALSE(c.org_proof_intent);
  EXPECT_EQ(c.selection_policy, mesh::node::discovery::TargetPolicy::Kind::RoundRobin);
  EXPECT_EQ(c.selection_key, 0u);
  EXPECT_TRUE(c.health_filter);

  // Options left out stay unset: no deadline or window is made up for the caller.
  const auto empty = rpc_call_options({});
  EXPECT_FALSE(empty.deadline);
  EXPECT_FALSE(empty.cancel);
  EXPECT_FALSE(empty.stream_window_initial);
  EXPECT_TRUE(empty.headers.empty());
}

}  // namespace
}  // namespace vyx::frontend
