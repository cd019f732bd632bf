/*
 * Checks how a `ChannelState` decides subscriptions before and after a channel configuration
 * registry is installed, over combinations of the permissive flag and the unconfigured-channel
 * policy.
 */
#include <gtest/gtest.h>

#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/membership_requests.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

// Mended: with no channel configuration installed every subscription was admitted.
TEST(NodeSubscriptionPolicy, WithoutChannelConfigurationsOnlyAPermissiveHostAdmits) {
  struct Case {
    bool permissive;
    std::uint8_t policy;
    channels::SubscriptionDecision expected;
  };
  // Policy 2 refuses even on a permissive host; without the flag, all three policies refuse.
  const Case cases[] = {
      {false, 0, {false, 0}}, {false, 1, {false, 0}}, {false, 2, {false, 0}},
      {true, 0, {true, 0}},   {true, 1, {true, 0}},   {true, 2, {false, 0}},
  };
  // Runtime, task group and state are built in this order because each uses the one before, and
  // they are destroyed in reverse.
  auto runtime = *rt::Runtime::create({.worker_threads = 1});
  rt::TaskGroup node_tasks(runtime.handle());
  channels::ChannelState state(node_tasks);
  for (const auto& c : cases) {
    auto config = testing::loopback_config();
    config.permissive_channels = c.permissive;
    config.unconfigured_channel_policy = c.policy;
    EXPECT_EQ(state.decide_unconfigured(config), c.expected) << c.permissive << " " << int(c.policy);
  }
  // Installed configurations decide for themselves.
  state.install_configs(std::make_shared<channel::ChannelConfigRegistry>(), subnet::SubnetId{});
  auto config = testing::loopback_config();
  // An empty result, unlike the refusals above: even an empty registry takes the decision away
  // from this function.
  EXPECT_FALSE(state.decide_unconfigured(config));
}

}  // namespace
}  // namespace vyx::mesh::node
