// Streams from this node to a connected peer: numbered flows of events on the peer's session,
// opened with a reliability mode, a transmit window and a fairness weight. A send packs its
// events greedily into as few packets as the payload limit allows, charges every packet
// against the stream's credit (granted back by the receiver), waits for credit with a bounded
// back-off once part of the call has left, and registers reliable packets for resend. A
// reliable send puts out only as many packets as the stream's windows (unacknowledged packets,
// congestion window) have room for, the rest as acknowledgements make room; a packet whose
// number was taken and that the socket did not take gives the number back, or is held for
// resend when a later number was taken meanwhile, so that no gap is left in the numbering.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bus/error.h"
#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/streams/silence.h"
#include "mesh/node/node_error.h"
#include "mesh/node/stream_result.h"
#include "mesh/node/stream_types.h"
#include "mesh/node/units.h"
#include "transport/fair_scheduler.h"
#include "transport/header.h"
#include "transport/run_sealer.h"
#include "transport/shared_bytes.h"
#include "transport/socket.h"

namespace vyx::mesh::node::streams {

inline constexpr std::size_t MAX_PACKET_PAYLOAD = transport::MAX_PAYLOAD_SIZE;  // 8108
inline constexpr std::uint32_t PACKET_OVERHEAD = transport::HEADER_SIZE + transport::TAG_SIZE;  // 84
inline constexpr std::chrono::milliseconds kInitialBackoff{5};
inline constexpr std::chrono::milliseconds kMaxBackoff{200};
inline constexpr std::chrono::seconds kStallBudget{30};

// The fewest retries of send_with_retry whose back-offs together last at least `span`: a
// caller that must wait for credit as long as its receiver waits for it passes these.
constexpr std::uint64_t retries_lasting(std::chrono::milliseconds span) noexcept {
  std::uint64_t retries = 0;
  std::chrono::milliseconds total{0};
  for (std::chrono::milliseconds backoff = kInitialBackoff; total < span; ++retries) {
    total += backoff;
    backoff = backoff * 2 < kMaxBackoff ? backoff * 2 : kMaxBackoff;
  }
  return retries;
}
// A fire-and-forget packet no grant accounted for within this long is taken as lost, and its
// credit comes back: lost packets and lost grants never stall a stream.
inline constexpr std::chrono::milliseconds kUnresolvedCreditAge{100};

// "stream credit stalled: receiver granted no credit within the send budget"
inline constexpr const char* kCreditStalled = "stream credit stalled: receiver granted no credit within the send budget";
// "stream window stalled: no acknowledgement made room within the send budget"
inline constexpr const char* kWindowStalled = "stream window stalled: no acknowledgement made room within the send budget";

// The node tables a stream operation uses.
struct StreamTables {
  const intake::PeerTables& peers;
  transport::VyxSocket socket;
  std::shared_ptr<transport::FairScheduler> scheduler;
  std::shared_ptr<rt::Notify> retransmit_wake;  // woken when a reliable packet is registered
  std::uint64_t session_stream_limit = 4096;
  std::shared_ptr<transport::RunSealer> sealer;  // seals a run of packets; none: one at a time
  // What peers announce, and whether this node sends pieces at all (its `large_event_pieces`):
  // an event past one packet goes in pieces only to a peer that takes them.
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  bool send_pieces = false;
  // Where the rest of an awaited send runs once part of it has left (none: in the caller).
  std::optional<rt::TaskGroupRef> tasks;
  // When the peer passes for silent: a send refused or waiting for its credit or room is then
  // told so (silent_peer_text) rather than backpressured.
  PeerSilence silence;
};

// Opens (or finds) the stream on the peer's session and registers its scheduler queue under
// (peer, stream) with weight max(weight, 1); over the per-session limit the session is cut
// back. "open_stream: no session for peer 0x.." for a node without a session.
std::expected<Stream, NodeError> open_stream(const StreamTables& t, std::uint64_t peer_node_id, std::uint64_t stream_id,
                                             StreamConfig config);

// Sends the events in order, as few packets as the payload limit allows. A send that would be
// refused for back-pressure, or whose wait for credit, for room in the windows or for the
// receiver's room for messages in pieces finds the peer unheard for longer than
// `t.silence`, ends with StreamError::transport(silent_peer_text(..)) instead, at the
// latest that long after the peer's last packet; a peer that keeps sending (heartbeats,
// acknowledgements) while it holds its credit back leaves the send refused as backpressured,
// or waiting for its own budget. An event past one
// packet goes in pieces, each a packet of its own in the event's place in the stream's order,
// charged and (on a reliable stream) resent as any other, to a peer that takes pieces (up to
// 8 MiB, sends::kMaxPiecedEventSize). Toward any other peer an event over 8,104 bytes, and
// toward any peer one over 8 MiB, is refused before anything is sent (sends::payload_too_large).
// Once part of the call has left, the rest runs as a member of `t.tasks`: a caller cut short
// (a cancelled await) leaves it to go out whole, within its own bounds, rather than leave the
// receiver the first pieces of an event that never completes.
rt::awaitable<StreamResult> send_on_stream(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events);
// The same from a plain thread (never from inside a runtime): what can leave without waiting
// for credit or socket room is sealed and sent on the calling thread; only a call that must
// wait part-way hands the rest to `runtime` and blocks until it is done.
StreamResult send_on_stream_blocking(const rt::Handle& runtime, const StreamTables& t, const Stream& stream,
                                     std::vector<transport::SharedBytes> events);
// Its first half, for a caller that waits its own way: the outcome of a send that ended on the
// calling thread, or the rest of one that must wait, which the caller runs to its end as a
// task driven on its own thread (rt::run_here).
std::variant<StreamResult, rt::awaitable<StreamResult>> start_send_on_stream(const StreamTables& t, const Stream& stream,
                                                                             std::vector<transport::SharedBytes> events);
// Retries the whole list while it is refused for back-pressure: max_retries + 1 attempts, a
// back-off of 5 ms doubling to 200 ms after each refusal.
rt::awaitable<StreamResult> send_with_retry(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events,
                                            std::uint64_t max_retries);

// The largest event a send on a stream to the peer carries (sends::max_event_for).
std::size_t max_event_to(const StreamTables& t, std::uint64_t peer_node_id);

std::optional<StreamStats> stream_stats(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                        std::uint64_t stream_id);

// How long the stream has been idle, on the monotonic clock; nothing when it is not open.
std::optional<std::chrono::nanoseconds> stream_idle(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                                    std::uint64_t stream_id);

// Closes the stream on the peer's session (quarantining its id for grants) and removes its
// scheduler queue. False when the peer has no session.
bool close_stream(const StreamTables& t, std::uint64_t peer_node_id, std::uint64_t stream_id);
// The same for the stream that open_stream handed out, only while the peer's session still has
// it (its epoch): a stream of the same id opened since, on that session or on one that replaced
// it, is left alone. False when the stream is gone.
bool close_stream(const StreamTables& t, const Stream& stream);

// The failure detector's verdict on the peer, for its session `incarnation` (0: whichever it
// has). Declared failed: the session is marked so and its streams give up the packets they
// hold, which ends the sends waiting on them; sends on the session are refused with
// StreamError::peer_failed() from then on. Heard from again: the mark goes and the streams go
// on where they stood. A session that replaced the one named is left alone.
void mark_peer_failed(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation);
// Drops the messages in pieces whose heads wait on the peer's streams `stream_ids`
// (StreamState::drop_waiting_heads), on its session of `incarnation`: the calls they would
// answer were withdrawn.
void drop_waiting_messages(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation,
                           const std::vector<std::uint64_t>& stream_ids);
void mark_peer_recovered(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation);
// Asks the peer's stream `stream_id` to look at the call frames it holds again
// (StreamState::look_at_held_again): the call whose answer in pieces waits there was given up,
// and what that answer's head holds back goes on now.
void look_at_held_frames(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t stream_id);

// The greedy packing of events: consecutive runs whose summed (4 + length) stays within the
// payload limit (a session's max_payload()); an event that does not fit starts the next run.
std::vector<std::pair<std::size_t, std::size_t>> pack_events(const std::vector<transport::SharedBytes>& events,
                                                             std::size_t max_payload = MAX_PACKET_PAYLOAD);

}  // namespace vyx::mesh::node::streams
