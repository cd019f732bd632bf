/*
 * Settles channel subscriptions while no configuration registry is installed, and runs a periodic
 * sweep loop that counts its rounds until the stop signal.
 */
#include "mesh/node/channels/channels.h"

#include "mesh/node/lifecycle/periodic.h"

namespace vyx::mesh::node::channels {

bool ChannelState::configs_installed() const {
  std::shared_lock lock(configs_mutex);
  return configs.registry != nullptr;
}

// An empty result means a registry is installed and the decision lies with the caller.
std::optional<SubscriptionDecision> ChannelState::decide_unconfigured(const MeshNodeConfig& config) const {
  if (configs_installed()) return std::nullopt;
  // Both settings must agree: a policy of 2 or more refuses even when permissive_channels is on.
  if (config.permissive_channels && config.unconfigured_channel_policy <= 1) return SubscriptionDecision{true, 0};
  return SubscriptionDecision{false, 0};
}

rt::awaitable<void> token_sweep_loop(Duration interval, std::shared_ptr<core::ShardedMap<
                                         std::pair<std::uint64_t, std::uint64_t>, RetainedChain, PairHash>> retained,
                                     std::shared_ptr<std::atomic<std::uint64_t>> sweeps, rt::StopSignal stop) {
  auto cycle = [retained, sweeps] {
    // Re-verifying each chain against the roster and the guard is the channel layer's.
    (void)retained;
    // Relaxed order suffices for a bare count; it publishes no other data.
    sweeps->fetch_add(1, std::memory_order_relaxed);
  };
  co_await lifecycle::run_every(interval, std::move(stop), std::move(cycle));
}

}  // namespace vyx::mesh::node::channels
