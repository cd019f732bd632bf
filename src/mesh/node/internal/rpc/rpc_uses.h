// What the rpc part uses of the node's other parts, handed over when the node is built: the
// node's identity, the peer tables whose sessions and identities the calls and the admission
// of callers read, the failure generations (liveness) a reply subscription is checked
// against, the channel configurations (channels) a service's defaults are installed in, the
// local services and folds (announce) a service enters and a call picks its target from, the
// subnet exports and gateway state (discovery's subnets) and the node authority with its
// admission guards (org) that protected services are admitted against, the runtime
// (lifecycle) a service runs on when its caller runs on none, and the part's own tables.
//
// The exchanges that need the node itself go through functions the node sets here once it is
// built, each called only while the node lives. The node owns its channel sends: the plain
// handles a send to a peer takes, the publish path, and the subscribe of a reply channel at
// its publisher. Announce owns the announcements: a served service indexes the node's own
// entry and announces it, and a reply subscribe refused for want of authorization claims a
// corrective announcement and makes it. What a call or a service starts holds this record
// shared through the node, and so keeps the node while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "core/rt/runtime.h"
#include "mesh/node/announce_result.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/node_error.h"
#include "mesh/node/publish_types.h"
#include "mesh/node/units.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::identity {
class EntityKeypair;
}
namespace vyx::mesh::channel {
class ChannelName;
}
namespace vyx::mesh::node::intake {
class PeerTables;
}
namespace vyx::mesh::node::liveness {
class LivenessState;
}
namespace vyx::mesh::node::channels {
class ChannelState;
struct DeliveryTables;
}  // namespace vyx::mesh::node::channels
namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::discovery {
class SubnetState;
}
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::lifecycle {
class Lifecycle;
}

namespace vyx::mesh::node::rpc_tables {

class RpcTables;

struct RpcUses {
  std::uint64_t node_id = 0;
  const std::shared_ptr<const identity::EntityKeypair>& identity;
  const intake::PeerTables& peers;
  const liveness::LivenessState& liveness;
  const channels::ChannelState& channels;
  const announce::AnnounceState& announce;
  const discovery::SubnetState& subnets;
  const org_state::OrgState& org;
  const lifecycle::Lifecycle& lifecycle;
  RpcTables& rpc;

  // Set by the node: what a send to a peer takes, built afresh for each send.
  std::function<channels::DeliveryTables()> delivery_tables;
  // Set by the node: the subscribers of `channel` that a publish on it sends to, after the
  // publish's checks (its ACL, each subscriber's visibility and authorisation), in its order;
  // or the publish's refusal.
  std::function<std::expected<std::vector<std::uint64_t>, NodeError>(const channel::ChannelId& channel)>
      publish_recipients;
  // Set by the node: subscribes this node to `channel` at `publisher`, with the publisher's
  // answer.
  std::function<rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>>(std::uint64_t publisher,
                                                                                     channel::ChannelName channel)>
      subscribe;
  // Set by the node, announce's: indexes every local service in the node's own fold at once.
  std::function<void()> index_local_services;
  // Set by the node, announce's: an announcement from the node's baseline with this lifetime.
  std::function<rt::awaitable<announce::AnnounceResult>(Duration ttl)> announce_from_baseline;
  // Set by the node, announce's: whether one corrective announcement toward `peer` may go,
  // and the forced one after a granted claim.
  std::function<bool(std::uint64_t peer)> claim_corrective_announce;
  std::function<rt::awaitable<announce::AnnounceResult>(std::uint64_t peer)> reannounce_for_authorization;
  // Set by the node, announce's: gives back the claim taken by `claim_corrective_announce`.
  std::function<void(std::uint64_t peer)> release_corrective_announce;
  // Set by the node, announce's: when the node has broadcast no announcement yet, its
  // announcement (composed now when it has none) sent to `peer` alone (true); false, sending
  // nothing, otherwise.
  std::function<rt::awaitable<bool>(std::uint64_t peer)> announce_first;
};

}  // namespace vyx::mesh::node::rpc_tables
