/*
 * Decides whether a subscriber may join a channel or a queue group, and maps visibility levels to
 * and from text. Both admission checks settle the cheap conditions first and verify the token
 * chain last, against the configured roots. They differ in the hash the chain must carry: the
 * channel's own, or one covering channel and group.
 */
#include "mesh/channel/channel_config.h"

namespace vyx::mesh::channel {

std::string_view to_text(Visibility v) noexcept {
  switch (v) {
    case Visibility::SubnetLocal: return "subnet-local";
    case Visibility::ParentVisible: return "parent-visible";
    case Visibility::Exported: return "exported";
    case Visibility::Global: return "global";
  }
  // Reached only by a value outside the enumerators.
  return "global";
}

std::optional<Visibility> visibility_from_text(std::string_view text) noexcept {
  if (text == "subnet-local") return Visibility::SubnetLocal;
  if (text == "parent-visible") return Visibility::ParentVisible;
  if (text == "exported") return Visibility::Exported;
  if (text == "global") return Visibility::Global;
  return std::nullopt;
}

bool ChannelConfig::can_subscribe(const CapabilitySetView& caps, const identity::EntityId& subscriber,
                                  std::uint64_t channel_hash, const identity::TokenChain* chain,
                                  const identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                                  identity::UnixSecondsFn now) const {
  // Without a filter, any capability set passes this step.
  if (subscribe_caps && !subscribe_caps->matches(caps)) return false;
  if (!token_enforced()) return true;
  // Covers require_token set with an empty root list: no chain can then be accepted.
  if (chain == nullptr || token_roots.empty()) return false;
  return chain
      ->verify_inner(identity::TokenScope::SUBSCRIBE, channel_hash, subscriber, token_roots, revocations, skew,
                     true, now)
      .has_value();
}

bool ChannelConfig::can_join_queue_group(const identity::EntityId& subscriber, std::string_view channel,
                                         std::string_view group, const identity::TokenChain* chain,
                                         const identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                                         identity::UnixSecondsFn now) const {
  switch (queue_group_policy) {
    // Open admits without looking at the chain, even when token_enforced() is true for the
    // channel.
    case QueueGroupPolicy::Open: return true;
    case QueueGroupPolicy::Closed: return false;
    case QueueGroupPolicy::TokenRequired: break;
  }
  if (chain == nullptr || token_roots.empty()) return false;
  return chain
      ->verify_inner(identity::TokenScope::SUBSCRIBE, queue_group_hash(channel, group), subscriber, token_roots,
                     revocations, skew, true, now)
      .has_value();
}

bool origin_suffix_matches(std::string_view channel, const std::optional<std::string>& matched_prefix,
                           const identity::EntityId* subscriber) {
  // The prefix test must come before substr, which throws when the prefix is longer than the
  // channel. With prefix "rpc/", the channel "rpc/0123456789abcdef" leaves "0123456789abcdef" to
  // compare; a channel equal to the prefix leaves an empty rest.
  if (subscriber == nullptr || !matched_prefix || !channel.starts_with(*matched_prefix)) return false;
  return channel.substr(matched_prefix->size()) == identity::origin_hash_hex(identity::origin_hash_of(*subscriber));
}

}  // namespace vyx::mesh::channel
