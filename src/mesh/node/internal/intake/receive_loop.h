// The node's receive loop: every datagram that reaches a started node's socket is taken in
// here, classified by its length and first bytes and handled inline before the next one:
// pingwaves go to the proximity graph (and are flooded on), keepalives and handshake replies
// to their waiters, heartbeats to the failure detector, session packets to their session and
// subprotocol, routed and protected-hop frames to the relay. The socket is read by the
// transport's batched receive thread, which sleeps in poll(2) until a datagram arrives or the
// loop stops: nothing here waits on a timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/rt/task_group.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "transport/batched_io.h"
#include "transport/socket.h"

namespace vyx::mesh::node::intake {

struct IntakeCounters {
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> receive_errors{0};
};

// What became of one datagram (for tests and the benchmark; the loop itself ignores it).
enum class DatagramOutcome : std::uint8_t {
  kDropped,
  kPingwave,          // admitted into the proximity graph
  kKeepalive,         // completed a waiter
  kHandshakeReply,    // completed a waiting connect, or answered a first message again
  kHeartbeat,         // verified and reported
  kSessionPacket,     // handed to process_local_packet (whatever it then decided)
  kRouted,            // handed to the relay
  kProtectedHop,      // handed to the relay
};

// Classifies one datagram and hands it to its owner. Never fails; every rejection is a silent
// drop.
DatagramOutcome dispatch_packet(const DispatchCtx& ctx, transport::Datagram datagram);

// The peer (current or staged session) a session packet belongs to: the address's peer when
// its current session carries the id, else whichever peer holds that session id.
struct SessionPeer {
  std::uint64_t node_id = 0;
  std::shared_ptr<transport::VyxSession> session;
  bool staged = false;
};
std::optional<SessionPeer> find_session_peer(const DispatchCtx& ctx, const transport::SocketAddress& source,
                                             std::uint64_t session_id);

// A heartbeat on the peer's session, come straight from `source` or inside a routed frame
// through the relay at `source`: once its tag checks and its counter passes the replay window
// it refreshes the session's activity and the peer's failure-detector record (of this session,
// at `source`). A staged session's heartbeats keep nothing alive: it is not the peer's session
// yet. False when it was dropped.
bool take_heartbeat(const DispatchCtx& ctx, const transport::ParsedPacket& packet, const SessionPeer& peer,
                    const transport::SocketAddress& source);

// The task body start spawns: the batched receive thread on the context's socket, then the
// loop below (on the socket's own asynchronous receive when no thread can be started).
rt::awaitable<void> spawn_receive_loop(DispatchCtx ctx, std::shared_ptr<IntakeCounters> counters, rt::StopSignal stop);

// Reads datagrams from `receiver` until the stop (or until the receiver ends, when the socket
// is closed) and dispatches each.
rt::awaitable<void> receive_loop(DispatchCtx ctx, std::unique_ptr<transport::BatchedPacketReceiver> receiver,
                                 std::shared_ptr<IntakeCounters> counters, rt::StopSignal stop);

// The proximity graph's view of the node's sessions: a peer's address while it is a direct
// peer.
std::shared_ptr<const fold::AuthenticatedSessions> direct_sessions(PeerTables tables);

}  // namespace vyx::mesh::node::intake
