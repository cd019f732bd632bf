// Hole punching through a coordinator that holds sessions with both ends. The coordinator
// checks a requester's PunchRequest, charges its budget and introduces both ends with one
// common start time; each end then sends "PH" keepalives to the other's public address for
// the punch window, and the end that receives the other's keepalive reports it back through
// the coordinator as a PunchAck. Rendezvous messages travel as single events of subprotocol
// 0x0D01 on stream 0x0D01 of the existing sessions; keepalives are raw datagrams on the node
// socket. Everything that waits or sends runs in spawned tasks; the entry points are called
// from the receive loop and return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "bus/error.h"
#include "core/bytes.h"
#include "mesh/node/internal/connect/nat.h"
#include "transport/traversal/rendezvous.h"

namespace vyx::mesh::node::connect {

// When the keepalives of a punch go out, from the sender's start: d, d + 100 ms, d + 250 ms,
// then one every period while less than the window has passed since the start.
std::vector<std::chrono::milliseconds> keepalive_offsets(std::chrono::milliseconds d, const PunchTimings& timings);
// The wait before the first keepalive: until fire_at_ms (0 when it has passed), at most the window.
std::chrono::milliseconds fire_wait(std::uint64_t fire_at_ms, std::uint64_t now_ms, std::chrono::milliseconds window) noexcept;
// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t unix_ms_now() noexcept;

// Seals one event of `subprotocol` on stream `subprotocol` of the session and sends it to
// `to`. The send's outcome is returned; callers from intake ignore it.
rt::awaitable<std::expected<void, bus::AdapterError>> send_on_session(transport::VyxSocket socket,
                                                                     std::shared_ptr<transport::VyxSession> session,
                                                                     transport::SocketAddress to,
                                                                     std::uint16_t subprotocol, Bytes event);
// One event sent over the session of the node that addr_to_node names for `address`:
// "unknown peer" when no node is there, "no session" when it has none (connection errors).
rt::awaitable<std::expected<void, bus::AdapterError>> send_subprotocol(const TraversalHandles& h,
                                                                      transport::SocketAddress address,
                                                                      std::uint16_t subprotocol, Bytes event);

// The coordinator's answer to a punch request from `requester`, a connected peer: a refusal
// (budget 1, unknown target reflex 2, target not connected 3, stated address mismatch 4) or
// one introduction to each end with the same fire time. Silence for an unknown requester.
void handle_punch_request(const TraversalHandles& h, const transport::PunchRequest& request, std::uint64_t requester);

// Whether to punch for an introduction this node did not ask for, coming from `coordinator`.
// The target address must be vouched for by the introduced peer itself: its announced
// reflexive address must carry the introduction's IP address; an introduction for a peer
// whose reflexive address is not known is refused. Then the coordinator's budget is charged
// and an in-flight slot taken.
struct IntroductionAdmission {
  bool permitted = false;
  TrainSlot slot;
};
IntroductionAdmission unsolicited_introduce_permitted(const TraversalHandles& h,
                                                      const transport::PunchIntroduce& intro,
                                                      std::uint64_t coordinator);

// Registers the keepalive waiter for the introduced address and spawns the keepalive sender
// and the observer, which reports a received keepalive to the coordinator. Returns at once.
void schedule_punch(const TraversalHandles& h, std::uint64_t coordinator, const transport::PunchIntroduce& intro,
                    TrainSlot slot);

// The coordinator's relay of a PunchAck for another node: only acknowledgements that their
// author (`from_peer`) sent, and only to a connected peer.
void forward_punch_ack(const TraversalHandles& h, const transport::PunchAck& ack, std::uint64_t from_peer);

}  // namespace vyx::mesh::node::connect
