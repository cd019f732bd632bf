// The subprotocols of session packets and their dispatch: the one table of subprotocol ids the
// node understands, the context every intake handler receives, and the registration point of
// each id. A packet that opened under its session and passed the replay check is handed, by
// the header's 16-bit subprotocol id, to the handler registered for that id; an id outside the
// table, or one without a handler, is dropped.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/intake/handshake_guard.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/peers.h"
#include "transport/failure.h"
#include "transport/header.h"
#include "transport/noise.h"
#include "transport/pieces.h"
#include "transport/routing_table.h"
#include "transport/session.h"
#include "transport/socket.h"

namespace vyx::mesh::node::intake {

struct ProtocolIntakes;

// Every subprotocol id a session packet may carry. Grouped by the high byte: 0x0B.. the stream
// window family, 0x0C.. announcements and sensing, 0x0D.. NAT traversal.
inline constexpr std::uint16_t SUBPROTOCOL_EVENTS = 0x0000;
inline constexpr std::uint16_t SUBPROTOCOL_MIGRATION = 0x0500;
inline constexpr std::uint16_t SUBPROTOCOL_CHANNEL_MEMBERSHIP = 0x0A00;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_GRANT = 0x0B00;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_NACK = 0x0B01;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_RESET = 0x0B02;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_ACK_RANGES = 0x0B03;
inline constexpr std::uint16_t SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT = 0x0C00;
inline constexpr std::uint16_t SUBPROTOCOL_ROUTE_WITHDRAWAL = 0x0C01;
inline constexpr std::uint16_t SUBPROTOCOL_SENSING = 0x0C02;
inline constexpr std::uint16_t SUBPROTOCOL_SENSING_ATTESTATION = 0x0C03;
inline constexpr std::uint16_t SUBPROTOCOL_SCOPED_ANNOUNCEMENT = 0x0C04;
inline constexpr std::uint16_t SUBPROTOCOL_REFLEX = 0x0D00;
inline constexpr std::uint16_t SUBPROTOCOL_RENDEZVOUS = 0x0D01;
inline constexpr std::uint16_t SUBPROTOCOL_REPLICATION = 0x0E00;
inline constexpr std::uint16_t SUBPROTOCOL_FOLD = 0x1000;
inline constexpr std::uint16_t SUBPROTOCOL_BLOB_TRANSFER = 0x1100;
// The stream window family as a whole (0x0B00 to 0x0B03).
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_WINDOW = 0x0B00;

inline constexpr std::array<std::uint16_t, 17> kSubprotocolIds = {
    SUBPROTOCOL_EVENTS,          SUBPROTOCOL_MIGRATION,           SUBPROTOCOL_CHANNEL_MEMBERSHIP,
    SUBPROTOCOL_STREAM_GRANT,    SUBPROTOCOL_STREAM_NACK,         SUBPROTOCOL_STREAM_RESET,
    SUBPROTOCOL_STREAM_ACK_RANGES, SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, SUBPROTOCOL_ROUTE_WITHDRAWAL,
    SUBPROTOCOL_SENSING,         SUBPROTOCOL_SENSING_ATTESTATION, SUBPROTOCOL_SCOPED_ANNOUNCEMENT,
    SUBPROTOCOL_REFLEX,          SUBPROTOCOL_RENDEZVOUS,          SUBPROTOCOL_REPLICATION,
    SUBPROTOCOL_FOLD,            SUBPROTOCOL_BLOB_TRANSFER};

// The position of an id in kSubprotocolIds; nothing for an id the node does not handle.
std::optional<std::size_t> subprotocol_index(std::uint16_t id) noexcept;

// Whether a stream id is one the node's subprotocol sends use (each subprotocol's id is its
// stream's id); stream 0, shared with application events, is not.
constexpr bool is_node_subprotocol_stream(std::uint64_t stream_id) noexcept {
  if (stream_id == SUBPROTOCOL_EVENTS || stream_id > 0xffff) return false;
  for (const std::uint16_t id : kSubprotocolIds) {
    if (id == stream_id) return true;
  }
  return false;
}

// The shared handles to the node tables that datagram intake uses, built once by
// MeshNode::start and owned by the receive task. Every field is a handle (or a copied value):
// the context outlives nothing it points to. Intake handlers that need more of the node add
// the handle here and fill it in MeshNode::dispatch_context.
struct DispatchCtx {
  std::uint64_t local_node_id = 0;
  // The node's configuration as it was at start.
  std::shared_ptr<const MeshNodeConfig> config;
  Key32 psk{};
  std::shared_ptr<const transport::StaticKeypair> static_keypair;
  // The ephemeral key of the next answer to a routed first message (absent: drawn per answer).
  std::shared_ptr<transport::EphemeralStock> ephemerals;
  transport::VyxSocket socket;
  PeerTables peers;
  std::shared_ptr<PeerInstaller> installer;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<fold::ProximityGraph> proximity_graph;
  std::shared_ptr<fold::ProximityFeed> proximity_feed;
  std::shared_ptr<InboundQueues> inbound;
  std::shared_ptr<AuthFailures> auth_failures;
  // What the sessions' gathering of messages in pieces may hold together.
  std::shared_ptr<transport::PieceBudget> piece_budget;
  // Counts session packets the replay check refused as older than its window (absent: none).
  std::shared_ptr<std::atomic<std::uint64_t>> packets_too_old;
  // Waiters that intake completes.
  std::shared_ptr<connect::HandshakeReplies> pending_handshakes;
  // First messages direct accepts answered: one that comes again is answered again.
  std::shared_ptr<const connect::AnsweredHandshakes> answered_handshakes;
  std::shared_ptr<connect::KeepaliveWaiters> keepalive_waiters;
  std::shared_ptr<connect::PendingRoutedHandshakes> pending_routed_handshakes;
  // What routed first messages from strangers may cost (handshake_guard.h).
  std::shared_ptr<HandshakeGuard> handshake_guard = std::make_shared<HandshakeGuard>();
  // Whether the node's signed announcement is out (RoutedOrigin::announced).
  std::function<bool()> announced;
  std::shared_ptr<const class DispatchTable> table;
  // NAT traversal (reflex and rendezvous intake) and relaying.
  std::shared_ptr<const connect::TraversalHandles> traversal;
  std::shared_ptr<const struct RelayHandles> relay;
  // The channel, stream, announcement, sensing, fold, blob and org-scope intakes.
  std::shared_ptr<const ProtocolIntakes> protocols;
  // Where log replication messages go, as the storage hooks have it installed.
  std::shared_ptr<hooks::HookSlot<hooks::ReplicationInboundRouter>> replication_router;
  // Where a handler's answer that has to wait (a routed handshake's reply) runs: the intake
  // part's task group. None: such answers are not given.
  std::optional<rt::TaskGroupRef> tasks;
  // Run by the receive loop whenever it has handled everything that had arrived, before it
  // waits for more (absent: nothing runs).
  std::function<rt::awaitable<void>()> after_batch;
  // Whether after_batch has anything to do. The receive thread, which runs the hook as a task
  // of its own, skips it when this says no (absent: the hook always runs).
  std::function<bool()> after_batch_due;
  // Whether the hook should run within a batch, before its end (absent: every few datagrams).
  std::function<bool()> after_batch_pressing;
  // The same work done at once on the receive thread, with no task of its own (absent: the
  // receive thread runs after_batch as a task it drives itself). Given the runtime, for any
  // part that has to wait, and whether what may be held back a moment stays (the receive
  // thread's flushes within and at the end of its batches) or goes too.
  std::function<void(const rt::Handle&, bool hold)> after_batch_now;
  // Whether after_batch_now holds anything back, and whether some of it has waited long
  // enough to go: looked at by the receive thread whenever it finds nothing more to receive,
  // which sends all of it before it sleeps (absent: nothing is held).
  std::function<bool()> after_batch_held;
  std::function<bool()> after_batch_held_due;
  // Run by the receive thread whenever it finds the socket empty, everything that had arrived
  // handled (absent: nothing runs).
  std::function<void()> socket_emptied;
  // Set by the receive paths that run after_batch once they have handled what arrived: the
  // stream grants their packets queue leave with that run, so the grant drainer is not woken
  // for them (a wake-up of another thread for every data packet).
  bool flushes_grants = false;
  // How many of the node's unary calls wait for their response (absent: none is counted).
  std::shared_ptr<const std::atomic<std::uint32_t>> replies_awaited;
  // The node's calls open for answers (a unary call whose response has not come, any streaming
  // call) and how many answers have closed one so far (absent: none is told). A batch whose
  // answers closed every call open at its start sends the grants it held back at once: nothing
  // more of their streams comes before this node's next request.
  struct Calls {
    std::size_t open = 0;
    std::uint64_t answered = 0;
  };
  std::function<Calls()> calls;
};

// One opened session packet as a handler receives it. The plaintext holds the header's
// event_count frames (EventFrame::read_events splits them); the packet's header is intact, its
// payload already taken out.
struct SessionPayload {
  transport::SharedBytes plaintext;
  std::uint64_t sender = 0;
  const transport::ParsedPacket& packet;
  const std::shared_ptr<transport::VyxSession>& session;
  // The session only claims the sender's node id so far (it is staged beside the sender's
  // current one): only the capability announcement reaches a handler from such a session.
  bool staged = false;
  // The receive path sends the grants this packet queues once its batch is handled.
  bool grants_flushed = false;
  // For a piece packet: where it stands in its message.
  transport::PiecePlace piece;
  // The plaintext is the packet's one event itself, without its length in front: it was opened
  // straight into the block of the pull it belongs to (only a blob data stream's packet is).
  bool placed = false;
};

// Runs inline on the receive path (the socket's receive thread, inside the node's runtime
// context, or the receive task when no such thread runs): it must not block. Sends that wait
// are spawned.
using SubprotocolHandler = std::function<void(const DispatchCtx&, const SessionPayload&)>;

// A routed ("RT") or protected-hop ("HR") frame as the receive loop classified it, with the
// address it came from. Runs inline on the receive task like the subprotocol handlers.
using FrameHandler =
    std::function<void(const DispatchCtx&, transport::SharedBytes frame, const transport::SocketAddress& source)>;

// One slot per subprotocol id of the table, and one for each of the two relayed frame kinds.
class DispatchTable {
 public:
  // Registers (or replaces) the handler of an id; false for an id outside the table.
  bool set(std::uint16_t id, SubprotocolHandler handler);
  // The handler of an id; nothing for an unknown or unregistered id.
  const SubprotocolHandler* find(std::uint16_t id) const noexcept;

  // Without a handler such frames are dropped.
  void set_routed(FrameHandler handler) { routed_ = std::move(handler); }
  void set_protected_hop(FrameHandler handler) { protected_hop_ = std::move(handler); }
  const FrameHandler& routed() const noexcept { return routed_; }
  const FrameHandler& protected_hop() const noexcept { return protected_hop_; }

 private:
  std::array<SubprotocolHandler, kSubprotocolIds.size()> slots_;
  FrameHandler routed_;
  FrameHandler protected_hop_;
};

// The node's own handlers, one registration per id, registered into every node's table when
// the node is built. Tests replace single slots before start.
void register_standard_handlers(DispatchTable& table);

// Intake state of the node: the dispatch table (changed only before start), the installer of
// peer sessions, the proximity graph's feed of pingwaves, the per-peer authentication failures
// and the part's task group. Each is a shared handle fixed at construction, handed to the
// receive loop and the intake handlers, and taking its own lock where it has one.
class IntakeState {
 public:
  IntakeState(PeerInstaller peer_installer, std::shared_ptr<fold::ProximityGraph> graph,
              const rt::TaskGroup& node_tasks);

  // The dispatch table as the receive loop reads it.
  std::shared_ptr<const DispatchTable> table() const noexcept { return table_; }
  // The handler of an id; nothing for an unknown or unregistered id.
  const SubprotocolHandler* handler(std::uint16_t id) const noexcept { return table_->find(id); }
  // Registers (or replaces) the handler of an id before start; false for an id outside the
  // table.
  bool set_handler(std::uint16_t id, SubprotocolHandler handler) { return table_->set(id, std::move(handler)); }

  // Where finished handshakes become peer sessions.
  const std::shared_ptr<PeerInstaller>& installer() const noexcept { return installer_; }
  // The proximity graph's feed: pingwaves and established sessions.
  const std::shared_ptr<fold::ProximityFeed>& proximity_feed() const noexcept { return proximity_feed_; }
  // Authentication failures by peer.
  const std::shared_ptr<AuthFailures>& auth_failures() const noexcept { return auth_failures_; }
  // What intake answers with a task of its own (routed handshake replies, blob answers, resent
  // packets): a child of the node's group, stopped with it and waited for by shutdown.
  rt::TaskGroup& tasks() noexcept { return tasks_; }

 private:
  std::shared_ptr<DispatchTable> table_ = std::make_shared<DispatchTable>();
  std::shared_ptr<PeerInstaller> installer_;
  std::shared_ptr<fold::ProximityFeed> proximity_feed_;
  std::shared_ptr<AuthFailures> auth_failures_ = std::make_shared<AuthFailures>();
  rt::TaskGroup tasks_;
};

}  // namespace vyx::mesh::node::intake
