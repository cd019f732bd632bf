/*
 * Answers repeated membership requests from a bounded memory, holds the channel configurations,
 * and ends subscriptions whose token chain no longer verifies. The sweep loop and direct eviction
 * go through one helper, so the access guard, the roster and the retained chains lose a
 * subscription together. The sweep works on handles taken when it is spawned, so a registry
 * installed later does not reach it.
 */
#include "mesh/node/internal/channels/channels.h"

#include "mesh/node/internal/lifecycle/periodic.h"

namespace vyx::mesh::node::channels {

std::optional<Bytes> MembershipAnswers::answer(std::uint64_t peer, std::uint64_t nonce, Clock::time_point now,
                                               const std::function<std::optional<Bytes>()>& decide) {
  std::lock_guard lock(mutex_);
  // Expiry runs before the lookup, so an answer exactly 30 seconds old is dropped and its request
  // decided anew. Reaching 4096 entries drops the front one even if it is young, which leaves room
  // for the insertion below.
  while (!order_.empty() && (order_.size() >= kMaxMembershipAnswers ||
                             (order_.front().first <= now && now - order_.front().first >= kMembershipAnswerLife))) {
    answers_.erase(order_.front().second);
    order_.pop_front();
  }
  const std::pair key{peer, nonce};
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  // Runs with the mutex held, so the callback must not call back into this object: the mutex is
  // not recursive.
  auto bytes = decide();
  // An empty result is not remembered, so the same nonce is decided again next time. Both
  // containers gain the key together, which lets expiry erase by the queue's front.
  if (bytes) {
    answers_.emplace(key, *bytes);
    order_.emplace_back(now, key);
  }
  return bytes;
}

std::size_t MembershipAnswers::size() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

namespace {

void evict_subscription(channel::AuthGuard& guard, channel::SubscriberRoster& roster, RetainedChains& retained,
                        std::uint64_t peer, const channel::ChannelId& channel, std::uint64_t hash) {
  guard.revoke_channel(peer, channel.name());
  roster.remove(channel, peer);
  // The hash must be the channel's own, as the chain is filed under it even when it was verified
  // against a queue group's hash.
  retained.erase(std::pair{peer, hash});
}

}  // namespace

void ChannelState::evict(std::uint64_t peer, const channel::ChannelId& channel, std::uint64_t hash) const {
  evict_subscription(*auth_guard_, *roster_, *retained_chains_, peer, channel, hash);
}

bool ChannelState::configs_installed() const {
  std::shared_lock lock(configs_mutex_);
  return configs_.registry != nullptr;
}

void ChannelState::install_configs(std::shared_ptr<channel::ChannelConfigRegistry> registry,
                                   subnet::SubnetId own_subnet) {
  // Built before the lock is taken, so readers wait only for two pointer assignments; it also
  // needs the registry before that is moved from below.
  auto gateway = std::make_shared<subnet::SubnetGateway>(registry, own_subnet);
  std::unique_lock lock(configs_mutex_);
  configs_.registry = std::move(registry);
  configs_.gateway = std::move(gateway);
}

ChannelConfigs ChannelState::installed() const {
  std::shared_lock lock(configs_mutex_);
  return configs_;
}

std::optional<SubscriptionDecision> ChannelState::decide_unconfigured(const MeshNodeConfig& config) const {
  if (configs_installed()) return std::nullopt;
  if (config.permissive_channels && config.unconfigured_channel_policy <= 1) return SubscriptionDecision{true, 0};
  return SubscriptionDecision{false, 0};
}

rt::JoinHandle<void> ChannelState::spawn_token_sweep(Duration interval, std::shared_ptr<PeerEntityIds> peer_entity_ids) {
  TokenSweepInputs in{interval,     roster_,     auth_guard_, retained_chains_, std::move(peer_entity_ids),
                      token_cache_, installed().registry, token_sweeps_};
  return tasks_.spawn(token_sweep_loop(std::move(in), tasks_.signal()));
}

std::size_t sweep_tokens(const TokenSweepInputs& in) {
  if (!in.token_cache || !in.registry) return 0;
  // The peers are copied out first, so no shard of that table stays locked during signature checks
  // and evictions. A peer added meanwhile may have to wait for the next sweep.
  std::vector<std::pair<std::uint64_t, identity::EntityId>> peers;
  in.peer_entity_ids->for_each_shard([&](const auto& m) {
    for (const auto& [id, entity] : m) peers.emplace_back(id, entity);
  });
  std::size_t evicted = 0;
  for (const auto& [peer, entity] : peers) {
    for (const auto& ch : in.roster->channels_of(peer)) {
      std::optional<channel::ChannelConfig> config;
      if (auto ref = in.registry->get_by_name(ch.name().str())) config = *ref;
      // A channel that has no configuration, or does not enforce tokens, keeps its subscribers
      // whatever chain they hold.
      if (!config || !config->token_enforced()) continue;
      const auto key = std::pair{peer, ch.hash()};
      // A missing entry or a null chain counts as not holding, so a subscriber without a retained
      // chain is evicted.
      const bool holds = in.retained->read(key, [&](const RetainedChain* rc) {
        return rc && rc->chain &&
               rc->chain
                   ->verify_inner(identity::TokenScope::SUBSCRIBE, rc->channel_hash, entity, config->token_roots,
                                  *in.token_cache->revocations(), in.token_cache->clock_skew(), true)
                   .has_value();
      });
      if (holds) continue;
      // Evicting erases the key just read, so it happens only after that read has returned and
      // released its shard.
      evict_subscription(*in.auth_guard, *in.roster, *in.retained, peer, ch, key.second);
      ++evicted;
    }
  }
  return evicted;
}

rt::awaitable<void> token_sweep_loop(TokenSweepInputs in, rt::StopSignal stop) {
  auto cycle = [in] {
    (void)sweep_tokens(in);
    // Counts finished cycles, including those that returned at once for lack of a cache or
    // registry.
    in.sweeps->fetch_add(1, std::memory_order_relaxed);
  };
  co_await lifecycle::run_every(in.interval, std::move(stop), std::move(cycle));
}

}  // namespace vyx::mesh::node::channels
