#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mesh/channel/capability_view.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/revocation.h"
#include "mesh/identity/token_chain.h"

namespace vyx::mesh::channel {

// Which peers may subscribe to and receive a channel, as the mesh node applies it.
enum class Visibility : std::uint8_t {
  SubnetLocal = 0,    // "subnet-local": only peers of the local node's own subnet
  ParentVisible = 1,  // "parent-visible": the local subnet and its ancestors
  Exported = 2,       // "exported": peers within a subnet the gateway exports the channel to
  Global = 3,         // "global": every peer
};
std::string_view to_text(Visibility v) noexcept;
std::optional<Visibility> visibility_from_text(std::string_view text) noexcept;

// Who may join a queue group of the channel.
enum class QueueGroupPolicy : std::uint8_t {
  Open = 0,           // judged like a plain subscription
  Closed = 1,         // every queue-group join is refused
  TokenRequired = 2,  // a chain bound to the queue-group hash, and subscribe_caps
};

// How one channel (or, for vRPC reply channels, one name prefix) is served: visibility,
// capability filters, token enforcement and queue-group policy. A value type: copies share
// the immutable name and filters and duplicate the root list.
struct ChannelConfig {
  ChannelId name;
  Visibility visibility = Visibility::Global;
  bool reliable = false;    // carried for streams; no check consults it
  std::uint8_t priority = 0;  // carried; no check consults it
  // Demands a chain from subscribers (and from the local publisher). With no roots every
  // authorisation fails closed.
  bool require_token = false;
  // Issuers that may root a presented chain; a non-empty list turns enforcement on by itself.
  std::vector<identity::EntityId> token_roots;
  // Packets per second admitted for publishes on the channel (see PublishRateGate).
  std::optional<std::uint32_t> max_rate_pps;
  std::shared_ptr<const CapabilityFilter> publish_caps;
  std::shared_ptr<const CapabilityFilter> subscribe_caps;
  QueueGroupPolicy queue_group_policy = QueueGroupPolicy::Open;
  // Only on the reply-prefix configuration of a vRPC service: a subscriber is admitted only
  // when the name after the matched prefix is its own origin hash in 16 hex digits.
  bool require_origin_suffix = false;

  // The default configuration every registration path starts from.
  explicit ChannelConfig(ChannelId id) : name(std::move(id)) {}

  bool token_enforced() const noexcept { return require_token || !token_roots.empty(); }

  // A plain subscription: the subscribe filter, then (when enforced) the chain for SUBSCRIBE
  // on `channel_hash`, ending at `subscriber`, rooted at token_roots, signatures verified.
  // Any verification error is false; the reason is not reported.
  bool can_subscribe(const CapabilitySetView& caps, const identity::EntityId& subscriber,
                     std::uint64_t channel_hash, const identity::TokenChain* chain,
                     const identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                     identity::UnixSecondsFn now = identity::system_unix_secs) const;

  // A queue-group join under queue_group_policy; under TokenRequired the chain must be bound
  // to queue_group_hash(channel, group). subscribe_caps is not examined here.
  bool can_join_queue_group(const identity::EntityId& subscriber, std::string_view channel,
                            std::string_view group, const identity::TokenChain* chain,
                            const identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                            identity::UnixSecondsFn now = identity::system_unix_secs) const;
};

// The origin-suffix rule of reply channels: `channel` starts with `matched_prefix` and the
// rest is exactly the subscriber's origin hash as 16 lowercase hex digits. An unknown
// subscriber (no entity id) or no matched prefix is refused.
bool origin_suffix_matches(std::string_view channel, const std::optional<std::string>& matched_prefix,
                           const identity::EntityId* subscriber);

}  // namespace vyx::mesh::channel
