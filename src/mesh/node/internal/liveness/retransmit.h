// The retransmit loop: reliable streams keep their sent packets until acknowledged, but send
// nothing by themselves. Every 25 ms this loop resends what timed out, tells each peer which
// of the streams towards it gave up (reset, 0x0B02), and asks for what is missing on the
// streams it receives (resend request 0x0B01; acknowledgement ranges 0x0B03 to peers that
// announce "vyx.reliable.stream_ack_ranges@1"). While no stream holds an unacknowledged
// packet, a gap or an untold failure, it sleeps until one does.
//
// Control frames (little-endian u64s) travel as the events of sealed packets on the control
// stream of the session, each packet taking the session's next control sequence:
//   0x0B01  stream id, resend request body (16)            24 bytes
//   0x0B02  stream id                                        8 bytes
//   0x0B03  stream id, cumulative ack, 16 bytes per range  32 to 272 bytes
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "mesh/fold/capability_index.h"
#include "mesh/node/internal/channels/stream_control_counters.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/failure.h"
#include "transport/socket.h"

namespace vyx::mesh::node::liveness {

inline constexpr std::chrono::milliseconds kRetransmitTick{25};
// A stream's retransmission timer that runs out between two ticks is served when it runs out,
// but the loop never wakes more often than this.
inline constexpr std::chrono::milliseconds kMinRetransmitWait{1};
// Woken from idle by a stream that came to hold packets, the loop looks this long after: by
// then a fast path has mostly acknowledged them, and the packets sent meanwhile wake nothing.
// Well below the least retransmission time-out (10 ms); a tail probe of a flight sent from
// idle waits for this look.
inline constexpr std::chrono::milliseconds kLookAfterWake{5};
inline constexpr std::chrono::seconds kAckRangeCacheLife{5};
inline constexpr std::size_t kMaxAckRanges = 16;
inline constexpr std::string_view kAckRangesTag = "vyx.reliable.stream_ack_ranges@1";

// Sends `frames` in as few packets as the payload limit allows (a frame is never split),
// each packet with the session's next control sequence; a packet that was sent counts in
// `counters` as one of `family`, with its frames. A failed send is skipped.
rt::awaitable<void> emit_control_chunks(const std::vector<Bytes>& frames, transport::SocketAddress addr,
                                        const transport::VyxSocket& socket, transport::PacketBuilder& builder,
                                        transport::VyxSession& session, channels::StreamControlCounters& counters,
                                        channels::ControlFamily family, std::uint16_t subprotocol);

// How `emit_control_chunks` groups frames: the number of frames of each packet, in order.
// At most `max_payload` bytes of framed events a packet (the session's, where it is known).
std::vector<std::size_t> control_chunk_sizes(const std::vector<Bytes>& frames,
                                             std::size_t max_payload = transport::MAX_PAYLOAD_SIZE);

// Whether the peer of `session_id` accepts acknowledgement ranges: from a 5-second cache,
// else from the tags the peer announced in the capability fold (and cached). A session that
// names no node answers false and caches nothing.
bool peer_supports_ack_ranges(AckRangeCache& cache, const intake::PeerTables& tables,
                              const fold::CapabilityFoldHandle& fold, std::uint64_t session_id,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whether acknowledgement ranges go to `session`'s peer: one whose handshake showed it takes
// pieces does, without waiting for its tag; otherwise as peer_supports_ack_ranges (never
// without a capability fold).
bool peer_takes_ack_ranges(const transport::VyxSession& session, AckRangeCache& cache, const intake::PeerTables& tables,
                           const fold::CapabilityFoldHandle* fold);

// The node shuts down: tells each peer, in plain resets (the form every build reads), that the
// streams of its session that `resettable` picks are closed, so that what waits on them there
// ends at once rather than at its own bound: a blob pull fails, a call answered on a stream
// leaves the peer's table, a publish waiting for credit ends. Each peer's resets leave as control
// packets on its path, each send awaited; a failed send is skipped. The peer keeps the session
// (nothing in a reset ends one): a call or pull it starts afterwards waits for its own bound as
// before. The reset streams that `close_here` picks are closed at this end too, once their
// resets have left: a send of this node waiting on one for credit or acknowledgements the peer
// will no longer give (a blob answer) ends then.
rt::awaitable<void> reset_every_stream(const intake::PeerTables& tables, const transport::VyxSocket& socket,
                                       channels::StreamControlCounters& counters,
                                       const std::function<bool(std::uint64_t stream_id)>& resettable,
                                       const std::function<bool(std::uint64_t stream_id)>& close_here);

// One stream of `session`, the peer's session now, told closed in a plain reset on the peer's
// path (as reset_every_stream does at the shutdown), for an answer this node gave up: what
// waits on it there ends at once. Nothing is sent when the peer's session is another by now.
rt::awaitable<void> reset_stream_of(const intake::PeerTables& tables, const transport::VyxSocket& socket,
                                    channels::StreamControlCounters& counters, std::uint64_t peer_node_id,
                                    const transport::VyxSession* session, std::uint64_t stream_id);

struct RetransmitInputs {
  intake::PeerTables tables;
  transport::VyxSocket socket;
  std::shared_ptr<channels::StreamControlCounters> stats;
  std::shared_ptr<AckRangeCache> ack_range_cache;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  bool ack_ranges_enabled = true;
};

struct TickResult {
  bool again = false;  // some stream still needs the next tick (ReliabilityMode::needs_timer)
  std::optional<transport::MonoInstant> due;  // the earliest retransmission timer of any stream
};

// One tick: for each peer in turn, its resends, its resets, then (with `gaps`) its gap reports.
rt::awaitable<TickResult> retransmit_tick(const RetransmitInputs& in, bool gaps = true);

// Ticks every 25 ms plus the tick's work while some stream needs it, and in between whenever a
// stream's retransmission timer runs out (resends only; gaps are reported on the 25 ms
// cadence); otherwise waits until `watch` is woken by a stream that does. A tick in progress
// finishes before the stop ends the loop.
rt::awaitable<void> retransmit_loop(RetransmitInputs in, std::shared_ptr<transport::ReliabilityWatch> watch,
                                    rt::StopSignal stop);

}  // namespace vyx::mesh::node::liveness
