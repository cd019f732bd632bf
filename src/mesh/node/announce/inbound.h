// Peers' capability announcements (subprotocol 0x0C00) into this node: decoded, checked in a
// fixed order, bound to the identity of a directly announcing peer, relayed one hop further
// with a hop limit and split horizon, cleaned and folded. Runs inline on the receive task; a
// rejected event is dropped silently and leaves the node's state as it was.
//
// Routes toward a relayed origin are learned only from what this node authenticated itself:
// the session the announcement arrived on, for a signed announcement, with a fixed metric.
// The hop count is not signed, so it never sets a metric. Unsigned announcements (accepted
// only when require_signed_capabilities is off) are folded, but never relayed and never teach
// a route.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "mesh/capability/capability_set.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/config.h"
#include "mesh/node/intake/peers.h"
#include "mesh/node/intake/protocol_common.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::announce {

inline constexpr std::size_t kMaxAllowListEntries = 64;
inline constexpr std::uint8_t kRelayHopLimit = 15;
inline constexpr std::size_t kMaxBlobHeatTags = 256;
// A relayed origin lies at least one relay beyond the peer that handed its announcement on.
inline constexpr std::uint16_t kLearnedRouteMetric = 3;

// What became of one inbound announcement, the rejections in the order they are checked.
enum class InboundVerdict : std::uint8_t {
  kAccepted,
  kRelayedAgain,  // a relayed copy seen before, now with a lower hop count: relayed, not folded
  kUndecodable,
  kOversizedAllowList,
  kImpostor,
  kOwnEcho,
  kDuplicate,
  kUnsigned,
  kBadSignature,
  kIdMismatch,
  kIdentityConflict,
};

// What packet intake calls for each opened 0x0C00 packet: its events one after another.
void handle_capability_announcement(MeshNode& node, const intake::IntakePacket& packet);
// One event from `sender`.
InboundVerdict handle_one_announcement(MeshNode& node, ByteView event, std::uint64_t sender);

enum class BindingOutcome : std::uint8_t { kCommitted, kUnchanged, kConflict };
// Binds `node_id` to `entity` (and the entity's origin hash to `node_id` when it has none).
BindingOutcome commit_peer_binding(const intake::PeerTables& peers, std::uint64_t node_id,
                                   const identity::EntityId& entity);

// Keeps a heat tag only when a causal tag of the same set vouches for its key; keeps at most
// 256 blob heat tags.
void filter_unauthorized_heat_tags(capability::TagSet& tags);

// Sends `bytes` to every connected peer but `sender`, skipping the next hop toward `origin`.
void forward_capability_announcement(MeshNode& node, ByteView bytes, std::uint64_t origin, std::uint64_t sender);

}  // namespace vyx::mesh::node::announce
