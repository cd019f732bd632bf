// Peers' capability announcements (subprotocol 0x0C00) into this node: decoded, checked in a
// fixed order, bound to the identity of a directly announcing peer, relayed one hop further
// with a hop limit and split horizon, cleaned and folded. This is the node's one inbound path:
// the packet intake hands every opened 0x0C00 packet here. Runs inline on the receive task; a
// rejected event is dropped silently and leaves the node's state as it was. Relays run as
// tasks of their own, one per relayed announcement.
//
// Routes toward a relayed origin are learned only from what this node authenticated itself:
// the session the announcement arrived on, for a signed announcement, with a fixed metric.
// The hop count is not signed, so it never sets a metric. Unsigned announcements (accepted
// only when require_signed_capabilities is off) are folded, but never relayed and never teach
// a route.
//
// A session that only claims its peer's node id (staged beside the peer's current one) carries
// nothing but the proof of that id: a fresh signed announcement of the node, sent by the node
// itself, which makes the session the peer's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/capability/announcement.h"
#include "mesh/capability/capability_set.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/leader_fold.h"
#include "mesh/node/units.h"
#include "mesh/subnet/subnet_policy.h"
#include "transport/failure.h"
#include "transport/mono_clock.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node::announce {

struct AnnounceUses;

inline constexpr std::size_t kMaxAllowListEntries = 64;
inline constexpr std::uint8_t kRelayHopLimit = 15;
inline constexpr std::size_t kMaxBlobHeatTags = 256;
// A relayed origin lies at least one relay beyond the peer that handed its announcement on.
inline constexpr std::uint16_t kLearnedRouteMetric = 3;
// A relayed copy waits up to this long before it goes out, the wait drawn from the node, the
// origin and the version: neighbours that took the version in at about the same time do not
// all send it on at once, and a copy that came from a peer meanwhile spares that peer the relay.
inline constexpr std::chrono::milliseconds kRelayHoldMax{50};
// The metadata entry that names, in 64 lowercase hex digits, the Noise static key of the
// announcing node's process: a node draws it when it is built, so an announcement naming
// another key than a session's is a later (or earlier) process's under the same identity.
// Nodes that do not know the entry carry it on unchanged (the signature covers it).
inline constexpr std::string_view kProcessKeyMetadata = "vyx.transport.static_key@1";

// The process key an announcement names; nothing when it names none or not in that form.
std::optional<Key32> process_key_of(const capability::CapabilityAnnouncement& ann);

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
  kUnproved,  // on a staged session: not a fresh signed announcement of its node by itself
  kIdentityConflict,
};

// The handles the inbound path works with, taken from the part's record once (the packet intake
// builds them when the node starts). Every field is a handle or a copied value.
struct InboundCtx {
  transport::VyxSocket socket;
  std::uint64_t local_node_id = 0;
  bool require_signed = true;
  bool sensing_enabled = false;
  intake::PeerTables peers;
  std::shared_ptr<intake::PeerInstaller> installer;
  // A staged session that an announcement proves gets its live record here.
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  // (origin, version, direct) -> when first accepted; the capability clean-up ages it out.
  std::shared_ptr<AnnounceSeen> seen;
  // The peers known to hold each version: what the relay skips.
  std::shared_ptr<AnnounceHolders> holders;
  // The identities of the origins of signed relayed announcements.
  std::shared_ptr<RelayedEntities> relayed_entities;
  // The process key behind each node's folded direct announcement.
  std::shared_ptr<FoldedProcesses> folded_processes;
  // Reservations waiting for their publisher's identity, taken once it arrives here.
  std::shared_ptr<HeldReservations> held_reservations;
  // Announcements on staged sessions that proved nothing yet, held for the current session's failure.
  std::shared_ptr<HeldProofs> held_proofs;
  // The clock the clean-up ages `seen` by (the announce state's, which tests may set).
  std::shared_ptr<const transport::MonoClock> clock;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy;
  std::shared_ptr<liveness::AckRangeCache> ack_range_cache;
  std::shared_ptr<org_state::StoreSlot> revocation_store;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> capability_changed;
  // Sensing leadership follows the fold: reconciled right after each fold ingest.
  sensing::LeaderFoldHandles sensing_leader;
  // The announce part's task group, where relay passes run.
  std::optional<rt::TaskGroupRef> tasks;
  // Whether a peer takes events in pieces: a relayed announcement past one packet goes only to
  // those that do.
  std::function<bool(std::uint64_t peer)> takes_pieces;
  // The numbers this node's events past one packet were cut under, per peer: a relayed
  // announcement's copies share them.
  std::shared_ptr<intake::PieceCopies> piece_copies;
  // Called for a peer whose direct announcement says it takes pieces: this node's own
  // announcement, when past one packet, could not reach it before.
  std::function<void(std::uint64_t peer)> on_pieces_peer;
  // Called once an announcement proved the session of a new process of the peer (one started
  // again under the same identity), which replaced the old process's: what that one held for
  // this node goes with it (liveness::handle_peer_new_incarnation).
  std::function<void(std::uint64_t peer)> on_new_process;
};

InboundCtx inbound_ctx(const AnnounceUses& uses);

// Records that `node` pushed its announcement `version` to `peer`; false when it had already.
bool note_pieces_push(std::uint64_t node, std::uint64_t peer, std::uint64_t version);

// Where one event came from: the peer whose session carried it and, from the packet intake,
// that session and whether it is staged.
struct Arrival {
  std::uint64_t sender = 0;
  const transport::VyxSession* session = nullptr;
  bool staged = false;
};

// An opened 0x0C00 packet: its events one after another, in packet order.
void handle_capability_announcement(const InboundCtx& ctx, const intake::IntakePacket& packet);
void handle_capability_announcement(const AnnounceUses& uses, const intake::IntakePacket& packet);
// One event.
InboundVerdict handle_one_announcement(const InboundCtx& ctx, ByteView event, const Arrival& arrival);
// A packet other than an announcement came on the staged session `session` of `sender`: the
// announcement held for it is taken again once the sender's current session has been declared
// failed (HeldProofs).
void retry_held_proof(const InboundCtx& ctx, std::uint64_t sender, const transport::VyxSession& session);
InboundVerdict handle_one_announcement(const AnnounceUses& uses, ByteView event, std::uint64_t sender);

enum class BindingOutcome : std::uint8_t { kCommitted, kUnchanged, kConflict };
// Under the session-routing lock, binds `node_id` to `entity` (and the entity's origin hash to
// `node_id` when it has none); a new binding republishes the node's session routing.
BindingOutcome commit_peer_binding(const intake::PeerTables& peers, std::uint64_t node_id,
                                   const identity::EntityId& entity);

// Keeps a heat tag only when a causal tag of the same set vouches for its key; keeps at most
// 256 blob heat tags.
void filter_unauthorized_heat_tags(capability::TagSet& tags);

// Spawns the relay of `copy` (its hop count already raised) to every connected peer but
// `sender` and the origin, skipping the next hop toward the origin, the suppressed addresses
// and the peers known to hold the version by as few relays as the copy when it sends, after
// its hold; returns at once.
void forward_capability_announcement(const InboundCtx& ctx, const capability::CapabilityAnnouncement& copy,
                                     std::uint64_t sender);

// Applies `ann` to `fold` with its owner projection, under the floors of the store installed
// in `revocation_store` (if any) at the moment of the projection.
void ingest_with_owner_projection(fold::CapabilityFoldHandle& fold,
                                  const std::shared_ptr<org_state::StoreSlot>& revocation_store,
                                  const capability::CapabilityAnnouncement& ann, bool signed_);

}  // namespace vyx::mesh::node::announce
