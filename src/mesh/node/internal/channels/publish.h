// Publishing on channels. The fan-out resolves the channel's configuration, checks that this
// node may publish (the publish ACL), asks the roster for the recipients, drops those the
// channel's subnet visibility excludes or that are no longer authorised (evicting the ones
// whose token chain stopped verifying), and delivers the events to each remaining recipient
// in one packet of its own; the caller's failure mode folds the outcomes into a report.
//
// Per-peer delivery puts the events for one peer on the wire: one sealed packet on a stream
// of the peer's session, charged against the stream's credit, to the next hop of the
// routing table or else the peer's address. A packet of a reliable stream is kept for
// resend. The bus-batch path (send_to_peer) splits a batch into as many packets as it needs;
// on a fire-and-forget stream it takes no credit, on a reliable one its packets go as a
// reliable publish's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bus/error.h"
#include "bus/event.h"
#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/channel/channel_name.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/streams/silence.h"
#include "mesh/node/publish_types.h"
#include "transport/routing_table.h"
#include "transport/send_cut.h"
#include "transport/shared_bytes.h"
#include "transport/socket.h"

namespace vyx::mesh::node::channels {

inline constexpr std::uint32_t PUBLISH_STREAM_WINDOW = 65536;
inline constexpr std::uint64_t kPublishStreamBit = 0x0001000000000000ull;
inline constexpr std::size_t kMaxInflightPermits = 0x1FFFFFFFFFFFFFFFull;
inline constexpr std::string_view kPieceCreditStalled =
    "stream credit stalled: receiver granted no credit within the send budget";
// How long a send in pieces waits for credit without any piece leaving before it gives up.
inline constexpr std::chrono::seconds kPieceStall{30};
// The pieces of an event are numbered and sized for one session: a session that replaced it
// (the peer restarted under its identity) would take the rest as part of a message of its own.
inline constexpr std::string_view kSessionReplacedInPieces =
    "the peer's session was replaced while an event was in pieces";

// The subscriber's node reset the stream an event was going out on in pieces (it shut down, or
// gave up the stream): the pieces that left are gone with the stream, and the rest would start
// a stream of its own that the subscriber takes for another.
inline constexpr std::string_view kStreamClosedInPieces =
    "publish: the subscriber closed the stream while its event was in pieces";
// The owner of an event in pieces cut its send short (SendCut): the rest of its pieces never
// leave.
inline constexpr std::string_view kSendCut = "publish: the event's send was cut short while it was in pieces";
// How long the room of a message cut short stays held once the peer has acknowledged the
// pieces that left: the peer's assembly time-out (PieceAssembly::Limits), and the second in
// which its expiry runs.
inline constexpr std::chrono::seconds kCutRoomHeld{32};

// The stream of every peer session that carries a channel's publishes.
constexpr std::uint64_t publish_stream_id(std::uint64_t channel_hash) noexcept {
  return channel_hash | kPublishStreamBit;
}

// What per-peer delivery uses of the node; plain handles, so that sends outlive no node part.
struct DeliveryTables {
  intake::PeerTables peers;
  transport::VyxSocket socket;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::uint64_t origin_hash = 0;
  std::shared_ptr<rt::Notify> retransmit_wake;
  // The channels part's task group, where a packet waits for room in the socket.
  std::optional<rt::TaskGroupRef> tasks;
  // What peers announce: an event past one packet goes in pieces only to a peer that takes them.
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  // Whether this node sends pieces at all (the node's `large_event_pieces`).
  bool send_pieces = true;
  // When a subscriber passes for silent: a publish refused or waiting for its credit (the rest
  // of an event in pieces too) then ends so, as a stream send does (zero bound: never; the
  // stall budget holds).
  streams::PeerSilence silence;
};

// Whether the peer announced that it takes events in pieces.
bool peer_takes_pieces(const DeliveryTables& t, std::uint64_t node_id);

// For a send refused or waiting for the credit of a stream to `node_id`: the peer passing for
// silent by `t.silence` (its process stopped or killed, its path gone), as the lost-peer error
// of streams::silent_peer_text; nothing while it is heard from (it only holds its credit back),
// or without a session.
std::optional<NodeError> silent_receiver(const DeliveryTables& t, std::uint64_t node_id);

// One packet of `events` to `node_id` on `stream_id` (opened on first use with the given
// reliability, a 65,536-byte window and weight 1). Refused without sending: "publish: stream
// 0x.. closed", "publish: stream 0x.. backpressured", and events that cannot share one packet
// ("publish: N bytes of events exceed the 8108-byte payload of one packet"); "publish send
// failed: ..." refunds the credit. One event past one packet goes in pieces to a peer that
// takes them, each piece a packet charged against the stream's credit. A reliable one first
// takes its room in the session's PieceSendBudget, as a stream send does, waiting for it (at
// most kPieceStall without progress of the messages ahead, then "stream pieces stalled: ...").
// Once the first piece has left, the send waits for credit and window room for the rest (at
// most kPieceStall without progress, then "stream credit stalled: ..."; ended once the subscriber
// passes for silent by `t.silence`, with streams::silent_peer_text; ended at once by a
// new session to the peer, kSessionReplacedInPieces, by the subscriber's reset of the stream,
// kStreamClosedInPieces, and by the node's shutdown, "MeshNode has been shut down"). Larger than MAX_MESSAGE_SIZE, or
// toward a peer that does not take pieces, it is refused as above. A `cut` (SendCut) that
// fires while an event is in pieces ends its send before the next piece (kSendCut); the room
// its first piece took stays held until the peer's assembly has let the message go.
rt::awaitable<TryPublishOutcome> try_publish_to_peer(DeliveryTables t, Events events, std::uint64_t node_id,
                                                     std::uint64_t channel_hint, std::uint64_t stream_id,
                                                     std::uint8_t reliability,
                                                     std::shared_ptr<const transport::SendCut> cut = {});
// The same on the calling thread without waiting: a socket without room for the packet leaves
// it to a task of `t.tasks` that waits for room, and Sent is reported then (a failure of that
// later send is not reported). Of an event in pieces, those with credit and window room leave
// from the calling thread and the rest, in order, from such a task (all of them when a
// reliable event finds no room in the session's PieceSendBudget). Such a task keeps `hold`
// until its last packet has left (a caller's turn on the stream, so that no later send of the
// stream overtakes them); otherwise it is let go on return. A single packet sealed for the
// peer calls `let_go` (when given) before the socket send: what the caller holds to keep the
// stream's other senders waiting, let go once the packet's sequence and place are taken.
// `cut` as for try_publish_to_peer.
TryPublishOutcome try_publish_to_peer_now(DeliveryTables t, Events events, std::uint64_t node_id,
                                          std::uint64_t channel_hint, std::uint64_t stream_id,
                                          std::uint8_t reliability, std::shared_ptr<void> hold = {},
                                          const std::function<void()>& let_go = {},
                                          std::shared_ptr<const transport::SendCut> cut = {});
// How long publish_to_peer waits for credit that a frame found short before anything of it left.
inline constexpr std::chrono::milliseconds kFirstCreditWait{1000};

// try_publish_to_peer with no session as "publish: no session for subscriber 0x..". Refused
// for credit before anything left, it waits for the member's grant (at most kFirstCreditWait,
// asking for it again when none comes) and tries again; past that it is refused as
// backpressured. A member that passes for silent ends it at the refusal or wait that finds
// it, with the lost-peer error of silent_receiver.
rt::awaitable<std::expected<void, NodeError>> publish_to_peer(DeliveryTables t, Events events, std::uint64_t node_id,
                                                              std::uint64_t channel_hint, std::uint64_t stream_id,
                                                              std::uint8_t reliability);
// publish_to_peer on the calling thread without waiting (try_publish_to_peer_now): refused
// for credit by a member that passes for silent, it says so (silent_receiver).
std::expected<void, NodeError> publish_to_peer_now(DeliveryTables t, Events events, std::uint64_t node_id,
                                                   std::uint64_t channel_hint, std::uint64_t stream_id,
                                                   std::uint8_t reliability);
// A bus batch to the peer of `addr` (resolved through addr_to_node), on the stream whose id
// is the batch's shard id, in as many packets as it needs, to the peer's own address; an event
// past one packet goes in pieces to a peer that takes them. Events over 8,104 bytes toward any
// other peer, and over 8 MiB toward any, are refused before anything is sent
// (sends::payload_too_large). On a reliable stream each packet is
// charged against the stream's credit and held for resend: the first is refused without
// sending when the credit or the windows have no room ("publish: stream 0x.. backpressured"),
// the rest wait for room as the pieces of a publish do (then "stream credit stalled: ..."),
// and an event in pieces waits for its room in the session's PieceSendBudget as a publish's does.
rt::awaitable<std::expected<void, NodeError>> send_to_peer(DeliveryTables t, transport::SocketAddress addr,
                                                           bus::SharedBatch batch);
rt::awaitable<std::expected<void, NodeError>> send_to_peer_node(DeliveryTables t, std::uint64_t node_id,
                                                                bus::SharedBatch batch);

// The per-peer charge of a list of events: 84 + the sum of (4 + length), capped at u32.
std::uint32_t packet_charge(const Events& events) noexcept;

}  // namespace vyx::mesh::node::channels
